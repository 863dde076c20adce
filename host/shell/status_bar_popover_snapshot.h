#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/value.h"

namespace nuvrel::host {

// One status-bar presentation as the UI application published it: the whole map, with the
// three ordering keys read out. Only what ordering needs is checked here; every other key is
// read with a fallback where it is shown.
class StatusBarPopoverSnapshot {
 public:
  // None unless "session" is non-empty text, "epoch" and "revision" are integers of at least
  // 0 (a double such as 3.0 is no integer) and "tunnelStatus" is one of the six states.
  static std::optional<StatusBarPopoverSnapshot> fromArguments(const Value& arguments);

  const ValueMap& values() const { return values_; }
  const std::string& session() const { return session_; }
  std::int64_t epoch() const { return epoch_; }
  std::int64_t revision() const { return revision_; }

  // The text under `key`, or `fallback` when it is missing or no text.
  QString string(std::string_view key, const QString& fallback = {}) const;
  // The truth value under `key`; false when it is missing or no truth value.
  bool boolean(std::string_view key) const;
  // The value under `key` when it has the given kind, else none.
  const Value* find(std::string_view key, Value::Type type) const;

 private:
  StatusBarPopoverSnapshot(ValueMap values, std::string session, std::int64_t epoch,
                           std::int64_t revision)
      : values_(std::move(values)),
        session_(std::move(session)),
        epoch_(epoch),
        revision_(revision) {}

  ValueMap values_;
  std::string session_;
  std::int64_t epoch_;
  std::int64_t revision_;
};

}  // namespace nuvrel::host

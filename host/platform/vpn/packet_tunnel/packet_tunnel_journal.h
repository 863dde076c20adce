#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// The extension's own diagnostics journal: a bounded list of events in the host's event
// vocabulary (source "extension"), the summary of the current tunnel session, and the
// snapshot and clear replies of its two diagnostics messages. Thread-safe.
class PacketTunnelJournal {
 public:
  static constexpr std::size_t kMaxEvents = 2000;
  static constexpr std::size_t kMaxSnapshotBytes = 524288;
  static constexpr std::int64_t kMaxAgeMs = 604800000;

  // `clockMs`: UTC milliseconds since 1970.
  explicit PacketTunnelJournal(std::function<std::int64_t()> clockMs);

  // `details` holds only keys of the event vocabulary (reason, outcome, status, attemptId,
  // sessionId, mode and the like); the caller keeps it free of ids of the user or service.
  void record(const char* stage, const char* code, ValueMap details = {},
              std::int64_t durationMs = 0, bool durationMeasured = false);
  void setActiveSession(std::optional<ValueMap> session);
  std::optional<ValueMap> activeSession() const;

  // The reply to the read message: events younger than seven days, oldest first, trimmed
  // from the oldest end to stay within the reply size.
  ValueMap snapshot() const;
  void clear();

  std::int64_t nowMs() const { return clockMs_(); }

 private:
  std::function<std::int64_t()> clockMs_;
  mutable std::mutex mutex_;
  std::deque<ValueMap> events_;
  std::optional<ValueMap> session_;
  std::int64_t sequence_ = 0;
  std::int64_t truncated_ = 0;
};

}  // namespace nuvrel::host

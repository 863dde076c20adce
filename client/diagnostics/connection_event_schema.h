#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace nuvrel::app {

// Names of the stages a checker accepts; heterogeneous lookup avoids copies per check.
using DiagnosticStageSet = std::set<std::string, std::less<>>;

// The closed vocabulary of diagnostic events and its checker. Nothing outside it is kept:
// a key outside the list makes the event invalid, a code outside the accepted codes becomes
// "unknown", and identifiers must have their exact forms.
class ConnectionEventSchema {
 public:
  ConnectionEventSchema() = delete;

  // Bounds of the event's numbers, which the log clamps its own values to.
  static constexpr std::int64_t kMaxDurationMs = 600000;
  static constexpr std::int64_t kMaxRevision = 2147483647;
  static constexpr std::int64_t kMaxNetworkGeneration = 1000000000;
  // The largest k of an alias "<scope id>:<letter><k>".
  static constexpr std::size_t kMaxAliasNumber = 256;

  // A copy of `value` when it is a valid event (a version-1 event with `legacy`), else
  // nullopt.
  static std::optional<ValueMap> validate(const Value& value, const DiagnosticStageSet& stages,
                                          bool legacy = false);
  // The same check without the copy.
  static bool isValid(const ValueMap& event, const DiagnosticStageSet& stages, bool legacy = false);

  // The accepted form of an outcome code: a "disconnect." prefix is cut, and a code outside
  // the accepted ones becomes "unknown".
  static QString code(const QString& code);
  static std::string code(std::string_view code);

  // A build number: 1 to 20 digits, no leading zero, at most the largest unsigned 64-bit.
  static bool validBuild(const Value& value);
  static bool validBuild(std::string_view text);

  // A copy of an active-session summary of the extension's journal when it is valid at
  // `nowMs`, else nullopt.
  static std::optional<ValueMap> session(const Value& value, std::int64_t nowMs);

  // The anchored lower-case version-4 UUID pattern, compiled once on first use; isUuid is
  // the same test without the pattern engine.
  static const QRegularExpression& uuid();
  // A lower-case version-4 UUID.
  static bool isUuid(std::string_view text);
  static bool isUuid(const QString& text);
  // 32 lower-case hexadecimal characters.
  static bool isRequestId(std::string_view text);

  // Whether `value` is in the value set of the enumerated key `key` (false for other keys).
  static bool inValueSet(std::string_view key, std::string_view value);
  // The value set of an enumerated key in vocabulary order; empty for other keys.
  static const std::vector<std::string_view>& valueSet(std::string_view key);
  // The 30 enumerated keys in vocabulary order.
  static const std::vector<std::string_view>& enumeratedKeys();
  // All 66 keys of an event.
  static const std::vector<std::string_view>& allKeys();
  // The schema's own 88 codes in order (the connection engine keeps 38 more).
  static const std::vector<std::string_view>& ownCodes();
};

// The service's request id of a response, from every value of its "x-request-id" header
// (nullopt when the header is absent): exactly one value of 32 lower-case hex characters.
std::optional<QString> safeDiagnosticRequestId(const std::optional<QStringList>& values);

}  // namespace nuvrel::app

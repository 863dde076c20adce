/*
 * Converts a connection intent to and from a flat map of ten named entries and holds the rules its
 * fields must meet. Reading goes from shape to meaning: the entry count, then the presence and
 * type of each entry, then the mode name, and last isValid on the filled intent. Writing does not
 * call isValid, so an intent that breaks a rule is still written, and fromChannel refuses it on
 * the way back.
 */
#include "client/connection/native_connection_intent.h"

#include <QRegularExpression>
#include <optional>

#include "client/connection/connection_records.h"

namespace nuvrel::app {

namespace {

// The largest signed 32-bit value. The range check takes 64-bit input, so 2147483648 is refused
// rather than wrapped.
constexpr std::int64_t kMaxCounter = 2147483647;

bool isRequestId(const QString& text) {
  static const QRegularExpression regex(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  return regex.match(text).hasMatch();
}

bool inCounterRange(std::int64_t value) { return value >= 1 && value <= kMaxCounter; }

// A missing entry and one of another type both give nullopt. An empty string counts as found and
// is left to isValid.
std::optional<QString> text(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

std::optional<std::int64_t> integer(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr || !value->isInt()) return std::nullopt;
  return value->asInt();
}

}  // namespace

bool NativeConnectionIntent::isValid() const {
  // The limit counts UTF-8 bytes, not characters: 128 two-byte letters make 256 and pass, 129 make
  // 258 and fail.
  const qsizetype userBytes = userId.toUtf8().size();
  return isRequestId(requestId) && isLowerCaseUuid(tenantId) && userBytes >= 1 &&
         userBytes <= 256 && isLowerCaseUuid(sessionId) && isLowerCaseUuid(operationId) &&
         isLowerCaseUuid(deviceId) && isLowerCaseUuid(nodeId) && inCounterRange(generation) &&
         inCounterRange(configurationRevision);
}

Value NativeConnectionIntent::toChannel() const {
  return ValueMap{{"requestId", requestId.toStdString()},
                  {"tenantId", tenantId.toStdString()},
                  {"userId", userId.toStdString()},
                  {"sessionId", sessionId.toStdString()},
                  {"operationId", operationId.toStdString()},
                  {"deviceId", deviceId.toStdString()},
                  {"nodeId", nodeId.toStdString()},
                  {"mode", nameOf(mode).toStdString()},
                  {"generation", generation},
                  {"configurationRevision", configurationRevision}};
}

std::optional<NativeConnectionIntent> NativeConnectionIntent::fromChannel(const Value& value) {
  // The count must match what toChannel writes, so a new field has to change both.
  if (!value.isMap() || value.asMap().size() != 10) return std::nullopt;
  const ValueMap& map = value.asMap();
  const auto mode = text(map, "mode");
  const auto parsedMode = mode ? tunnelRoutingModeFromName(*mode) : std::nullopt;
  const auto generation = integer(map, "generation");
  const auto revision = integer(map, "configurationRevision");
  NativeConnectionIntent intent;
  for (auto [key, field] : {std::pair{"requestId", &intent.requestId},
                            {"tenantId", &intent.tenantId},
                            {"userId", &intent.userId},
                            {"sessionId", &intent.sessionId},
                            {"operationId", &intent.operationId},
                            {"deviceId", &intent.deviceId},
                            {"nodeId", &intent.nodeId}}) {
    // An early return drops the partly filled intent, so callers never see one.
    const auto found = text(map, key);
    if (!found) return std::nullopt;
    *field = *found;
  }
  if (!parsedMode || !generation || !revision) return std::nullopt;
  intent.mode = *parsedMode;
  intent.generation = *generation;
  intent.configurationRevision = *revision;
  // Only types were checked for the counters so far; a generation of 0 gets this far and is
  // refused here.
  if (!intent.isValid()) return std::nullopt;
  return intent;
}

}  // namespace nuvrel::app

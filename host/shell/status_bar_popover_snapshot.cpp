/*
 * Turns a published map into a snapshot, or into nothing when a key needed for ordering or state
 * matching is unusable. Later reads go through find, which checks the kind, so a wrongly typed
 * optional key reads like a missing one instead of failing.
 */
#include "host/shell/status_bar_popover_snapshot.h"

#include <array>

namespace nuvrel::host {
namespace {

constexpr std::array<std::string_view, 6> kTunnelStatuses = {
    "disconnected", "connecting", "connected", "reconnecting", "disconnecting", "failed"};

std::optional<std::int64_t> counter(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  // The kind is tested before the number is read; zero is a valid counter, so a first epoch or
  // revision may be 0.
  if (!value || !value->isInt() || value->asInt() < 0) return std::nullopt;
  return value->asInt();
}

}  // namespace

std::optional<StatusBarPopoverSnapshot> StatusBarPopoverSnapshot::fromArguments(
    const Value& arguments) {
  if (!arguments.isMap()) return std::nullopt;
  const ValueMap& map = arguments.asMap();
  const Value* session = map.find("session");
  if (!session || !session->isString() || session->asString().empty()) return std::nullopt;
  const std::optional<std::int64_t> epoch = counter(map, "epoch");
  if (!epoch) return std::nullopt;
  const std::optional<std::int64_t> revision = counter(map, "revision");
  if (!revision) return std::nullopt;
  const Value* status = map.find("tunnelStatus");
  if (!status || !status->isString()) return std::nullopt;
  bool known = false;
  // The comparison is exact and case-sensitive: "Connected" is refused, and the whole snapshot
  // with it.
  for (const std::string_view name : kTunnelStatuses) known = known || status->asString() == name;
  if (!known) return std::nullopt;
  return StatusBarPopoverSnapshot(map, session->asString(), *epoch, *revision);
}

const Value* StatusBarPopoverSnapshot::find(std::string_view key, Value::Type type) const {
  const Value* value = values_.find(key);
  // A non-null result has the requested kind, so callers can use the matching accessor after a
  // null check alone.
  return value && value->type() == type ? value : nullptr;
}

QString StatusBarPopoverSnapshot::string(std::string_view key, const QString& fallback) const {
  const Value* value = find(key, Value::Type::String);
  return value ? QString::fromStdString(value->asString()) : fallback;
}

bool StatusBarPopoverSnapshot::boolean(std::string_view key) const {
  const Value* value = find(key, Value::Type::Bool);
  return value && value->asBool();
}

}  // namespace nuvrel::host

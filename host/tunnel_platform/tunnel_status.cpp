/*
 * Asks the running tunnel provider for its status and turns the answer into the maps the channel
 * sends. requestProviderStatus pairs the system's connection status with the provider's JSON
 * reply, if one came in time. attestedState then decides whether "connected" may be claimed, and
 * attestedStatusMap adds the traffic and engine fields. Reply fields are checked for type before
 * use, and a missing or malformed one degrades to a default or is left out rather than raising an
 * error.
 */
#include "host/tunnel_platform/tunnel_status.h"

#include <cmath>
#include <limits>

#include "base/json.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::host {
namespace {

// Only a real boolean true passes; a missing key, the number 1 or the text "true" gives false.
bool isTrue(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  return value != nullptr && value->isBool() && value->asBool();
}

bool isText(const ValueMap& map, std::string_view key, std::string_view expected) {
  const Value* value = map.find(key);
  return value != nullptr && value->isString() && value->asString() == expected;
}

void copyText(const ValueMap& from, std::string_view key, ValueMap& to) {
  const Value* value = from.find(key);
  if (value != nullptr && value->isString()) to.set(std::string(key), *value);
}

// The channel codec carries signed integers; a counter beyond them goes as a double.
Value counterValue(std::uint64_t counter) {
  if (counter <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Value(static_cast<std::int64_t>(counter));
  }
  return Value(static_cast<double>(counter));
}

}  // namespace

// Reasserting is named "reconnecting", and invalid falls out of the switch to "failed".
const char* vpnStatusName(VpnStatus status) {
  switch (status) {
    case VpnStatus::kDisconnected:
      return "disconnected";
    case VpnStatus::kConnecting:
      return "connecting";
    case VpnStatus::kConnected:
      return "connected";
    case VpnStatus::kReasserting:
      return "reconnecting";
    case VpnStatus::kDisconnecting:
      return "disconnecting";
    case VpnStatus::kInvalid:
      break;
  }
  return "failed";
}

// Accepts a non-negative integer, or a double that holds a whole number in the unsigned 64-bit
// range; everything else gives no value.
std::optional<std::uint64_t> strictTrafficCounter(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isInt()) {
    if (value->asInt() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value->asInt());
  }
  if (!value->isDouble()) return std::nullopt;
  const double number = value->asDouble();
  // 2^64 itself is not representable; below it, the round trip decides.
  constexpr double kLimit = 18446744073709551616.0;
  // These bounds must come before the cast, because converting a double outside the target range
  // is undefined.
  if (!std::isfinite(number) || number < 0 || number >= kLimit) return std::nullopt;
  const auto counter = static_cast<std::uint64_t>(number);
  // Rejects fractions: 1536.5 is cut to 1536, which no longer equals it, while 1536.0 passes.
  if (static_cast<double>(counter) != number) return std::nullopt;
  return counter;
}

// All or nothing: one bad counter discards the other, so a caller never sees half a sample.
TunnelTrafficStatus tunnelTrafficStatus(const std::optional<ValueMap>& reply) {
  if (!reply || reply->empty() || !isTrue(*reply, "trafficAvailable")) return {};
  const std::optional<std::uint64_t> uplink = strictTrafficCounter(reply->find("uplinkBytes"));
  const std::optional<std::uint64_t> downlink = strictTrafficCounter(reply->find("downlinkBytes"));
  if (!uplink || !downlink) return {};
  const Value* started = reply->find("startedAtMilliseconds");
  // A missing start time is allowed and leaves the counters usable, but one that is present and
  // malformed or zero voids the whole sample.
  if (started == nullptr) return TunnelTrafficStatus{true, *uplink, *downlink, std::nullopt};
  const std::optional<std::uint64_t> start = strictTrafficCounter(started);
  if (!start || *start == 0) return {};
  return TunnelTrafficStatus{true, *uplink, *downlink, *start};
}

// Can only lower a connected status, never raise another one. With the right engineID, running
// true gives connected; running false with serviceRunning true and routingMode "probe" does so
// only if allowsProbe is set.
VpnStatus attestedState(VpnStatus osStatus, const std::optional<ValueMap>& reply,
                        bool allowsProbe) {
  if (osStatus != VpnStatus::kConnected) return osStatus;
  if (!reply || reply->empty()) return VpnStatus::kInvalid;
  if (!isText(*reply, "engineID", app::routing::kSingBoxEngineId)) return VpnStatus::kInvalid;
  if (isTrue(*reply, "running")) return VpnStatus::kConnected;
  if (allowsProbe && isTrue(*reply, "serviceRunning") && isText(*reply, "routingMode", "probe")) {
    return VpnStatus::kConnected;
  }
  return VpnStatus::kInvalid;
}

ValueMap attestedStatusMap(VpnStatus osStatus, const std::optional<ValueMap>& reply,
                           bool allowsProbe) {
  const TunnelTrafficStatus traffic = tunnelTrafficStatus(reply);
  const ValueMap empty;
  const ValueMap& fields = reply ? *reply : empty;
  const Value* engineVersion = fields.find("engineVersion");
  // A missing or malformed footprint is reported as 0, the same value disconnectedStatusMap uses.
  const std::optional<std::uint64_t> footprint =
      strictTrafficCounter(fields.find("footprintBytes"));

  ValueMap map;
  map.set("status", vpnStatusName(attestedState(osStatus, reply, allowsProbe)));
  // Taken from the system's status, so an unattested but connected tunnel reads "failed" with
  // isInactive false.
  map.set("isInactive", osStatus == VpnStatus::kInvalid || osStatus == VpnStatus::kDisconnected);
  map.set("engineVersion", engineVersion != nullptr && engineVersion->isString()
                               ? *engineVersion
                               : Value("unknown"));
  map.set("footprintBytes", counterValue(footprint.value_or(0)));
  map.set("trafficAvailable", traffic.available);
  copyText(fields, "engineID", map);
  copyText(fields, "configurationDigest", map);
  copyText(fields, "routingMode", map);
  if (traffic.available) {
    map.set("uplinkBytes", counterValue(traffic.uploadedBytes));
    map.set("downlinkBytes", counterValue(traffic.downloadedBytes));
    if (traffic.connectedAtMilliseconds) {
      map.set("startedAtMilliseconds", counterValue(*traffic.connectedAtMilliseconds));
    }
  }
  return map;
}

// Carries the same five keys that attestedStatusMap sets unconditionally, so readers find them in
// either map.
ValueMap disconnectedStatusMap() {
  return ValueMap{{"status", "disconnected"},
                  {"isInactive", true},
                  {"engineVersion", "unknown"},
                  {"footprintBytes", 0},
                  {"trafficAvailable", false}};
}

Bytes providerStatusMessage() { return Bytes{'s', 't', 'a', 't', 'u', 's'}; }

std::optional<ValueMap> replyObject(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  try {
    Value parsed =
        parseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Valid JSON that isn't an object, such as a list or a number, counts as no reply.
    if (!parsed.isMap()) return std::nullopt;
    return std::move(parsed.asMap());
  } catch (const Failure&) {
    return std::nullopt;
  }
}

Future<ProviderStatus> requestProviderStatus(std::shared_ptr<VpnManager> manager,
                                             Scheduler* scheduler) {
  const std::shared_ptr<VpnConnection> connection = manager->connection();
  const VpnStatus first = connection->status();
  if (first != VpnStatus::kConnected) {
    // The zero delay makes this path complete through the scheduler too; the status is then read
    // again, as it may have moved.
    const Future<void> hop = scheduler->delay(std::chrono::milliseconds(0));
    co_await hop;
    const VpnStatus now = connection->status();
    // If connecting turned into connected during the hop, the older status is returned: no reply
    // was requested, and connected without a reply would be attested as "failed".
    const bool cameUp = (first == VpnStatus::kConnecting || first == VpnStatus::kReasserting) &&
                        now == VpnStatus::kConnected;
    co_return ProviderStatus{cameUp ? first : now, std::nullopt};
  }

  // The time-out, the provider's answer and a failed send share this one delivery, which the await
  // below depends on.
  const ProviderStatusReplyDelivery delivery;
  const std::function<void(const Future<void>&)> timeout = [delivery](const Future<void>&) {
    delivery.deliver(std::nullopt);
  };
  // Armed before the message is sent, so a provider that never answers can't leave the await
  // hanging.
  scheduler->delay(kProviderStatusTimeout).then(timeout);
  const std::function<void(std::optional<Bytes>)> answer = [delivery](std::optional<Bytes> bytes) {
    delivery.deliver(std::move(bytes));
  };
  try {
    connection->sendProviderMessage(providerStatusMessage(), answer);
  } catch (const Failure&) {
    // A send that throws ends the wait now instead of at the time-out.
    delivery.deliver(std::nullopt);
  }
  const Future<std::optional<Bytes>> reply = delivery.future();
  const std::optional<Bytes> bytes = co_await reply;
  // Read again after the wait, so a tunnel that dropped meanwhile reports its present status.
  co_return ProviderStatus{connection->status(), replyObject(bytes)};
}

}  // namespace nuvrel::host

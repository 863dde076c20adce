#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/generation_counter.h"
#include "base/async/one_shot_reply.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/tunnel_platform/status_bar_traffic.h"

// Reading the tunnel's status: the status names of the tunnel channel, the provider's "status"
// reply and what it attests, and the traffic counters it carries.
namespace nuvrel::host {

// "failed", "disconnected", "connecting", "connected", "reconnecting", "disconnecting";
// "failed" for a value outside the six.
const char* vpnStatusName(VpnStatus status);

// A counter of the provider's reply: an integer token of at least 0, or a floating-point token
// that is integral, at least 0 and exactly an unsigned 64-bit value. Never a Boolean or text.
std::optional<std::uint64_t> strictTrafficCounter(const Value* value);
// The counters of a reply, or the unavailable value when the reply does not qualify.
TunnelTrafficStatus tunnelTrafficStatus(const std::optional<ValueMap>& reply);

// The status that the reply attests: a connected status stays connected only when the running
// sing-box engine says so (or, while probes count, its probe service), else it is invalid.
VpnStatus attestedState(VpnStatus osStatus, const std::optional<ValueMap>& reply, bool allowsProbe);
// The reply of readStatus.
ValueMap attestedStatusMap(VpnStatus osStatus, const std::optional<ValueMap>& reply,
                           bool allowsProbe);
// The readStatus reply while there is no own profile.
ValueMap disconnectedStatusMap();

// The generation of a kind of delivery: each start advances it, and a result that arrives
// after a newer start is stale.
class StatusDeliveryGate {
 public:
  GenerationCounter::Token advance() noexcept { return counter_.next(); }
  bool isCurrent(GenerationCounter::Token token) const noexcept {
    return counter_.isCurrent(token);
  }
  std::int64_t generation() const noexcept { return static_cast<std::int64_t>(counter_.current()); }

 private:
  GenerationCounter counter_;
};

// The provider's answer to "status", raced by the time-out and a failed send: the first
// delivery wins, from any thread, and reaches the future on the main thread.
class ProviderStatusReplyDelivery {
 public:
  Future<std::optional<Bytes>> future() const { return reply_.future(); }
  bool deliver(std::optional<Bytes> reply) const { return reply_.deliver(std::move(reply)); }

 private:
  OneShotReply<std::optional<Bytes>> reply_;
};

// The profile's status re-read on the main thread, and the provider's reply when it was a JSON
// object.
struct ProviderStatus {
  VpnStatus status = VpnStatus::kInvalid;
  std::optional<ValueMap> reply;
};

inline constexpr std::chrono::milliseconds kProviderStatusTimeout{2000};
// The six bytes of the bare provider message.
Bytes providerStatusMessage();
// The bytes as a JSON object; none for no bytes, bytes that do not parse or any other value.
std::optional<ValueMap> replyObject(const std::optional<Bytes>& bytes);

// Asks the running provider of a connected profile for its status, bounded by 2.0 s on the
// scheduler; a profile that is not connected is re-read after a hop to the loop, and one that
// came up in between is reported with its earlier status, never as connected without a reply.
// Holds no controller state; completes on the main thread and never fails.
Future<ProviderStatus> requestProviderStatus(std::shared_ptr<VpnManager> manager,
                                             Scheduler* scheduler);

}  // namespace nuvrel::host

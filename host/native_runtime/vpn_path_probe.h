#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/lifetime_guard.h"
#include "base/async/one_shot_reply.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "embedder/method_channel.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/secure_storage/auth_keychain_service.h"

namespace nuvrel::host {

// The origins a probe may name: the production and staging control planes and the
// placeholder under ".invalid", each an https scheme and host with nothing after it.
const std::array<QString, 3>& allowedProbeOrigins();

// The text is `length` UTF-8 bytes, each 0-9 or a-f.
bool isLowercaseHex(const QString& text, std::size_t length);

// The channel's probe result: status, durationMs, egressMatch and dnsStatus "unknown".
Value vpnProbeResult(const QString& status, std::int64_t durationMs, const QString& egressMatched);

// The provider's reply checked strictly (at most 512 bytes of one JSON object with exactly
// the four members and their allowed values); anything else is the unavailable result.
Value parseVpnProbeReply(const std::optional<Bytes>& reply);

// One probe's reply, delivered by whichever comes first of the provider's answer (on a
// provider thread), the failed send and the time-out. Later calls do nothing. Create it on
// the main thread; copies share one reply and may be used from any thread.
class NativeVPNProbeReplyGate {
 public:
  Future<std::optional<Bytes>> reply() const { return reply_.future(); }
  // False when an earlier call won.
  bool finish(std::optional<Bytes> bytes) const { return reply_.deliver(std::move(bytes)); }

 private:
  OneShotReply<std::optional<Bytes>> reply_;
};

// The VPN path probe of the authentication channel: asks the running packet-tunnel provider of
// the installed native connection to probe its path, and answers the provider's checked
// result or a fallback. It changes nothing stored and takes no mutation lease.
class VpnPathProbe {
 public:
  static constexpr std::chrono::milliseconds kReplyBudget{8000};
  static constexpr std::size_t kMaxReplyBytes = 512;

  struct Dependencies {
    std::shared_ptr<const AuthKeychainService> service;
    std::shared_ptr<VpnService> vpn;
    std::shared_ptr<const BundleInfoSource> bundle;
    Scheduler* scheduler = nullptr;
  };

  explicit VpnPathProbe(Dependencies dependencies);

  // probeVpnPath. Answers `result` exactly once, now or when the probe ends. Throws only the
  // storage failure of the first read of the install record, before anything is answered, so
  // that the channel answers it as any storage failure.
  void probe(const Value& arguments, const MethodResult& result) const;
  // cancelVpnPathProbe. Answers null: at once for a bad nonce, else once the cancel message
  // went to every connected own profile.
  void cancel(const Value& arguments, const MethodResult& result) const;

 private:
  Dependencies dependencies_;
  // Last: a probe that has not begun when its owner goes gives up.
  LifetimeGuard lifetime_;
};

}  // namespace nuvrel::host

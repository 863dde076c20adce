// The tunnel channel's stop and configuration apply.
#include "base/json.h"
#include "host/platform/vpn/vpn_async.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"
#include "host/tunnel_platform/tunnel_platform_failures.h"

namespace nuvrel::host {
namespace {

constexpr const char* kApplyUnavailable = "The active tunnel cannot accept a policy update.";
constexpr const char* kApplyFailed = "The active policy was not changed.";

bool acceptsApply(const std::optional<Bytes>& bytes) {
  const std::optional<ValueMap> reply = replyObject(bytes);
  if (!reply) return false;
  const Value* success = reply->find("success");
  return success != nullptr && success->isBool() && success->asBool();
}

}  // namespace

Future<void> TunnelPlatformController::stop(MethodResult result) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  try {
    dependencies_.recovery->cancel();
  } catch (...) {
    // A recovery that cannot be dropped never keeps the tunnel up.
  }
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile own = co_await finding;
  if (weak.expired()) co_return;
  std::optional<QString> failure;
  if (own.failure) failure = describeFailure(own.failure);
  if (own.manager) {
    const Future<void> stopping = stopOwnProfile(own.manager);
    try {
      co_await stopping;
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    if (weak.expired()) co_return;
  }
  if (failure) {
    result.error("tunnel.stop_failed", failure->toStdString());
  } else {
    result.success();
  }
}

Future<void> TunnelPlatformController::stopOwnProfile(std::shared_ptr<VpnManager> manager) {
  // Armed on-demand rules would start the tunnel again as soon as it is down, so they are
  // turned off first, on a fresh copy of the stored profile so that nothing else it holds is
  // written back stale. The tunnel is stopped whatever the save gave; a failed save is then
  // the stop's failure.
  std::exception_ptr failure;
  const Future<void> refreshing = loadFromPreferences(manager);
  try {
    co_await refreshing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && manager->configuration().onDemandEnabled) {
    const std::function<void(VpnProfileConfiguration&)> disarm =
        [](VpnProfileConfiguration& profile) { profile.onDemandEnabled = false; };
    manager->editConfiguration(disarm);
    const Future<void> saving = saveToPreferences(manager);
    try {
      co_await saving;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  manager->connection()->stopTunnel();
  if (failure) std::rethrow_exception(failure);
}

void TunnelPlatformController::applyConfiguration(const Value& arguments,
                                                  const MethodResult& result) {
  const auto unavailable = [&result] {
    result.error("policy.apply_unavailable", kApplyUnavailable);
  };
  if (!arguments.isMap() || arguments.asMap().size() != 2) return unavailable();
  const Value* engine = arguments.get("engineID");
  const Value* config = arguments.get("configJSON");
  if (engine == nullptr || !engine->isString() || config == nullptr || !config->isString()) {
    return unavailable();
  }
  const std::string message = writeJson(
      ValueMap{{"method", "applyConfiguration"}, {"engineID", *engine}, {"configJSON", *config}});
  try {
    const ProviderConfiguration checked = TunnelRoutingContract::validateProviderMessage(message);
    const TunnelRoutingVerdict verdict =
        TunnelRoutingContract::validate(checked.configJson, checked.engineId);
    if (verdict != TunnelRoutingVerdict::selectedServices &&
        verdict != TunnelRoutingVerdict::allTraffic) {
      return unavailable();
    }
  } catch (const Failure&) {
    return unavailable();
  }
  // Only the profile already cached: an apply never loads profiles.
  if (!manager_ || manager_->connection()->status() != VpnStatus::kConnected) {
    return unavailable();
  }

  // The provider answers on its own thread and may never answer: the reply hops to the main
  // thread through a one-shot holder that the time-out races.
  const OneShotReply<std::optional<Bytes>> reply;
  const std::function<void(const Future<void>&)> timeout = [reply](const Future<void>&) {
    reply.deliver(std::nullopt);
  };
  dependencies_.scheduler->delay(kApplyTimeout).then(timeout);
  const std::function<void(std::optional<Bytes>)> handler = [reply](std::optional<Bytes> bytes) {
    reply.deliver(std::move(bytes));
  };
  try {
    manager_->connection()->sendProviderMessage(Bytes(message.begin(), message.end()), handler);
  } catch (...) {
    reply.deliver(std::nullopt);
  }
  reply.future().then([result](const Future<std::optional<Bytes>>& done) {
    if (!done.hasFailure() && acceptsApply(done.result())) {
      result.success();
    } else {
      result.error("policy.apply_failed", kApplyFailed);
    }
  });
}

}  // namespace nuvrel::host

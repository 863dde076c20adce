/*
 * Turns the callback calls of the VPN service, its managers and its connections into futures. Each
 * function creates a OneShotReply, gives a copy of it to the completion it passes on, and returns
 * the reply's future, so the copy inside the callback is what settles the future later.
 */
#include "host/platform/vpn/vpn_async.h"

#include "base/async/one_shot_reply.h"

namespace nuvrel::host {
namespace {

// A reply holder delivers from any thread to the main thread, and one that is dropped unanswered
// (a service gone away) still fails its future there.
VpnManager::Completion completing(const OneShotReply<void>& reply) {
  // The lambda owns a copy of the reply, so the holder lasts as long as the callee keeps the
  // completion, not just until the calling function returns.
  return [reply](std::optional<VpnError> error) {
    if (error) {
      reply.fail(*error);
    } else {
      reply.deliver();
    }
  };
}

}  // namespace

Future<std::vector<std::shared_ptr<VpnManager>>> loadAllManagers(VpnService& service,
                                                                 VpnActor actor) {
  OneShotReply<std::vector<std::shared_ptr<VpnManager>>> reply;
  service.loadAllManagers(
      [reply](std::vector<std::shared_ptr<VpnManager>> managers, std::optional<VpnError> error) {
        if (error) {
          reply.fail(*error);
        } else {
          reply.deliver(std::move(managers));
        }
      },
      actor);
  return reply.future();
}

Future<void> saveToPreferences(const std::shared_ptr<VpnManager>& manager) {
  OneShotReply<void> reply;
  manager->saveToPreferences(completing(reply));
  return reply.future();
}

Future<void> loadFromPreferences(const std::shared_ptr<VpnManager>& manager) {
  OneShotReply<void> reply;
  manager->loadFromPreferences(completing(reply));
  return reply.future();
}

Future<std::optional<VpnDisconnectError>> fetchLastDisconnectError(
    const std::shared_ptr<VpnConnection>& connection) {
  OneShotReply<std::optional<VpnDisconnectError>> reply;
  // The disconnect error is the answer here, not a failure of the call, so it is delivered as a
  // value even when it is set.
  connection->fetchLastDisconnectError(
      [reply](std::optional<VpnDisconnectError> error) { reply.deliver(std::move(error)); });
  return reply.future();
}

}  // namespace nuvrel::host

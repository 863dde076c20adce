#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "host/platform/vpn/vpn_service.h"

// Awaitable forms of the VPN service's completion-handler calls. Call them on the main thread;
// the service completes them on its own queues, and the futures complete on the main thread,
// failing with the service's VpnError.
namespace nuvrel::host {

Future<std::vector<std::shared_ptr<VpnManager>>> loadAllManagers(
    VpnService& service, VpnActor actor = VpnActor::kApplication);
Future<void> saveToPreferences(const std::shared_ptr<VpnManager>& manager);
Future<void> loadFromPreferences(const std::shared_ptr<VpnManager>& manager);
// The reason the profile's last tunnel went down, none when there is none. A service that drops
// the question unanswered fails the future as abandoned; one that never answers leaves it
// pending, so callers bound the wait.
Future<std::optional<VpnDisconnectError>> fetchLastDisconnectError(
    const std::shared_ptr<VpnConnection>& connection);

}  // namespace nuvrel::host

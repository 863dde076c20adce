#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "host/native_runtime/native_task.h"
#include "host/native_runtime/native_tunnel_mutation_gate.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {

// Writes one native install into a VPN profile: this build's provider, the install's operation
// id, generation and material reference, enabled with on-demand off; saves, reloads and checks
// that the system kept exactly that. Every step re-checks the cancellation, the lease and the
// operation's currency test and gives up (false) when one fails; only the errors of the
// currency test, save and load pass on.
class NativeAppleTunnelInstaller {
 public:
  struct Fields {
    // The one existing own profile, or a new one.
    std::shared_ptr<VpnManager> manager;
    NativeTunnelMutationGate::Lease lease;
    NativeCurrencyTest isCurrent;
    // Save and reload `manager` in the preferences.
    std::function<Future<void>()> save;
    std::function<Future<void>()> load;
    std::optional<QString> bundleIdentifier;
    NativeTaskCancellation cancellation;
  };

  explicit NativeAppleTunnelInstaller(Fields fields) : fields_(std::move(fields)) {}

  // The installer may be dropped while its install runs.
  Future<bool> install(QString operationId, std::int64_t generation,
                       QString materialReference) const;

 private:
  Fields fields_;
};

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <memory>

#include "base/async/future.h"
#include "host/native_runtime/native_apple_tunnel_manager.h"
#include "host/native_runtime/native_task.h"
#include "host/native_runtime/native_tunnel_mutation_gate.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/platform/process/storage_reserve.h"

namespace nuvrel::host {

// The stop target of one install's profile: disables on-demand on the matching profile,
// verifies that, reports the stop state and asks the connection to stop. It acts only while
// the lease and the currency test hold and the profile still names this build's provider and
// the source operation. Make it with std::make_shared: disable() keeps it alive while it runs.
class NativeAppleTunnelStopTarget final
    : public NativeTunnelStopTarget,
      public std::enable_shared_from_this<NativeAppleTunnelStopTarget> {
 public:
  struct Fields {
    NativeTunnelMutationGate::Lease lease;
    std::shared_ptr<NativeAppleTunnelManager> manager;
    QString sourceOperationId;
    // This build's provider bundle identifier.
    QString extensionBundleID;
    NativeCurrencyTest isCurrent;
    NativeTaskCancellation cancellation;
    // The reserves a stop's profile save may release on a full disk; none for a switch.
    std::shared_ptr<StorageReserves> reserves;
  };

  explicit NativeAppleTunnelStopTarget(Fields fields) : fields_(std::move(fields)) {}

  // Lease, currency test, provider and operation id all still match; the currency test's error
  // passes on.
  bool matchesSource() const;
  bool isDisabledAndVerified() const noexcept { return disabledAndVerified_; }

  NativeTunnelStopState stopState() const override;
  Future<bool> disable() override;
  bool stop() override;

 private:
  Fields fields_;
  bool disabledAndVerified_ = false;
};

}  // namespace nuvrel::host

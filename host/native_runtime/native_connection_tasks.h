#pragma once

#include <functional>
#include <memory>

#include "base/async/scheduler.h"
#include "host/native_runtime/native_connection_task_starter.h"
#include "host/native_runtime/native_switch_runtime.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/secure_storage/auth_keychain_service.h"

namespace nuvrel::host {

// Runs each native connection method as its own task on the main loop, over a fresh
// NativeSwitchRuntime, and turns the operation's outcome into the call's one reply: a Boolean
// unchanged, or the fixed error of the method's family. A failure's own text never reaches
// the reply. The tasks' handles are dropped: nothing waits for them or cancels them.
class NativeConnectionTasks final : public NativeConnectionTaskStarter {
 public:
  // The runtime's parts for one call, made anew for each.
  using RuntimeDependencies = std::function<NativeSwitchRuntime::Dependencies()>;

  static constexpr const char* kConflictCode = "vpn.conflict";
  static constexpr const char* kConflictMessage = "Stop the other Nuvrel app before connecting.";
  static constexpr const char* kStartFailedCode = "connection.native_start_failed";
  static constexpr const char* kStartPendingCode = "connection.native_start_pending";
  static constexpr const char* kCancelledCode = "connection.cancelled";
  static constexpr const char* kUnavailableCode = "connection.native_unavailable";
  static constexpr const char* kUnavailableMessage =
      "The connection operation could not be completed.";
  static constexpr const char* kStopUnavailableCode = "connection.stop_unavailable";
  static constexpr const char* kStopUnavailableMessage = "The tunnel stop could not be confirmed.";
  static constexpr const char* kSourceStopUnavailableMessage =
      "The source tunnel stop could not be confirmed.";

  // `service` is the channel's one secure store; `scheduler` is the main loop the tasks run
  // on and must outlive them.
  NativeConnectionTasks(std::shared_ptr<const AuthKeychainService> service,
                        RuntimeDependencies dependencies, Scheduler& scheduler);

  // The process's parts: its VPN service, the tunnel material in `keychain`, the bundle, the
  // scheduler, the one process-wide mutation gate and the room held back for the stops.
  static RuntimeDependencies systemDependencies(std::shared_ptr<VpnService> vpn,
                                                std::shared_ptr<Keychain> keychain,
                                                std::shared_ptr<const BundleInfoSource> bundle,
                                                Scheduler& scheduler,
                                                std::shared_ptr<StorageReserves> reserves = {});

  void startConnectionTask(ConnectionCall call, MethodResult result) override;
  void startStopTask(StopMethod method, StoredNativeInstallIntent intent,
                     MethodResult result) override;
  void startSwitchSourceTask(StoredNativeSwitchIntent intent, MethodResult result) override;

 private:
  using Operation = std::function<Future<bool>(NativeSwitchRuntime&)>;
  // Answers the failure being handled; called inside a catch handler.
  using FailureReply = void (*)(const MethodResult&);

  void startTask(Operation operation, FailureReply failureReply, MethodResult result) const;

  std::shared_ptr<const AuthKeychainService> service_;
  RuntimeDependencies dependencies_;
  Scheduler& scheduler_;
};

}  // namespace nuvrel::host

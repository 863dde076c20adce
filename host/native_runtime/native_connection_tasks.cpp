/*
 * Turns each native connection call into a task that runs one operation on a runtime of its own
 * and answers the channel's result. A call is first bound to its intent as an operation and paired
 * with the function that words its failures. startTask then posts both to the scheduler, and
 * runTask creates the runtime, awaits the operation and replies. The runtimes are separate, but
 * the tasks share the material store, the mutation gate and the reserves handed out by the
 * dependency factory.
 */
#include "host/native_runtime/native_connection_tasks.h"

#include "host/native_runtime/full_disk_failure.h"
#include "host/native_runtime/native_tunnel_configuration_store.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

using Operation = std::function<Future<bool>(NativeSwitchRuntime&)>;

// The rows in the order they are tested; whatever else was thrown is unavailable.
void replyConnectionFailure(const MethodResult& result) {
  using Tasks = NativeConnectionTasks;
  // Rethrows the exception being handled in order to sort it by type, so this may only be called
  // from inside a catch block; elsewhere the bare throw would end the process.
  try {
    throw;
  } catch (const NativeTunnelConfigurationError& error) {
    // Another kind of this error leaves the try block and is answered as unavailable. It does not
    // reach the full-disk test, since only one handler of a try runs.
    if (error.kind() == NativeTunnelConfigurationError::Kind::kConflict) {
      result.error(Tasks::kConflictCode, Tasks::kConflictMessage);
      return;
    }
  } catch (const NativeTunnelStartFailure& failure) {
    switch (failure.kind()) {
      case NativeTunnelStartFailure::Kind::kFailed:
        result.error(Tasks::kStartFailedCode);
        return;
      case NativeTunnelStartFailure::Kind::kPending:
        result.error(Tasks::kStartPendingCode);
        return;
      case NativeTunnelStartFailure::Kind::kCancelled:
        result.error(Tasks::kCancelledCode);
        return;
    }
  } catch (...) {
    // A journal, material or profile write on a full disk: the connection it belonged to is
    // not started.
    if (isFullDiskFailure(std::current_exception())) {
      result.error(kStorageFullCode, Tasks::kUnavailableMessage);
      return;
    }
  }
  result.error(Tasks::kUnavailableCode, Tasks::kUnavailableMessage);
}

// Ignores what was thrown: a stop that fails on a full disk gets the same code as one that fails
// for another reason.
void replyStopFailure(const MethodResult& result) {
  result.error(NativeConnectionTasks::kStopUnavailableCode,
               NativeConnectionTasks::kStopUnavailableMessage);
}

void replySourceStopFailure(const MethodResult& result) {
  result.error(NativeConnectionTasks::kStopUnavailableCode,
               NativeConnectionTasks::kSourceStopUnavailableMessage);
}

// The attempt id of a start: the argument when it is a text, its form checked by the start.
std::optional<Value> diagnosticAttemptIdOf(const ValueMap& arguments) {
  // A missing id and one of the wrong type are treated alike: the text "a1" is passed on, while
  // the integer 1 counts as absent and the start goes ahead without an id.
  const Value* attempt = arguments.find("diagnosticAttemptId");
  if (attempt == nullptr || !attempt->isString()) return std::nullopt;
  return *attempt;
}

// The operation owns what it needs from the call, because it runs after the channel's handler has
// returned. Nothing is executed here, so an error can only arise later, inside the task.
Operation connectionOperation(NativeConnectionTaskStarter::ConnectionCall call) {
  using Method = NativeConnectionTaskStarter::ConnectionMethod;
  switch (call.method) {
    case Method::kInstall:
      return [intent = std::move(call.intent),
              config = std::move(call.configJSON)](NativeSwitchRuntime& runtime) {
        // The channel always gives install its configuration; without one nothing runs.
        if (!config) throw AuthKeychainFailure::invalid();
        // The throw above happens when runTask calls the operation, so it becomes an error reply
        // and does not reach the caller of startConnectionTask.
        return runtime.install(intent, *config);
      };
    case Method::kRepair:
      return [intent = std::move(call.intent)](NativeSwitchRuntime& runtime) {
        return runtime.repair(intent);
      };
    case Method::kRepairStopping:
      return [intent = std::move(call.intent)](NativeSwitchRuntime& runtime) {
        return runtime.repairStopping(intent);
      };
    case Method::kStart:
      break;
  }
  // Start is the case left after the switch, which also gives the function a return on every path.
  // It is the one operation that reads the argument map.
  return [intent = std::move(call.intent), attempt = diagnosticAttemptIdOf(call.arguments)](
             NativeSwitchRuntime& runtime) { return runtime.start(intent, attempt); };
}

// Stop is the fallback here, as start is for the connection methods.
Operation stopOperation(NativeConnectionTaskStarter::StopMethod method,
                        StoredNativeInstallIntent intent) {
  using Method = NativeConnectionTaskStarter::StopMethod;
  switch (method) {
    case Method::kPause:
      return [intent](NativeSwitchRuntime& runtime) { return runtime.pause(intent); };
    case Method::kEnableRecovery:
      return [intent](NativeSwitchRuntime& runtime) { return runtime.enableRecovery(intent); };
    case Method::kRetire:
      return [intent](NativeSwitchRuntime& runtime) { return runtime.retire(intent); };
    case Method::kStop:
      break;
  }
  return [intent](NativeSwitchRuntime& runtime) { return runtime.stop(intent); };
}

// One call from the fresh runtime to the reply. The runtime lives as long as the task.
Future<void> runTask(std::shared_ptr<const AuthKeychainService> service,
                     NativeSwitchRuntime::Dependencies dependencies, Operation operation,
                     void (*failureReply)(const MethodResult&), MethodResult result) {
  const std::shared_ptr<NativeSwitchRuntime> runtime =
      NativeSwitchRuntime::create(*service, std::move(dependencies));
  bool answer = false;
  try {
    // A failure thrown before the operation's first suspension lands here too.
    const Future<bool> ran = operation(*runtime);
    answer = co_await ran;
  } catch (...) {
    // Called while the exception is still being handled, which replyConnectionFailure depends on
    // for its rethrow.
    failureReply(result);
    co_return;
  }
  // An operation that ends with false is still a success reply, carrying false; only a thrown
  // failure becomes an error reply.
  result.success(Value(answer));
}

}  // namespace

NativeConnectionTasks::NativeConnectionTasks(std::shared_ptr<const AuthKeychainService> service,
                                             RuntimeDependencies dependencies, Scheduler& scheduler)
    : service_(std::move(service)), dependencies_(std::move(dependencies)), scheduler_(scheduler) {}

NativeConnectionTasks::RuntimeDependencies NativeConnectionTasks::systemDependencies(
    std::shared_ptr<VpnService> vpn, std::shared_ptr<Keychain> keychain,
    std::shared_ptr<const BundleInfoSource> bundle, Scheduler& scheduler,
    std::shared_ptr<StorageReserves> reserves) {
  // Made once, outside the factory, so that every task works with the same material store.
  // `bundle` is copied here and moved only in the capture below; moving it here would leave the
  // factory with a null one.
  const std::shared_ptr<const NativeTunnelConfigurationStore> materials =
      std::make_shared<NativeTunnelConfigurationStore>(
          std::make_shared<NativeTunnelMaterialKeychain>(std::move(keychain), bundle));
  // The factory is called once for each task and fills a new structure with the same shared
  // objects. It keeps the scheduler by address, so the scheduler must outlive the factory and the
  // tasks made from it.
  return [vpn = std::move(vpn), materials, bundle = std::move(bundle), &scheduler,
          reserves = std::move(reserves)] {
    NativeSwitchRuntime::Dependencies dependencies;
    dependencies.vpn = vpn;
    dependencies.materials = materials;
    dependencies.bundle = bundle;
    dependencies.scheduler = &scheduler;
    dependencies.gate = &NativeTunnelMutationGate::shared();
    dependencies.reserves = reserves;
    return dependencies;
  };
}

// Copies of the service and the factory go into the posted closure, so the closure does not touch
// this object when it runs.
void NativeConnectionTasks::startTask(Operation operation, FailureReply failureReply,
                                      MethodResult result) const {
  // Later, from the main loop: the channel's handler has returned before any reply.
  scheduler_.post([service = service_, dependencies = dependencies_,
                   operation = std::move(operation), failureReply,
                   result = std::move(result)]() mutable {
    // The operation and the result are moved out, so the closure is good for a single run. runTask
    // takes them by value, which keeps the intent held by the operation alive across its
    // suspensions.
    runTask(service, dependencies(), std::move(operation), failureReply, std::move(result));
  });
}

// The only family whose failure reply tells causes apart; the two below answer every failure with
// one fixed error.
void NativeConnectionTasks::startConnectionTask(ConnectionCall call, MethodResult result) {
  startTask(connectionOperation(std::move(call)), &replyConnectionFailure, std::move(result));
}

void NativeConnectionTasks::startStopTask(StopMethod method, StoredNativeInstallIntent intent,
                                          MethodResult result) {
  startTask(stopOperation(method, std::move(intent)), &replyStopFailure, std::move(result));
}

// Has its own failure function because its message differs from that of the other stops, although
// the code is the same.
void NativeConnectionTasks::startSwitchSourceTask(StoredNativeSwitchIntent intent,
                                                  MethodResult result) {
  startTask([intent = std::move(intent)](
                NativeSwitchRuntime& runtime) { return runtime.stopSwitchSource(intent); },
            &replySourceStopFailure, std::move(result));
}

}  // namespace nuvrel::host

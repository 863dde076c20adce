#pragma once

#include <optional>
#include <string>

#include "base/value.h"
#include "embedder/method_channel.h"
#include "host/secure_storage/connection_journal_file.h"

namespace nuvrel::host {

// Runs the native connection methods of the authentication channel as tasks on the main
// thread. The channel has checked and parsed the arguments; a task answers `result` exactly
// once when its operation ends, and nothing waits for it or cancels it.
class NativeConnectionTaskStarter {
 public:
  enum class ConnectionMethod { kInstall, kStart, kRepair, kRepairStopping };
  enum class StopMethod { kPause, kEnableRecovery, kRetire, kStop };

  struct ConnectionCall {
    ConnectionMethod method = ConnectionMethod::kStart;
    // The whole argument map; start reads its "diagnosticAttemptId" when that is a text.
    ValueMap arguments;
    StoredNativeInstallIntent intent;
    // Present exactly for install.
    std::optional<std::string> configJSON;
  };

  virtual ~NativeConnectionTaskStarter() = default;

  // installNativeConnection, startNativeConnection, repairNativeConnection and
  // repairStoppingNativeConnection.
  virtual void startConnectionTask(ConnectionCall call, MethodResult result) = 0;
  // pauseNativeConnection, enableNativeRecovery, retireNativeConnection and
  // stopNativeConnection.
  virtual void startStopTask(StopMethod method, StoredNativeInstallIntent intent,
                             MethodResult result) = 0;
  // stopNativeSwitch.
  virtual void startSwitchSourceTask(StoredNativeSwitchIntent intent, MethodResult result) = 0;
};

}  // namespace nuvrel::host

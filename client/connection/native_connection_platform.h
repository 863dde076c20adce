#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "client/connection/native_connection_intent.h"

namespace nuvrel::app {

// The host's native connection operations on the authentication channel. Every failure is a
// NativeConnectionFailure; a false answer often means only that another native operation
// holds the host's gate.
class NativeConnectionPlatform {
 public:
  virtual ~NativeConnectionPlatform() = default;

  virtual Future<std::optional<NativeInstallRecord>> readNativeConnectionJournal() = 0;
  virtual Future<std::optional<QString>> readNativeRecoveryDigest(
      NativeConnectionIntent intent) = 0;
  virtual Future<bool> installNativeConnection(NativeConnectionIntent intent,
                                               QString configJson) = 0;
  virtual Future<bool> startNativeConnection(NativeConnectionIntent intent) = 0;
  virtual Future<bool> repairNativeConnection(NativeConnectionIntent intent) = 0;
  virtual Future<bool> repairStoppingNativeConnection(NativeConnectionIntent intent) = 0;
  virtual Future<bool> pauseNativeConnection(NativeConnectionIntent intent) = 0;
  virtual Future<bool> persistNativeConnectionStop(NativeConnectionIntent intent) = 0;
  virtual Future<bool> stopNativeConnection(NativeConnectionIntent intent) = 0;
  virtual Future<bool> retireNativeConnection(NativeConnectionIntent intent) = 0;
  virtual Future<std::vector<NativeInstallRecord>> readNativeRetirements() = 0;
  virtual Future<void> completeNativeRetirement(NativeConnectionIntent intent) = 0;
};

}  // namespace nuvrel::app

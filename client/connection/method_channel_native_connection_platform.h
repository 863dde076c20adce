/*
 * Declares the method-channel implementation of NativeConnectionPlatform. Operations that answer
 * with a plain yes or no go through boolCall(), and the others give call() a decoder of their own.
 * Both private helpers end in the same invocation path, so argument checks, measurement and
 * failure codes stay uniform. The object keeps only its channel and two references as state.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/async/scheduler.h"
#include "client/connection/native_connection_platform.h"
#include "client/diagnostics/connection_events.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// The native connection operations as calls of "com.nuvrel.client/auth", each within its own
// time limit and measured in the event log.
class MethodChannelNativeConnectionPlatform final : public NativeConnectionPlatform {
 public:
  static constexpr const char* kChannel = "com.nuvrel.client/auth";
  // Four limits cover all the operations: 5 s for reading or writing stored records, 120 s for an
  // installation, 35 s for a start and 40 s for stop, pause, repair and retire.
  static constexpr std::chrono::milliseconds kStorageLimit{5000};
  static constexpr std::chrono::milliseconds kInstallLimit{120000};
  static constexpr std::chrono::milliseconds kStartLimit{35000};
  static constexpr std::chrono::milliseconds kStopLimit{40000};

  explicit MethodChannelNativeConnectionPlatform(
      BinaryMessenger& messenger, Scheduler& scheduler = Scheduler::defaultScheduler(),
      ConnectionEvents& events = ConnectionEvents::instance());

  // An empty optional means that the host holds no journal; a failure to read it arrives as a
  // failed future instead.
  Future<std::optional<NativeInstallRecord>> readNativeConnectionJournal() override;
  Future<std::optional<QString>> readNativeRecoveryDigest(NativeConnectionIntent intent) override;
  Future<bool> installNativeConnection(NativeConnectionIntent intent, QString configJson) override;
  Future<bool> startNativeConnection(NativeConnectionIntent intent) override;
  Future<bool> repairNativeConnection(NativeConnectionIntent intent) override;
  Future<bool> repairStoppingNativeConnection(NativeConnectionIntent intent) override;
  Future<bool> pauseNativeConnection(NativeConnectionIntent intent) override;
  Future<bool> persistNativeConnectionStop(NativeConnectionIntent intent) override;
  Future<bool> stopNativeConnection(NativeConnectionIntent intent) override;
  Future<bool> retireNativeConnection(NativeConnectionIntent intent) override;
  Future<std::vector<NativeInstallRecord>> readNativeRetirements() override;
  Future<void> completeNativeRetirement(NativeConnectionIntent intent) override;

 private:
  // One measured call: the arguments (checked before, an invalid intent making no call), the
  // time limit, the reply decoder and the failure mapping.
  template <class T>
  Future<T> call(std::string method, std::optional<NativeConnectionIntent> intent, ValueMap extra,
                 std::chrono::milliseconds limit, std::function<T(const Value&)> decode);
  // The form of call() for replies that must be a boolean; extra holds the arguments sent beside
  // the intent.
  Future<bool> boolCall(std::string method, NativeConnectionIntent intent,
                        std::chrono::milliseconds limit, ValueMap extra = {});

  MethodChannel channel_;
  // Both references are borrowed and used by each call, so their objects must outlive this one.
  Scheduler& scheduler_;
  ConnectionEvents& events_;
};

}  // namespace nuvrel::app

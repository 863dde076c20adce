/*
 * Declares how the client asks the host about application updates, as four narrow interfaces
 * joined into one that a single method channel class implements. A consumer can depend on just the
 * part it calls, as the recovery cubit does with the recovery interface. Every operation returns a
 * Future, and host replies are decoded into the model types before a caller sees them.
 */
#pragma once

#include <QString>
#include <optional>

#include "base/async/future.h"
#include "client/update/app_update_models.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

class AppBuildInfoPlatform {
 public:
  virtual ~AppBuildInfoPlatform() = default;
  // None for a host without the update channel.
  virtual Future<std::optional<AppBuildInfo>> readBuildInfo() = 0;
  // A host reply of false becomes a StateError, so a caller learns of a refusal by the failure and
  // not by a value.
  virtual Future<void> openApplicationsFolder() = 0;
};

class AppUpdateDiscoveryPlatform {
 public:
  virtual ~AppUpdateDiscoveryPlatform() = default;
  virtual Future<AppUpdateStatus> readStatus() = 0;
  virtual Future<AppUpdateCheckResult> probeForUpdates() = 0;
  virtual Future<AppUpdateCheckResult> recheckSkippedVersion() = 0;
  virtual Future<AppUpdateCheckResult> beginUpdate() = 0;
};

class AppUpdateLocalePlatform {
 public:
  virtual ~AppUpdateLocalePlatform() = default;
  // ArgumentError "language" without a call for a tag other than en, zh-Hant and zh-Hans.
  virtual Future<void> setLocale(QString tag) = 0;
};

class AppUpdateRecoveryPlatform {
 public:
  virtual ~AppUpdateRecoveryPlatform() = default;
  // None means that the host holds no record. A malformed record is a StateError instead, so the
  // two cases stay apart.
  virtual Future<std::optional<AppUpdateRecoveryReceipt>> consumeUpdateRecovery() = 0;
  // Sends the receipt's fingerprint and mode together with nodeId, and returns the host's verdict.
  // False is an answer, not a failure.
  virtual Future<bool> validateUpdateRecovery(AppUpdateRecoveryReceipt receipt, QString nodeId) = 0;
  virtual Future<void> cancelUpdateRecovery() = 0;
};

class AppUpdatePlatform : public AppBuildInfoPlatform,
                          public AppUpdateDiscoveryPlatform,
                          public AppUpdateLocalePlatform,
                          public AppUpdateRecoveryPlatform {};

// The one client of "com.nuvrel.client/update": strict reply shapes, no state, no retries.
class MethodChannelAppUpdatePlatform final : public AppUpdatePlatform {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/update";

  explicit MethodChannelAppUpdatePlatform(MethodChannel channel) : channel_(std::move(channel)) {}

  Future<AppUpdateStatus> readStatus() override;
  Future<std::optional<AppBuildInfo>> readBuildInfo() override;
  Future<AppUpdateCheckResult> probeForUpdates() override;
  Future<AppUpdateCheckResult> recheckSkippedVersion() override;
  Future<AppUpdateCheckResult> beginUpdate() override;
  Future<void> setLocale(QString tag) override;
  Future<void> openApplicationsFolder() override;
  Future<std::optional<AppUpdateRecoveryReceipt>> consumeUpdateRecovery() override;
  Future<bool> validateUpdateRecovery(AppUpdateRecoveryReceipt receipt, QString nodeId) override;
  Future<void> cancelUpdateRecovery() override;

 private:
  MethodChannel channel_;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "host/secure_storage/auth_keychain_service.h"
#include "host/updates/recovery/app_update_recovery_intent.h"

namespace nuvrel::host {

// The process's one owner of the update recovery intent: the update flow notes the chosen
// update, the tunnel platform arms it, the updater's relaunch advances it and the relaunched
// copy consumes it. Main thread.
class AppUpdateRecoveryController {
 public:
  // (reason, source build, target build, code) into the update journal.
  using Recorder = std::function<void(const QString& reason, const std::optional<QString>& source,
                                      const std::optional<QString>& target, const QString& code)>;

  struct Options {
    std::shared_ptr<AppUpdateRecoveryIntent> intent;
    std::shared_ptr<const AuthKeychainService> auth;
    Recorder record;
    // The running build (CFBundleVersion), none when the bundle carries none.
    std::function<std::optional<QString>()> currentBuild;
    // The machine's boot session, lower case; none when unknown.
    std::function<std::optional<QString>()> bootSession;
    // The stored routing selection text; throws when it is not text or too long.
    std::function<std::optional<QString>()> routingSelection;
    std::function<QString()> newOperation;
  };

  explicit AppUpdateRecoveryController(Options options);

  // The intent and controller on the authentication keychain service, with `record` as the
  // journal. Tests and the composition root pass their own parts.
  static std::shared_ptr<AppUpdateRecoveryController> create(Options options);

  void noteChosenUpdate(const std::optional<QString>& targetBuild, bool immediate);
  // Throws AuthKeychainFailure, or what the context computation throws.
  void arm(bool tunnelWasConnected);
  // Never throws.
  void markRelaunching();
  // {fingerprint, mode} or none; throws.
  std::optional<ValueMap> consume();
  // Throws AuthKeychainFailure when the deletion fails.
  void cancel();
  std::optional<AppUpdateRecoveryContext> currentContext() const;
  std::optional<AppUpdateRecoveryContext> contextFingerprint(const QString& nodeId,
                                                             const QString& mode) const;

  // The tunnel platform's paths that bypass arming: forget the operation (and on a stop the
  // immediate choice) and delete the record.
  void forgetOperation() { operation_.reset(); }
  void forgetImmediateChoice() { immediate_ = false; }

  AppUpdateRecoveryIntent& intent() const { return *options_.intent; }
  const std::optional<QString>& targetBuild() const { return targetBuild_; }
  bool immediate() const { return immediate_; }
  const std::optional<QString>& operation() const { return operation_; }
  void record(const QString& reason, const std::optional<QString>& source = std::nullopt,
              const std::optional<QString>& target = std::nullopt,
              const QString& code = QStringLiteral("ok")) const;

  // The fingerprint input's compact sorted JSON, "/" unescaped.
  static std::string fingerprintInput(const QString& userId, const QString& sessionKey,
                                      const QString& nodeId, const QString& mode,
                                      const QString& routing);

 private:
  Options options_;
  std::optional<QString> targetBuild_;
  bool immediate_ = false;
  std::optional<QString> operation_;
};

}  // namespace nuvrel::host

/*
 * Carries one reconnect across an update: the old process stores a short-lived record, and the
 * relaunched one redeems it. A chosen update is noted, then arming writes the record with a
 * fingerprint of the current connection. Relaunching advances it, and consuming compares it with a
 * freshly computed fingerprint. The operation id kept here ties this process to the record it
 * wrote, so it is set only once the store has accepted that record. Where a precondition is
 * missing, the record is deleted rather than left behind.
 */
#include "host/updates/recovery/app_update_recovery_controller.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/connection_journal_file.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {

// Empty callbacks get harmless defaults so that the methods can call them unchecked. Without a
// build or boot session, arming is ineligible and consuming yields none. The intent and auth
// pointers get no default and must be supplied.
AppUpdateRecoveryController::AppUpdateRecoveryController(Options options)
    : options_(std::move(options)) {
  if (!options_.record) options_.record = [](const auto&, const auto&, const auto&, const auto&) {};
  if (!options_.currentBuild) options_.currentBuild = [] { return std::optional<QString>(); };
  if (!options_.bootSession) options_.bootSession = [] { return std::optional<QString>(); };
  if (!options_.routingSelection)
    options_.routingSelection = [] { return std::optional<QString>(); };
  if (!options_.newOperation)
    options_.newOperation = [] { return QString::fromStdString(randomUuidV4()); };
}

std::shared_ptr<AppUpdateRecoveryController> AppUpdateRecoveryController::create(Options options) {
  return std::make_shared<AppUpdateRecoveryController>(std::move(options));
}

void AppUpdateRecoveryController::record(const QString& reason,
                                         const std::optional<QString>& source,
                                         const std::optional<QString>& target,
                                         const QString& code) const {
  options_.record(reason, source, target, code);
}

// Remembers the choice for a later arm. A deferred update is stored too, but its false immediate
// flag makes that arm ineligible.
void AppUpdateRecoveryController::noteChosenUpdate(const std::optional<QString>& targetBuild,
                                                   bool immediate) {
  targetBuild_ = targetBuild;
  immediate_ = immediate;
  record(immediate ? QStringLiteral("updateChosen") : QStringLiteral("updateDeferred"),
         std::nullopt, targetBuild);
}

void AppUpdateRecoveryController::arm(bool tunnelWasConnected) {
  // Forgotten first, so a failure or exception further down can't leave an id for a record that is
  // gone.
  operation_.reset();
  const std::optional<QString> source = options_.currentBuild();
  const std::optional<QString> boot = options_.bootSession();
  std::optional<AppUpdateRecoveryContext> context;
  const bool candidate = tunnelWasConnected && immediate_ && targetBuild_ && source && boot;
  // Computed only for a candidate, since it reads the keychain and journal and may throw.
  if (candidate) context = currentContext();
  if (!candidate || !context) {
    intent().clear();
    record(QStringLiteral("updateIneligible"), std::nullopt, targetBuild_);
    return;
  }
  AppUpdateRecoveryIntent::Record stored;
  stored.operation = options_.newOperation();
  stored.sourceBuild = *source;
  stored.targetBuild = *targetBuild_;
  stored.bootSession = *boot;
  stored.context = *context;
  // Uses the intent's own clock, which also judges expiry when the record is loaded.
  stored.createdAt = intent().now();
  stored.expiresAt = stored.createdAt + AppUpdateRecoveryIntent::kLifetimeSeconds;
  stored.phase = AppUpdateRecoveryIntent::Phase::kArmed;
  if (intent().arm(stored)) operation_ = stored.operation;
}

// Needs a record already in the installed phase; one that is still armed counts as a failed step
// and is cancelled.
void AppUpdateRecoveryController::markRelaunching() {
  if (!operation_) return;
  const QString operation = *operation_;
  try {
    if (intent().transition(operation, AppUpdateRecoveryIntent::Phase::kInstalled,
                            AppUpdateRecoveryIntent::Phase::kRelaunch)) {
      return;
    }
    operation_.reset();
    immediate_ = false;
    intent().clear();
    record(QStringLiteral("updateCancelled"));
    return;
  } catch (const std::exception&) {
  }
  // Reached when the transition or the first cleanup threw. The deletion is tried once more, and
  // the failure is recorded whether or not that works.
  operation_.reset();
  immediate_ = false;
  try {
    intent().clear();
    record(QStringLiteral("updateCancelled"));
  } catch (const std::exception&) {
  }
  record(QStringLiteral("recoveryFailed"), std::nullopt, std::nullopt,
         QStringLiteral("diagnostic.status_unavailable"));
}

std::optional<ValueMap> AppUpdateRecoveryController::consume() {
  const std::optional<QString> build = options_.currentBuild();
  const std::optional<QString> boot = options_.bootSession();
  const std::optional<AppUpdateRecoveryContext> context = currentContext();
  // With nothing to compare against, the record is deleted unread, so it can't be redeemed later.
  if (!build || !boot || !context) {
    intent().clear();
    record(QStringLiteral("recoveryContextMismatch"));
    return std::nullopt;
  }
  const std::optional<AppUpdateRecoveryContext> consumed =
      intent().consume(*build, *boot, *context);
  if (!consumed) return std::nullopt;
  return ValueMap{{"fingerprint", consumed->fingerprint.toStdString()},
                  {"mode", consumed->mode.toStdString()}};
}

void AppUpdateRecoveryController::cancel() {
  operation_.reset();
  immediate_ = false;
  intent().clear();
  record(QStringLiteral("updateCancelled"));
}

std::optional<AppUpdateRecoveryContext> AppUpdateRecoveryController::currentContext() const {
  const std::optional<StoredNativeInstallRecord> install = mappedAuthFailures([&] {
    return NativeConnectionJournalFiles(options_.auth->metadataStore()).readNativeInstallRecord();
  });
  if (!install) return std::nullopt;
  // Only an install that belongs to the signed-in session, has its material and is neither
  // stopping nor retired may be reconnected.
  if (!options_.auth->sessionMatchesIntent(install->intent.binding()) || !install->materialReady ||
      install->isStopRequested() || install->isRetired()) {
    return std::nullopt;
  }
  return contextFingerprint(install->intent.nodeId, install->intent.mode);
}

std::optional<AppUpdateRecoveryContext> AppUpdateRecoveryController::contextFingerprint(
    const QString& nodeId, const QString& mode) const {
  // This query also writes: it deletes the legacy session account's item before reading the
  // session.
  mappedAuthFailures([&] {
    options_.auth->keychain().remove(QLatin1String(AuthKeychainService::kLegacySessionAccount));
  });
  const std::optional<StoredAuthSession> session = options_.auth->readSessionRecord().session;
  if (!session) return std::nullopt;
  // An id token with the "n3." prefix names the session; otherwise the refresh token does.
  const QString& owner =
      session->idToken.startsWith(QLatin1String("n3.")) ? session->idToken : session->refreshToken;
  const std::optional<QString> sessionKey = opaqueTokenSessionKey(owner);
  if (!sessionKey) return std::nullopt;
  const QString routing = options_.routingSelection().value_or(QString());
  const std::string input = fingerprintInput(session->userId, *sessionKey, nodeId, mode, routing);
  return AppUpdateRecoveryContext{QString::fromStdString(sha256Hex(input)), mode};
}

std::string AppUpdateRecoveryController::fingerprintInput(const QString& userId,
                                                          const QString& sessionKey,
                                                          const QString& nodeId,
                                                          const QString& mode,
                                                          const QString& routing) {
  // The old build stores this text's digest and the new build recomputes it, so a change to keys,
  // order or nesting makes records armed by an earlier build mismatch.
  const Value object(ValueMap{
      {"owner", Value(ValueList{Value(userId.toStdString()), Value(sessionKey.toStdString())})},
      {"node", nodeId.toStdString()},
      {"mode", mode.toStdString()},
      {"routing", routing.toStdString()}});
  return writeJson(object, JsonStyle::SortedKeys);
}

}  // namespace nuvrel::host

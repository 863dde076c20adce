/*
 * Wires the update recovery controller to the keychain, the bundle and the journal, and supplies
 * the hooks for a host that has no tunnel. The recovery intent and the authentication service
 * share one keychain store. The closures hold shared pointers rather than references to the
 * composition, so they stay usable after it is gone.
 */
#include "host/updates/app_update_composition.h"

#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/update_diagnostics_journal.h"
#include "host/platform/process/app_group_container.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/secure_storage/native_connection_metadata_store.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "host/updates/recovery/app_update_recovery_controller.h"

namespace nuvrel::host {

AppUpdateTunnelHooks AppUpdateTunnelHooks::withoutTunnel(
    std::shared_ptr<AppUpdateRecoveryController> recovery) {
  AppUpdateTunnelHooks hooks;
  hooks.prepareInstallation = [recovery](AppUpdateController::Completion done) {
    // Without a recovery controller there is no intent to drop, so the installation may go on at
    // once. Otherwise the stored intent must be cleared first: if that throws, the answer is false
    // and no ineligible entry is recorded.
    if (!recovery) return done(true);
    recovery->forgetOperation();
    try {
      recovery->intent().clear();
    } catch (const std::exception&) {
      return done(false);
    }
    recovery->record(QStringLiteral("updateIneligible"), std::nullopt, recovery->targetBuild());
    done(true);
  };
  hooks.cancelInstallationPreparation = [] {};
  // With this answer the update controller's validateUpdateRecovery replies false without
  // computing a fingerprint.
  hooks.observeRecoveryAllowed = [](AppUpdateController::Completion done) { done(false); };
  return hooks;
}

std::shared_ptr<AppUpdateRecoveryController> makeAppUpdateRecoveryController(
    const AppUpdateComposition& parts) {
  const QString dataHome =
      parts.dataHome.isEmpty() ? AppGroupContainer::xdgDataHome() : parts.dataHome;
  const std::shared_ptr<SystemKeychainDataStore> keychain =
      SystemKeychainDataStore::authStore(parts.keychain, parts.bundle);
  const std::shared_ptr<UpdateDiagnosticsJournal> journal = parts.journal;
  // Without a journal the recorder does nothing, so its users need no check of their own.
  const auto record = [journal](const QString& reason, const std::optional<QString>& source,
                                const std::optional<QString>& target, const QString& code) {
    if (journal) journal->record(reason, source, target, code);
  };

  AuthKeychainService::Environment environment;
  environment.bundle = parts.bundle;
  AppUpdateRecoveryController::Options options;
  // The intent reports no code of its own, so its entries are recorded with "ok".
  options.intent = std::make_shared<AppUpdateRecoveryIntent>(
      std::make_shared<KeychainAppUpdateRecoveryStore>(keychain), nullptr,
      [record](const QString& reason, const auto& source, const auto& target) {
        record(reason, source, target, QStringLiteral("ok"));
      });
  options.auth = std::make_shared<const AuthKeychainService>(
      keychain,
      std::make_shared<NativeConnectionMetadataStore>(appGroupContainerURL(*parts.bundle, dataHome),
                                                      *parts.bundle),
      std::move(environment));
  options.record = record;
  // Read at each call rather than fixed here. The bundle must be set, since it is dereferenced
  // both here and above.
  options.currentBuild = [bundle = parts.bundle] { return bundle->bundleInfo().buildVersion; };
  options.bootSession = [] { return NativeDiagnosticsJournal::bootSessionId(); };
  options.routingSelection = parts.routingSelection;
  return AppUpdateRecoveryController::create(std::move(options));
}

}  // namespace nuvrel::host

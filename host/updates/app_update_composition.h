#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/user_defaults.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/bundle_info.h"
#include "host/updates/app_update_controller.h"

namespace nuvrel::host {

class AppUpdateRecoveryController;
class UpdateDiagnosticsJournal;

// The three tunnel hooks of the update controller.
struct AppUpdateTunnelHooks {
  std::function<void(AppUpdateController::Completion)> prepareInstallation;
  std::function<void()> cancelInstallationPreparation;
  std::function<void(AppUpdateController::Completion)> observeRecoveryAllowed;

  // What a host without a tunnel platform answers: nothing to stop, so the preparation drops
  // the recovery intent as ineligible and is ready; there is no own profile to reconnect.
  static AppUpdateTunnelHooks withoutTunnel(std::shared_ptr<AppUpdateRecoveryController> recovery);
};

// The process's update parts as the main window builds them, once, on the main thread.
struct AppUpdateComposition {
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<const BundleInfoSource> bundle;
  std::shared_ptr<UserDefaults> defaults;
  // The XDG data home; empty means the real one.
  QString dataHome;
  std::shared_ptr<UpdateDiagnosticsJournal> journal;
  // The stored routing selection (throws when it is not text or too long).
  std::function<std::optional<QString>()> routingSelection;
};

// The recovery intent on the authentication keychain service, journalling into `journal`.
std::shared_ptr<AppUpdateRecoveryController> makeAppUpdateRecoveryController(
    const AppUpdateComposition& parts);

}  // namespace nuvrel::host

/*
 * Declares the observable update state and the cubit that fills it from the platform. Public
 * operations return futures that report completion, while outcomes are read from the state.
 * Restoring supplies the first status, which decides whether checks are allowed. Language changes
 * form a chain of sends that each check waits for.
 */
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/single_flight.h"
#include "client/presentation/cubit.h"
#include "client/update/app_update_models.h"
#include "client/update/app_update_platform.h"

namespace nuvrel::app {

struct AppUpdateState {
  AppUpdateStatus status{};
  std::optional<AppBuildInfo> buildInfo{};
  bool restored = false;
  bool busy = false;
  std::optional<AppUpdateCheckResult> lastResult{};
  // Holds a localization key, not text; folder errors have their own key below, so neither
  // overwrites the other.
  std::optional<QString> errorKey{};
  std::optional<QString> applicationsFolderErrorKey{};

  // The English text of the error key.
  std::optional<QString> errorMessage() const;
  // Errors are compared by their English text, so two different keys with the same text count as
  // equal.
  friend bool operator==(const AppUpdateState& a, const AppUpdateState& b) {
    return a.status == b.status && a.buildInfo == b.buildInfo && a.restored == b.restored &&
           a.busy == b.busy && a.lastResult == b.lastResult &&
           a.errorMessage() == b.errorMessage() &&
           a.applicationsFolderErrorKey == b.applicationsFolderErrorKey;
  }
};

// What the screens show about application updates, and the checks the host runs. No
// operation fails towards its caller.
class AppUpdateCubit final : public Cubit<AppUpdateState> {
 public:
  explicit AppUpdateCubit(AppUpdatePlatform& platform);

  Future<void> restore();
  Future<void> checkOnSettingsEntry();
  Future<void> refreshStatus();
  Future<void> probeForUpdates();
  Future<void> recheckSkippedVersion();
  Future<void> beginUpdate();
  // Sends the language of the host's update dialogs when it changed.
  void synchronizeLocale(const QString& tag);
  Future<void> openApplicationsFolder();

 private:
  using Check = std::function<Future<AppUpdateCheckResult>()>;

  Future<void> runRestore();
  Future<void> runRefreshStatus();
  Future<void> refreshBuildInfo();
  Future<void> readBuildInfo();
  Future<void> runCheckOnSettingsEntry();
  Future<void> startCheck(Check operation);
  Future<void> runCheck(Check operation);
  Future<void> awaitLocale();
  Future<void> sendLocale(Future<void> previous, QString tag);
  Future<void> runOpenApplicationsFolder();

  AppUpdatePlatform& platform_;
  std::optional<QString> lastTag_;
  // The tail of the queued language sends; it starts completed, so a check without any language
  // change has nothing to wait for.
  Future<void> localeChain_ = Future<void>::ready();
  std::optional<Future<void>> restoreFlight_;
  SingleFlight<void> buildInfoFlight_;
  // These two keys outlive single emissions: they let a later status read tell whether the shown
  // error is its own to clear or belongs to a check.
  std::optional<QString> statusFailureKey_;
  std::optional<QString> checkFailureKey_;
  // Declared last and therefore destroyed first, before the keys and futures that the waiting
  // coroutines use.
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

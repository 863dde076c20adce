/*
 * Keeps the update state by asking the platform and then emitting an edited copy of the current
 * state. Failed status reads, checks and folder requests become text keys in that state instead of
 * errors for the caller. The reasons for a failed status read and a failed check are held apart,
 * and the check's wins when both exist. Methods that emit wait through a lifetime token and leave
 * quietly once the owner is gone or the cubit is closed.
 */
#include "client/update/app_update_cubit.h"

#include "client/l10n/app_localizations.h"

namespace nuvrel::app {
namespace {

const QString kSecureUpdatesUnavailable = QStringLiteral("secureUpdatesUnavailable");
const QString kUpdateCheckFailed = QStringLiteral("updateCheckFailed");
const QString kApplicationsFolderUnavailable = QStringLiteral("applicationsFolderUnavailable");

}  // namespace

std::optional<QString> AppUpdateState::errorMessage() const {
  if (!errorKey) return std::nullopt;
  return AppLocalizationsEn().ui(*errorKey);
}

AppUpdateCubit::AppUpdateCubit(AppUpdatePlatform& platform)
    : Cubit<AppUpdateState>(AppUpdateState{}), platform_(platform) {}

Future<void> AppUpdateCubit::restore() {
  // The flight is kept after it completes, so the restore runs once per cubit and later calls get
  // the same future, even when the status read failed.
  if (!restoreFlight_) restoreFlight_ = runRestore();
  return *restoreFlight_;
}

Future<void> AppUpdateCubit::runRestore() {
  if (isClosed()) co_return;
  const LifetimeToken token = guard_.token();
  emit(AppUpdateState{.busy = true});
  AppUpdateStatus status;
  try {
    Future<AppUpdateStatus> reading = platform_.readStatus();
    status = co_await token.guard(reading);
    statusFailureKey_.reset();
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
    statusFailureKey_ = kSecureUpdatesUnavailable;
    // The default status has available set to false, so startCheck refuses checks until a later
    // refresh reads an available one.
    status = AppUpdateStatus{};
  }
  if (isClosed()) co_return;
  std::optional<AppBuildInfo> buildInfo;
  // A failed build info read is not reported: buildInfo stays empty, which makes refreshStatus and
  // the settings entry read it again.
  try {
    Future<std::optional<AppBuildInfo>> reading = platform_.readBuildInfo();
    buildInfo = co_await token.guard(reading);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (isClosed()) co_return;
  emit(AppUpdateState{.status = status,
                      .buildInfo = buildInfo,
                      .restored = true,
                      .lastResult = state().lastResult,
                      .errorKey = checkFailureKey_ ? checkFailureKey_ : statusFailureKey_});
}

Future<void> AppUpdateCubit::refreshStatus() {
  if (state().busy) return Future<void>::ready();
  return runRefreshStatus();
}

Future<void> AppUpdateCubit::runRefreshStatus() {
  const LifetimeToken token = guard_.token();
  std::optional<AppUpdateStatus> status;
  try {
    Future<AppUpdateStatus> reading = platform_.readStatus();
    status = co_await token.guard(reading);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (isClosed()) co_return;
  // Copied after the wait, so that changes emitted during the read, such as busy from a check,
  // survive. When the read fails, the last known status stays and only the error key changes.
  AppUpdateState next = state();
  if (status) {
    const bool hadFailure = statusFailureKey_ || checkFailureKey_;
    statusFailureKey_.reset();
    next.status = *status;
    // A good status read does not clear a failed check: its key stays until the next check starts.
    // A status failure on its own is cleared here.
    if (checkFailureKey_) {
      next.errorKey = checkFailureKey_;
    } else if (hadFailure) {
      next.errorKey.reset();
    }
  } else {
    statusFailureKey_ = kUpdateCheckFailed;
    next.errorKey = checkFailureKey_ ? checkFailureKey_ : kUpdateCheckFailed;
  }
  emit(std::move(next));
  if (!isClosed() && !state().buildInfo) {
    Future<void> refreshing = refreshBuildInfo();
    co_await token.guard(refreshing);
  }
}

Future<void> AppUpdateCubit::refreshBuildInfo() {
  return buildInfoFlight_.run([this] { return readBuildInfo(); });
}

Future<void> AppUpdateCubit::readBuildInfo() {
  const LifetimeToken token = guard_.token();
  std::optional<AppBuildInfo> info;
  try {
    Future<std::optional<AppBuildInfo>> reading = platform_.readBuildInfo();
    info = co_await token.guard(reading);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
    co_return;
  }
  // An empty answer does not erase build info already known, and an equal one emits nothing.
  if (isClosed() || !info || info == state().buildInfo) co_return;
  AppUpdateState next = state();
  next.buildInfo = info;
  emit(std::move(next));
}

Future<void> AppUpdateCubit::checkOnSettingsEntry() { return runCheckOnSettingsEntry(); }

Future<void> AppUpdateCubit::runCheckOnSettingsEntry() {
  const LifetimeToken token = guard_.token();
  try {
    // Restoring comes first because the initial status is unavailable, and startCheck would refuse
    // the probe.
    if (!state().restored) {
      Future<void> restoring = restore();
      co_await token.guard(restoring);
    }
    if (!state().buildInfo) {
      Future<void> refreshing = refreshBuildInfo();
      co_await token.guard(refreshing);
    }
    const std::optional<AppUpdateLifecycle> lifecycle = state().status.lifecycle;
    // An absent lifecycle differs from both values, so the probe still runs then.
    if (lifecycle != AppUpdateLifecycle::downloading &&
        lifecycle != AppUpdateLifecycle::readyToInstall) {
      Future<void> probing = probeForUpdates();
      co_await token.guard(probing);
    }
  } catch (...) {
  }
}

Future<void> AppUpdateCubit::probeForUpdates() {
  return startCheck([this] { return platform_.probeForUpdates(); });
}

Future<void> AppUpdateCubit::recheckSkippedVersion() {
  return startCheck([this] { return platform_.recheckSkippedVersion(); });
}

Future<void> AppUpdateCubit::beginUpdate() {
  return startCheck([this] { return platform_.beginUpdate(); });
}

Future<void> AppUpdateCubit::startCheck(Check operation) {
  // A refused check returns a completed future, just like one that ran; callers learn the outcome
  // from the state.
  if (isClosed() || state().busy || !state().status.available) return Future<void>::ready();
  return runCheck(std::move(operation));
}

Future<void> AppUpdateCubit::runCheck(Check operation) {
  const LifetimeToken token = guard_.token();
  statusFailureKey_.reset();
  checkFailureKey_.reset();
  const bool restoredBefore = state().restored;
  AppUpdateState busy = state();
  busy.busy = true;
  busy.errorKey.reset();
  emit(std::move(busy));
  std::optional<AppUpdateCheckResult> result;
  try {
    // Language changes still queued are waited for first, so the check reaches the host after the
    // latest tag has been sent.
    Future<void> quiet = awaitLocale();
    co_await token.guard(quiet);
    if (isClosed()) co_return;
    Future<AppUpdateCheckResult> checking = operation();
    result = co_await token.guard(checking);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (isClosed()) co_return;
  AppUpdateState next = state();
  next.busy = false;
  if (result) {
    checkFailureKey_.reset();
    next.restored = true;
    next.lastResult = result;
    // This key can be set even though it was cleared above: a refresh that began before the check
    // may fail while the check is waiting.
    next.errorKey = statusFailureKey_;
  } else {
    checkFailureKey_ = kUpdateCheckFailed;
    next.restored = restoredBefore;
    next.errorKey = kUpdateCheckFailed;
  }
  emit(std::move(next));
}

Future<void> AppUpdateCubit::awaitLocale() {
  const LifetimeToken token = guard_.token();
  Future<void> current = localeChain_;
  // synchronizeLocale can append a send during the wait. If "zh-Hant" is queued while "en" is
  // awaited, the chain no longer equals current and the loop waits again; it ends once the future
  // just awaited is still the last.
  while (true) {
    co_await token.guard(current);
    if (localeChain_ == current) co_return;
    current = localeChain_;
  }
}

void AppUpdateCubit::synchronizeLocale(const QString& tag) {
  if (isClosed() || lastTag_ == tag) return;
  // Recorded before the outcome of the send is known, so repeating a tag sends nothing, while
  // "en", "zh-Hant", "en" queues three sends.
  lastTag_ = tag;
  localeChain_ = sendLocale(localeChain_, tag);
}

// Every failure is swallowed: a refused language is never sent again.
Future<void> AppUpdateCubit::sendLocale(Future<void> previous, QString tag) {
  try {
    // Waiting for the previous send keeps the tags in order, so the host ends with the newest; a
    // failure there must not stop this one.
    co_await previous;
  } catch (...) {
  }
  try {
    Future<void> sending = platform_.setLocale(std::move(tag));
    co_await sending;
  } catch (...) {
  }
}

Future<void> AppUpdateCubit::openApplicationsFolder() { return runOpenApplicationsFolder(); }

Future<void> AppUpdateCubit::runOpenApplicationsFolder() {
  const LifetimeToken token = guard_.token();
  bool opened = false;
  try {
    Future<void> opening = platform_.openApplicationsFolder();
    co_await token.guard(opening);
    opened = true;
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (isClosed()) co_return;
  AppUpdateState next = state();
  if (opened) {
    // Success is emitted only when it clears an earlier folder error; otherwise the state would
    // not change.
    if (!next.applicationsFolderErrorKey) co_return;
    next.applicationsFolderErrorKey.reset();
  } else {
    next.applicationsFolderErrorKey = kApplicationsFolderUnavailable;
  }
  emit(std::move(next));
}

}  // namespace nuvrel::app

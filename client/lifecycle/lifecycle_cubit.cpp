/*
 * Holds the lifecycle preferences as observable state and runs the app's reactions to host events
 * one at a time. Events enter through queueEvent, which handles the immediate part and chains the
 * rest onto queue_, so each handler starts after the previous one has settled. Work that waits
 * takes a lifetime token first and returns without touching members once the owner is gone.
 * Shutdown stops new events, lets the queue drain and only then closes the transports.
 */
#include "client/lifecycle/lifecycle_cubit.h"

#include <utility>

#include "client/l10n/app_localizations.h"

namespace nuvrel::app {

std::optional<QString> LifecycleState::errorMessage() const {
  if (!errorKey) return std::nullopt;
  // The text comes from the English catalogue whatever the app language is; a localized view has
  // to look up errorKey itself.
  return AppLocalizationsEn().ui(*errorKey);
}

LifecycleCubit::LifecycleCubit(AppLifecyclePlatform& platform, LifecycleActions actions,
                               ConnectionEvents& events)
    : Cubit<LifecycleState>(LifecycleState{}),
      platform_(platform),
      actions_(std::move(actions)),
      log_(events) {
  // Subscribing comes last, when the members that the callbacks use are in place. The platform is
  // held by reference and must outlive the cubit.
  subscription_ = platform_.events([this](AppLifecycleEvent event) { queueEvent(event); },
                                   [this](const std::exception_ptr&) { reportRecoveryFailure(); });
}

LifecycleCubit::~LifecycleCubit() { subscription_.cancel(); }

Future<void> LifecycleCubit::restore() {
  // All callers share one read: the future is kept after it finishes, so a later call does not
  // read again, even if the first read failed.
  if (!restoreFlight_) restoreFlight_ = runRestore();
  return *restoreFlight_;
}

Future<void> LifecycleCubit::runRestore() {
  const LifetimeToken token = guard_.token();
  emit(LifecycleState{.busy = true});
  std::optional<AppLifecyclePreferences> read;
  try {
    // A failed read leaves the optional empty, which selects the error state below. If the owner
    // is gone, nothing is emitted.
    read = co_await token.guard(platform_.readPreferences());
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (read) {
    emit(LifecycleState{.preferences = *read, .restored = true});
  } else {
    // restored is set after a failure as well: it means that the attempt is over, and the
    // preferences stay at their defaults.
    emit(LifecycleState{.restored = true, .errorKey = QStringLiteral("lifecycleUnavailable")});
  }
}

Future<void> LifecycleCubit::setStatusBarTraffic(bool enabled) {
  return update(state().preferences.withStatusBarTraffic(enabled),
                [this, enabled] { return platform_.setStatusBarTraffic(enabled); });
}

Future<void> LifecycleCubit::update(AppLifecyclePreferences next,
                                    std::function<Future<void>()> save) {
  // A change requested during a restore or another save is dropped without an error, not queued.
  if (state().busy || isClosed()) co_return;
  const LifetimeToken token = guard_.token();
  const LifecycleState before = state();
  // The old preferences stay visible while saving; the new value appears only once the host has
  // accepted it.
  emit(
      LifecycleState{.preferences = before.preferences, .restored = before.restored, .busy = true});
  bool saved = false;
  try {
    // save() is called inside the try block so that an exception thrown before it returns a future
    // also counts as a failed save.
    Future<void> saving = save();
    co_await token.guard(saving);
    saved = true;
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (saved) {
    emit(LifecycleState{.preferences = next, .restored = true});
  } else {
    emit(LifecycleState{.preferences = before.preferences,
                        .restored = before.restored,
                        .errorKey = QStringLiteral("lifecycleSaveFailed")});
  }
}

void LifecycleCubit::setAuthorizedResumeRecovery(Recovery recovery) {
  // Once shutdown has cleared the recovery, a late caller must not be able to install a new one.
  if (isClosed() || closing_) return;
  recovery_ = std::move(recovery);
}

void LifecycleCubit::queueEvent(AppLifecycleEvent event) {
  if (isClosed()) return;
  const bool network =
      event == AppLifecycleEvent::networkChanged || event == AppLifecycleEvent::networkObserved;
  // Runs at once for both network events, ahead of handlers still waiting in the queue.
  if (network && actions_.networkChanged) actions_.networkChanged();
  // An observed network goes no further: it is neither logged as a lifecycle event nor queued.
  if (event == AppLifecycleEvent::networkObserved) return;
  log_.record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0,
              EventValues{.durationMeasured = false,
                          .outcome = QStringLiteral("observed"),
                          .reason = nameOf(event)});
  if (event == AppLifecycleEvent::appBackground) return;
  if (event == AppLifecycleEvent::appResumed) {
    // One resume at a time is enough: further ones are dropped until the pending one has settled.
    if (resumeQueued_) return;
    resumeQueued_ = true;
  }
  // The new future waits for the old one and takes its place, so queue_ stands for all the work so
  // far.
  queue_ = handleAndSettle(queue_, event);
}

Future<void> LifecycleCubit::handleAndSettle(Future<void> previous, AppLifecycleEvent event) {
  const LifetimeToken token = guard_.token();
  try {
    // A failure of the previous handler was its own concern and must not stop this one.
    co_await previous;
  } catch (...) {
  }
  // The wait above is not guarded by the token, so the owner has to be checked before any member
  // is used.
  if (!token.isAlive()) co_return;
  bool failed = false;
  try {
    Future<void> handling = handle(event);
    co_await token.guard(handling);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
    failed = true;
  }
  // Cleared after failure as well as success; otherwise one failed resume would block all later
  // ones.
  if (event == AppLifecycleEvent::appResumed) resumeQueued_ = false;
  if (failed) reportRecoveryFailure();
}

Future<void> LifecycleCubit::handle(AppLifecycleEvent event) {
  switch (event) {
    case AppLifecycleEvent::statusBarConnectRequested:
      return actions_.connect ? actions_.connect() : Future<void>::ready();
    case AppLifecycleEvent::statusBarDisconnectRequested:
      return actions_.disconnect ? actions_.disconnect(true) : Future<void>::ready();
    case AppLifecycleEvent::appResumed:
      return resumeThenRecover();
    case AppLifecycleEvent::systemSleep:
      return systemEvent(TunnelSystemEvent::sleep);
    case AppLifecycleEvent::systemWake:
      return systemEvent(TunnelSystemEvent::wake);
    case AppLifecycleEvent::networkChanged:
      return systemEvent(TunnelSystemEvent::networkChange);
    // queueEvent returns before queuing these two, so they have no work here.
    case AppLifecycleEvent::appBackground:
    case AppLifecycleEvent::networkObserved:
      break;
  }
  return Future<void>::ready();
}

Future<void> LifecycleCubit::systemEvent(TunnelSystemEvent event) {
  return actions_.systemEvent ? actions_.systemEvent(event) : Future<void>::ready();
}

Future<void> LifecycleCubit::resumeThenRecover() {
  const LifetimeToken token = guard_.token();
  if (actions_.resume) {
    Future<void> resumed = actions_.resume();
    // If the resume handler fails, the exception leaves from here and the recovery is not tried;
    // handleAndSettle reports the failure.
    co_await token.guard(resumed);
  }
  // Read after the resume handler: the gate may have set or cleared it meanwhile.
  const Recovery recovery = recovery_;
  // The local copy keeps the function alive while it runs, even if recovery_ is replaced or
  // cleared meanwhile.
  if (recovery) {
    Future<void> recovered = recovery();
    co_await token.guard(recovered);
  }
}

void LifecycleCubit::reportRecoveryFailure() {
  if (isClosed()) return;
  const LifecycleState current = state();
  emit(LifecycleState{.preferences = current.preferences,
                      .restored = current.restored,
                      .errorKey = QStringLiteral("networkRecoveryFailed")});
}

Future<void> LifecycleCubit::shutdown() {
  // Repeated calls share one shutdown, so the transports are closed once.
  if (!shutdown_) shutdown_ = runShutdown();
  return *shutdown_;
}

Future<void> LifecycleCubit::runShutdown() {
  const LifetimeToken token = guard_.token();
  // Cleared before the queue is awaited, so a resume still waiting there finishes without starting
  // a recovery.
  recovery_ = {};
  closing_ = true;
  subscription_.cancel();
  try {
    // Handlers already queued may still need the transports, so closing those has to wait until
    // the queue has settled.
    co_await token.guard(queue_);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  if (actions_.closeTransports) actions_.closeTransports();
  // Names the base class because the override below starts a shutdown instead of closing the state
  // stream.
  Cubit<LifecycleState>::close();
}

// Starts the shutdown without waiting for it; a caller that needs to know when it has finished
// awaits shutdown().
void LifecycleCubit::close() { (void)shutdown(); }

}  // namespace nuvrel::app

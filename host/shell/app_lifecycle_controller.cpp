/*
 * Feeds the status item from traffic samples, answers the UI's preference and presentation calls,
 * and forwards application, sleep and network changes as events. A sample goes from the reader to
 * handleTrafficSample() on the main thread; apply() then updates popover, column and tray, and the
 * sample's connection state decides whether another tick is scheduled. Two flags keep one read out
 * at a time and fold requests made meanwhile into one more. Callbacks given to the services hold a
 * QPointer, so one that runs after the controller is gone does nothing.
 */
#include "host/shell/app_lifecycle_controller.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include "base/async/executor.h"
#include "host/shell/routing_selection_preferences.h"
#include "host/shell/status_bar_images.h"
#include "host/shell/window_presentation.h"

namespace nuvrel::host {
namespace {

// Wrong argument types and failures around the stored routing selection share this one code and
// message.
void answerInvalid(const MethodResult& result) {
  result.error(AppLifecycleController::kInvalidCode,
               std::string(AppLifecycleController::kInvalidMessage));
}

}  // namespace

// Members initialize in the header's declaration order: services_ must come before scheduler_,
// which reads it, and scheduler_ before the popover and the tracker, which take it.
AppLifecycleController::AppLifecycleController(QPointer<QWidget> window,
                                               std::shared_ptr<UserDefaults> defaults,
                                               Services services)
    : window_(std::move(window)),
      defaults_(std::move(defaults)),
      services_(std::move(services)),
      scheduler_(services_.scheduler ? *services_.scheduler : Scheduler::defaultScheduler()),
      statusBarPopover_(
          std::make_unique<StatusBarPopoverController>(services_.displayName, scheduler_)),
      trafficTracker_(scheduler_) {
  // The reader may answer inside startTrafficTimer(), so the flag, the column and the status item
  // have to be ready before sampling starts.
  statusBarTrafficEnabled_ = storedFlag(kStatusBarTrafficKey);
  installStatusItem();
  installObservers();
  startTrafficTimer();
}

AppLifecycleController::~AppLifecycleController() {
  // A sample still on its way is dropped, and the tick that is due is called off.
  ++trafficRequestGeneration_;
  tunnelStatusObserver_.cancel();
  stopTrafficTimer();
  // refreshStatusItem() is what passes the disconnected icon to the tray, so it has to run while
  // the item is still there.
  if (statusBarColumn_) {
    statusBarColumn_->imageView().update(StatusBarConnectionState::kDisconnected);
    refreshStatusItem(services_.displayName);
  }
  if (statusItem_) statusItem_->remove();
  removeObservers();
}

void AppLifecycleController::setStatusBarAction(
    std::shared_ptr<const StatusBarActionSender> sender) {
  // The popover's callback holds the sender weakly, so it doesn't prolong the life of a sender
  // that was replaced here. Once the sender is gone the completion still runs, and the popover
  // isn't left waiting for an action nobody carries out.
  statusBarAction_ = std::move(sender);
  std::weak_ptr<const StatusBarActionSender> weak = statusBarAction_;
  statusBarPopover_->onAction = [weak](ValueMap payload, std::function<void()> completion) {
    const std::shared_ptr<const StatusBarActionSender> sender = weak.lock();
    if (!sender) {
      completion();
      return;
    }
    sender->send(std::move(payload), std::move(completion));
  };
}

void AppLifecycleController::installStatusItem() {
  if (statusItem_) return;
  const auto image = [](const char* name) {
    return StatusBarImages::load(
        QLatin1String(name), QSize(StatusBarIconView::kIconSize, StatusBarIconView::kIconSize), 2);
  };
  statusBarColumn_ = std::make_unique<StatusBarTrafficColumnView>(
      image(StatusBarImages::kDisconnected), image(StatusBarImages::kConnected));
  statusBarColumn_->setAccessibleName(services_.displayName);
  std::shared_ptr<StatusItem> item =
      services_.statusItem ? services_.statusItem : std::make_shared<QtStatusItem>();
  // Without a tray the item is kept and fed all the same, so that one appearing later docks it.
  if (!item->isAvailable() && services_.systemLog)
    services_.systemLog->write(QLatin1String(kStatusItemUnavailable));
  statusBarPopover_->attach(*item);
  const QPointer<AppLifecycleController> self(this);
  // Besides refreshing what the popover shows, this sample can wake a sleeping loop: if it finds a
  // tunnel, handleTrafficSample() schedules the next tick.
  statusBarPopover_->onWillOpen = [self] {
    if (self) self->requestTrafficSample();
  };
  statusBarPopover_->onOpen = [self] {
    if (self) self->showWindow();
  };
  statusBarPopover_->onQuit = [self] {
    if (self) self->quit();
  };
  // Set before the refresh, which returns early without an item. Nothing has been shown yet, so
  // this first refresh sends both icon and tooltip.
  statusItem_ = std::move(item);
  refreshStatusItem(services_.displayName);
}

void AppLifecycleController::refreshStatusItem(const QString& toolTip) {
  if (!statusItem_ || !statusBarColumn_) return;
  StatusBarTrafficColumnView& column = *statusBarColumn_;
  // These three values stand for the picture, so comparing them avoids rendering it. Two samples
  // with the same state and the same rate texts cause one setIcon() call, not two.
  auto shown = std::make_tuple(column.imageView().variant(), column.downloadLabel().stringValue(),
                               column.uploadLabel().stringValue());
  if (shownIcon_ != shown) {
    shownIcon_ = std::move(shown);
    const QScreen* screen = QGuiApplication::primaryScreen();
    statusItem_->setIcon(QIcon(column.renderPixmap(screen ? screen->devicePixelRatio() : 1)));
  }
  if (shownToolTip_ != toolTip) {
    shownToolTip_ = toolTip;
    statusItem_->setToolTip(toolTip);
  }
}

void AppLifecycleController::startTrafficTimer() {
  if (!services_.trafficReader) return;
  // Subscribed before the first sample, so a status change while that sample is out sets the
  // pending flag instead of being missed.
  if (services_.observeTunnelStatus) {
    const QPointer<AppLifecycleController> self(this);
    tunnelStatusObserver_ = services_.observeTunnelStatus([self] {
      if (self) self->requestTrafficSample();
    });
  }
  // The first sample decides whether the loop runs at all.
  requestTrafficSample();
}

// Schedules one tick, which schedules its successor. Calls made while a tick is due change
// nothing, so handleTrafficSample() can call this after each connected sample without doubling the
// rate.
void AppLifecycleController::scheduleTrafficTick() {
  if (trafficTimerRunning_) return;
  trafficTimerRunning_ = true;
  trafficTick_ = scheduler_.cancellableDelay(kTrafficInterval);
  const QPointer<AppLifecycleController> self(this);
  trafficTick_.elapsed().then([self](const Future<void>& elapsed) {
    // A stopped loop or a failed delay ends here, without a request.
    if (!self || !self->trafficTimerRunning_ || elapsed.hasFailure()) return;
    // Cleared first, because scheduleTrafficTick() returns early while it is set. The next tick
    // doesn't wait for the answer: if a read takes 2.5 s, the ticks at 1 s and 2 s only mark a
    // refresh as pending, and one further read follows the answer.
    self->trafficTimerRunning_ = false;
    self->requestTrafficSample();
    self->scheduleTrafficTick();
  });
}

void AppLifecycleController::stopTrafficTimer() {
  // Cleared before the cancel, so a continuation that the cancel might run finds the loop stopped.
  trafficTimerRunning_ = false;
  trafficTick_.cancel();
}

void AppLifecycleController::requestTrafficSample() {
  if (trafficRequestInFlight_) {
    trafficRefreshPending_ = true;
    return;
  }
  if (!services_.trafficReader) return;
  // Set before the call, since a reader answering at once clears it again in
  // handleTrafficSample(). Nothing else clears it, so further sampling depends on the reader
  // calling back.
  trafficRequestInFlight_ = true;
  const std::uint64_t generation = trafficRequestGeneration_;
  const QPointer<AppLifecycleController> self(this);
  services_.trafficReader([self, generation](StatusBarTrafficSample sample) {
    const auto handle = [self, generation, sample] {
      if (self) self->handleTrafficSample(sample, generation);
    };
    // On the main thread the sample is applied before the reader's callback returns; from another
    // thread a copy of it travels to the main one.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
      handle();
    else
      hopToMain(handle);
  });
}

void AppLifecycleController::handleTrafficSample(const StatusBarTrafficSample& sample,
                                                 std::uint64_t generation) {
  trafficRequestInFlight_ = false;
  // The destructor raises the generation. QPointer turns null only in the QObject base destructor,
  // so this check covers an answer that comes while the controller's own destructor is still
  // running.
  if (generation != trafficRequestGeneration_) return;
  apply(sample);
  // Without a tunnel nothing the item shows can change until a status change says so.
  if (sample.connectionState == StatusBarConnectionState::kDisconnected)
    stopTrafficTimer();
  else
    scheduleTrafficTick();
  // The sample just applied may be older than the event that asked for a refresh, so one more read
  // follows, however many requests were folded in. Clearing the flag first lets requests made
  // during that read set it again.
  if (trafficRefreshPending_) {
    trafficRefreshPending_ = false;
    requestTrafficSample();
  }
}

void AppLifecycleController::apply(const StatusBarTrafficSample& sample) {
  const StatusBarConnectionState state = sample.connectionState;
  statusBarPopover_->presentation().setNativeState(state);
  statusBarPopover_->render();
  if (statusBarColumn_) statusBarColumn_->imageView().update(state);
  // The setting governs the rates alone; the popover and the icon above follow the connection
  // state either way.
  if (!statusBarTrafficEnabled_) {
    resetTrafficDisplay();
    return;
  }
  std::optional<StatusBarTrafficRateTracker::Rates> rates;
  // Leaving the connected state drops the baseline, so a later connection isn't measured against
  // the counters of an earlier one.
  if (state == StatusBarConnectionState::kConnected)
    rates = trafficTracker_.rates(sample.status, sample.generation);
  else
    trafficTracker_.reset();
  // Without rates the baseline stays: the next sample of this run gives them.
  if (statusBarColumn_) {
    statusBarColumn_->setRates(rates ? std::optional(rates->download) : std::nullopt,
                               rates ? std::optional(rates->upload) : std::nullopt);
  }
  // With rates A and B the tooltip reads "Nuvrel. Download A. Upload B." The multi-argument arg()
  // substitutes in one pass, so a percent sign in the display name isn't taken for a placeholder.
  refreshStatusItem(rates ? QStringLiteral("%1. Download %2. Upload %3.")
                                .arg(services_.displayName, rates->download, rates->upload)
                          : services_.displayName);
}

void AppLifecycleController::resetTrafficDisplay() {
  // While the setting is off apply() doesn't feed the tracker. Dropping the baseline keeps the
  // first rates after switching it on from spanning the time it was off.
  trafficTracker_.reset();
  if (statusBarColumn_) statusBarColumn_->setRates(std::nullopt, std::nullopt);
  refreshStatusItem(services_.displayName);
}

void AppLifecycleController::installObservers() {
  // The starting state is recorded, not reported, so the first event marks a real change.
  applicationActive_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
  applicationObserver_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                 &AppLifecycleController::applicationStateChanged);
  const QPointer<AppLifecycleController> self(this);
  if (services_.sleepMonitor) {
    services_.sleepMonitor->start([self](PowerEvent event) {
      if (self)
        self->emit(event == PowerEvent::kWillSleep ? QStringLiteral("systemSleep")
                                                   : QStringLiteral("systemWake"));
    });
  }
  if (services_.networkPathMonitor) {
    services_.networkPathMonitor->start([self](const NetworkPath& path) {
      if (self) self->pathReported(path);
    });
  }
}

void AppLifecycleController::removeObservers() {
  // Qt would otherwise drop this connection only in the QObject base destructor, after the members
  // are gone. The monitors are shared and may outlive the controller, so they are stopped
  // explicitly too.
  QObject::disconnect(applicationObserver_);
  if (services_.sleepMonitor) services_.sleepMonitor->stop();
  if (services_.networkPathMonitor) services_.networkPathMonitor->stop();
}

void AppLifecycleController::applicationStateChanged(Qt::ApplicationState state) {
  const bool active = state == Qt::ApplicationActive;
  // Inactive, hidden and suspended all count as background. Going from active to inactive and then
  // to hidden sends one "appBackground".
  if (active == applicationActive_) return;
  applicationActive_ = active;
  emit(active ? QStringLiteral("appResumed") : QStringLiteral("appBackground"));
}

QString AppLifecycleController::networkKind(const NetworkPath& path) {
  // Checked before the interface: an unsatisfied path over Wi-Fi is "unavailable", not "wifi".
  if (!path.satisfied) return QStringLiteral("unavailable");
  switch (path.interface) {
    case NetworkInterfaceKind::kWifi:
      return QStringLiteral("wifi");
    case NetworkInterfaceKind::kCellular:
      return QStringLiteral("cellular");
    case NetworkInterfaceKind::kWired:
      return QStringLiteral("wired");
    // Listed instead of a default label, so compilers that check switches can point out a newly
    // added kind. A value outside the enum also ends as "other".
    case NetworkInterfaceKind::kOther:
      break;
  }
  return QStringLiteral("other");
}

void AppLifecycleController::pathReported(const NetworkPath& path) {
  const QString kind = networkKind(path);
  // The first report only tells where the monitor started.
  if (!receivedInitialPath_) {
    receivedInitialPath_ = true;
    return;
  }
  emit(QStringLiteral("networkChanged"), kind);
}

void AppLifecycleController::emit(const QString& event, const std::optional<QString>& networkKind) {
  const QPointer<AppLifecycleController> self(this);
  // Queued even on the main thread, so the listener doesn't run inside the caller's stack, and
  // events posted from one thread keep their order. The sink is looked up on delivery, so a
  // listener that arrives in between still gets the event.
  QMetaObject::invokeMethod(
      this,
      [self, event, networkKind] {
        if (!self || !self->eventSink_) return;
        ValueMap record{{"event", event.toStdString()}};
        // The key is left out, not sent as null, for events without a network kind.
        if (networkKind) record.set("networkKind", networkKind->toStdString());
        self->eventSink_->success(Value(std::move(record)));
      },
      Qt::QueuedConnection);
}

std::optional<MethodError> AppLifecycleController::onListen(const Value&, EventSink sink) {
  // A second listen replaces the earlier sink, so one listener at a time gets the events.
  eventSink_ = std::move(sink);
  return std::nullopt;
}

std::optional<MethodError> AppLifecycleController::onCancel(const Value&) {
  eventSink_.reset();
  return std::nullopt;
}

bool AppLifecycleController::storedFlag(const char* key) const {
  // The defaults file keeps no types: a flag reads back as its text.
  const QVariant stored = defaults_->value(QLatin1String(key));
  // A key that was never written counts as off.
  if (!stored.isValid()) return false;
  if (stored.typeId() == QMetaType::Bool) return stored.toBool();
  // " YES " and "1" read as true; "no", "0", an empty text and "2.5", which isn't an integer, read
  // as false.
  const QString text = stored.toString().trimmed().toLower();
  bool isNumber = false;
  const qlonglong number = text.toLongLong(&isNumber);
  return text == QLatin1String("true") || text == QLatin1String("yes") || (isNumber && number != 0);
}

void AppLifecycleController::writeFlag(const char* key, bool value) {
  defaults_->setValue(QLatin1String(key), value);
  defaults_->sync();
}

QString AppLifecycleController::loginItemMessage() const {
  return QStringLiteral("Allow %1 in System Settings Login Items.").arg(services_.displayName);
}

void AppLifecycleController::setLaunchAtLogin(bool enabled, const MethodResult& result) {
  const auto approvalRequired = [this, &result] {
    result.error(kLoginItemCode, loginItemMessage().toStdString());
  };
  LoginItemService& items = *services_.loginItems;
  try {
    const LoginItemStatus status = items.status();
    if (enabled) {
      if (status != LoginItemStatus::kEnabled) items.registerItem();
      // Read again because registering may leave the item short of enabled, for instance waiting
      // for the user's approval. That is answered with the login-item error, though the
      // registration stays.
      if (items.status() != LoginItemStatus::kEnabled) return approvalRequired();
    } else if (status != LoginItemStatus::kNotRegistered) {
      items.unregisterItem();
    }
  } catch (const std::exception&) {
    return approvalRequired();
  }
  result.success();
}

// Argument types are checked before anything is stored or changed, so a call with the wrong type
// leaves the state as it was.
void AppLifecycleController::handle(const MethodCall& call, const MethodResult& result) {
  const std::string& method = call.method;
  const Value& arguments = call.arguments;
  // A presentation session is named by a non-empty string; anything else yields no name and the
  // call is rejected.
  const auto session = [&arguments]() -> std::optional<std::string> {
    if (!arguments.isString() || arguments.asString().empty()) return std::nullopt;
    return arguments.asString();
  };
  StatusBarPopoverPresentation& presentation = statusBarPopover_->presentation();
  if (method == "beginStatusBarPresentation" || method == "endStatusBarPresentation") {
    const std::optional<std::string> name = session();
    if (!name) return answerInvalid(result);
    if (method == "beginStatusBarPresentation")
      presentation.begin(*name);
    else
      presentation.end(*name);
    statusBarPopover_->render();
    result.success();
  } else if (method == "updateStatusBarPresentation") {
    if (!arguments.isMap()) return answerInvalid(result);
    presentation.update(arguments);
    statusBarPopover_->render();
    result.success();
  } else if (method == "readRoutingSelection") {
    try {
      const std::optional<QString> stored = RoutingSelectionPreferences::read(*defaults_);
      // With nothing stored the call succeeds with an empty value, which the caller can tell from
      // the error for a selection that couldn't be read.
      result.success(stored ? Value(stored->toStdString()) : Value());
    } catch (const std::exception&) {
      answerInvalid(result);
    }
  } else if (method == "saveRoutingSelection") {
    if (!arguments.isString()) return answerInvalid(result);
    try {
      RoutingSelectionPreferences::save(QString::fromStdString(arguments.asString()), *defaults_);
      result.success();
    } catch (const std::exception&) {
      answerInvalid(result);
    }
  } else if (method == "readPreferences") {
    // A failing login-item service reads as off, so the other two preferences are still answered.
    const bool launchAtLogin = [this] {
      try {
        return services_.loginItems->status() == LoginItemStatus::kEnabled;
      } catch (const std::exception&) {
        return false;
      }
    }();
    result.success(ValueMap{{"launchAtLogin", launchAtLogin},
                            {"autoConnect", storedFlag(kAutoConnectKey)},
                            {"statusBarTraffic", storedFlag(kStatusBarTrafficKey)}});
  } else if (method == "setAutoConnect") {
    if (!arguments.isBool()) return answerInvalid(result);
    writeFlag(kAutoConnectKey, arguments.asBool());
    result.success();
  } else if (method == "setLaunchAtLogin") {
    if (!arguments.isBool()) return answerInvalid(result);
    setLaunchAtLogin(arguments.asBool(), result);
  } else if (method == "setStatusBarTraffic") {
    if (!arguments.isBool()) return answerInvalid(result);
    writeFlag(kStatusBarTrafficKey, arguments.asBool());
    // apply() consults this member, not the defaults, so both are updated together.
    statusBarTrafficEnabled_ = arguments.asBool();
    // Switching on asks for a sample at once, which can also restart a sleeping loop. Switching
    // off clears the rates but leaves the loop running, since the icon and the popover still need
    // the connection state.
    if (statusBarTrafficEnabled_)
      requestTrafficSample();
    else
      resetTrafficDisplay();
    result.success();
  } else {
    result.notImplemented();
  }
}

void AppLifecycleController::showWindow() {
  // The window is held by a QPointer, so nothing happens once it has been destroyed.
  if (window_) presentWindow(*window_);
}

void AppLifecycleController::quit() {
  if (statusBarColumn_) {
    statusBarColumn_->imageView().update(StatusBarConnectionState::kDisconnected);
    // Passing the tooltip already shown makes this refresh touch the icon alone. If the gate holds
    // the quit back, the next sample sets the icon to the real state again.
    refreshStatusItem(shownToolTip_.value_or(services_.displayName));
  }
  if (services_.requestTermination) services_.requestTermination();
}

}  // namespace nuvrel::host

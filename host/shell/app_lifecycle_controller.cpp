#include "host/shell/app_lifecycle_controller.h"

#include <QGuiApplication>

#include "host/shell/routing_selection_preferences.h"
#include "host/shell/window_presentation.h"

namespace nuvrel::host {
namespace {

void answerInvalid(const MethodResult& result) {
  result.error(AppLifecycleController::kInvalidCode,
               std::string(AppLifecycleController::kInvalidMessage));
}

}  // namespace

AppLifecycleController::AppLifecycleController(QPointer<QWidget> window,
                                               std::shared_ptr<QSettings> defaults,
                                               Services services)
    : window_(std::move(window)), defaults_(std::move(defaults)), services_(std::move(services)) {
  installObservers();
}

AppLifecycleController::~AppLifecycleController() { removeObservers(); }

void AppLifecycleController::installObservers() {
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
  QObject::disconnect(applicationObserver_);
  if (services_.sleepMonitor) services_.sleepMonitor->stop();
  if (services_.networkPathMonitor) services_.networkPathMonitor->stop();
}

void AppLifecycleController::applicationStateChanged(Qt::ApplicationState state) {
  const bool active = state == Qt::ApplicationActive;
  if (active == applicationActive_) return;
  applicationActive_ = active;
  emit(active ? QStringLiteral("appResumed") : QStringLiteral("appBackground"));
}

QString AppLifecycleController::networkKind(const NetworkPath& path) {
  if (!path.satisfied) return QStringLiteral("unavailable");
  switch (path.interface) {
    case NetworkInterfaceKind::kWifi:
      return QStringLiteral("wifi");
    case NetworkInterfaceKind::kCellular:
      return QStringLiteral("cellular");
    case NetworkInterfaceKind::kWired:
      return QStringLiteral("wired");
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
  QMetaObject::invokeMethod(
      this,
      [self, event, networkKind] {
        if (!self || !self->eventSink_) return;
        ValueMap record{{"event", event.toStdString()}};
        if (networkKind) record.set("networkKind", networkKind->toStdString());
        self->eventSink_->success(Value(std::move(record)));
      },
      Qt::QueuedConnection);
}

std::optional<MethodError> AppLifecycleController::onListen(const Value&, EventSink sink) {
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
  if (!stored.isValid()) return false;
  if (stored.typeId() == QMetaType::Bool) return stored.toBool();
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
      if (items.status() != LoginItemStatus::kEnabled) return approvalRequired();
    } else if (status != LoginItemStatus::kNotRegistered) {
      items.unregisterItem();
    }
  } catch (const std::exception&) {
    return approvalRequired();
  }
  result.success();
}

void AppLifecycleController::handle(const MethodCall& call, const MethodResult& result) {
  const std::string& method = call.method;
  const Value& arguments = call.arguments;
  if (method == "readRoutingSelection") {
    try {
      const std::optional<QString> stored = RoutingSelectionPreferences::read(*defaults_);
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
  } else {
    // The status-bar presentation and traffic methods join with the status item.
    result.notImplemented();
  }
}

void AppLifecycleController::showWindow() {
  if (window_) presentWindow(*window_);
}

void AppLifecycleController::quit() {
  if (services_.requestTermination) services_.requestTermination();
}

}  // namespace nuvrel::host

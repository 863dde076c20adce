#pragma once

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "embedder/event_channel.h"
#include "embedder/method_channel.h"
#include "host/platform/login_item_service.h"
#include "host/platform/network_path_monitor.h"
#include "host/platform/sleep_monitor.h"
#include "host/shell/status_bar_action_sender.h"

namespace nuvrel::host {

// The application as a whole, for the UI application: host preferences, the login item and
// the stored routing selection on "com.nuvrel.client/lifecycle", and the application, sleep
// and network events on "com.nuvrel.client/lifecycle-events". Main thread, except emit().
class AppLifecycleController final : public QObject, public StreamHandler {
  Q_OBJECT

 public:
  static constexpr const char* kAutoConnectKey = "nuvrel.autoConnect";
  static constexpr const char* kStatusBarTrafficKey = "nuvrel.statusBarTraffic";
  static constexpr const char* kInvalidCode = "lifecycle.invalid_arguments";
  static constexpr const char* kInvalidMessage = "The lifecycle setting was rejected.";
  static constexpr const char* kLoginItemCode = "lifecycle.login_item_approval_required";

  struct Services {
    std::shared_ptr<LoginItemService> loginItems;
    std::shared_ptr<SleepMonitor> sleepMonitor;
    std::shared_ptr<NetworkPathMonitor> networkPathMonitor;
    // "Nuvrel" or "Nuvrel Staging", for the login-item message.
    QString displayName;
    // Asks the application to quit through its termination gate.
    std::function<void()> requestTermination;
  };

  AppLifecycleController(QPointer<QWidget> window, std::shared_ptr<QSettings> defaults,
                         Services services);
  ~AppLifecycleController() override;

  void handle(const MethodCall& call, const MethodResult& result);

  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override;
  std::optional<MethodError> onCancel(const Value& arguments) override;

  // Sends one event record to the current listener, from any thread: always posted to the
  // main loop first, and lost when nobody listens then. Nothing is buffered.
  void emit(const QString& event, const std::optional<QString>& networkKind = std::nullopt);

  // The sender of the menu-bar actions; one instance shared with the popover.
  void setStatusBarAction(std::shared_ptr<const StatusBarActionSender> sender) {
    statusBarAction_ = std::move(sender);
  }
  const std::shared_ptr<const StatusBarActionSender>& statusBarAction() const {
    return statusBarAction_;
  }

  // Brings the window to the front and activates the application.
  void showWindow();
  // Quits through the termination gate.
  void quit();

  static QString networkKind(const NetworkPath& path);
  QString loginItemMessage() const;

 private:
  void installObservers();
  void removeObservers();
  void applicationStateChanged(Qt::ApplicationState state);
  void pathReported(const NetworkPath& path);
  bool storedFlag(const char* key) const;
  void writeFlag(const char* key, bool value);
  void setLaunchAtLogin(bool enabled, const MethodResult& result);

  QPointer<QWidget> window_;
  std::shared_ptr<QSettings> defaults_;
  Services services_;
  std::shared_ptr<const StatusBarActionSender> statusBarAction_;
  std::optional<EventSink> eventSink_;
  QMetaObject::Connection applicationObserver_;
  bool applicationActive_ = false;
  bool receivedInitialPath_ = false;
};

}  // namespace nuvrel::host

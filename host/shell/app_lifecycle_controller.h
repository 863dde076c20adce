#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/user_defaults.h"
#include "embedder/event_channel.h"
#include "embedder/method_channel.h"
#include "host/platform/desktop/login_item_service.h"
#include "host/platform/desktop/network_path_monitor.h"
#include "host/platform/desktop/sleep_monitor.h"
#include "host/platform/desktop/status_item.h"
#include "host/platform/desktop/system_log.h"
#include "host/shell/status_bar_action_sender.h"
#include "host/shell/status_bar_popover_controller.h"
#include "host/shell/status_bar_traffic_column_view.h"
#include "host/shell/status_bar_traffic_rate_tracker.h"
#include "host/tunnel_platform/status_bar_traffic.h"

namespace nuvrel::host {

// Reads one traffic sample and calls the completion once, on the main thread or any other.
using StatusBarTrafficReader =
    std::function<void(std::function<void(StatusBarTrafficSample sample)> completion)>;

// The application as a whole, for the UI application: host preferences, the login item,
// the stored routing selection and the menu-bar presentation on
// "com.nuvrel.client/lifecycle", and the application, sleep and network events on
// "com.nuvrel.client/lifecycle-events". Owns the status item, its once-a-second traffic
// sampling and its popover. Main thread, except emit() and the reader's completion.
// The sampling loop ticks only while a sample shows a tunnel that is not disconnected: with
// none the rates are zero and stay zero, so it sleeps until a tunnel's status changes.
class AppLifecycleController final : public QObject, public StreamHandler {
  Q_OBJECT

 public:
  static constexpr const char* kAutoConnectKey = "nuvrel.autoConnect";
  static constexpr const char* kStatusBarTrafficKey = "nuvrel.statusBarTraffic";
  static constexpr const char* kInvalidCode = "lifecycle.invalid_arguments";
  static constexpr const char* kInvalidMessage = "The lifecycle setting was rejected.";
  static constexpr const char* kLoginItemCode = "lifecycle.login_item_approval_required";
  static constexpr const char* kStatusItemUnavailable = "Nuvrel status item unavailable";
  static constexpr std::chrono::milliseconds kTrafficInterval{1000};

  struct Services {
    std::shared_ptr<LoginItemService> loginItems;
    std::shared_ptr<SleepMonitor> sleepMonitor;
    std::shared_ptr<NetworkPathMonitor> networkPathMonitor;
    // "Nuvrel" or "Nuvrel Staging", for the login-item message.
    QString displayName;
    // Asks the application to quit through its termination gate.
    std::function<void()> requestTermination;
    // The tunnel's traffic; none without a tunnel controller, and then nothing is sampled.
    StatusBarTrafficReader trafficReader;
    // None: the desktop's tray.
    std::shared_ptr<StatusItem> statusItem;
    std::shared_ptr<SystemLog> systemLog;
    // Time of the sampling loop and the rates; none: the process's scheduler.
    Scheduler* scheduler = nullptr;
    // Calls back on the main thread on every tunnel status change, until the subscription
    // ends; none: only the setting and the popover wake a sleeping loop.
    std::function<Subscription(std::function<void()> changed)> observeTunnelStatus;
  };

  AppLifecycleController(QPointer<QWidget> window, std::shared_ptr<UserDefaults> defaults,
                         Services services);
  ~AppLifecycleController() override;

  void handle(const MethodCall& call, const MethodResult& result);

  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override;
  std::optional<MethodError> onCancel(const Value& arguments) override;

  // Sends one event record to the current listener, from any thread: always posted to the
  // main loop first, and lost when nobody listens then. Nothing is buffered.
  void emit(const QString& event, const std::optional<QString>& networkKind = std::nullopt);

  // The sender of the menu-bar actions; one instance shared with the popover.
  void setStatusBarAction(std::shared_ptr<const StatusBarActionSender> sender);
  const std::shared_ptr<const StatusBarActionSender>& statusBarAction() const {
    return statusBarAction_;
  }

  // Brings the window to the front and activates the application.
  void showWindow();
  // Shows the disconnected icon, then quits through the termination gate.
  void quit();

  // The sampling loop: at most one request out, one refresh folded in while it is.
  void requestTrafficSample();
  void apply(const StatusBarTrafficSample& sample);
  void resetTrafficDisplay();

  StatusBarPopoverController& statusBarPopover() { return *statusBarPopover_; }
  StatusItem* statusItem() const { return statusItem_.get(); }
  StatusBarTrafficColumnView* statusBarColumn() const { return statusBarColumn_.get(); }
  bool statusBarTrafficEnabled() const { return statusBarTrafficEnabled_; }
  bool trafficRequestInFlight() const { return trafficRequestInFlight_; }
  bool trafficTimerRunning() const { return trafficTimerRunning_; }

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
  void installStatusItem();
  void startTrafficTimer();
  void scheduleTrafficTick();
  void stopTrafficTimer();
  void handleTrafficSample(const StatusBarTrafficSample& sample, std::uint64_t generation);
  // Hands the tray the icon and tooltip, each only when it changed: under StatusNotifier every
  // change is a bus transfer.
  void refreshStatusItem(const QString& toolTip);

  QPointer<QWidget> window_;
  std::shared_ptr<UserDefaults> defaults_;
  Services services_;
  std::shared_ptr<const StatusBarActionSender> statusBarAction_;
  Scheduler& scheduler_;
  bool statusBarTrafficEnabled_ = false;
  std::unique_ptr<StatusBarPopoverController> statusBarPopover_;
  StatusBarTrafficRateTracker trafficTracker_;
  std::shared_ptr<StatusItem> statusItem_;
  std::unique_ptr<StatusBarTrafficColumnView> statusBarColumn_;
  bool trafficTimerRunning_ = false;
  CancellableDelay trafficTick_;
  Subscription tunnelStatusObserver_;
  bool trafficRequestInFlight_ = false;
  bool trafficRefreshPending_ = false;
  std::uint64_t trafficRequestGeneration_ = 0;
  // What the tray was last given.
  std::optional<std::tuple<StatusBarIconVariant, QString, QString>> shownIcon_;
  std::optional<QString> shownToolTip_;
  std::optional<EventSink> eventSink_;
  QMetaObject::Connection applicationObserver_;
  bool applicationActive_ = false;
  bool receivedInitialPath_ = false;
};

}  // namespace nuvrel::host

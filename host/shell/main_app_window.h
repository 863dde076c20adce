#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/scheduler.h"
#include "base/async/serial_work_queue.h"
#include "base/user_defaults.h"
#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"
#include "host/platform/desktop/device_metadata_source.h"
#include "host/platform/desktop/login_item_service.h"
#include "host/platform/desktop/network_path_monitor.h"
#include "host/platform/desktop/sleep_monitor.h"
#include "host/platform/desktop/status_item.h"
#include "host/platform/desktop/system_log.h"
#include "host/platform/desktop/url_opener.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/storage_reserve.h"
#include "host/platform/system_extension/system_extension_service.h"
#include "host/platform/updater/updater.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/shell/host_channels.h"
#include "host/tunnel_platform/app_update_recovery.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"

namespace nuvrel::host {

class AppLifecycleController;
class AuthKeychainController;
class AuthKeychainService;
class AppUpdateController;
class AppUpdateRecoveryController;
class DiagnosticsExportController;
class ExternalUrlController;
class HardwareMetadataController;
class PolicyKeychainController;
class PolicyVerificationController;
class StatusBarActionSender;
class TerminationHandOff;
class UpdateDiagnosticsJournal;

// The one main window of the host: runs the UI application in its content, creates every
// host controller and registers the host's channels in their fixed order, and owns all of
// them for the life of the process.
class MainAppWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kContentWidth = 720;
  static constexpr int kMinimumContentHeight = 600;
  static constexpr const char* kExtensionRequestRejected =
      TunnelPlatformController::kRequestRejectedLine;

  // The platform seams; each one left empty is the real one.
  struct Options {
    // The user defaults that back the UI application's preferences store and the host's own.
    std::shared_ptr<UserDefaults> defaults;
    // The keychain behind the host's secure stores.
    std::shared_ptr<Keychain> keychain;
    // Its identifier picks the title and the keychain services (staging or production).
    std::shared_ptr<const BundleInfoSource> bundle;
    // The process's arguments; none means QCoreApplication::arguments().
    std::optional<QStringList> arguments;
    std::shared_ptr<SystemLog> systemLog;
    std::shared_ptr<LoginItemService> loginItems;
    std::shared_ptr<SleepMonitor> sleepMonitor;
    std::shared_ptr<NetworkPathMonitor> networkPathMonitor;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<const DeviceMetadataSource> metadataSource;
    // The system VPN service: by default this edition's Linux service, its profiles in the
    // application group container.
    std::shared_ptr<VpnService> vpnService;
    // The main loop's scheduler, which must outlive the window; by default the process's.
    Scheduler* scheduler = nullptr;
    // The system-extension service; by default the one over the shipped extension copy.
    std::shared_ptr<SystemExtensionService> systemExtensions;
    // The update recovery the tunnel stops use; by default one without a record.
    std::shared_ptr<AppUpdateRecovery> updateRecovery;
    // The quit of the menu; the application delegate's termination gate.
    std::function<void()> requestTermination;
    // None: the desktop's tray.
    std::shared_ptr<StatusItem> statusItem;
    // The XDG data home of the update journal and the app group; empty means the real one.
    QString dataHome;
  };

  // What is still on its way between the two sides when the quit begins gets this long to
  // arrive.
  static constexpr std::chrono::milliseconds kSettleBudget{1500};

  explicit MainAppWindow(Options options, QWidget* parent = nullptr);
  // Tears down first (see tearDown()).
  ~MainAppWindow() override;

  // The one way out, after the main loop has ended: lets the messages already on their way
  // between the two sides arrive (for at most kSettleBudget), unloads the UI application (its
  // views and holders destroyed, its channel handlers cleared) while the messenger, the
  // plug-ins and the controllers it talks to still exist, then releases the host's channels,
  // controllers, plug-ins and messenger in reverse order of creation and flushes the user
  // defaults. Runs once; later calls do nothing.
  void tearDown();
  bool tornDown() const { return tornDown_; }

  // Loads the UI application from `libraryPath` into the content; throws AppLoadError.
  void loadApplication(const QString& libraryPath);

  QWidget* content() const { return content_; }
  BinaryMessenger& messenger() { return messenger_->host(); }
  // The side the UI application is given when it loads.
  BinaryMessenger& appMessenger() { return messenger_->app(); }
  PluginRegistry& plugins() { return *plugins_; }
  // Every registered channel, in registration order.
  const HostChannelList& channels() const { return *channels_; }

  // The update controller as the termination gate reads it; none until the updater exists.
  std::shared_ptr<TerminationHandOff> terminationHandOff() const { return updateController_; }
  void setTerminationHandOffForTesting(std::shared_ptr<TerminationHandOff> handOff) {
    updateController_ = std::move(handOff);
  }

  const std::shared_ptr<AppLifecycleController>& lifecycleController() const {
    return lifecycleController_;
  }
  const std::shared_ptr<const StatusBarActionSender>& statusBarActionSender() const {
    return statusBarActionSender_;
  }
  // The tunnel platform; the status item reads its traffic through readStatusBarTraffic.
  const std::shared_ptr<TunnelPlatformController>& tunnelPlatformController() const {
    return tunnel_;
  }
  // The update controller's three hooks into the tunnel platform.
  TunnelUpdateHooks tunnelUpdateHooks() const;
  // Whether a reconnect after an update is allowed: the own profile of a fresh profile load is
  // enabled. Callable from any thread; completes on the main thread.
  void observeRecoveryAllowed(std::function<void(bool)> completion) const;
  // The process's one update journal and recovery controller, for the tunnel platform and the
  // native runtime.
  const std::shared_ptr<UpdateDiagnosticsJournal>& updateJournal() const { return updateJournal_; }
  const std::shared_ptr<AppUpdateRecoveryController>& updateRecoveryController() const {
    return recoveryController_;
  }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void resolveDefaults();
  void configureAppearance();
  void registerPlugins();
  void createUpdateControllers();
  UpdaterFactory updaterFactory() const;
  void registerChannels();
  // Keeps a reserve in the keychain's folder when it has one, and in the data folder.
  void keepStorageReserves(const std::optional<QString>& container);
  void checkLaunchArguments();
  void installQuitShortcut();
  void settleChannels(std::chrono::milliseconds budget);
  void unloadApplication();
  void releaseHost();

  Options options_;
  bool tornDown_ = false;
  QWidget* content_;
  std::unique_ptr<InProcessMessenger> messenger_;
  std::unique_ptr<PluginRegistry> plugins_;
  std::unique_ptr<HostChannelList> channels_;
  std::shared_ptr<TunnelPlatformController> tunnel_;
  // The window keeps every controller; each channel's handler keeps its own as well.
  std::shared_ptr<const AuthKeychainService> authService_;
  // Room held back for the sign-out's and the stops' writes on a full disk, made at start
  // on a worker of its own.
  std::shared_ptr<StorageReserves> reserves_;
  std::unique_ptr<SerialWorkQueue> reserveMaker_;
  std::shared_ptr<AuthKeychainController> authController_;
  std::shared_ptr<PolicyKeychainController> policyController_;
  std::shared_ptr<PolicyVerificationController> policyVerificationController_;
  std::shared_ptr<AppLifecycleController> lifecycleController_;
  std::shared_ptr<const StatusBarActionSender> statusBarActionSender_;
  std::shared_ptr<UpdateDiagnosticsJournal> updateJournal_;
  std::shared_ptr<AppUpdateRecoveryController> recoveryController_;
  std::shared_ptr<AppUpdateController> appUpdateController_;
  std::shared_ptr<TerminationHandOff> updateController_;
  std::shared_ptr<DiagnosticsExportController> diagnosticsController_;
  std::shared_ptr<ExternalUrlController> externalUrlController_;
  std::shared_ptr<HardwareMetadataController> hardwareMetadataController_;
};

}  // namespace nuvrel::host

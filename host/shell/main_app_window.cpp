#include "host/shell/main_app_window.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QStyle>

#include "base/failure.h"
#include "embedder/app_loader.h"
#include "embedder/preferences_store_plugin.h"
#include "host/diagnostics/diagnostics_composition.h"
#include "host/diagnostics/update_diagnostics_journal.h"
#include "host/platform/updater/signed_feed_updater.h"
#include "host/policy/policy_verification_controller.h"
#include "host/secure_storage/policy_activation_state.h"
#include "host/secure_storage/policy_storage_channel_handler.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "host/shell/app_lifecycle_controller.h"
#include "host/shell/external_url_controller.h"
#include "host/shell/hardware_metadata_controller.h"
#include "host/shell/host_defaults.h"
#include "host/shell/host_display_name.h"
#include "host/shell/routing_selection_preferences.h"
#include "host/shell/status_bar_action_sender.h"
#include "host/shell/termination_hand_off.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"
#include "host/updates/app_update_composition.h"
#include "host/updates/app_update_controller.h"
#include "host/updates/localized_update_user_driver.h"
#include "host/updates/recovery/app_update_recovery_controller.h"

namespace nuvrel::host {

MainAppWindow::MainAppWindow(Options options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      content_(new QWidget(this)),
      messenger_(std::make_unique<InProcessMessenger>()),
      plugins_(std::make_unique<PluginRegistry>(messenger_->host())),
      channels_(std::make_unique<HostChannelList>(messenger_->host())) {
  if (!options_.keychain)
    throw ArgumentError(QStringLiteral("keychain"), QStringLiteral("is required"));
  resolveDefaults();
  hardwareMetadataController_ =
      std::make_shared<HardwareMetadataController>(options_.metadataSource);
  content_->setObjectName(QStringLiteral("content"));
  setCentralWidget(content_);
  configureAppearance();
  registerPlugins();
  createUpdateControllers();
  registerChannels();
  checkLaunchArguments();
}

MainAppWindow::~MainAppWindow() = default;

void MainAppWindow::resolveDefaults() {
  Options& o = options_;
  if (!o.bundle) o.bundle = std::make_shared<RunningBundleInfoSource>();
  if (!o.arguments) o.arguments = QCoreApplication::arguments();
  if (!o.systemLog) o.systemLog = std::make_shared<SyslogSystemLog>();
  if (!o.loginItems) {
    o.loginItems = std::make_shared<XdgAutostartLoginItemService>(
        o.bundle->bundleInfo().identifier, hostDisplayName(*o.bundle),
        QCoreApplication::applicationFilePath());
  }
  if (!o.sleepMonitor)
    o.sleepMonitor = std::make_shared<LogindSleepMonitor>(QDBusConnection::systemBus());
  if (!o.networkPathMonitor) o.networkPathMonitor = std::make_shared<QtNetworkPathMonitor>();
  if (!o.urlOpener) o.urlOpener = std::make_shared<DesktopUrlOpener>();
  if (!o.metadataSource) o.metadataSource = std::make_shared<LinuxDeviceMetadataSource>();
}

void MainAppWindow::configureAppearance() {
  setWindowTitle(hostDisplayName(*options_.bundle));

  // Light whatever the desktop theme says, on a white background.
  QPalette light = style()->standardPalette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  setPalette(light);
  setAutoFillBackground(true);
  content_->setAutoFillBackground(true);

  // Fixed width, growing height only.
  content_->setMinimumSize(kContentWidth, kMinimumContentHeight);
  content_->setMaximumSize(kContentWidth, QWIDGETSIZE_MAX);
  setMinimumSize(kContentWidth, kMinimumContentHeight);
  setMaximumSize(kContentWidth, QWIDGETSIZE_MAX);
  resize(kContentWidth, kMinimumContentHeight);
  setWindowFlag(Qt::WindowFullscreenButtonHint, false);
}

void MainAppWindow::registerPlugins() {
  plugins_->registerPlugin(PreferencesStorePlugin::kName,
                           std::make_unique<PreferencesStorePlugin>(options_.defaults));
}

UpdaterFactory MainAppWindow::updaterFactory() const {
  const ValueMap table = options_.bundle->informationTable();
  const Value* feed = table.find("SUFeedURL");
  const Value* key = table.find("SUPublicEDKey");
  if (feed == nullptr || !feed->isString() || key == nullptr || !key->isString()) return {};
  SignedFeedUpdater::Options updater;
  updater.feedURL = QUrl(QString::fromStdString(feed->asString()));
  updater.bundle = options_.bundle;
  updater.defaults = options_.defaults;
  updater.requestQuit = options_.requestTermination;
  return signedFeedUpdaterFactory(std::move(updater), QString::fromStdString(key->asString()));
}

void MainAppWindow::createUpdateControllers() {
  // One journal and one recovery controller for the process, shared by the update controller,
  // the diagnostics channel and (through the accessors) the tunnel platform.
  updateJournal_ = UpdateDiagnosticsJournal::create(options_.bundle, options_.dataHome, nullptr);
  AppUpdateComposition parts;
  parts.keychain = options_.keychain;
  parts.bundle = options_.bundle;
  parts.defaults = options_.defaults;
  parts.dataHome = options_.dataHome;
  parts.journal = updateJournal_;
  parts.routingSelection = [defaults = options_.defaults] {
    return RoutingSelectionPreferences::read(*defaults);
  };
  recoveryController_ = makeAppUpdateRecoveryController(parts);

  // Until the tunnel platform controller is built here, its hooks are those of a host without
  // a tunnel.
  const AppUpdateTunnelHooks hooks = AppUpdateTunnelHooks::withoutTunnel(recoveryController_);
  AppUpdateController::Options update;
  update.prepareInstallation = hooks.prepareInstallation;
  update.cancelInstallationPreparation = hooks.cancelInstallationPreparation;
  update.observeRecoveryAllowed = hooks.observeRecoveryAllowed;
  update.bundle = options_.bundle;
  update.defaults = options_.defaults;
  update.storedLanguageTag = [defaults = options_.defaults] {
    return storedUiLanguageTag(*defaults);
  };
  update.record = [journal = updateJournal_](const QString& reason, const auto& source,
                                             const auto& target, const QString& code) {
    journal->record(reason, source, target, code);
  };
  update.recovery = recoveryController_;
  update.userDriverFactory = [this](UserDriverHooks driverHooks) {
    LocalizedUpdateUserDriver::Options driver;
    driver.appBundle = options_.bundle;
    driver.preference = std::move(driverHooks.preference);
    driver.readyChoice = std::move(driverHooks.readyChoice);
    driver.delegate = driverHooks.delegate;
    driver.opener = options_.urlOpener;
    driver.bringToFront = [window = QPointer<MainAppWindow>(this)] {
      if (!window) return;
      window->show();
      window->raise();
      window->activateWindow();
    };
    return std::make_shared<LocalizedUpdateUserDriver>(std::move(driver));
  };
  update.updaterFactory = updaterFactory();
  update.systemLog = options_.systemLog;
  update.opener = options_.urlOpener;
  appUpdateController_ = AppUpdateController::create(std::move(update));
  updateController_ = appUpdateController_;

  DiagnosticsComposition diagnostics;
  diagnostics.bundle = options_.bundle;
  diagnostics.window = this;
  diagnostics.dataHome = options_.dataHome;
  diagnostics.updateJournal = updateJournal_;
  diagnosticsController_ = makeDiagnosticsExportController(std::move(diagnostics));
}

void MainAppWindow::registerChannels() {
  HostChannelList& channels = *channels_;
  // Every slot in its fixed order. The tunnel platform controller fills kTunnel and
  // kTunnelEvents here, and the auth dispatcher kAuth, before the policy stores.

  policyController_ =
      std::make_shared<PolicyKeychainController>(std::make_shared<const PolicyKeychainService>(
          SystemKeychainDataStore::policyStore(options_.keychain, options_.bundle)));
  channels.registerMethod(HostChannel::kPolicyStorage, forwardTo(policyController_));

  policyVerificationController_ =
      std::make_shared<PolicyVerificationController>(PolicyVerificationService::standard());
  channels.registerMethod(HostChannel::kPolicyVerification,
                          forwardTo(policyVerificationController_));

  lifecycleController_ = std::make_shared<AppLifecycleController>(
      this, options_.defaults,
      AppLifecycleController::Services{
          options_.loginItems, options_.sleepMonitor, options_.networkPathMonitor,
          hostDisplayName(*options_.bundle), options_.requestTermination});
  // The sender watches the channel, which the list owns; the controller and the popover
  // share the one sender. The handler is set when the channel is registered.
  const std::shared_ptr<const MethodChannel> lifecycle =
      channels.registerMethod(HostChannel::kLifecycle, forwardTo(lifecycleController_));
  statusBarActionSender_ = std::make_shared<const StatusBarActionSender>(lifecycle);
  lifecycleController_->setStatusBarAction(statusBarActionSender_);
  channels.registerEvent(HostChannel::kLifecycleEvents, lifecycleController_);

  channels.registerMethod(HostChannel::kUpdate, forwardTo(appUpdateController_));
  channels.registerMethod(HostChannel::kDiagnostics, forwardTo(diagnosticsController_));

  externalUrlController_ = std::make_shared<ExternalUrlController>(options_.urlOpener);
  channels.registerMethod(HostChannel::kExternalUrl, forwardTo(externalUrlController_));

  channels.registerMethod(HostChannel::kDeviceMetadata, forwardTo(hardwareMetadataController_));
}

void MainAppWindow::checkLaunchArguments() {
  // After every channel, so that a refused flag leaves the UI application working.
  try {
    TunnelPlatformController::launchRequestsExtensionInstall(*options_.arguments);
  } catch (const Failure&) {
    options_.systemLog->write(QLatin1String(kExtensionRequestRejected));
    return;
  }
  // The tunnel platform controller's launch activation request is made here.
}

void MainAppWindow::loadApplication(const QString& libraryPath) {
  AppLoader(libraryPath).run(messenger_->app(), *content_, *plugins_);
}

void MainAppWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowFullScreen))
    setWindowState(windowState() & ~Qt::WindowFullScreen);
}

}  // namespace nuvrel::host

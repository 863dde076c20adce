/*
 * Assembles the host inside the main window: it fills in missing services, builds the controllers,
 * connects them to the channels that the UI application calls, and takes it all down again. The
 * constructor's order matters, because later steps use what earlier ones made: options first, then
 * plugins and update controllers, then the channels with the tunnel platform. loadApplication()
 * comes afterwards and puts the UI into the content widget. tearDown() goes the other way: it lets
 * pending messages settle, removes the UI, then releases handlers, controllers and the messenger.
 */
#include "host/shell/main_app_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeySequence>
#include <QPalette>
#include <QPointer>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>

#include "base/failure.h"
#include "embedder/app_loader.h"
#include "embedder/preferences_store_plugin.h"
#include "host/diagnostics/diagnostics_composition.h"
#include "host/diagnostics/update_diagnostics_journal.h"
#include "host/native_runtime/auth_keychain_controller.h"
#include "host/native_runtime/native_connection_tasks.h"
#include "host/platform/system_extension/system_extension_linux.h"
#include "host/platform/updater/signed_feed_updater.h"
#include "host/platform/vpn/vpn_async.h"
#include "host/platform/vpn/vpn_linux_service.h"
#include "host/policy/policy_verification_controller.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/secure_storage/native_connection_metadata_store.h"
#include "host/secure_storage/policy_activation_state.h"
#include "host/secure_storage/policy_storage_channel_handler.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "host/shell/app_lifecycle_controller.h"
#include "host/shell/dedicated_preference_files.h"
#include "host/shell/external_url_controller.h"
#include "host/shell/hardware_metadata_controller.h"
#include "host/shell/host_defaults.h"
#include "host/shell/host_display_name.h"
#include "host/shell/routing_selection_preferences.h"
#include "host/shell/status_bar_action_sender.h"
#include "host/shell/termination_hand_off.h"
#include "host/tunnel_platform/tunnel_manager_loading.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"
#include "host/updates/app_update_composition.h"
#include "host/updates/app_update_controller.h"
#include "host/updates/localized_update_user_driver.h"
#include "host/updates/recovery/app_update_recovery_controller.h"

namespace nuvrel::host {
namespace {

// The tunnel platform's view of the process's one update recovery.
class TunnelUpdateRecovery final : public AppUpdateRecovery {
 public:
  explicit TunnelUpdateRecovery(std::shared_ptr<AppUpdateRecoveryController> recovery)
      : recovery_(std::move(recovery)) {}

  void cancel() override { recovery_->cancel(); }
  void arm(bool tunnelWasConnected) override { recovery_->arm(tunnelWasConnected); }
  void clearForIneligibleUpdate() override {
    // The order shows in the record: targetBuild() is asked only after the operation is forgotten
    // and the intent cleared.
    recovery_->forgetOperation();
    recovery_->intent().clear();
    recovery_->record(QStringLiteral("updateIneligible"), std::nullopt, recovery_->targetBuild());
  }
  void recordTunnelStopForUpdate() override { recovery_->record(QStringLiteral("appUpdate")); }

 private:
  std::shared_ptr<AppUpdateRecoveryController> recovery_;
};

// Loads the profiles and tells whether the own one is enabled.
void reportOwnProfileEnabledAfterLoad(std::shared_ptr<VpnService> vpn,
                                      std::shared_ptr<const BundleInfoSource> bundle,
                                      std::function<void(bool)> completion) {
  // The service is asked on the main thread, whichever thread asks here.
  hopToMain([vpn = std::move(vpn), bundle = std::move(bundle), completion = std::move(completion)] {
    const Future<std::vector<std::shared_ptr<VpnManager>>> loading = loadAllManagers(*vpn);
    // The callback captures its own copies of the bundle and the completion, because the enclosing
    // task may be over before the load ends.
    loading.then(
        [bundle, completion](const Future<std::vector<std::shared_ptr<VpnManager>>>& done) {
          if (!done.hasFailure()) {
            TunnelPlatformController::reportOwnProfileEnabled(done.result(), std::nullopt,
                                                              bundle->bundleInfo(), completion);
            return;
          }
          // The failure arrives as an exception pointer and must be rethrown to learn its type. A
          // VpnError is passed on as it is, and anything else becomes kConfigurationUnknown, so
          // the report below has an error whenever it has no profiles.
          std::optional<VpnError> error;
          try {
            std::rethrow_exception(done.failure());
          } catch (const VpnError& failure) {
            error = failure;
          } catch (...) {
            error = VpnError(VpnErrorCode::kConfigurationUnknown);
          }
          TunnelPlatformController::reportOwnProfileEnabled(std::nullopt, error,
                                                            bundle->bundleInfo(), completion);
        });
  });
}

}  // namespace

MainAppWindow::MainAppWindow(Options options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      content_(new QWidget(this)),
      messenger_(std::make_unique<InProcessMessenger>()),
      plugins_(std::make_unique<PluginRegistry>(messenger_->host())),
      channels_(std::make_unique<HostChannelList>(messenger_->host())) {
  // resolveDefaults() supplies no keychain, so construction stops here, before any service or
  // controller is made without one.
  if (!options_.keychain)
    throw ArgumentError(QStringLiteral("keychain"), QStringLiteral("is required"));
  // Has to come first: the steps below use the bundle, the metadata source and the other services
  // without checking for null.
  resolveDefaults();
  hardwareMetadataController_ =
      std::make_shared<HardwareMetadataController>(options_.metadataSource);
  content_->setObjectName(QStringLiteral("content"));
  setCentralWidget(content_);
  configureAppearance();
  registerPlugins();
  // Must precede registerChannels(), which forwards two channels to the controllers made here and
  // hands the update recovery to the tunnel platform.
  createUpdateControllers();
  registerChannels();
  installQuitShortcut();
  checkLaunchArguments();
}

MainAppWindow::~MainAppWindow() { tearDown(); }

// main() calls this after the event loop and the destructor calls it again, so the second run has
// to do nothing. The flag is set before the work starts, which also stops a nested call from
// repeating it.
void MainAppWindow::tearDown() {
  if (tornDown_) return;
  tornDown_ = true;
  hide();
  // The three steps depend on their order: queued messages need both sides alive, the UI needs the
  // host while it is deleted, and only then can the host go.
  settleChannels(kSettleBudget);
  unloadApplication();
  releaseHost();
}

void MainAppWindow::installQuitShortcut() {
  // The window's own quit (Ctrl+Q) passes the termination gate like the menu's.
  auto* quit = new QAction(this);
  quit->setObjectName(QStringLiteral("window-quit"));
  quit->setShortcut(QKeySequence::Quit);
  quit->setShortcutContext(Qt::WindowShortcut);
  connect(quit, &QAction::triggered, this, [this] {
    if (options_.requestTermination) options_.requestTermination();
  });
  addAction(quit);
}

void MainAppWindow::settleChannels(std::chrono::milliseconds budget) {
  // A delivery's answer may take a few hops through the loop before the next message is
  // sent (a reply completes a future, whose awaiter then writes again), so the link counts as
  // settled only after it stayed empty for several passes through the loop's queue.
  constexpr int kQuietPasses = 8;
  // Without an application object there is no event loop to run, so the pending messages are left
  // alone.
  if (messenger_ == nullptr || QCoreApplication::instance() == nullptr) return;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  // Shared, not on the stack, because a check can still be queued when this function returns. By
  // then the loop pointer is stale, and only the done flag may be read.
  struct Pass {
    QEventLoop* loop;
    InProcessMessenger* messenger;
    int quiet = 0;
    bool done = false;
  };
  const auto pass = std::make_shared<Pass>(Pass{&loop, messenger_.get()});
  // The function refers to itself weakly; a strong reference would be a cycle that never gets
  // freed. Once this function has returned, lock() yields null and the chain of checks ends.
  const auto check = std::make_shared<std::function<void()>>();
  *check = [pass, weakCheck = std::weak_ptr<std::function<void()>>(check)] {
    if (pass->done) return;
    // One busy pass starts the count over: after six quiet passes and one with a queued delivery,
    // eight more quiet ones are needed.
    pass->quiet = pass->messenger->queuedDeliveries() == 0 ? pass->quiet + 1 : 0;
    if (pass->quiet >= kQuietPasses) {
      pass->done = true;
      pass->loop->quit();
      return;
    }
    // Queued again instead of called directly, so that other work in the queue gets its turn
    // between two checks.
    if (const auto next = weakCheck.lock()) Executor::main().enqueue(*next);
  };
  Executor::main().enqueue(*check);
  // The upper bound: if the link never becomes quiet, the timer ends the loop and teardown goes on
  // with messages still pending.
  deadline.start(budget);
  // quit() has no effect on a loop that has not started, so if the checks were already done,
  // exec() would sit there until the deadline.
  if (!pass->done) loop.exec();
  // Whatever is still queued stays unrun: nothing may reach the loop's objects from here.
  pass->done = true;
}

void MainAppWindow::unloadApplication() {
  // The UI application's holder and views are the content's children; each goes while the
  // messenger and the host's handlers it talks to still exist. Guarded: the holder deletes
  // the root view itself.
  const QObjectList loaded = content_->children();
  // The list is copied before the first delete, because each deletion changes the content's own
  // list of children. Deleting a pointer that has become null does nothing.
  std::vector<QPointer<QObject>> children(loaded.begin(), loaded.end());
  for (const QPointer<QObject>& child : children) delete child.data();
  messenger_->clearAppHandlers();
}

void MainAppWindow::releaseHost() {
  // The handlers keep the controllers; they go first, the last registered first.
  channels_->clear();
  // The channel list only knows the handlers it registered itself; this removes the others on the
  // host's side, where the plugin registry was given the same messenger.
  messenger_->clearHostHandlers();
  // Then the controllers, the reverse of the order they were made in.
  externalUrlController_.reset();
  statusBarActionSender_.reset();
  lifecycleController_.reset();
  policyVerificationController_.reset();
  policyController_.reset();
  authController_.reset();
  authService_.reset();
  tunnel_.reset();
  diagnosticsController_.reset();
  updateController_.reset();
  appUpdateController_.reset();
  // The default recovery object holds the recovery controller, so it must be dropped before the
  // reset below can give up the last of the window's references.
  options_.updateRecovery.reset();
  recoveryController_.reset();
  updateJournal_.reset();
  hardwareMetadataController_.reset();
  // The channel list and the plugins were built on the messenger's host side, so the messenger
  // goes after both.
  channels_.reset();
  plugins_.reset();
  messenger_.reset();
  // What the preferences store wrote reaches the disk now, whoever else holds the defaults.
  if (options_.defaults) options_.defaults->sync();
}

// Fills only what the caller left unset, so a service passed in through the options is kept as it
// is.
void MainAppWindow::resolveDefaults() {
  Options& o = options_;
  // The bundle is settled first, because the login item, the VPN service and the system extensions
  // below are derived from it.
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
  if (!o.scheduler) o.scheduler = &Scheduler::defaultScheduler();
  if (!o.vpnService) {
    const std::optional<QString> container = appGroupContainerURL(*o.bundle);
    // Without a group container the profiles go into the application's own data folder. Either way
    // they are in a "vpn" subfolder: a container at "/data/group" gives "/data/group/vpn".
    const QString home =
        container ? *container : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    o.vpnService = makeLinuxVpnService(QDir(home).filePath(QStringLiteral("vpn")), o.keychain,
                                       o.bundle->bundleInfo().identifier)
                       .service;
  }
  if (!o.systemExtensions) o.systemExtensions = makeLinuxSystemExtensionService(*o.bundle);
}

void MainAppWindow::configureAppearance() {
  setWindowTitle(hostDisplayName(*options_.bundle));

  // Light whatever the desktop theme says, on a white background.
  QPalette light = style()->standardPalette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  setPalette(light);
  // A widget paints its background from the palette only with this flag set; the content widget
  // covers the window and needs it as well.
  setAutoFillBackground(true);
  content_->setAutoFillBackground(true);

  // Fixed width, growing height only.
  content_->setMinimumSize(kContentWidth, kMinimumContentHeight);
  // Equal minimum and maximum widths are what fix the width, while QWIDGETSIZE_MAX is Qt's value
  // for no limit. Content and window get the same bounds, so neither can force the other to a
  // different width.
  content_->setMaximumSize(kContentWidth, QWIDGETSIZE_MAX);
  setMinimumSize(kContentWidth, kMinimumContentHeight);
  setMaximumSize(kContentWidth, QWIDGETSIZE_MAX);
  resize(kContentWidth, kMinimumContentHeight);
  // Only a hint to the window manager; changeEvent() handles a full screen state that comes about
  // in spite of it.
  setWindowFlag(Qt::WindowFullscreenButtonHint, false);
}

// The folder is taken from the path of the defaults file, so ".../user-defaults.conf" puts
// "connection-diagnostics-v1.json" into the same directory. This needs options_.defaults to be
// set, which resolveDefaults() does not do.
void MainAppWindow::registerPlugins() {
  // The large stores get files of their own beside the defaults file.
  plugins_->registerPlugin(
      PreferencesStorePlugin::kName,
      std::make_unique<PreferencesStorePlugin>(
          options_.defaults, std::make_shared<DedicatedPreferenceFiles>(
                                 QFileInfo(options_.defaults->fileName()).absolutePath())));
}

UpdaterFactory MainAppWindow::updaterFactory() const {
  const ValueMap table = options_.bundle->informationTable();
  const Value* feed = table.find("SUFeedURL");
  const Value* key = table.find("SUPublicEDKey");
  // Both the feed address and the public key must be texts in the bundle's table; if either is
  // missing, the result is an empty factory and no updater options are built.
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
  // Reads the defaults at each call, so the selection is the one stored at that moment and not the
  // one from start-up.
  parts.routingSelection = [defaults = options_.defaults] {
    return RoutingSelectionPreferences::read(*defaults);
  };
  recoveryController_ = makeAppUpdateRecoveryController(parts);

  // A recovery given by the caller serves the tunnel platform and the auth controller, while the
  // update controller below still gets recoveryController_.
  if (!options_.updateRecovery) {
    options_.updateRecovery = std::make_shared<TunnelUpdateRecovery>(recoveryController_);
  }

  // The tunnel platform is built with the channels, before any update can be installed.
  AppUpdateController::Options update;
  // tunnel_ is still null at this point. The lambdas capture the window and look the member up
  // when they are called, so copying the pointer here instead would keep the null.
  update.prepareInstallation = [this](AppUpdateController::Completion done) {
    tunnel_->prepareForUpdateInstallation(std::move(done));
  };
  update.cancelInstallationPreparation = [this] { tunnel_->cancelUpdateInstallationPreparation(); };
  update.observeRecoveryAllowed = [this](AppUpdateController::Completion done) {
    observeRecoveryAllowed(std::move(done));
  };
  update.bundle = options_.bundle;
  update.defaults = options_.defaults;
  // Read again at each call, so a language changed in the running UI is picked up.
  update.storedLanguageTag = [defaults = options_.defaults] {
    return storedUiLanguageTag(*defaults);
  };
  // Captures the journal itself and not the window, so recording does not depend on the window's
  // members during teardown.
  update.record = [journal = updateJournal_](const QString& reason, const auto& source,
                                             const auto& target, const QString& code) {
    journal->record(reason, source, target, code);
  };
  // The start is not held up by a load and save of a full journal before the first frame.
  update.recordStart = [journal = updateJournal_](const QString& reason, const auto& source,
                                                  const auto& target, const QString& code) {
    journal->post(reason, source, target, code);
  };
  update.recovery = recoveryController_;
  update.userDriverFactory = [this](UserDriverHooks driverHooks) {
    LocalizedUpdateUserDriver::Options driver;
    driver.appBundle = options_.bundle;
    driver.preference = std::move(driverHooks.preference);
    driver.readyChoice = std::move(driverHooks.readyChoice);
    driver.delegate = driverHooks.delegate;
    driver.opener = options_.urlOpener;
    // The driver may outlast the window, and the guarded pointer then turns null. show() comes
    // first because a hidden window can be neither raised nor activated.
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
  // Two members share the one update controller, so releaseHost() has to reset both before the
  // window has let go of it.
  updateController_ = appUpdateController_;

  DiagnosticsComposition diagnostics;
  diagnostics.bundle = options_.bundle;
  diagnostics.vpnService = options_.vpnService;
  diagnostics.window = this;
  diagnostics.dataHome = options_.dataHome;
  diagnostics.updateJournal = updateJournal_;
  diagnosticsController_ = makeDiagnosticsExportController(std::move(diagnostics));
}

// The order of the registrations is enforced: HostChannelList throws a StateError if a block here
// is moved before an earlier slot's.
void MainAppWindow::registerChannels() {
  HostChannelList& channels = *channels_;
  // Every slot in its fixed order: the tunnel platform's two, then the auth dispatcher.
  TunnelPlatformController::Dependencies tunnel;
  tunnel.managerLoader = std::make_shared<SystemTunnelManagerLoader>(options_.vpnService);
  tunnel.activeTunnelDetector = std::make_shared<SystemActiveTunnelDetector>();
  tunnel.vpn = options_.vpnService;
  tunnel.extensions = options_.systemExtensions;
  tunnel.urlOpener = options_.urlOpener;
  tunnel.systemLog = options_.systemLog;
  tunnel.bundle = options_.bundle;
  tunnel.scheduler = options_.scheduler;
  // Filled by createUpdateControllers() at the latest, with either the caller's recovery or the
  // default one.
  tunnel.recovery = options_.updateRecovery;
  tunnel_ = TunnelPlatformController::create(std::move(tunnel));
  channels.registerMethod(HostChannel::kTunnel, forwardTo(tunnel_));
  // The same object answers the method calls and feeds the event stream, so both channels see one
  // state.
  channels.registerEvent(HostChannel::kTunnelEvents, tunnel_);

  const std::optional<QString> container = appGroupContainerURL(*options_.bundle);
  AuthKeychainService::Environment authEnvironment;
  authEnvironment.bundle = options_.bundle;
  authService_ = std::make_shared<const AuthKeychainService>(
      SystemKeychainDataStore::authStore(options_.keychain, options_.bundle),
      std::make_shared<NativeConnectionMetadataStore>(container, *options_.bundle),
      std::move(authEnvironment));
  // Sets reserves_, which the connection tasks and the auth controller below take by value; called
  // later, it would leave them with a null pointer.
  keepStorageReserves(container);
  const auto nativeTasks = std::make_shared<NativeConnectionTasks>(
      authService_,
      NativeConnectionTasks::systemDependencies(options_.vpnService, options_.keychain,
                                                options_.bundle, *options_.scheduler, reserves_),
      *options_.scheduler);
  // Pause, stop and retire cancel a pending update reconnect first.
  authController_ = std::make_shared<AuthKeychainController>(
      authService_, [recovery = options_.updateRecovery] { recovery->cancel(); }, nativeTasks,
      options_.vpnService, options_.bundle, *options_.scheduler, reserves_);
  channels.registerMethod(HostChannel::kAuth, forwardTo(authController_));

  policyController_ =
      std::make_shared<PolicyKeychainController>(std::make_shared<const PolicyKeychainService>(
          SystemKeychainDataStore::policyStore(options_.keychain, options_.bundle)));
  channels.registerMethod(HostChannel::kPolicyStorage, forwardTo(policyController_));

  policyVerificationController_ =
      std::make_shared<PolicyVerificationController>(PolicyVerificationService::standard());
  channels.registerMethod(HostChannel::kPolicyVerification,
                          forwardTo(policyVerificationController_));

  // The services are given by position, so their order has to follow the fields of Services, and
  // the nullptr holds the place of one that is not supplied.
  lifecycleController_ = std::make_shared<AppLifecycleController>(
      this, options_.defaults,
      AppLifecycleController::Services{
          options_.loginItems, options_.sleepMonitor, options_.networkPathMonitor,
          hostDisplayName(*options_.bundle), options_.requestTermination,
          [tunnel = std::weak_ptr<TunnelPlatformController>(tunnel_)](
              std::function<void(StatusBarTrafficSample)> completion) {
            // Held weakly, so the status bar does not keep the tunnel platform alive; once that is
            // gone, an empty sample answers the request.
            if (const auto controller = tunnel.lock()) {
              controller->readStatusBarTraffic(std::move(completion));
            } else {
              completion(StatusBarTrafficSample{});
            }
          },
          options_.statusItem, options_.systemLog, nullptr,
          [vpn = std::weak_ptr<VpnService>(options_.vpnService)](std::function<void()> changed) {
            const std::shared_ptr<VpnService> service = vpn.lock();
            // With the VPN service gone there is nothing to watch, and an empty subscription is
            // returned in its place.
            if (!service) return Subscription();
            return service->observeAnyStatus(
                [changed = std::move(changed)](const QString&, VpnStatus) { changed(); });
          }});
  // The sender watches the channel, which the list owns; the controller and the popover
  // share the one sender. The handler is set when the channel is registered.
  const std::shared_ptr<const MethodChannel> lifecycle =
      channels.registerMethod(HostChannel::kLifecycle, forwardTo(lifecycleController_));
  statusBarActionSender_ = std::make_shared<const StatusBarActionSender>(lifecycle);
  // Set afterwards because the two need each other: the channel takes the controller as its
  // handler, and the sender takes the finished channel.
  lifecycleController_->setStatusBarAction(statusBarActionSender_);
  channels.registerEvent(HostChannel::kLifecycleEvents, lifecycleController_);

  channels.registerMethod(HostChannel::kUpdate, forwardTo(appUpdateController_));
  channels.registerMethod(HostChannel::kDiagnostics, forwardTo(diagnosticsController_));

  externalUrlController_ = std::make_shared<ExternalUrlController>(options_.urlOpener);
  channels.registerMethod(HostChannel::kExternalUrl, forwardTo(externalUrlController_));

  // This controller was made in the constructor already; only its registration waits for the last
  // slot.
  channels.registerMethod(HostChannel::kDeviceMetadata, forwardTo(hardwareMetadataController_));
}

void MainAppWindow::keepStorageReserves(const std::optional<QString>& container) {
  reserves_ = std::make_shared<StorageReserves>();
  if (options_.keychain) {
    // A keychain that reports no folder simply gets no reserve.
    if (const std::optional<QString> vault = options_.keychain->folder()) {
      reserves_->keep(StorageReserves::Folder::keychain, *vault);
    }
  }
  // The container holds both the connection journals and the VPN profiles.
  if (container) reserves_->keep(StorageReserves::Folder::data, *container);
  reserveMaker_ = std::make_unique<SerialWorkQueue>(QStringLiteral("storage reserves"));
  // Dispatched only after both folders are noted, so that ensureAll() finds them. The task holds
  // the reserves itself and does not rely on the window's member.
  reserveMaker_->dispatch([reserves = reserves_] { reserves->ensureAll(); });
}

void MainAppWindow::checkLaunchArguments() {
  // After every channel, so that a refused flag leaves the UI application working.
  try {
    // The result is not used: the call is made for its check, which throws when the flag is
    // refused.
    TunnelPlatformController::launchRequestsExtensionInstall(*options_.arguments);
  } catch (const Failure&) {
    options_.systemLog->write(QLatin1String(kExtensionRequestRejected));
    // Leaving here also skips the activation request below, so a launch with a refused flag asks
    // for no extension.
    return;
  }
  // With or without the flag: every launch makes sure the extension is active.
  tunnel_->requestExtensionActivationAtLaunch();
}

TunnelUpdateHooks MainAppWindow::tunnelUpdateHooks() const {
  // Weak, so that hooks kept by someone else do not hold the tunnel platform beyond teardown. The
  // profile query, in contrast, owns its VPN service and bundle and works without the window.
  const std::weak_ptr<TunnelPlatformController> tunnel = tunnel_;
  TunnelUpdateHooks hooks;
  hooks.prepareInstallation = [tunnel](std::function<void(bool)> completion) {
    if (const auto controller = tunnel.lock()) {
      controller->prepareForUpdateInstallation(std::move(completion));
    }
  };
  hooks.cancelPreparation = [tunnel] {
    if (const auto controller = tunnel.lock()) controller->cancelUpdateInstallationPreparation();
  };
  hooks.ownProfileEnabled = [vpn = options_.vpnService,
                             bundle = options_.bundle](std::function<void(bool)> completion) {
    reportOwnProfileEnabledAfterLoad(vpn, bundle, std::move(completion));
  };
  return hooks;
}

// Allowed means that the own VPN profile is enabled, which needs a fresh load of the profiles; the
// answer therefore comes through the completion and not as a return value.
void MainAppWindow::observeRecoveryAllowed(std::function<void(bool)> completion) const {
  reportOwnProfileEnabledAfterLoad(options_.vpnService, options_.bundle, std::move(completion));
}

// The UI gets the application side of the messenger, while the controllers use the host side. A
// Failure is not caught here: main() prints it and exits with 1.
void MainAppWindow::loadApplication(const QString& libraryPath) {
  AppLoader(libraryPath).run(messenger_->app(), *content_, *plugins_);
}

// Leaves full screen as soon as it is entered and keeps other state bits such as maximised.
// Setting the state sends another change event, but full screen is no longer set in that one, so
// it ends there.
void MainAppWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowFullScreen))
    setWindowState(windowState() & ~Qt::WindowFullScreen);
}

}  // namespace nuvrel::host

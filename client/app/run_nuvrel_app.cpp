#include "client/app/run_nuvrel_app.h"

#include <QApplication>
#include <QDateTime>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QStyleFactory>
#include <QTranslator>
#include <QVBoxLayout>
#include <chrono>

#include "base/async/timeout.h"
#include "client/app/customer_views.h"
#include "client/app/pending_holders.h"
#include "client/app/tunnel_control_view.h"
#include "client/auth/email_input.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/shared_preferences_connection_event_preferences.h"
#include "client/infrastructure/device_failure.h"
#include "client/localization/locale_preference_store.h"
#include "client/platform/method_channel_external_url_launcher.h"
#include "client/platform/method_channel_preferences_store.h"
#include "client/presentation/account/account_page_factory.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/shell/product_shell.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"
#include "embedder/method_channel.h"
#include "nuvrel_build_settings.h"

Q_LOGGING_CATEGORY(nuvrelRuntime, "nuvrel.runtime")

namespace nuvrel::app {
namespace {

constexpr std::chrono::milliseconds kDiagnosticsReadBudget{2000};
constexpr const char* kDiagnosticsChannel = "com.nuvrel.client/diagnostics";

// Owns the composition for as long as the content widget lives.
class CompositionHolder final : public QObject {
 public:
  CompositionHolder(std::unique_ptr<CompositionContext> context, QObject* parent)
      : QObject(parent), context_(std::move(context)) {}
  ~CompositionHolder() override {
    // Views hold the scope by reference: they go first.
    delete context_->root.data();
  }
  CompositionContext& context() { return *context_; }

 private:
  std::unique_ptr<CompositionContext> context_;
};

Future<void> openEventLog(CompositionContext* context) {
  try {
    Future<std::shared_ptr<SharedPreferencesConnectionEventPreferences>> opening =
        SharedPreferencesConnectionEventPreferences::open(context->preferences);
    std::shared_ptr<ConnectionEventPreferences> preferences = co_await opening;
    Future<void> initializing = context->events.initialize(std::move(preferences));
    co_await initializing;
  } catch (...) {
    // The log works in memory without its store.
  }
}

Future<void> readHostMetadata(MethodChannel channel, Scheduler* scheduler,
                              ConnectionEvents* events) {
  try {
    Future<Value> reply =
        withTimeout(*scheduler, channel.invoke("metadata"), kDiagnosticsReadBudget);
    const Value metadata = co_await reply;
    const Value* build = metadata.get("appBuild");
    events->observeBuild(build != nullptr ? *build : Value());
  } catch (...) {
  }
}

Future<void> readHostJournal(MethodChannel channel, Scheduler* scheduler,
                             ConnectionEvents* events) {
  Value journal;
  try {
    Future<Value> reply =
        withTimeout(*scheduler, channel.invoke("readJournal"), kDiagnosticsReadBudget);
    journal = co_await reply;
  } catch (...) {
  }
  std::optional<ValueMap> session;
  if (journal.isMap()) {
    const Value* active = journal.get("activeSession");
    if (active != nullptr) {
      session = ConnectionEventSchema::session(*active, QDateTime::currentMSecsSinceEpoch());
    }
  }
  const Value* availability = journal.get("availability");
  const bool available = availability != nullptr && availability->isString() &&
                         availability->asString() == "available";
  EventValues values{.durationMeasured = false,
                     .outcome = QStringLiteral("observed"),
                     .reason = QStringLiteral("appStarted"),
                     .status = QStringLiteral("unknown")};
  if (session) {
    if (const Value* id = session->find("sessionId"); id != nullptr && id->isString()) {
      values.sessionId = QString::fromStdString(id->asString());
    }
    if (const Value* status = session->find("status"); status != nullptr && status->isString()) {
      values.status = QString::fromStdString(status->asString());
    }
  }
  events->record(DiagnosticStage::kProvider,
                 available ? QStringLiteral("ok") : QStringLiteral("diagnostic.status_unavailable"),
                 0, values);
}

// Qt's own texts for the standard controls, where they are installed.
void loadToolkitTranslations(AppLocale locale) {
  if (QCoreApplication::instance() == nullptr) return;
  static QTranslator* translator = nullptr;
  if (translator != nullptr) {
    QCoreApplication::removeTranslator(translator);
  } else {
    translator = new QTranslator(QCoreApplication::instance());
  }
  const QString name = locale == AppLocale::english              ? QStringLiteral("qtbase_en")
                       : locale == AppLocale::traditionalChinese ? QStringLiteral("qtbase_zh_TW")
                                                                 : QStringLiteral("qtbase_zh_CN");
  if (translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  }
}

std::optional<ConnectFailureStage> connectStageNamed(const QString& stage) {
  if (stage == QStringLiteral("installedStart")) return ConnectFailureStage::installedStart;
  if (stage == QStringLiteral("prepare")) return ConnectFailureStage::prepare;
  if (stage == QStringLiteral("configuration")) return ConnectFailureStage::profile;
  if (stage == QStringLiteral("tunnelStart")) return ConnectFailureStage::tunnelStart;
  return std::nullopt;
}

// The engine and tunnel control over the unconfigured runtime: every connect fails with the
// runtime's own message until the runtime repositories are built.
void buildTunnelControl(CompositionContext& context) {
  context.debugPrint = std::make_unique<ThrottledDebugPrint>(context.scheduler);
  // Diagnostics are visible in the staging build only. Read from the manifest: the two
  // libraries that each define diagnosticsVisible() cannot both be linked into the app.
  const bool visible = context.manifest.name() == RuntimeEnvironmentName::staging;
  context.connectFailures = std::make_unique<ConnectFailureReporter>(
      context.events, *context.debugPrint, [visible] { return visible; });
  context.tunnelPlatform = std::make_unique<MethodChannelMacOsTunnelPlatform>(
      context.messenger, context.scheduler, context.events);
  context.ownedEngine = std::make_unique<MacOsSingBoxTunnelEngine>(
      *context.tunnelPlatform, context.attestation,
      [] { return Future<TunnelCredentials>::failed(pending::runtimeNotConfigured()); },
      std::function<void()>{}, MacOsSingBoxTunnelEngine::NativeStart{},
      MacOsSingBoxTunnelEngine::NativeLocalStop{}, context.scheduler);
  context.engine.assign(context.ownedEngine.get());
  context.tunnelRepository = std::make_unique<EngineTunnelRepository>(context.engine.get());

  TunnelControlCollaborators collaborators(*context.tunnelPlatform, *context.tunnelRepository);
  collaborators.profileSource = [] {
    return Future<TunnelProfile>::failed(pending::runtimeNotConfigured());
  };
  collaborators.defaultPreparation = [] {
    return Future<void>::failed(pending::runtimeNotConfigured());
  };
  // Seam: the VPN path probe answers reachability once the diagnostics clients exist.
  collaborators.reachable = [] { return Future<std::optional<bool>>::ready(std::nullopt); };
  collaborators.connectGate = [] { return true; };
  ConnectFailureReporter* reporter = context.connectFailures.get();
  collaborators.reportConnectFailure = [reporter](const QString& stage,
                                                  std::exception_ptr failure) {
    if (const std::optional<ConnectFailureStage> known = connectStageNamed(stage)) {
      reporter->report(*known, failure);
    }
  };
  context.tunnelControl = std::make_unique<TunnelControlCubit>(std::move(collaborators),
                                                               context.scheduler, context.events);
  // Seam: the authorization stream over the account holders; signed out until they exist.
  context.tunnelControl->monitorAccessAvailability(
      [](std::function<void(std::optional<bool>)> onValue) {
        onValue(false);
        return Subscription();
      });
}

ResumeSteps resumeSteps(CompositionContext& context);

LifecycleActions lifecycleActions(CompositionContext& context) {
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  MacOsSingBoxTunnelEngine* engine = &context.engine.get();
  LifecycleActions actions;
  actions.connect = [tunnel] { return tunnel->connectIfExtensionReady(); };
  actions.disconnect = [tunnel](bool manual) { return tunnel->disconnect(manual); };
  // Without a runtime the engine takes sleep, wake and network changes.
  actions.systemEvent = [tunnel, engine](TunnelSystemEvent event) {
    return tunnel->handleSystemEvent(
        event, [engine](TunnelSystemEvent e) { return engine->handleSystemEvent(e); });
  };
  CompositionContext* composed = &context;
  actions.resume = [composed] { return resumeRefresh(resumeSteps(*composed)); };
  return actions;
}

Future<void> discardResult(Future<bool> work) { co_await work; }

// The restore-session step over whichever account holders are composed.
SessionRestoreSteps sessionRestoreSteps(CompositionContext& context) {
  CompositionContext* c = &context;
  SessionRestoreSteps steps;
  steps.installation = context.installation.get();
  steps.startSignOut = [c] {
    return c->secureSignOut.isAssigned() ? c->secureSignOut.get().start() : Future<void>::ready();
  };
  steps.signOutStatus = [c] {
    return c->secureSignOut.isAssigned() ? c->secureSignOut.get().state().status
                                         : SecureSignOutStatus::idle;
  };
  steps.restoreActivation = [c] {
    return c->account ? c->account->activation().restore() : Future<void>::ready();
  };
  steps.restoreLifecycle = [c] { return c->lifecycle->restore(); };
  return steps;
}

// The resume handler's steps; the customer's are skipped while no customer holder exists.
ResumeSteps resumeSteps(CompositionContext& context) {
  CompositionContext* c = &context;
  ResumeSteps steps;
  steps.recordBilling = [c](const QString& phase) {
    if (c->customer) c->customer->recordBilling(phase);
  };
  steps.checkoutReturned = [c] {
    if (c->customer) c->customer->checkoutReturned();
  };
  steps.refreshExtensionStatus = [c] { return c->tunnelControl->refreshExtensionStatus(true); };
  steps.signOutStatus = sessionRestoreSteps(context).signOutStatus;
  steps.retryRestoreOnResume = [c] {
    return c->account ? c->account->activation().retryRestoreOnResume() : Future<void>::ready();
  };
  steps.refreshSubscription = [c] {
    return c->customer ? c->customer->refreshSubscription() : Future<void>::ready();
  };
  // Seam: the device holder's native enrollment and bootstrap join as the last step.
  return steps;
}

// This computer's stored device as the unconfigured runtime sees it: revoked when none is
// stored. Seam: the runtime bundle's device repository takes over the sign-out revocation and
// the local device cleanup.
Future<bool> noStoredDevice(SecureAuthStore* store) {
  Future<std::optional<DeviceProvision>> reading = store->readProvision();
  const std::optional<DeviceProvision> provision = co_await reading;
  if (provision) throw DeviceFailure("device.unavailable");
  co_return true;
}

// The account side over the runtime environment's control plane, or none when the build
// names no tenant: the screens then stay on the unconfigured runtime.
std::unique_ptr<AccountComposition> buildAccount(CompositionContext& context) {
  // Seam: the runtime repositories' connection preferences give the installation id once
  // they are composed.
  if (!context.connectionPreferences) {
    context.connectionPreferences =
        std::make_unique<NativeConnectionPreferences>(*context.preferences);
  }
  NativeConnectionPreferences* connection = context.connectionPreferences.get();
  try {
    const QString tenant = checkedTenantId(QString::fromUtf8(build::kServiceTenantId));
    return std::make_unique<AccountComposition>(
        context.messenger, context.manifest, tenant, *context.preferences, context.scheduler,
        context.events, [connection] { return connection->installationId(); });
  } catch (const Failure& failure) {
    qCWarning(nuvrelRuntime).noquote()
        << "nuvrel.runtime.account_unconfigured code=" + QString::fromStdString(failure.code());
    return nullptr;
  }
}

MethodChannelExternalUrlLauncher externalUrls(CompositionContext& context) {
  return MethodChannelExternalUrlLauncher(
      MethodChannel(context.messenger, MethodChannelExternalUrlLauncher::kChannelName));
}

// The installation guards, and the customer holder over the account's customer repository.
void buildCustomer(CompositionContext& context) {
  context.installation = std::make_unique<InstallationServices>(
      *context.preferences,
      MethodChannel(context.messenger, MethodChannelSecureAuthStore::kChannelName));
  // Seam: without an account the placeholder bundle's secure store and customer repository
  // serve the holder.
  if (!context.account) return;
  const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
  CustomerCubit::Options options{
      .openCheckout = [launcher](QUrl url) { return launcher.openStripeCheckout(std::move(url)); },
      .openPortal = [launcher](QUrl url) { return launcher.openStripePortal(std::move(url)); }};
  CustomerRepositoryContract& repository = context.account->customerRepository();
  // Seam: true once the runtime repositories hold a native connection runtime.
  const bool usesNativeRuntime = false;
  context.customer = std::make_unique<CustomerCubit>(
      context.account->store(), repository,
      StagingTrialClaimEligibility::forCustomerTrial(context.manifest), usesNativeRuntime,
      std::move(options), context.scheduler, context.events);
}

// The secure sign-out over the account, the customer, tunnel control and start-up safety.
void buildSecureSignOut(CompositionContext& context) {
  if (!context.account || !context.customer) return;
  AccountComposition* account = context.account.get();
  CustomerCubit* customer = context.customer.get();
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  StartupSafetyCubit* startup = context.startupSafety.get();
  SecureAuthStore* store = &account->store();
  SecureSignOutHooks hooks;
  hooks.stopTunnel = [tunnel] { return tunnel->disconnectAndConfirm(); };
  hooks.revokeDevice = [store](const QString&) { return noStoredDevice(store); };
  hooks.pollDeviceRevocation = [store] { return noStoredDevice(store); };
  hooks.logout = [account] { return account->repository().logout(); };
  SignOutHookTargets targets;
  targets.invalidateBillingAccount = [customer] { customer->invalidateBillingAccount(); };
  targets.blockConnections = [tunnel] { tunnel->blockConnectionsForSecureSignOut(); };
  // Seam: the configured runtime invalidates its native connection first.
  targets.blockRuntime = [account] {
    account->repository().blockPersistenceForSecureSignOut();
    return Future<void>::ready();
  };
  targets.allowPersistence = [account] {
    account->repository().allowPersistenceAfterSecureSignOut();
    return Future<void>::ready();
  };
  targets.allowConnections = [tunnel] { tunnel->allowConnectionsAfterSecureSignOut(); };
  targets.clearLocalDevice = [store] { return store->clearDevice(); };
  targets.installation = context.installation.get();
  // Seam: the routing catalog's clear comes first and the device holder's completion after
  // the activation's once those holders are composed.
  targets.complete = {[account] { account->activation().completeSecureSignOut(); },
                      [customer] { customer->completeSecureSignOut(); },
                      [startup] { startup->confirmShutdownForSecureSignOut(); }};
  bindSignOutHooks(hooks, std::move(targets));
  context.ownedSecureSignOut = std::make_unique<SecureSignOutCubit>(
      *store, std::move(hooks), context.scheduler, newSignOutKey);
  context.secureSignOut.assign(context.ownedSecureSignOut.get());
}

// The runtime restore order: the installation preparation, the secure sign-out restore, and
// the start-up safety restore unless the sign-out is still busy; without a preparation
// straight to the start-up safety, which then reports the failure. Not the connection
// engine's restoreRuntime: it awaits inside conditions, which this compiler miscompiles.
Future<void> restoreInOrder(CompositionContext* context) {
  bool prepared = true;
  try {
    Future<void> preparing = context->installation->prepare();
    co_await preparing;
  } catch (...) {
    prepared = false;
  }
  if (prepared && context->secureSignOut.isAssigned()) {
    SecureSignOutCubit& signOut = context->secureSignOut.get();
    try {
      Future<void> restoring = signOut.restore();
      co_await restoring;
    } catch (...) {
      // The holder publishes its own failure.
    }
    if (signOutBusy(signOut.state().status)) co_return;
  }
  try {
    Future<void> restoring = context->startupSafety->restore();
    co_await restoring;
  } catch (...) {
  }
}

void bindPendingHolders(CompositionContext& context) {
  // Seam: adapters over the device and routing catalog holders replace these once those
  // holders are composed.
  auto tunnel = std::make_shared<TunnelControlView>(*context.tunnelControl);
  std::shared_ptr<view::ActivationHolder> activation;
  if (context.account) {
    activation = std::make_shared<ActivationView>(context.account->activation());
  } else {
    activation = std::make_shared<pending::Activation>();
  }
  std::shared_ptr<view::CustomerHolder> customer;
  if (context.customer) {
    customer = std::make_shared<CustomerView>(*context.customer);
  } else {
    customer = std::make_shared<pending::Customer>();
  }
  auto device = std::make_shared<pending::Device>();
  auto startup = std::make_shared<StartupSafetyView>(*context.startupSafety);
  std::shared_ptr<view::SecureSignOutHolder> signOut;
  if (context.secureSignOut.isAssigned()) {
    signOut = std::make_shared<SecureSignOutView>(context.secureSignOut.get());
  } else {
    signOut = std::make_shared<pending::SecureSignOut>();
  }
  context.holders.tunnelControl = tunnel.get();
  context.holders.activation = activation.get();
  context.holders.customer = customer.get();
  context.holders.device = device.get();
  context.holders.startupSafety = startup.get();
  context.holders.secureSignOut = signOut.get();
  context.viewHolders = {tunnel, activation, customer, device, startup, signOut};
}

SignInInputs signInInputs(CompositionContext& context) {
  SignInInputs inputs;
  inputs.emailRules = view::EmailRules{.isValid = &EmailInput::isValid,
                                       .correction = &EmailInput::correction,
                                       .suggestions = &EmailInput::suggestions};
  inputs.legalLinks =
      LegalLinks{QString::fromUtf8(build::kTermsUrl), QString::fromUtf8(build::kPrivacyUrl)};
  const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
  inputs.openLegalDocument = [launcher](const QUrl& link) {
    return launcher.openLegalDocument(link);
  };
  if (!context.account) return inputs;
  ActivationCubit& activation = context.account->activation();
  auto signIn = std::make_shared<SignInView>(activation);
  auto registration = std::make_shared<RegistrationView>(activation.registration());
  inputs.signIn = signIn.get();
  inputs.registration = registration.get();
  context.viewHolders.push_back(signIn);
  context.viewHolders.push_back(registration);
  return inputs;
}

// Placeholder pages, then the account, sign-in and settings pages over them.
PageFactory& buildPageFactories(CompositionContext& context) {
  auto placeholder = std::make_unique<PlaceholderPageFactory>();
  PageFactory& fallback = *placeholder;
  context.pages.push_back(std::move(placeholder));
  AccountInputs account;
  account.signIn = signInInputs(context);
  SettingsInputs settings;
  settings.legalLinks = account.signIn.legalLinks;
  settings.openLegalDocument = account.signIn.openLegalDocument;
  if (context.account) {
    ActivationCubit* activation = &context.account->activation();
    settings.accountEmail = [activation] { return activation->state().email; };
    settings.restoreSession = [activation] { (void)activation->restore(); };
  }
  if (context.customer) {
    CustomerCubit& customer = *context.customer;
    auto usage = std::make_shared<AccountView>(customer);
    auto subscription = std::make_shared<SubscriptionView>(customer);
    // Seam: this computer's device id comes from the device holder once it is composed.
    auto devices =
        std::make_shared<DeviceListView>(customer, [] { return std::optional<QString>(); });
    account.account = usage.get();
    settings.account = usage.get();
    account.devices = devices.get();
    const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
    account.subscription = SubscriptionInputs{
        .holder = subscription.get(),
        .usableDeviceId = [] { return std::optional<QString>(); },
        .billingLegal = account.signIn.legalLinks,
        .openBillingLegal =
            [launcher](QUrl link) { return launcher.openBillingLegalDocument(std::move(link)); }};
    context.viewHolders.insert(context.viewHolders.end(), {usage, subscription, devices});
  }
  if (context.secureSignOut.isAssigned()) {
    SecureSignOutCubit* signOut = &context.secureSignOut.get();
    account.startSecureSignOut = [signOut] { return signOut->start(); };
    settings.startSecureSignOut = account.startSecureSignOut;
  }
  context.pages.push_back(
      std::make_unique<AccountPageFactory>(std::move(account), std::move(settings), fallback));
  return *context.pages.back();
}

void showRootView(CompositionContext& context, QWidget& content) {
  context.holders.locale = context.locale.get();
  context.holders.productShell = context.productShell.get();
  context.scope = std::make_unique<ViewScope>(context.holders, context.scheduler,
                                              [] { return QDateTime::currentDateTimeUtc(); });
  ViewScope& scope = *context.scope;
  scope.setLocale(context.locale->state().locale);

  if (QApplication::instance() != nullptr) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
      QApplication::setStyle(fusion);
    }
  }
  if (content.window() != nullptr) content.window()->setWindowTitle(QStringLiteral("Nuvrel"));

  auto* root = new NuvrelApp(&content);
  context.root = root;
  scope.bindTheme(root);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* sheets = new SheetHost(root);
  auto* announcer = new Announcer(root);
  auto* toasts = new ToastArea(root, context.scheduler, announcer);
  scope.setSheetHost(sheets);
  scope.setAnnouncer(announcer);
  scope.setToastArea(toasts);
  scope.setPageFactory(&buildPageFactories(context));

  auto* banner = new RunningAppInstallSourceBanner(scope, context.updates.get(), root);
  // Seam: the sign-in bootstrap gate hands the shell its bootstrap and blocking page.
  auto* shell = new ProductShell(scope, ProductShellInputs{.coldStartGated = false}, banner);
  banner->setChild(shell);
  layout->addWidget(banner);

  auto* contentLayout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addWidget(root);
  root->show();
  sheets->raise();
}

}  // namespace

Future<CompositionContext*> composeNuvrelApp(BinaryMessenger& messenger, QWidget& content,
                                             AppEnvironment environment) {
  // The toolkit binding is the messenger the host handed in.
  auto owned = std::make_unique<CompositionContext>(messenger, environment);
  CompositionContext* context = owned.get();
  QPointer<QWidget> alive(&content);
  new CompositionHolder(std::move(owned), &content);

  context->preferences = std::make_shared<MethodChannelPreferencesStore>(messenger);
  Future<void> logOpened = openEventLog(context);
  co_await logOpened;
  if (!alive) co_return nullptr;

  const MethodChannel diagnostics(messenger, kDiagnosticsChannel);
  context->metadataRead = readHostMetadata(diagnostics, &context->scheduler, &context->events);
  context->events.record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0,
                         EventValues{.durationMeasured = false,
                                     .outcome = QStringLiteral("observed"),
                                     .reason = QStringLiteral("appStarted")});
  ConnectionEvents* events = &context->events;
  Scheduler* scheduler = &context->scheduler;
  context->journalRead = context->events.withAttempt(
      ConnectionEvents::newId(), QStringLiteral("restore"),
      [diagnostics, scheduler, events] { return readHostJournal(diagnostics, scheduler, events); });

  std::shared_ptr<PreferencesStore> preferences = context->preferences;
  Future<LocalePreferenceStore> localeStoreOpening = LocalePreferenceStore::create(
      [preferences] { return Future<std::shared_ptr<PreferencesStore>>::ready(preferences); });
  const LocalePreferenceStore localeStore = co_await localeStoreOpening;
  Future<std::shared_ptr<LocaleCubit>> localeRestoring = LocaleCubit::restore(localeStore);
  context->locale = co_await localeRestoring;
  if (!alive) co_return nullptr;

  // Seam: the connection runtime repositories join here; until then connect runs on the
  // unconfigured runtime.
  context->account = buildAccount(*context);
  buildTunnelControl(*context);
  buildCustomer(*context);

  context->lifecyclePlatform =
      std::make_unique<MethodChannelAppLifecyclePlatform>(messenger, context->events);
  context->lifecycle = std::make_unique<LifecycleCubit>(
      *context->lifecyclePlatform, lifecycleActions(*context), context->events);
  (void)context->tunnelControl->refreshExtensionStatus(true);
  context->updatePlatform = std::make_unique<MethodChannelAppUpdatePlatform>(
      MethodChannel(messenger, MethodChannelAppUpdatePlatform::kChannelName));
  context->updates = std::make_unique<AppUpdateCubit>(*context->updatePlatform);
  TunnelControlCubit* tunnel = context->tunnelControl.get();
  context->startupSafety = std::make_unique<StartupSafetyCubit>(
      [context] { return restoreSession(sessionRestoreSteps(*context)); },
      [tunnel]() -> Future<void> { return discardResult(tunnel->disconnectAndConfirm()); },
      context->scheduler);
  buildSecureSignOut(*context);
  bindPendingHolders(*context);
  context->runtimeRestore = restoreInOrder(context);
  (void)context->updates->restore();

  context->productShell = std::make_unique<ProductShellCubit>();
  showRootView(*context, content);
  AppUpdateCubit* updates = context->updates.get();
  updates->synchronizeLocale(tag(context->locale->state().locale));
  loadToolkitTranslations(context->locale->state().locale);
  context->viewHolders.push_back(
      std::make_shared<Subscription>(context->locale->stream([updates](const LocaleState& state) {
        updates->synchronizeLocale(tag(state.locale));
        loadToolkitTranslations(state.locale);
      })));
  co_return context;
}

Future<void> runNuvrelApp(BinaryMessenger& messenger, QWidget& content) {
  try {
    Future<CompositionContext*> composing = composeNuvrelApp(
        messenger, content,
        AppEnvironment{&Scheduler::defaultScheduler(), &ConnectionEvents::instance()});
    co_await composing;
  } catch (const Failure& failure) {
    // One code-only line; the host keeps running with whatever was shown.
    qCWarning(nuvrelRuntime).noquote()
        << "nuvrel.runtime.failure code=" + QString::fromStdString(failure.code());
    if (content.findChild<NuvrelApp*>() == nullptr) {
      auto* layout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
      layout->addWidget(new NuvrelApp(&content));
    }
  } catch (...) {
    qCWarning(nuvrelRuntime).noquote() << "nuvrel.runtime.failure code=unknown";
    if (content.findChild<NuvrelApp*>() == nullptr) {
      auto* layout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
      layout->addWidget(new NuvrelApp(&content));
    }
  }
}

}  // namespace nuvrel::app

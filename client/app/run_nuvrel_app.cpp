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
#include "client/app/pending_holders.h"
#include "client/app/tunnel_control_view.h"
#include "client/auth/email_input.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/shared_preferences_connection_event_preferences.h"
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
  // Seam: the customer and activation steps of the resume refresh join once those holders
  // exist.
  actions.resume = [tunnel] { return tunnel->refreshExtensionStatus(true); };
  return actions;
}

Future<void> discardResult(Future<bool> work) { co_await work; }

// The restore-session step: the signed-in account first, then the lifecycle preferences.
Future<void> restoreSession(ActivationCubit* activation, LifecycleCubit* lifecycle) {
  if (activation != nullptr) {
    Future<void> restoring = activation->restore();
    co_await restoring;
  }
  Future<void> lifecycleRestoring = lifecycle->restore();
  co_await lifecycleRestoring;
}

// The account side over the runtime environment's control plane, or none when the build
// names no tenant: the screens then stay on the unconfigured runtime.
std::unique_ptr<AccountComposition> buildAccount(CompositionContext& context) {
  try {
    const QString tenant = checkedTenantId(QString::fromUtf8(build::kServiceTenantId));
    return std::make_unique<AccountComposition>(context.messenger, context.manifest, tenant,
                                                *context.preferences, context.scheduler,
                                                context.events);
  } catch (const Failure& failure) {
    qCWarning(nuvrelRuntime).noquote()
        << "nuvrel.runtime.account_unconfigured code=" + QString::fromStdString(failure.code());
    return nullptr;
  }
}

// The runtime restore order as far as its holders are composed: the installation
// preparation and the secure sign-out restore come first once they exist. Not the
// connection engine's restoreRuntime: it builds std::function temporaries inside co_await
// expressions, which this compiler destroys twice.
Future<void> restoreInOrder(StartupSafetyCubit* startup) {
  try {
    Future<void> restoring = startup->restore();
    co_await restoring;
  } catch (...) {
    // The holder publishes its own failure.
  }
}

void bindPendingHolders(CompositionContext& context) {
  // Seam: adapters over the activation, customer, device, routing catalog and secure sign-out
  // holders replace these once those holders are composed.
  auto tunnel = std::make_shared<TunnelControlView>(*context.tunnelControl);
  std::shared_ptr<view::ActivationHolder> activation;
  if (context.account) {
    activation = std::make_shared<ActivationView>(context.account->activation());
  } else {
    activation = std::make_shared<pending::Activation>();
  }
  auto customer = std::make_shared<pending::Customer>();
  auto device = std::make_shared<pending::Device>();
  auto startup = std::make_shared<StartupSafetyView>(*context.startupSafety);
  auto signOut = std::make_shared<pending::SecureSignOut>();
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
  const MethodChannelExternalUrlLauncher launcher(
      MethodChannel(context.messenger, MethodChannelExternalUrlLauncher::kChannelName));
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
  }
  // Seam: the usage, device list, sign-out and settings holders bind here once composed.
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

  context->lifecyclePlatform =
      std::make_unique<MethodChannelAppLifecyclePlatform>(messenger, context->events);
  context->lifecycle = std::make_unique<LifecycleCubit>(
      *context->lifecyclePlatform, lifecycleActions(*context), context->events);
  (void)context->tunnelControl->refreshExtensionStatus(true);
  context->updatePlatform = std::make_unique<MethodChannelAppUpdatePlatform>(
      MethodChannel(messenger, MethodChannelAppUpdatePlatform::kChannelName));
  context->updates = std::make_unique<AppUpdateCubit>(*context->updatePlatform);
  // The restore-session step. Seam: the installation preparation and the reinstall check
  // come first once they are composed.
  LifecycleCubit* lifecycle = context->lifecycle.get();
  TunnelControlCubit* tunnel = context->tunnelControl.get();
  ActivationCubit* activation = context->account ? &context->account->activation() : nullptr;
  context->startupSafety = std::make_unique<StartupSafetyCubit>(
      [activation, lifecycle] { return restoreSession(activation, lifecycle); },
      [tunnel]() -> Future<void> { return discardResult(tunnel->disconnectAndConfirm()); },
      context->scheduler);
  StartupSafetyCubit* startup = context->startupSafety.get();
  bindPendingHolders(*context);
  // Seam: the secure sign-out restore and its busy test join once that holder is composed.
  context->runtimeRestore = restoreInOrder(startup);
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

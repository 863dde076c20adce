/*
 * Builds the client inside a widget supplied by the host, shows it, and reports a failure to do
 * so. One context owns what is built, and the build functions run in dependency order: runtime,
 * tunnel control with the device holder, customer, lifecycle, start-up safety, sign-out, then the
 * views and pages over them. Callbacks that need a part built later keep the context pointer and
 * look the part up when they run. Holders reach the views and the device gate through
 * subscriptions stored in the context. The gate starts at the end of the root view's construction,
 * once its watchers are attached.
 */
#include "client/app/run_nuvrel_app.h"

#include <QApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <chrono>

#include "base/async/timeout.h"
#include "client/app/connection_hooks.h"
#include "client/app/connection_views.h"
#include "client/app/customer_views.h"
#include "client/app/gate_customer_binding.h"
#include "client/app/lifecycle_view.h"
#include "client/app/pending_holders.h"
#include "client/app/runtime_repositories.h"
#include "client/app/tunnel_control_view.h"
#include "client/auth/email_input.h"
#include "client/connection/native_node_latency_probe.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/shared_preferences_connection_event_preferences.h"
#include "client/infrastructure/device_failure.h"
#include "client/localization/locale_preference_store.h"
#include "client/localization/toolkit_translations.h"
#include "client/platform/method_channel_external_url_launcher.h"
#include "client/platform/method_channel_preferences_store.h"
#include "client/presentation/account/account_page_factory.h"
#include "client/presentation/account/trial_upgrade_card.h"
#include "client/presentation/connection/connection_section.h"
#include "client/presentation/diagnostics/connection_check_page.h"
#include "client/presentation/diagnostics/diagnostics_export_tile.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/customer_access_gate.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/settings/app_update_row.h"
#include "client/presentation/shell/product_shell.h"
#include "client/presentation/status_bar/product_status_bar_surface.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"
#include "embedder/method_channel.h"
#include "nuvrel_build_settings.h"

Q_LOGGING_CATEGORY(nuvrelRuntime, "nuvrel.runtime")

namespace nuvrel::app {
namespace {

// Bounds each of the two start-up reads separately, so a host that never answers ends each one
// after 2 seconds. The composition does not wait for either.
constexpr std::chrono::milliseconds kDiagnosticsReadBudget{2000};
constexpr const char* kDiagnosticsChannel = "com.nuvrel.client/diagnostics";

// Owns the composition for as long as the content widget lives.
class CompositionHolder final : public QObject {
 public:
  // The QObject parent is the content widget, which ties the context's lifetime to it: deleting
  // the widget deletes this holder, and the holder deletes the context.
  CompositionHolder(std::unique_ptr<CompositionContext> context, QObject* parent)
      : QObject(parent), context_(std::move(context)) {}
  // The body runs before context_ is destroyed, so the scope and holders are still there while the
  // widgets go. Deleting the root here also removes it from the content widget's children, so Qt
  // does not delete it a second time.
  ~CompositionHolder() override {
    // Views hold the scope by reference: they go first. The holders go with the context;
    // the process's event log outlives them, so it lets go of the store over their channel.
    delete context_->root.data();
    context_->events.releaseStore();
  }
  CompositionContext& context() { return *context_; }

 private:
  std::unique_ptr<CompositionContext> context_;
};

// Opens the store and hands it to the log. A failure in either step ends the coroutine normally,
// so the composition that waits for it carries on without persisted events instead of failing to
// start.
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

// Only the build entry is passed on. A reply without it is observed as an empty Value, whereas a
// timeout or host error skips the observation altogether.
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

// Turns the host's journal into one start-up event. Unlike the metadata read, a failed or late
// reply does not end the function: the journal stays a default Value, the session stays empty, and
// the event is recorded with the status "unknown" and the code for an unavailable status.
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
      // The active session goes through the schema, with the current time, before anything is
      // taken from it. The event therefore copies from the schema's result and not from the raw
      // reply.
      session = ConnectionEventSchema::session(*active, QDateTime::currentMSecsSinceEpoch());
    }
  }
  const Value* availability = journal.get("availability");
  const bool available = availability != nullptr && availability->isString() &&
                         availability->asString() == "available";
  // These values stand when there is no session. The blocks below replace the id and the status
  // independently, and only when each is a string, so a session with a status but no id still
  // contributes its status.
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

// Translates the stage names used by tunnel control into the reporter's stages. The names mostly
// match, but "configuration" becomes profile. An unknown name gives nullopt, and the caller then
// reports nothing.
std::optional<ConnectFailureStage> connectStageNamed(const QString& stage) {
  if (stage == QStringLiteral("installedStart")) return ConnectFailureStage::installedStart;
  if (stage == QStringLiteral("prepare")) return ConnectFailureStage::prepare;
  if (stage == QStringLiteral("configuration")) return ConnectFailureStage::profile;
  if (stage == QStringLiteral("tunnelStart")) return ConnectFailureStage::tunnelStart;
  return std::nullopt;
}

// The runtime repositories, with the account side they carry when configured.
void buildRuntime(CompositionContext& context) {
  // Must exist before the inputs below dereference it.
  context.debugPrint = std::make_unique<ThrottledDebugPrint>(context.scheduler);
  const RuntimeRepositoryInputs inputs{context.messenger, context.manifest, *context.preferences,
                                       context.scheduler, context.events,   *context.debugPrint};
  context.runtime = buildRuntimeRepositories(inputs, context.runtimeConfiguration);
  // The account side moves out of the bundle here, so later code has to look for it in
  // context.account and not in context.runtime.
  context.account = std::move(context.runtime->account);
  // Both branches set context.activation, and in both it points into an object owned by the
  // context. Without a configured account the holder comes from the unconfigured variant, so the
  // sign-in screens still have something to bind to.
  if (context.account) {
    context.activation = &context.account->activation();
  } else {
    context.unconfiguredActivation = std::make_unique<UnconfiguredActivation>(
        context.manifest, *context.runtime->auth, *context.preferences, context.scheduler,
        context.events);
    context.activation = &context.unconfiguredActivation->activation();
  }
  // Made here because buildDevice dereferences it for the revoked-installation hook, and the
  // start-up restore runs its preparation first.
  context.installation = std::make_unique<InstallationServices>(
      *context.preferences,
      MethodChannel(context.messenger, MethodChannelSecureAuthStore::kChannelName));
}

// Returns a copy of the node in force, read from the holder at the time of the call. It is empty
// without an enrolment and also when the enrolment has no selected node, so callers need not tell
// the two apart.
std::optional<NativeNodeSummary> enrolledNode(const DeviceCubit* device) {
  const SharedEnrollment& enrollment = device->state().enrollment;
  if (!enrollment || !enrollment->selectedNode) return std::nullopt;
  return enrollment->selectedNode;
}

// The device holder over the bundle's device repository; with a runtime it enrolls through
// the native bootstrap.
void buildDevice(CompositionContext& context) {
  RuntimeRepositories& bundle = *context.runtime;
  DeviceCubit::Options options;
  // Without a runtime both options stay unset, and the holder works through the bundle's device
  // repository alone.
  if (NativeConnectionRuntime* runtime = bundle.runtime) {
    options.nativeBootstrap = bundle.nativeBootstrap;
    options.selectNode = [runtime](QString nodeId) { return runtime->selectNode(nodeId); };
  }
  // The update recovery is built later; a node change cancels it once it exists.
  CompositionContext* composed = &context;
  options.cancelUpdateRecovery = [composed] {
    if (composed->updateRecovery) (void)composed->updateRecovery->cancel();
  };
  // The secure sign-out is built after the device holder.
  options.recoverRevokedInstallation = revokedInstallationHook(*context.installation, [composed] {
    return composed->secureSignOut.isAssigned() ? composed->secureSignOut.get().start()
                                                : Future<void>::ready();
  });
  context.device = std::make_unique<DeviceCubit>(*bundle.device, std::move(options),
                                                 context.scheduler, context.events);
  // The guest list exists only when the bundle offers public nodes. Its loading starts at once and
  // nobody waits for it here; screens follow the holder's state instead.
  if (bundle.publicNodes) {
    context.guestNodes =
        std::make_unique<GuestNodeCatalogCubit>(bundle.publicNodes, context.scheduler);
    (void)context.guestNodes->load();
  }
  const QUrl origin = context.manifest.controlPlaneBaseUrl();
  DeviceCubit* device = context.device.get();
  MethodChannelVpnPathProbe::Settings probe;
  probe.origin = origin;
  // The id and the name are looked up on each call, so the probe follows a change of node without
  // being rebuilt. Before enrolment both answer with an empty optional.
  probe.currentNodeId = [device] {
    const std::optional<NativeNodeSummary> node = enrolledNode(device);
    return Future<std::optional<QString>>::ready(node ? std::optional(node->nodeId) : std::nullopt);
  };
  probe.currentNodeName = [device] {
    const std::optional<NativeNodeSummary> node = enrolledNode(device);
    return Future<std::optional<QString>>::ready(node ? std::optional(node->displayName)
                                                      : std::nullopt);
  };
  probe.directProbe = [origin](QString nodeId) {
    return directVpnProbeEndpointHealthy(origin, std::move(nodeId));
  };
  probe.scheduler = &context.scheduler;
  // Tunnel control takes a raw pointer to this probe, which is why buildDevice has to run before
  // the collaborators are put together.
  context.pathProbe = std::make_unique<MethodChannelVpnPathProbe>(
      MethodChannel(context.messenger, MethodChannelVpnPathProbe::kChannelName), std::move(probe));
}

// The runtime's side of tunnel control: preparation observed by the device holder, rebuild,
// restart of the installed connection and adoption of an existing one.
void bindRuntimeCollaborators(CompositionContext& context, TunnelControlCollaborators& c) {
  NativeConnectionRuntime* runtime = context.runtime->runtime;
  // Without a runtime the collaborators keep their defaults, apart from the sources that
  // buildTunnelControl has already set on them.
  if (runtime == nullptr) return;
  DeviceCubit* device = context.device.get();
  // Reads the engine slot directly, so it must have been assigned by now. The pointer is kept by
  // the adoption callback below.
  MacOsSingBoxTunnelEngine* engine = &context.engine.get();
  c.routingPreferences = context.runtime->routingPreferences;
  // The preparation is passed as a callable, not as a running future, so that the device holder
  // starts it and can follow it from the beginning. Calling runtime->prepare directly would leave
  // the device state unaware of the work.
  c.prepareForMode = [device, runtime](TunnelRoutingMode mode) {
    return device->observeNativePreparation([runtime, mode] { return runtime->prepare(mode); });
  };
  // Takes the same route as a plain preparation, with the rebuild's context and a check for
  // whether it is still the current one. The check is handed through to the runtime, since only
  // tunnel control knows whether a newer request has replaced this rebuild.
  c.rebuildPreparation = [device, runtime](TunnelRoutingMode mode, NativeRebuildContext rebuild,
                                           std::function<bool()> isCurrent) {
    return device->observeNativePreparation(
        [runtime, mode, rebuild, isCurrent] { return runtime->prepare(mode, rebuild, isCurrent); });
  };
  // A rebuild context is captured first, either afresh or from a previous one, and later handed
  // back to be completed or to have its cancellation persisted. The contexts are moved through
  // these callbacks, so tunnel control remains the one that carries them between steps.
  c.captureRebuildContext = [runtime] { return runtime->captureRebuildContext(); };
  c.captureFromPrevious = [runtime](NativeRebuildContext previous) {
    return runtime->captureRebuildContext(std::move(previous));
  };
  c.completeRebuild = [runtime](NativeRebuildContext done) {
    return runtime->completeRebuild(std::move(done));
  };
  c.cancelRebuild = [runtime](NativeRebuildContext cancelled) {
    return runtime->persistRebuildCancellation(std::move(cancelled));
  };
  c.invalidate = [runtime] { runtime->invalidate(); };
  c.installedNode = [runtime] { return runtime->installedNode(); };
  c.startInstalled = [runtime](TunnelRoutingMode mode) { return runtime->startInstalled(mode); };
  // The runtime and the engine work together here: the runtime restores the existing connection,
  // then calls back with the mode and digest so that the engine can adopt it. The engine's answer
  // goes back to the runtime, not straight to tunnel control.
  c.adoptExisting = [runtime, engine](TunnelRoutingMode mode) {
    return runtime->restoreExisting(mode, [engine](TunnelRoutingMode m, QString digest) {
      return engine->adoptNativeConnection(m, std::move(digest));
    });
  };
}

// The engine, tunnel control and, with a runtime, the routing catalog.
void buildTunnelControl(CompositionContext& context) {
  // Diagnostics are visible in the staging build only. Read from the manifest: the two
  // libraries that each define diagnosticsVisible() cannot both be linked into the app.
  const bool visible = context.manifest.name() == RuntimeEnvironmentName::staging;
  context.connectFailures = std::make_unique<ConnectFailureReporter>(
      context.events, *context.debugPrint, [visible] { return visible; });
  context.tunnelPlatform = std::make_unique<MethodChannelMacOsTunnelPlatform>(
      context.messenger, context.scheduler, context.events);
  RuntimeRepositories& bundle = *context.runtime;
  NativeConnectionRuntime* runtime = bundle.runtime;
  // These three callbacks stay empty without a runtime and are passed to the engine in that form.
  std::function<void()> connected;
  MacOsSingBoxTunnelEngine::NativeStart start;
  MacOsSingBoxTunnelEngine::NativeLocalStop localStop;
  if (runtime != nullptr) {
    // The engine is constructed with this callback, so no engine pointer exists to capture yet.
    // The context is captured instead, and its engine slot is read when the status is asked for.
    CompositionContext* composed = &context;
    // The confirmation only reads from the host; nothing acts on its answer.
    connected = [composed, runtime] {
      (void)runtime->confirmConnected(
          [composed] { return composed->engine.get().status() == TunnelStatus::connected; });
    };
    start = [runtime](MacOsSingBoxTunnelEngine::NativeStartRequest request) {
      return runtime->start(std::move(request));
    };
    localStop = [runtime](bool pauseOnly) { return runtime->stopLocally(pauseOnly); };
  }
  context.ownedEngine = std::make_unique<MacOsSingBoxTunnelEngine>(
      *context.tunnelPlatform, context.attestation, bundle.credentials, std::move(connected),
      std::move(start), std::move(localStop), context.scheduler);
  // The repository on the next line, the device builder and the runtime collaborators come after
  // this assignment. The collaborators in particular read the slot at once, so it cannot be moved
  // further down.
  context.engine.assign(context.ownedEngine.get());
  context.tunnelRepository = std::make_unique<EngineTunnelRepository>(context.engine.get());
  // The device holder is built in the middle of this function because bindRuntimeCollaborators and
  // the reachability check below take pointers to the holder and its probe.
  buildDevice(context);

  TunnelControlCollaborators collaborators(*context.tunnelPlatform, *context.tunnelRepository);
  collaborators.profileSource = bundle.profileSource;
  collaborators.defaultPreparation = bundle.preparation;
  bindRuntimeCollaborators(context, collaborators);
  MethodChannelVpnPathProbe* probe = context.pathProbe.get();
  collaborators.reachable = [probe] { return probe->reachable(); };
  CompositionContext* composed = &context;
  // The catalog is created after tunnel control, so it is looked up through the context on each
  // connect. Without a runtime there is no catalog, and the gate lets the connection through.
  collaborators.connectGate = [composed] {
    return composed->routingCatalog == nullptr || composed->routingCatalog->canConnect();
  };
  ConnectFailureReporter* reporter = context.connectFailures.get();
  // A stage name that connectStageNamed does not know is dropped here, so a new stage in tunnel
  // control needs an entry there before its failures are reported.
  collaborators.reportConnectFailure = [reporter](const QString& stage,
                                                  std::exception_ptr failure) {
    if (const std::optional<ConnectFailureStage> known = connectStageNamed(stage)) {
      reporter->report(*known, failure);
    }
  };
  context.tunnelControl = std::make_unique<TunnelControlCubit>(std::move(collaborators),
                                                               context.scheduler, context.events);
  // The catalog comes after tunnel control because its edit check reads the tunnel's state:
  // whether routing may be edited is decided for each attempt, from the state at that moment.
  if (runtime != nullptr) {
    TunnelControlCubit* tunnel = context.tunnelControl.get();
    context.routingCatalog =
        RoutingCatalogCubit::native([tunnel] { return routingEditAllowed(tunnel->state()); },
                                    *bundle.routingPreferences, *bundle.catalogSource);
  }
}

// Declared ahead because lifecycleActions uses it, while its definition relies on
// sessionRestoreSteps, which stands between the two.
ResumeSteps resumeSteps(CompositionContext& context);

// Collects what the lifecycle holder may trigger. Tunnel control, the engine and the runtime must
// already exist, since their pointers are taken here. The sign-out does not exist yet at this
// point, which is why the resume action goes through the context.
LifecycleActions lifecycleActions(CompositionContext& context) {
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  LifecycleActions actions;
  actions.connect = [tunnel] { return tunnel->connectIfExtensionReady(); };
  actions.disconnect = [tunnel](bool manual) { return tunnel->disconnect(manual); };
  actions.systemEvent =
      systemEventHandler(*tunnel, context.engine.get(), context.runtime->hasRuntime());
  CompositionContext* composed = &context;
  // The steps are put together anew on each resume, so they work with the holders present at that
  // time and not with those present when the lifecycle holder was built.
  actions.resume = [composed] { return resumeRefresh(resumeSteps(*composed)); };
  actions.networkChanged = context.runtime->networkChange;
  actions.closeTransports = context.runtime->closeTransports;
  return actions;
}

// Adapts a bool result to the Future<void> that the start-up safety holder's callback returns.
// Only the value is dropped: an exception from the work still reaches whoever waits. The future is
// taken by value, so it lives in the coroutine's own frame.
Future<void> discardResult(Future<bool> work) { co_await work; }

// The restore-session step over whichever account holders are composed.
SessionRestoreSteps sessionRestoreSteps(CompositionContext& context) {
  CompositionContext* c = &context;
  SessionRestoreSteps steps;
  steps.installation = context.installation.get();
  // Both sign-out steps test for assignment when they run, because buildSecureSignOut comes after
  // the start-up safety holder whose callback uses them. An unassigned slot counts as idle, and
  // starting it completes at once.
  steps.startSignOut = [c] {
    return c->secureSignOut.isAssigned() ? c->secureSignOut.get().start() : Future<void>::ready();
  };
  steps.signOutStatus = [c] {
    return c->secureSignOut.isAssigned() ? c->secureSignOut.get().state().status
                                         : SecureSignOutStatus::idle;
  };
  steps.restoreActivation = [c] {
    return c->activation ? c->activation->restore() : Future<void>::ready();
  };
  // Not guarded like the steps around it: the lifecycle holder is built before the start-up safety
  // holder that runs this restore, so keep that order in composeNuvrelApp.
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
  // Reuses the restore flow's reader so that a resume and a session restore judge the sign-out in
  // the same way, including the idle answer while none is composed.
  steps.signOutStatus = sessionRestoreSteps(context).signOutStatus;
  steps.retryRestoreOnResume = [c] {
    return c->activation ? c->activation->retryRestoreOnResume() : Future<void>::ready();
  };
  steps.refreshSubscription = [c] {
    return c->customer ? c->customer->refreshSubscription() : Future<void>::ready();
  };
  steps.hasNativeEnrollment = [c] { return c->device->state().enrollment != nullptr; };
  steps.bootstrapDevice = [c] { return c->device->bootstrap(); };
  return steps;
}

// Returns a launcher by value. Callers copy it into their callbacks, so a callback does not depend
// on a launcher object kept elsewhere.
MethodChannelExternalUrlLauncher externalUrls(CompositionContext& context) {
  return MethodChannelExternalUrlLauncher(
      MethodChannel(context.messenger, MethodChannelExternalUrlLauncher::kChannelName));
}

// The customer holder over the bundle's customer repository: the account's, or the
// placeholder's that fails every request.
void buildCustomer(CompositionContext& context) {
  RuntimeRepositories& bundle = *context.runtime;
  const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
  // Each callback gets its own copy of the launcher, since the local one ends with this function
  // while the customer holder keeps the options.
  CustomerCubit::Options options{
      .openCheckout = [launcher](QUrl url) { return launcher.openStripeCheckout(std::move(url)); },
      .openPortal = [launcher](QUrl url) { return launcher.openStripePortal(std::move(url)); }};
  const bool usesNativeRuntime = bundle.hasRuntime();
  context.customer = std::make_unique<CustomerCubit>(
      *bundle.secureStore, *bundle.customer,
      StagingTrialClaimEligibility::forCustomerTrial(context.manifest), usesNativeRuntime,
      std::move(options), context.scheduler, context.events);
}

// The secure sign-out over the account, the customer, tunnel control and start-up safety.
void buildSecureSignOut(CompositionContext& context) {
  // Leaves the slot unassigned when either holder is absent. The callbacks that test isAssigned
  // then treat the sign-out as idle or finished, and bindPendingHolders gives the screens a fixed
  // idle holder.
  if (!context.activation || !context.customer) return;
  ActivationCubit* activation = context.activation;
  AuthRepositoryContract* auth = context.runtime->auth;
  CustomerCubit* customer = context.customer.get();
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  // The callbacks below keep raw pointers to the tunnel, start-up safety, device and routing
  // holders, so all of these must be built before this function runs. One built later would be
  // captured as null for good.
  StartupSafetyCubit* startup = context.startupSafety.get();
  // A composed account brings its own store, which is preferred here; the bundle's store serves
  // only when there is no account.
  SecureAuthStore* store =
      context.account ? &context.account->store() : context.runtime->secureStore;
  RuntimeRepositories* bundle = context.runtime.get();
  SignOutDeviceRepository* device = bundle->device;
  DeviceCubit* deviceHolder = context.device.get();
  RoutingCatalogCubit* routing = context.routingCatalog.get();
  // The hooks are filled in two stages. The four below talk to the tunnel, the device repository
  // and the auth repository; the targets are then turned into the remaining hooks by
  // bindSignOutHooks.
  SecureSignOutHooks hooks;
  hooks.stopTunnel = [tunnel] { return tunnel->disconnectAndConfirm(); };
  hooks.revokeDevice = [device](const QString& key) { return device->revokeForSignOut(key); };
  hooks.pollDeviceRevocation = [device] { return device->pollSignOutRevocation(); };
  hooks.logout = [auth] { return auth->logout(); };
  SignOutHookTargets targets;
  targets.invalidateBillingAccount = [customer] { customer->invalidateBillingAccount(); };
  targets.blockConnections = [tunnel] { tunnel->blockConnectionsForSecureSignOut(); };
  // Blocking is a plain synchronous call, wrapped in a ready future because the target has to
  // return one. The same goes for lifting the block in allowPersistence.
  targets.blockRuntime = [bundle] {
    bundle->blockForSecureSignOut();
    return Future<void>::ready();
  };
  targets.allowPersistence = [bundle] {
    bundle->allowAfterSecureSignOut();
    return Future<void>::ready();
  };
  targets.allowConnections = [tunnel] { tunnel->allowConnectionsAfterSecureSignOut(); };
  targets.clearLocalDevice = [device] { return device->clearLocalDevice(); };
  targets.installation = context.installation.get();
  // Each holder clears its own account state in its own entry, so a new holder that keeps account
  // data needs an entry here too. The routing entry tests for null because the catalog exists only
  // with a runtime.
  targets.complete = {[routing] {
                        if (routing != nullptr) routing->clear();
                      },
                      [activation] { activation->completeSecureSignOut(); },
                      [deviceHolder] { deviceHolder->completeSecureSignOut(); },
                      [customer] { customer->completeSecureSignOut(); },
                      [startup] { startup->confirmShutdownForSecureSignOut(); }};
  bindSignOutHooks(hooks, std::move(targets));
  context.ownedSecureSignOut = std::make_unique<SecureSignOutCubit>(
      *store, std::move(hooks), context.scheduler, newSignOutKey);
  // From this point the callbacks created earlier, such as the device holder's recovery and the
  // session restore steps, find a sign-out to work with.
  context.secureSignOut.assign(context.ownedSecureSignOut.get());
}

// The runtime restore order: the installation preparation, the secure sign-out restore, and
// the start-up safety restore unless the sign-out is still busy.
Future<void> restoreInOrder(CompositionContext* context) {
  // Passes the steps as callables so that restoreRuntime controls when each begins. The last one
  // is a question, not a step: a missing sign-out answers false, so start-up safety is restored in
  // that case.
  return restoreRuntime([context] { return context->installation->prepare(); },
                        [context] {
                          return context->secureSignOut.isAssigned()
                                     ? context->secureSignOut.get().restore()
                                     : Future<void>::ready();
                        },
                        [context] { return context->startupSafety->restore(); },
                        [context] {
                          return context->secureSignOut.isAssigned() &&
                                 signOutBusy(context->secureSignOut.get().state().status);
                        });
}

// The screens' views of the connection holders, and the account holders' where composed.
void bindPendingHolders(CompositionContext& context) {
  auto tunnel = std::make_shared<TunnelControlView>(*context.tunnelControl);
  std::shared_ptr<view::ActivationHolder> activation;
  if (context.activation) {
    activation = std::make_shared<ActivationView>(*context.activation);
  } else {
    activation = std::make_shared<pending::Activation>();
  }
  std::shared_ptr<view::CustomerHolder> customer;
  if (context.customer) {
    customer = std::make_shared<CustomerView>(*context.customer);
  } else {
    customer = std::make_shared<pending::Customer>();
  }
  auto device = std::make_shared<DeviceView>(*context.device);
  auto startup = std::make_shared<StartupSafetyView>(*context.startupSafety);
  std::shared_ptr<view::SecureSignOutHolder> signOut;
  if (context.secureSignOut.isAssigned()) {
    signOut = std::make_shared<SecureSignOutView>(context.secureSignOut.get());
  } else {
    signOut = std::make_shared<pending::SecureSignOut>();
  }
  // The scope's holders are plain pointers. The shared pointers stored in viewHolders below are
  // what keeps these views alive once this function returns.
  context.holders.tunnelControl = tunnel.get();
  context.holders.activation = activation.get();
  context.holders.customer = customer.get();
  context.holders.device = device.get();
  context.holders.startupSafety = startup.get();
  context.holders.secureSignOut = signOut.get();
  // This assigns the list instead of adding to it, so anything stored earlier would be released.
  // Code that pushes its own views or subscriptions has to run after this function.
  context.viewHolders = {tunnel, activation, customer, device, startup, signOut};
  // Two views share one catalog holder, one for the screens and one for the management sheet.
  // Without a catalog both pointers are left as they were, and the users of the sheet test for
  // null.
  if (context.routingCatalog) {
    auto routing = std::make_shared<RoutingCatalogView>(*context.routingCatalog);
    auto sheet = std::make_shared<RoutingSheetView>(*context.routingCatalog);
    context.holders.routingCatalog = routing.get();
    context.routingSheet = sheet.get();
    context.viewHolders.push_back(routing);
    context.viewHolders.push_back(sheet);
  }
}

// Access availability over the composed holders, wired with or without a runtime.
void monitorAccess(CompositionContext& context) {
  context.tunnelControl->monitorAccessAvailability(
      watchProductConnectionAuthorization(authorizationSources(context)));
}

// Three answers are possible: true when enabled, nullopt while checking or installing, and false
// for the other states. The empty answer keeps "not decided yet" apart from a definite no.
std::optional<bool> extensionReadiness(SystemExtensionStatus status) {
  if (status == SystemExtensionStatus::enabled) return true;
  if (status == SystemExtensionStatus::checking || status == SystemExtensionStatus::installing) {
    return std::nullopt;
  }
  return false;
}

// The mode change is awaited before the connection is asked for, since otherwise the connection
// could start in the previous mode. If the selection throws, no connection is attempted.
Future<void> reconnectInMode(TunnelControlCubit* tunnel, TunnelRoutingMode mode) {
  Future<void> selecting = tunnel->selectRoutingMode(mode, false);
  co_await selecting;
  Future<void> connecting = tunnel->connectIfExtensionReady();
  co_await connecting;
}

// The reconnection after an application update, with a runtime only.
void buildUpdateRecovery(CompositionContext& context) {
  // With no runtime the pointer stays null, which the device holder's cancellation callback and
  // the connection section both test for.
  if (!context.runtime->hasRuntime()) return;
  context.recoveryPlatform = std::make_unique<MethodChannelAppUpdatePlatform>(
      MethodChannel(context.messenger, MethodChannelAppUpdatePlatform::kChannelName));
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  DeviceCubit* device = context.device.get();
  AppUpdateRecoveryPlatform* platform = context.recoveryPlatform.get();
  const ViewScopeHolders& h = context.holders;
  const std::vector<AuthorizationFactSource> sources = authorizationSources(context);
  AppUpdateRecoveryInputs inputs;
  // The sources are captured by copy and applied to a blank set of facts on each question. The
  // verdict therefore reflects the holders at that moment, and nothing carries over from an
  // earlier check.
  inputs.authorization = [sources] {
    ConnectionAuthorizationFacts facts;
    for (const AuthorizationFactSource& source : sources) source.apply(facts);
    return productConnectionAuthorization(facts);
  };
  inputs.extensionReady = [tunnel] { return extensionReadiness(tunnel->state().extensionStatus); };
  inputs.tunnelStatus = [tunnel] { return tunnel->state().status; };
  // The enrolled node is passed as a reader, so validation sees the node in force when it looks
  // and not the one from when recovery was set up.
  inputs.validateReceipt = [platform, device](AppUpdateRecoveryReceipt receipt) {
    return validateRecoveryReceipt(
        std::move(receipt), [device] { return enrolledNode(device); }, *platform);
  };
  inputs.reconnect = [tunnel](TunnelRoutingMode mode) { return reconnectInMode(tunnel, mode); };
  inputs.disconnect = [tunnel] { return tunnel->disconnectWithDiagnostics(); };
  // Six holders are joined into one change signal, covering the start-up, session, customer,
  // device and tunnel state that the inputs above depend on. A new input read from another holder
  // needs its change source added here.
  inputs.changes = updateRecoveryChanges({changesOf(h.startupSafety), changesOf(h.activation),
                                          changesOf(h.secureSignOut), changesOf(h.customer),
                                          changesOf(device), changesOf(tunnel)});
  context.updateRecovery = std::make_unique<AppUpdateRecoveryCubit>(
      *platform, std::move(inputs), context.scheduler, context.events);
  AppUpdateRecoveryCubit* recovery = context.updateRecovery.get();
  // The cancellations are attached before the recovery starts below, so a user's action can stop
  // it from the first moment. Mode changes and catalog edits use cancel's default argument, while
  // connecting and disconnecting pass false; keep that difference when adding another caller.
  tunnel->setRoutingModeCancellation([recovery] { return recovery->cancel(); });
  tunnel->setConnectCancellation([recovery] { return recovery->cancel(false); });
  tunnel->setDisconnectCancellation([recovery] { return recovery->cancel(false); });
  // Relies on buildTunnelControl having made the catalog, which it does when the bundle has a
  // runtime.
  context.routingCatalog->setUpdateRecoveryCancellation([recovery] { return recovery->cancel(); });
  (void)recovery->start();
}

Future<ConnectionCheckStatus> systemStatusOf(TunnelPlatform* platform) {
  Future<QString> reading = platform->readDiagnosticStatus();
  const QString name = co_await reading;
  co_return connectionCheckStatusFromName(name);
}

// Describes what the tunnel is actually running with, as opposed to what is selected in the app.
// Either a digest or a mode is enough to count as known: a snapshot with a mode but no digest is
// known without a configuration id, and one with neither is unknown, with "unknown" as its mode.
Future<DiagnosticContext> appliedContextOf(TunnelPlatform* platform) {
  Future<TunnelStatusSnapshot> reading = platform->readStatus();
  const TunnelStatusSnapshot snapshot = co_await reading;
  co_return DiagnosticContext{
      .known = snapshot.configurationDigest.has_value() || snapshot.routingMode.has_value(),
      .configurationId = snapshot.configurationDigest,
      .mode = snapshot.routingMode ? nameOf(*snapshot.routingMode) : QStringLiteral("unknown"),
      .protocol = QStringLiteral("unknown")};
}

// The connection check's readers and the manual check over the path probe.
// The development run reaches nothing beyond this machine: the AI services, traces and
// sites the check probes are all the development control plane's own health page.
ConnectionCheckTargets loopbackCheckTargets(const QUrl& origin) {
  QUrl health = origin;
  // Only the path is replaced, so the scheme, host and port remain those of the control plane's
  // origin.
  health.setPath(QStringLiteral("/v1/health/live"));
  ConnectionCheckTargets targets;
  targets.ai = targets.claude = health;
  targets.aiTrace = targets.claudeTrace = targets.generalTrace = health;
  targets.sites.fill(health);
  return targets;
}

void buildConnectionCheck(CompositionContext& context) {
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  DeviceCubit* device = context.device.get();
  TunnelPlatform* platform = context.tunnelPlatform.get();
  const MethodChannel diagnostics(context.messenger, kDiagnosticsChannel);
  // The readers are callables, so each check collects the state of that moment. The app's status
  // and selection come from the holders as ready futures, while the system's status and the
  // applied context are asked from the platform; comparing the two sides is possible only because
  // they are read separately.
  ConnectionCheckSnapshotInputs inputs;
  inputs.events = &context.events;
  inputs.appStatus = [tunnel] {
    return Future<ConnectionCheckStatus>::ready(
        connectionCheckStatusFromName(nameOf(tunnel->state().status)));
  };
  inputs.osStatus = [platform] { return systemStatusOf(platform); };
  inputs.providerJournal = [diagnostics] { return diagnostics.invoke("readJournal"); };
  inputs.selectedContext = [tunnel, device] {
    DiagnosticContext selected{.known = true,
                               .mode = nameOf(tunnel->state().routingMode),
                               .protocol = QStringLiteral("unknown")};
    // Without an enrolled node the context still counts as known and carries the mode; the node id
    // and configuration revision just stay unset.
    if (const std::optional<NativeNodeSummary> node = enrolledNode(device)) {
      selected.nodeId = node->nodeId;
      selected.configurationRevision = node->configurationRevision;
    }
    return Future<DiagnosticContext>::ready(selected);
  };
  inputs.appliedContext = [platform] { return appliedContextOf(platform); };
  // Shared because it has two users, the manual check and the diagnostics export tile. The export
  // keeps it even when the manual check cannot be built.
  context.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(std::move(inputs));
  MethodChannelVpnPathProbe* probe = context.pathProbe.get();
  ManualConnectionCheckSettings settings;
  settings.controlPlaneOrigin = context.manifest.controlPlaneBaseUrl();
  settings.development = context.manifest.name() == RuntimeEnvironmentName::development;
  settings.snapshotReader = context.snapshotReader;
  settings.vpnPathProbe = [probe] { return probe->run(); };
  settings.cancelProbe = [probe] { probe->cancel(); };
  settings.events = &context.events;
  // Other environments keep the targets that the settings come with by default.
  if (settings.development) settings.targets = loopbackCheckTargets(settings.controlPlaneOrigin);
  try {
    context.manualCheck = std::make_unique<ManualConnectionCheck>(std::move(settings));
  } catch (const ArgumentError&) {
    // An origin the check cannot use: the connection check is not offered.
  }
}

// Has a side effect beyond its result: it creates the sign-in and registration views and stores
// them in viewHolders, because the inputs hold only raw pointers. Each call would add another
// pair, so the page builder calls it once and reuses the result.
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
  // The e-mail rules and legal links are filled in before this exit, so a composition without an
  // activation holder still gets those.
  if (!context.activation) return inputs;
  ActivationCubit& activation = *context.activation;
  auto signIn = std::make_shared<SignInView>(activation);
  auto registration = std::make_shared<RegistrationView>(activation.registration());
  inputs.signIn = signIn.get();
  inputs.registration = registration.get();
  context.viewHolders.push_back(signIn);
  context.viewHolders.push_back(registration);
  return inputs;
}

// Reduces the account to the user id and the e-mail address, with a missing address read as an
// empty string. The gate's watcher compares these values, so a change in some other account field
// does not count as a change of account.
std::optional<GateAccount> gateAccount(const CompositionContext& context) {
  if (!context.activation) return std::nullopt;
  const std::optional<AuthenticatedAccount>& account = context.activation->state().account;
  if (!account) return std::nullopt;
  return GateAccount{account->userId, account->email.value_or(QString())};
}

// Copies only the five values the gate reacts to. The watcher compares this reduced form, so a
// state change such as the loading flag going on and off does not reach the gate. A field the gate
// should follow has to be added here.
GateDevice gateDevice(const DeviceState& state) {
  GateDevice device;
  device.deviceLimitReached = state.deviceLimitReached;
  device.deviceId = state.deviceId();
  device.hasUsableProvision = state.hasUsableProvision();
  if (state.provision) device.provisionDeviceId = state.provision->deviceId();
  device.offlineFailureCode = state.offlineFailureCode;
  return device;
}

// A node chosen in the guest list before sign-in becomes the enrolment's choice, when it
// serves the current routing mode.
Future<void> reconcileGuestNodeSelection(GuestNodeCatalogCubit* guest, DeviceCubit* device,
                                         TunnelControlCubit* tunnel) {
  // A missing guest list and a node that was merely preselected both end here: only a choice the
  // user made is carried over.
  if (guest == nullptr || !guest->state().hasExplicitSelection) co_return;
  const std::optional<QString> chosen = guest->state().selectedNodeId;
  // The enrolment is copied as a shared handle, which keeps its node list alive for the pointer
  // taken into it below, even if the device holder moves on to another enrolment.
  const SharedEnrollment enrollment = device->state().enrollment;
  // Leaves the choice in place, so a later call can still apply it once an enrolment exists.
  if (!chosen || !enrollment) co_return;
  const NativeNodeSummary* node = nullptr;
  for (const NativeNodeSummary& candidate : enrollment->nodes) {
    if (candidate.nodeId == *chosen) node = &candidate;
  }
  const bool alreadySelected =
      enrollment->selectedNode && enrollment->selectedNode->nodeId == *chosen;
  const TunnelRoutingMode mode = tunnel->state().routingMode;
  // All four conditions must hold. For example, a node that serves only full routing is passed
  // over while the mode is ai, and a node that is already selected causes no second request.
  if (node != nullptr && node->selectable && node->supports(mode) && !alreadySelected) {
    Future<void> selecting = device->selectNode(*chosen);
    co_await selecting;
  }
  // Reached whether or not the node was applied, so a choice that does not fit is used up as well
  // and does not return later. If selectNode throws, this line is not reached and the choice
  // remains.
  guest->clearSelection();
}

// Builds the gate's view of the app as readers and commands over the holders. It is called twice,
// once for the gate itself and once for the watchers; since the callbacks read the same holders,
// both copies see the same state.
DeviceGateCollaborators gateCollaborators(CompositionContext& context) {
  CompositionContext* composed = &context;
  ViewScopeHolders* holders = &context.holders;
  DeviceCubit* device = context.device.get();
  TunnelControlCubit* tunnel = context.tunnelControl.get();
  LifecycleCubit* lifecycle = context.lifecycle.get();
  GuestNodeCatalogCubit* guest = context.guestNodes.get();
  RoutingCatalogCubit* routing = context.routingCatalog.get();
  DeviceGateCollaborators c;
  c.account = [composed] { return gateAccount(*composed); };
  c.startupStatus = [holders] { return holders->startupSafety->state().status; };
  c.device = [device] { return gateDevice(device->state()); };
  c.nativeRuntimeInUse = context.runtime->hasRuntime();
  c.restoreLocalProvision = [device] { return device->restoreLocalProvision(); };
  c.bootstrapDevice = [device] { return device->bootstrap(); };
  c.reconcileGuestNodeSelection = [guest, device, tunnel] {
    return reconcileGuestNodeSelection(guest, device, tunnel);
  };
  // With no routing catalog these two callbacks stay unset, as does restoreExistingConnection
  // below when there is no runtime.
  if (routing != nullptr) {
    c.loadRoutingCatalog = [routing] { return routing->load(); };
    c.routingCatalogLoaded = [routing] { return routing->state().catalog.has_value(); };
  }
  c.disconnectAndConfirm = [tunnel] { return tunnel->disconnectAndConfirm(); };
  c.shouldResumeAfterProfileMutation = [tunnel] {
    return tunnel->shouldResumeAfterProfileMutation();
  };
  c.resumeAfterConfirmedProfileMutation = [tunnel](bool resume) {
    return tunnel->resumeAfterConfirmedProfileMutation(resume);
  };
  c.holdConnectionsUntilAuthorized = [tunnel] { tunnel->holdConnectionsUntilAuthorized(); };
  c.blockConnectionsForSecureSignOut = [tunnel] { tunnel->blockConnectionsForSecureSignOut(); };
  c.allowConnectionsAfterAuthentication = [tunnel] {
    tunnel->allowConnectionsAfterAuthentication();
  };
  if (context.runtime->hasRuntime()) {
    c.restoreExistingConnection = [tunnel] { return tunnel->restoreExistingConnection(); };
  }
  c.setAuthorizedResumeRecovery = [lifecycle](std::function<Future<void>()> recovery) {
    lifecycle->setAuthorizedResumeRecovery(std::move(recovery));
  };
  bindGateCustomer(c, context);
  return c;
}

// Calls `react` with the previous and the next value each time `read` changes.
template <class T>
std::shared_ptr<void> onChange(const ChangeSource& listen, std::function<T()> read,
                               std::function<void(const T&, const T&)> react) {
  // The starting value is read before subscribing, so a first notification that brings nothing new
  // is ignored. The value lives in a shared pointer because the callback has to update it between
  // calls.
  auto last = std::make_shared<T>(read());
  return std::make_shared<Subscription>(listen([last, read, react] {
    T next = read();
    if (next == *last) return;
    // The stored value is replaced before react runs. If react itself triggers another
    // notification, that one is compared with the new value and does not report the same change
    // again.
    const T previous = std::exchange(*last, next);
    react(previous, next);
  }));
}

// The gate's reactions to the holders it follows.
void watchForGate(CompositionContext& context, DeviceGate& gate) {
  // Uses the collaborators' own readers for comparison, so the watchers react to exactly the
  // values that the gate sees when it asks. The returned handles go into viewHolders, since a
  // dropped handle would end its watch.
  const DeviceGateCollaborators c = gateCollaborators(context);
  ViewScopeHolders* holders = &context.holders;
  std::vector<std::shared_ptr<void>>& keep = context.viewHolders;
  keep.push_back(onChange<view::StartupSafetyStatus>(
      changesOf(holders->startupSafety), c.startupStatus,
      [&gate](const auto& a, const auto& b) { gate.startupChanged(a, b); }));
  if (context.activation) {
    keep.push_back(onChange<std::optional<GateAccount>>(
        changesOf(context.activation), c.account,
        [&gate](const auto& a, const auto& b) { gate.accountChanged(a, b); }));
  }
  keep.push_back(onChange<view::SecureSignOutStatus>(
      changesOf(holders->secureSignOut), c.signOutStatus,
      [&gate](const auto& a, const auto& b) { gate.signOutChanged(a, b); }));
  keep.push_back(onChange<GateCustomer>(
      changesOf(holders->customer), c.customer,
      [&gate](const auto& a, const auto& b) { gate.customerChanged(a, b); }));
  keep.push_back(
      onChange<GateDevice>(changesOf(context.device.get()), c.device,
                           [&gate](const auto& a, const auto& b) { gate.deviceChanged(a, b); }));
}

// The device list refresh: each successful native bootstrap of the signed-in account reads
// the account's devices afresh, so the account page lists this Mac without a retry.
void watchDeviceList(CompositionContext& context) {
  if (!context.customer) return;
  CompositionContext* c = &context;
  // Starts from the current revision, so an enrolment that was complete before this watch began
  // does not cause a refresh by itself.
  auto lastRevision = std::make_shared<std::int64_t>(context.device->state().revision);
  context.viewHolders.push_back(std::make_shared<Subscription>(
      context.device->stream([c, lastRevision](const DeviceState& next) {
        // The revision is stored before the other conditions are tested, so one that arrives at a
        // bad time is used up. With 3 stored, revision 4 arriving while signed out stores 4 and
        // returns; a later state that still carries 4 does nothing.
        const std::int64_t previous = std::exchange(*lastRevision, next.revision);
        if (next.revision <= previous) return;
        const ViewScopeHolders& h = c->holders;
        if (!h.activation->state().signedIn) return;
        if (signOutBusy(c->secureSignOut.isAssigned() ? c->secureSignOut.get().state().status
                                                      : SecureSignOutStatus::idle)) {
          return;
        }
        if (h.startupSafety->state().status != view::StartupSafetyStatus::ready) return;
        // Drops a notification whose enrolment is no longer the holder's current one, which can
        // happen when the state has moved on before this callback runs.
        if (!next.enrollment || next.enrollment != c->device->state().enrollment) return;
        (void)c->customer->refreshDevices(true);
      })));
}

// Goes through the view and not the customer holder itself, so it also works when only the fixed
// pending holder is bound.
view::CustomerState customerView(const CompositionContext& context) {
  return context.holders.customer->state();
}

// Collects one snapshot for the connection notices. Most values come from the views, which are
// bound in any composition; details the views do not carry come from the holders behind them, and
// are left at their defaults when such a holder is absent.
AccessContext connectionAccessContext(const CompositionContext& context) {
  const ViewScopeHolders& h = context.holders;
  const view::ActivationState activation = h.activation->state();
  const TunnelControlState tunnel = context.tunnelControl->state();
  const DeviceState device = context.device->state();
  const view::CustomerState customer = customerView(context);
  AccessContext a;
  a.secureSignOut = h.secureSignOut->state().status;
  a.secureSignOutKeychainUnavailable = h.secureSignOut->state().keychainUnavailable;
  a.secureSignOutStillPending = h.secureSignOut->state().stillPending;
  a.startupSafety = h.startupSafety->state().status;
  a.signInBusy = activation.busy;
  a.restoreSessionFailed = activation.restoreSessionFailed;
  a.signedIn = activation.signedIn;
  if (context.activation) {
    a.lastRestoreFailureCode = context.activation->lastRestoreFailureCode();
  }
  // Observing a connection that already exists counts as engaged whatever the status says, as do
  // connecting, connected and reconnecting.
  a.engaged = tunnel.isObservingExistingConnection || tunnel.status == TunnelStatus::connecting ||
              tunnel.status == TunnelStatus::connected ||
              tunnel.status == TunnelStatus::reconnecting;
  a.deviceLimitReached = device.deviceLimitReached;
  a.pendingNodeId = device.selectedNodeId;
  a.hasNativeEnrollment = device.enrollment != nullptr;
  a.deviceLoading = device.loading;
  a.deviceErrorCode = device.errorCode;
  if (device.failedStage) a.deviceErrorStage = nameOf(*device.failedStage);
  a.hasDeviceId = device.deviceId().has_value();
  // Only the two statuses with a notice of their own are kept apart. The others, including one
  // added later, fall into other.
  switch (device.accessStatus()) {
    case DeviceAccessStatus::readError:
      a.deviceAccess = AccessContext::DeviceAccess::readError;
      break;
    case DeviceAccessStatus::confirmedUnavailable:
      a.deviceAccess = AccessContext::DeviceAccess::confirmedUnavailable;
      break;
    default:
      a.deviceAccess = AccessContext::DeviceAccess::other;
  }
  a.customerStatus = customer.status;
  a.hasUsage = customer.usage.has_value();
  a.usageRefreshing = customer.isUsageRefreshing;
  a.paidEntitlementEnded = customer.paidEntitlementEnded;
  if (context.customer) {
    const CustomerState& state = context.customer->state();
    a.customerErrorCode = state.errorCode;
    a.hasConnectionAccessIssue = state.connectionAccessIssue().has_value();
    a.hasBlockReason = state.blockReason.has_value();
    a.hasUsageErrorCode = state.usageErrorCode.has_value();
    // Grace counts as live, so an account in its grace period does not ask for attention on that
    // ground.
    const bool entitlementLive =
        state.entitlement && (state.entitlement->state == EntitlementState::enabled ||
                              state.entitlement->state == EntitlementState::grace);
    // Any one of these is enough. An entitlement has to be present to count against the account:
    // one that is neither enabled nor in grace asks for attention, while a missing one does not,
    // because it may not have been loaded.
    a.accountAttention = state.blockReason == CustomerBlockReason::maintenance ||
                         state.blockReason == CustomerBlockReason::upgradeRequired ||
                         (state.entitlement && !entitlementLive) ||
                         (state.usage && state.usage->state == CustomerUsageState::exhausted) ||
                         state.checkoutStatus == CustomerCheckoutStatus::awaitingCredential;
  }
  // The page factories receive this reader before the gate is created, so a null gate is possible
  // and reads as nothing pending.
  a.accountBootstrapPending = context.gate != nullptr && context.gate->accountBootstrapPending();
  return a;
}

ConnectionSectionFacts connectionFacts(const CompositionContext& context) {
  const DeviceState device = context.device->state();
  const view::CustomerState customer = customerView(context);
  ConnectionSectionFacts facts;
  // Before enrolment the server list stays empty; no placeholder is added.
  if (device.enrollment) {
    for (const NativeNodeSummary& node : device.enrollment->nodes) {
      facts.assignedServers.push_back(view::AssignedServer{node.nodeId, node.region});
    }
  }
  // Taken from deviceView so that the rule for allowing full mode lives in one place and this
  // section agrees with the device view.
  facts.fullEnabled = deviceView(device).fullModeAllowed;
  facts.hasUsableProvision = device.hasUsableProvision();
  facts.hasNativeEnrollment = device.enrollment != nullptr;
  facts.usage = customer.usage;
  facts.usageRefreshing = customer.isUsageRefreshing;
  facts.deviceLoading = device.loading;
  // The holder's selectedNodeId is read as a choice still under way. The node in force is the
  // enrolment's selectedNode, so the two must not be mixed up.
  facts.nodeSelectionPending = device.selectedNodeId.has_value();
  facts.deviceLimitReached = device.deviceLimitReached;
  return facts;
}

// A connection notice's button.
void runAccessAction(CompositionContext& context, AccessAction action,
                     std::optional<QString> nodeId) {
  // The started work is not awaited. Its outcome comes back through the holders that the
  // connection section watches, and the notice is then worked out again. Actions whose holder is
  // absent do nothing, and only selectPendingNode uses the node id.
  switch (action) {
    case AccessAction::retryStartupSafety:
      (void)context.startupSafety->retry();
      return;
    case AccessAction::restoreSession:
      if (context.activation) (void)context.activation->restore();
      return;
    case AccessAction::selectPendingNode:
      if (nodeId) (void)context.device->selectNode(*nodeId);
      return;
    case AccessAction::retryBootstrap:
      if (context.gate) (void)context.gate->bootstrap();
      return;
    case AccessAction::openAccountSection:
      context.productShell->select(ProductSection::account);
      return;
    case AccessAction::recoverRevokedInstallation:
      (void)context.device->recoverRevokedInstallation();
      return;
    case AccessAction::retrySecureSignOut:
      if (context.secureSignOut.isAssigned()) (void)context.secureSignOut.get().retry();
      return;
    case AccessAction::none:
      return;
  }
}

// The customer's trial or paid access issue and what its notice reads.
std::optional<std::pair<ConnectionAccessIssue, ConnectionAccessNoticeState>> connectionAccessIssue(
    const CompositionContext& context) {
  if (!context.customer) return std::nullopt;
  const CustomerState& state = context.customer->state();
  const std::optional<ConnectionAccessIssue> issue = state.connectionAccessIssue();
  if (!issue) return std::nullopt;
  ConnectionAccessNoticeState n;
  n.billingPlatformClosed = state.billingPlatformClosed();
  n.hasBillingError = state.billingError;
  n.hasBillingSummary = state.billingSummary.has_value();
  n.billingAllowedOnPlatform = state.billingPlatformAllowed;
  if (state.billingSummary) {
    n.summaryAllowsCheckout = state.billingSummary->canCheckout;
    n.summaryAllowsManagement = state.billingSummary->canManage;
  }
  if (state.entitlement) {
    // An explicit expiry takes precedence over the end of the current period. With no expiry set,
    // an entitlement renewed by period therefore shows its period end.
    n.entitlementEnd = state.entitlement->expiresAt ? state.entitlement->expiresAt
                                                    : state.entitlement->currentPeriodEnd;
  }
  if (state.usage) {
    n.usedBytes = state.usage->usedBytes;
    n.limitBytes = state.usage->limitBytes;
    n.usagePeriodEnd = state.usage->periodEnd;
  }
  n.customerLoading = state.status == CustomerAccessStatus::loading;
  n.usageRefreshing = state.isUsageRefreshing;
  n.revokingDevice = state.revokingDeviceId.has_value();
  n.trialClaiming = state.trialClaimStatus == CustomerTrialClaimStatus::claiming;
  n.checkoutLaunching = state.checkoutStatus == CustomerCheckoutStatus::launching;
  // A checkout being confirmed in the background is left out, so that the notice does not present
  // it as something the user is waiting for.
  n.checkoutConfirmingInForeground =
      state.checkoutStatus == CustomerCheckoutStatus::confirming && !state.checkoutInBackground;
  return std::pair{*issue, n};
}

// The connection section over the connection holders.
ConnectionSectionDependencies connectionDependencies(CompositionContext& context) {
  CompositionContext* composed = &context;
  // One view serves both as the tunnel page and as the extension setup, so the two parts of the
  // section read the same source. The dependencies hold raw pointers, hence the entries in
  // viewHolders.
  auto page = std::make_shared<TunnelPageView>(*context.tunnelControl);
  auto nodes = std::make_shared<DeviceNodesView>(*context.device);
  context.viewHolders.push_back(page);
  context.viewHolders.push_back(nodes);
  ConnectionSectionDependencies deps;
  deps.tunnelPage = page.get();
  deps.extensionSetup = page.get();
  deps.deviceNodes = nodes.get();
  if (context.guestNodes) {
    auto guest = std::make_shared<GuestNodesView>(*context.guestNodes);
    context.viewHolders.push_back(guest);
    deps.guestNodes = guest.get();
  }
  auto latency = std::make_shared<NativeNodeLatencyProbe>(
      NativeNodeLatencyProbe::kDefaultBudget, NativeNodeLatencyProbe::systemLookup(),
      NativeNodeLatencyProbe::systemConnect(), context.scheduler);
  context.viewHolders.push_back(latency);
  // The lambda keeps a plain pointer; the shared pointer stored just above is what keeps the probe
  // alive for the section.
  deps.latency = [probe = latency.get()](view::LatencyEndpoint endpoint) {
    return probe->measure(NativeLatencyEndpoint{endpoint.host, endpoint.port});
  };
  // Reads a pointer set by buildUpdateRecovery, so that has to run before the pages are built.
  // Otherwise the section would be left without a recovery view for its whole life.
  if (context.updateRecovery) {
    auto recovery = std::make_shared<UpdateRecoveryView>(*context.updateRecovery);
    context.viewHolders.push_back(recovery);
    deps.updateRecovery = recovery.get();
  }
  if (RoutingCatalogCubit* routing = context.routingCatalog.get()) {
    deps.loadRoutingCatalog = [routing] { (void)routing->load(); };
    deps.openRoutingManagement = [composed,
                                  sheet = context.routingSheet](RoutingManagementAccess access) {
      (void)showRoutingManagementSheet(*composed->scope, sheet, *composed->holders.tunnelControl,
                                       access);
    };
  }
  // These readers take the context and run on each request, so the section sees current facts.
  // They do not announce changes; that is the purpose of the watch list below.
  deps.accessContext = [composed] { return connectionAccessContext(*composed); };
  deps.facts = [composed] { return connectionFacts(*composed); };
  deps.accessIssue = [composed] { return connectionAccessIssue(*composed); };
  deps.runAccessAction = [composed](AccessAction action, std::optional<QString> nodeId) {
    runAccessAction(*composed, action, std::move(nodeId));
  };
  deps.refreshCustomer = [composed] {
    if (composed->customer) (void)composed->customer->refreshSubscription();
  };
  deps.retryBootstrap = [composed] {
    if (composed->gate) (void)composed->gate->bootstrap();
  };
  deps.startSecureSignOut = [composed] {
    return composed->secureSignOut.isAssigned() ? composed->secureSignOut.get().start()
                                                : Future<void>::ready();
  };
  const ViewScopeHolders& h = context.holders;
  // A change in any of these makes the section read its facts again. The gate is not a holder with
  // a change source here, so its pending flag reaches the screens by another way, through
  // bootstrapPendingChanged.
  deps.watch = {changesOf(h.tunnelControl), changesOf(h.activation),
                changesOf(h.customer),      changesOf(context.device.get()),
                changesOf(h.secureSignOut), changesOf(h.startupSafety)};
  if (context.guestNodes) deps.watch.push_back(changesOf(context.guestNodes.get()));
  return deps;
}

// Settings' support tiles: the manual connection check and the diagnostics export.
void bindSupportTiles(CompositionContext& context, SettingsInputs& settings) {
  ViewScope* scope = context.scope.get();
  // Without a manual check the tile's factory stays empty, and the settings have no check to
  // offer. The export tile below does not depend on it.
  if (context.manualCheck) {
    auto rebuilds = std::make_shared<TunnelRebuildsView>(*context.tunnelControl);
    context.viewHolders.push_back(rebuilds);
    ManualConnectionCheck* check = context.manualCheck.get();
    ConnectionCheckRebuilds* rebuild = rebuilds.get();
    // The page opens the AI websites through the legal-document opener of the external-URL
    // channel, which takes any https address without user information.
    const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
    settings.connectionCheckTile = [scope, check, rebuild, launcher](QWidget* parent) -> QWidget* {
      return new ManualConnectionCheckTile(
          *scope,
          ConnectionCheckPageInputs{
              .check = check,
              .rebuilds = rebuild,
              .openWebsite = [launcher](QUrl uri) { return launcher.openLegalDocument(uri); }},
          parent);
    };
  }
  BinaryMessenger* messenger = &context.messenger;
  const RuntimeEnvironmentManifest manifest = context.manifest;
  std::shared_ptr<ConnectionCheckSnapshotReader> reader = context.snapshotReader;
  ConnectionEvents* events = &context.events;
  // The reader is captured as a shared pointer and the manifest by value, so the tile's factory
  // holds its own share of both. The messenger and the event log are plain pointers and must
  // outlive the page.
  settings.diagnosticsExportTile = [scope, messenger, manifest, reader, events](
                                       QWidget* parent,
                                       std::function<void()> beforeExport) -> QWidget* {
    DiagnosticsExportTile::Settings tile{.channel = MethodChannel(*messenger, kDiagnosticsChannel),
                                         .onBeforeExport = std::move(beforeExport),
                                         .manifest = manifest,
                                         .selectEnvironment = {},
                                         .snapshotReader = reader,
                                         .events = events};
    return new DiagnosticsExportTile(*scope, std::move(tile), parent);
  };
}

// Placeholder pages, then the account, sign-in and settings pages, then the connection
// section over them.
PageFactory& buildPageFactories(CompositionContext& context) {
  // Builds a chain in which each factory keeps a reference to the one before it and passes on what
  // it does not handle. The references stay valid while the vector grows, because the factories
  // themselves sit on the heap and only the owning pointers move.
  auto placeholder = std::make_unique<PlaceholderPageFactory>();
  PageFactory& fallback = *placeholder;
  context.pages.push_back(std::move(placeholder));
  AccountInputs account;
  account.signIn = signInInputs(context);
  SettingsInputs settings;
  settings.legalLinks = account.signIn.legalLinks;
  settings.openLegalDocument = account.signIn.openLegalDocument;
  if (context.activation) {
    ActivationCubit* activation = context.activation;
    settings.accountEmail = [activation] { return activation->state().email; };
    settings.restoreSession = [activation] { (void)activation->restore(); };
  }
  if (context.customer) {
    CustomerCubit& customer = *context.customer;
    auto usage = std::make_shared<AccountView>(customer);
    auto subscription = std::make_shared<SubscriptionView>(customer);
    DeviceCubit* device = context.device.get();
    auto devices =
        std::make_shared<DeviceListView>(customer, [device] { return device->state().deviceId(); });
    account.account = usage.get();
    settings.account = usage.get();
    account.devices = devices.get();
    const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
    account.subscription = SubscriptionInputs{
        .holder = subscription.get(),
        .usableDeviceId =
            [device] {
              // One copy of the state answers both questions, so the id belongs to the same state
              // that was found usable. A device without a usable provision gives no id, although
              // the holder may know one.
              const DeviceState state = device->state();
              return state.hasUsableProvision() ? state.deviceId() : std::optional<QString>();
            },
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
  auto updates = std::make_shared<AppUpdateCubitView>(*context.updates);
  settings.appUpdates = updates.get();
  context.viewHolders.push_back(updates);
  auto lifecycle = std::make_shared<LifecycleView>(*context.lifecycle);
  settings.lifecycle = lifecycle.get();
  context.viewHolders.push_back(lifecycle);
  settings.routingCatalog = context.routingSheet;
  bindSupportTiles(context, settings);
  // Has to be copied before account is moved into its factory on the next lines. The upgrade card
  // on the blocking page uses this copy.
  context.subscriptionInputs = account.subscription;
  context.pages.push_back(
      std::make_unique<AccountPageFactory>(std::move(account), std::move(settings), fallback));
  PageFactory& accountPages = *context.pages.back();
  // The connection factory must stay last in the list: wrapInStatusBarSurface looks at the last
  // entry to find the section's dependencies.
  context.pages.push_back(
      std::make_unique<ConnectionPageFactory>(accountPages, connectionDependencies(context)));
  return *context.pages.back();
}

// The blocking account page while the signed-in account cannot be used, or none.
std::function<QWidget*(QWidget*)> blockingPage(CompositionContext& context) {
  if (!context.customer) return {};
  CompositionContext* c = &context;
  // Run each time the shell asks, so the decision follows the customer's current state. A null
  // result means that no page blocks the shell.
  return [c](QWidget* parent) -> QWidget* {
    CustomerCubit* customer = c->customer.get();
    const CustomerAccessView access = gateCustomer(customer->state()).access;
    const ColdStartPage page = coldStartAccountPage(access);
    if (page == ColdStartPage::none) return nullptr;
    DeviceGate* gate = c->gate.get();
    CustomerAccessActions actions;
    // The kind of page is captured by value, so the button keeps the meaning it had when shown: it
    // continues the upgrade on that page and runs a bootstrap on the others, even if the
    // customer's state has changed since.
    actions.retry = [gate, page] {
      return page == ColdStartPage::continueUpgrade ? gate->continueVerifiedUpgrade()
                                                    : gate->bootstrap();
    };
    actions.signOut = [c] {
      return c->secureSignOut.isAssigned() ? c->secureSignOut.get().start() : Future<void>::ready();
    };
    actions.claimStagingFreeAccess = [customer] { return customer->claimStagingFreeAccess(); };
    // The page is built from a copy of the access state; this reader lets it ask for the present
    // one.
    actions.current = [customer] { return gateCustomer(customer->state()).access; };
    ViewScope* scope = c->scope.get();
    const SubscriptionInputs subscription = c->subscriptionInputs;
    actions.trialUpgradeCard = [scope, subscription](QWidget* cardParent) -> QWidget* {
      return new TrialUpgradeCard(*scope, subscription, cardParent);
    };
    return new CustomerAccessGate(*scope, access, std::move(actions), parent);
  };
}

// The surface that decides what the host's menu-bar popover shows, wrapping the shell and
// reading the connection section's own facts.
QWidget* wrapInStatusBarSurface(CompositionContext& context, QWidget& shell, QWidget& parent) {
  // The section's dependencies are taken from the factory that made the page, so the popover and
  // the connection page work with the same readers. If the last factory is another one, the shell
  // is returned unwrapped and there is no status bar surface.
  const auto* section = dynamic_cast<const ConnectionPageFactory*>(context.pages.back().get());
  if (section == nullptr) return &shell;
  CompositionContext* c = &context;
  DeviceGate* gate = context.gate.get();
  const bool staging = context.manifest.name() == RuntimeEnvironmentName::staging;
  StatusBarSurfaceDependencies deps = statusBarDependencies(
      *context.scope, section->dependencies(),
      [gate] {
        return ShellSectionContext{.coldStartGated = true,
                                   .accountBootstrapPending = gate->accountBootstrapPending()};
      },
      [staging] { return staging; });
  deps.lifecycle = [c] {
    return StatusBarLifecycle{c->lifecycle.get(), c->lifecyclePlatform.get()};
  };
  deps.scope = [c, gate] {
    StatusBarScope scope;
    if (const std::optional<GateAccount> account = gateAccount(*c)) {
      // The gate's generation number serves as the identity, so it is a number in pointer form and
      // must not be dereferenced. A user who signs out and back in keeps the user id but gets a
      // new generation, which starts a new presentation.
      scope.userId = account->userId;
      // A new account scope is a new presentation, even for the same user.
      scope.accountIdentity = static_cast<quintptr>(gate->accountGeneration());
    }
    return scope;
  };
  deps.appUpdate = ObservedHolder::of(context.updates.get());
  if (RoutingCatalogSheetHolder* sheet = context.routingSheet) {
    deps.openRoutingManagement = [c, sheet](RoutingManagementAccess access) {
      return showRoutingManagementSheet(*c->scope, sheet, *c->holders.tunnelControl, access);
    };
  }
  context.statusBar = new ProductStatusBarSurface(*context.scope, std::move(deps), &shell, &parent);
  return context.statusBar;
}

void showRootView(CompositionContext& context, QWidget& content) {
  // Both holders have to be in place before the scope is created from the set below; these are the
  // last two to be filled in.
  context.holders.locale = context.locale.get();
  context.holders.productShell = context.productShell.get();
  context.scope = std::make_unique<ViewScope>(context.holders, context.scheduler,
                                              [] { return QDateTime::currentDateTimeUtc(); });
  ViewScope& scope = *context.scope;
  scope.setLocale(context.locale->state().locale);

  if (QApplication::instance() != nullptr) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
      // The application takes ownership of the style object, so it is not deleted here.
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
  // The scope's sheet host, announcer and toast area are set before any page factory or shell is
  // built, since those are given the scope and may reach for them.
  scope.setSheetHost(sheets);
  scope.setAnnouncer(announcer);
  scope.setToastArea(toasts);
  scope.setPageFactory(&buildPageFactories(context));

  auto* banner = new RunningAppInstallSourceBanner(scope, context.updates.get(), root);
  // The gate needs a callback that reaches the shell, yet the shell is built from the gate. The
  // shared handle breaks the circle: it is empty until the shell exists, so earlier changes are
  // ignored, and it becomes null again if the shell is deleted.
  auto shellHandle = std::make_shared<QPointer<ProductShell>>();
  DeviceGateCollaborators collaborators = gateCollaborators(context);
  CompositionContext* composition = &context;
  collaborators.bootstrapPendingChanged = [shellHandle, composition](bool pending) {
    if (*shellHandle) (*shellHandle)->setAccountBootstrapPending(pending);
    // The menu-bar presentation reads the same flag, and follows no holder that would tell it.
    if (composition->statusBar) composition->statusBar->publish();
  };
  context.gate = std::make_unique<DeviceGate>(std::move(collaborators));
  DeviceGate* gate = context.gate.get();
  // The flag's present value is passed in directly, because changes before this point could not
  // reach a shell.
  ProductShellInputs inputs{.coldStartGated = true,
                            .accountBootstrapPending = gate->accountBootstrapPending(),
                            .retryBootstrap = [gate] { return gate->bootstrap(); }};
  inputs.coldStartAccountPage = blockingPage(context);
  auto* shell = new ProductShell(scope, std::move(inputs), banner);
  *shellHandle = shell;
  // The banner wraps the surface, which in turn wraps the shell, so the status bar surface has to
  // be made before the banner gets its child.
  banner->setChild(wrapInStatusBarSurface(context, *shell, *banner));
  layout->addWidget(banner);

  // A layout that the host has already put on the widget is reused, since a widget can have only
  // one.
  auto* contentLayout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addWidget(root);
  root->show();
  // The sheet host was created before the banner, and Qt stacks later siblings on top. Without
  // this the sheets would open underneath the shell.
  sheets->raise();
  // The watchers come before the start so that state changes caused by the gate's first work are
  // already reported to it.
  watchForGate(context, *gate);
  watchDeviceList(context);
  gate->start();
}

}  // namespace

// Composes the app and returns its context, which the content widget owns; the caller must not
// delete it. The result is null when the widget was deleted during one of the first waits. An
// exception leaves what was built so far with the widget, and runNuvrelApp decides what to show.
Future<CompositionContext*> composeNuvrelApp(BinaryMessenger& messenger, QWidget& content,
                                             AppEnvironment environment) {
  // The toolkit binding is the messenger the host handed in.
  auto owned = std::make_unique<CompositionContext>(messenger, environment);
  CompositionContext* context = owned.get();
  QPointer<QWidget> alive(&content);
  // Ownership passes to the content widget before the first wait, so a widget deleted in the
  // meantime takes the context with it, and a failure further down does not leak it.
  new CompositionHolder(std::move(owned), &content);

  context->preferences = std::make_shared<MethodChannelPreferencesStore>(messenger);
  Future<void> logOpened = openEventLog(context);
  co_await logOpened;
  if (!alive) co_return nullptr;

  const MethodChannel diagnostics(messenger, kDiagnosticsChannel);
  // Both host reads are started and kept in the context without being awaited, so a slow host does
  // not delay the first screen.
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

  // Tunnel control dereferences the runtime bundle, and the customer holder takes its repositories
  // from it, so the bundle comes first. The customer also has to precede the sign-out, which is
  // not built without one.
  buildRuntime(*context);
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
  // The holder gets two callbacks, one that restores the session and one that confirms the tunnel
  // is down. The restore steps are put together only when the first one runs, which lets them find
  // the sign-out built on the next lines.
  context->startupSafety = std::make_unique<StartupSafetyCubit>(
      [context] { return restoreSession(sessionRestoreSteps(*context)); },
      [tunnel]() -> Future<void> { return discardResult(tunnel->disconnectAndConfirm()); },
      context->scheduler);
  buildSecureSignOut(*context);
  // The views are bound after the sign-out is built: bound earlier, the screens would be given the
  // fixed idle holder and would not notice a real sign-out.
  bindPendingHolders(*context);
  monitorAccess(*context);
  // Restoring begins once the holders are bound and access is monitored, so its results are seen
  // by them. The future is stored for others to wait on, and the rest of the composition goes on
  // meanwhile.
  context->runtimeRestore = restoreInOrder(context);
  (void)context->updates->restore();
  buildUpdateRecovery(*context);
  buildConnectionCheck(*context);

  context->productShell = std::make_unique<ProductShellCubit>();
  showRootView(*context, content);
  AppUpdateCubit* updates = context->updates.get();
  // The current locale is applied by hand, and the subscription below takes care of later changes.
  // Both places do the same two things, so a further step that depends on the locale has to be
  // added to each.
  updates->synchronizeLocale(tag(context->locale->state().locale));
  useToolkitTranslations(context->locale->state().locale);
  context->viewHolders.push_back(
      std::make_shared<Subscription>(context->locale->stream([updates](const LocaleState& state) {
        updates->synchronizeLocale(tag(state.locale));
        useToolkitTranslations(state.locale);
      })));
  co_return context;
}

// Runs the composition with the process-wide scheduler and event log and ends normally even if it
// fails. The log line carries only the failure's code, or "unknown" for an exception of another
// type.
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
    // A failure can come before or after the root view was shown. An existing root is left alone;
    // otherwise a bare one is added, so that the host's window does not stay without the app's
    // root widget.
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

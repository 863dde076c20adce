// The support step: the connection event log over the preferences, the host's diagnostics
// reads, the application lifecycle, the updates and the reconnection after one, and the
// manual connection check with the readers of its snapshot.
#include "client/app/compose/compose.h"

#include <QDateTime>
#include <chrono>

#include "base/async/timeout.h"
#include "client/app/composition_hooks.h"
#include "client/app/connection_hooks.h"
#include "client/app/runtime_repositories.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/shared_preferences_connection_event_preferences.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {
namespace {

// The budget is 2000 ms for each host read on its own: the metadata and journal reads do not share
// it.
constexpr std::chrono::milliseconds kDiagnosticsReadBudget{2000};

// The channel is taken by value so that the coroutine keeps its own copy while it is suspended.
// The scheduler and the events are borrowed and must outlive the read. A failed read is swallowed,
// and then no build is observed at all.
Future<void> readHostMetadata(MethodChannel channel, Scheduler* scheduler,
                              ConnectionEvents* events) {
  try {
    Future<Value> reply =
        withTimeout(*scheduler, channel.invoke("metadata"), kDiagnosticsReadBudget);
    const Value metadata = co_await reply;
    const Value* build = metadata.get("appBuild");
    // A reply without appBuild still reports, with an empty Value, which differs from a failed
    // read, where observeBuild is not called.
    events->observeBuild(build != nullptr ? *build : Value());
  } catch (...) {
  }
}

// The two values of a journal reply that the start event needs; a full reply is never copied.
Future<Value> startFacts(const Future<Value>& reply) {
  Completer<Value> facts;
  reply.then([facts](const Future<Value>& done) {
    // A failed read and a reply that is not a map both become an empty Value instead of a failure,
    // so the waiting coroutine goes on to record its event either way.
    if (done.hasFailure() || !done.result().isMap()) {
      facts.complete(Value());
      return;
    }
    ValueMap kept;
    for (const char* key : {"activeSession", "availability"}) {
      // A key the reply lacks is left out rather than stored empty, so readHostJournal can tell it
      // is absent by a null pointer.
      if (const Value* value = done.result().get(key)) kept.set(key, *value);
    }
    facts.complete(Value(std::move(kept)));
  });
  return facts.future();
}

// The start event is recorded whether or not the journal can be read. The awaiting part sits in
// its own try block, and everything after it works on defaults that a usable reply refines.
Future<void> readHostJournal(MethodChannel channel, Scheduler* scheduler,
                             ConnectionEvents* events) {
  // Declared outside the try block so that a failed read leaves an empty Value for the code below.
  Value journal;
  try {
    const Future<Value> reply =
        withTimeout(*scheduler, channel.invoke("readJournal"), kDiagnosticsReadBudget);
    Future<Value> facts = startFacts(reply);
    journal = co_await facts;
  } catch (...) {
  }
  std::optional<ValueMap> session;
  if (journal.isMap()) {
    const Value* active = journal.get("activeSession");
    if (active != nullptr) {
      // The schema turns the raw entry into a session, judged against the current time in
      // milliseconds. If it yields none, the event keeps the status "unknown" and has no session
      // id.
      session = ConnectionEventSchema::session(*active, QDateTime::currentMSecsSinceEpoch());
    }
  }
  const Value* availability = journal.get("availability");
  // Only the exact string "available" counts. A missing key, another type or another word makes
  // the event report diagnostic.status_unavailable.
  const bool available = availability != nullptr && availability->isString() &&
                         availability->asString() == "available";
  EventValues values{.durationMeasured = false,
                     .outcome = QStringLiteral("observed"),
                     .reason = QStringLiteral("appStarted"),
                     .status = QStringLiteral("unknown")};
  // The id and the status are checked separately, so a session with only one of them as a string
  // still contributes that one. For example, availability "available" with no active session is
  // recorded as "ok" with status "unknown".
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

// Declared ahead because lifecycleActions uses it before its definition below.
ResumeSteps resumeSteps(CompositionContext& context);

LifecycleActions lifecycleActions(CompositionContext& context) {
  TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
  LifecycleActions actions;
  actions.connect = [tunnel] { return tunnel->connectIfExtensionReady(); };
  actions.disconnect = [tunnel](bool manual) { return tunnel->disconnect(manual); };
  // Whether a runtime exists is read once here and passed in as a fixed value, unlike the resume
  // steps, which are put together again at each resume.
  actions.systemEvent = systemEventHandler(*tunnel, context.connection.engine.get(),
                                           context.runtime.repositories->hasRuntime());
  CompositionContext* composed = &context;
  // The steps are built at the moment of resuming, so signOutStatus, which is taken while building
  // them, reflects the holders of that moment.
  actions.resume = [composed] { return resumeRefresh(resumeSteps(*composed)); };
  actions.networkChanged = context.runtime.repositories->networkChange;
  actions.closeTransports = context.runtime.repositories->closeTransports;
  return actions;
}

// The resume handler's steps; the customer's are skipped while no customer holder exists.
ResumeSteps resumeSteps(CompositionContext& context) {
  // The customer and activation steps test their holder when they run, not when they are built.
  // The steps returning a future give a ready one if the holder is missing, so the resume sequence
  // can await them without special cases.
  CompositionContext* c = &context;
  ResumeSteps steps;
  steps.recordBilling = [c](const QString& phase) {
    if (c->account.customer) c->account.customer->recordBilling(phase);
  };
  steps.checkoutReturned = [c] {
    if (c->account.customer) c->account.customer->checkoutReturned();
  };
  steps.refreshExtensionStatus = [c] {
    return c->connection.tunnelControl->refreshExtensionStatus(true);
  };
  steps.signOutStatus = sessionRestoreSteps(context).signOutStatus;
  steps.retryRestoreOnResume = [c] {
    return c->runtime.activation ? c->runtime.activation->retryRestoreOnResume()
                                 : Future<void>::ready();
  };
  steps.refreshSubscription = [c] {
    return c->account.customer ? c->account.customer->refreshSubscription() : Future<void>::ready();
  };
  steps.hasNativeEnrollment = [c] { return c->connection.device->state().enrollment != nullptr; };
  steps.bootstrapDevice = [c] { return c->connection.device->bootstrap(); };
  return steps;
}

// The answer has three values: true for enabled, empty while checking or installing because the
// outcome is still open, and false for each other status. Treating the open case as false would
// make an extension that is still installing look like a refusal.
std::optional<bool> extensionReadiness(SystemExtensionStatus status) {
  if (status == SystemExtensionStatus::enabled) return true;
  if (status == SystemExtensionStatus::checking || status == SystemExtensionStatus::installing) {
    return std::nullopt;
  }
  return false;
}

// The mode is awaited before the connection is started, so the tunnel does not begin connecting
// while the selection is still running. If the selection fails, the coroutine ends there and no
// connection is attempted.
Future<void> reconnectInMode(TunnelControlCubit* tunnel, TunnelRoutingMode mode) {
  Future<void> selecting = tunnel->selectRoutingMode(mode, false);
  co_await selecting;
  Future<void> connecting = tunnel->connectIfExtensionReady();
  co_await connecting;
}

// The reconnection after an application update, with a runtime only.
void buildUpdateRecovery(CompositionContext& context) {
  if (!context.runtime.repositories->hasRuntime()) return;
  // This is a second platform object over the same channel name as the one composeSupport creates
  // for the update cubit. Each is owned separately by the support state.
  context.support.recoveryPlatform = std::make_unique<MethodChannelAppUpdatePlatform>(
      MethodChannel(context.messenger, MethodChannelAppUpdatePlatform::kChannelName));
  TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
  DeviceCubit* device = context.connection.device.get();
  AppUpdateRecoveryPlatform* platform = context.support.recoveryPlatform.get();
  // bindPendingHolders sets these holder pointers and they are read here only once, so it has to
  // run before the support step.
  const ViewScopeHolders& h = context.views.holders;
  const std::vector<AuthorizationFactSource> sources = authorizationSources(context);
  AppUpdateRecoveryInputs inputs;
  // The list of sources is gathered once, but each call applies them in order to a fresh set of
  // facts. Nothing from an earlier judgement carries over into the next.
  inputs.authorization = [sources] {
    ConnectionAuthorizationFacts facts;
    for (const AuthorizationFactSource& source : sources) source.apply(facts);
    return productConnectionAuthorization(facts);
  };
  inputs.extensionReady = [tunnel] { return extensionReadiness(tunnel->state().extensionStatus); };
  inputs.tunnelStatus = [tunnel] { return tunnel->state().status; };
  // The receipt is moved into the validation, while the enrolled node is passed as a callback, so
  // it is looked up during validation and not when the inputs are built.
  inputs.validateReceipt = [platform, device](AppUpdateRecoveryReceipt receipt) {
    return validateRecoveryReceipt(
        std::move(receipt), [device] { return enrolledNode(device); }, *platform);
  };
  inputs.reconnect = [tunnel](TunnelRoutingMode mode) { return reconnectInMode(tunnel, mode); };
  inputs.disconnect = [tunnel] { return tunnel->disconnectWithDiagnostics(); };
  // The callbacks above are read on demand and announce nothing themselves. These six sources
  // cover the state behind them: four view holders, the device and the tunnel.
  inputs.changes = updateRecoveryChanges({changesOf(h.startupSafety), changesOf(h.activation),
                                          changesOf(h.secureSignOut), changesOf(h.customer),
                                          changesOf(device), changesOf(tunnel)});
  context.support.updateRecovery = std::make_unique<AppUpdateRecoveryCubit>(
      *platform, std::move(inputs), context.scheduler, context.events);
  AppUpdateRecoveryCubit* recovery = context.support.updateRecovery.get();
  // The cancellation hooks are installed before start(), so a mode change, connect, disconnect or
  // routing change can cancel the recovery from its first moment. They hold a raw pointer, so the
  // recovery cubit must live as long as the tunnel and the catalog may call them.
  tunnel->setRoutingModeCancellation([recovery] { return recovery->cancel(); });
  tunnel->setConnectCancellation([recovery] { return recovery->cancel(false); });
  tunnel->setDisconnectCancellation([recovery] { return recovery->cancel(false); });
  context.connection.routingCatalog->setUpdateRecoveryCancellation(
      [recovery] { return recovery->cancel(); });
  (void)recovery->start();
}

Future<ConnectionCheckStatus> systemStatusOf(TunnelPlatform* platform) {
  Future<QString> reading = platform->readDiagnosticStatus();
  const QString name = co_await reading;
  co_return connectionCheckStatusFromName(name);
}

Future<DiagnosticContext> appliedContextOf(TunnelPlatform* platform) {
  Future<TunnelStatusSnapshot> reading = platform->readStatus();
  const TunnelStatusSnapshot snapshot = co_await reading;
  // Either fact is enough to make the context known. A snapshot with a digest but no routing mode
  // gives known = true with mode "unknown". The protocol is "unknown" in every case, since nothing
  // in the snapshot is consulted for it.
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
  // Only the path of the copy is replaced, so scheme, host and port remain those of the control
  // plane's origin.
  QUrl health = origin;
  health.setPath(QStringLiteral("/v1/health/live"));
  ConnectionCheckTargets targets;
  targets.ai = targets.claude = health;
  targets.aiTrace = targets.claudeTrace = targets.generalTrace = health;
  targets.sites.fill(health);
  return targets;
}

// The snapshot reader is built first and kept apart from the check. If the check cannot be
// constructed, the reader remains for the diagnostics export tile, which shares it.
void buildConnectionCheck(CompositionContext& context) {
  TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
  DeviceCubit* device = context.connection.device.get();
  TunnelPlatform* platform = context.connection.tunnelPlatform.get();
  const MethodChannel diagnostics(context.messenger, kDiagnosticsChannel);
  ConnectionCheckSnapshotInputs inputs;
  inputs.events = &context.events;
  // The app's status is already in memory and is wrapped in a ready future, while the system's
  // status is asked of the platform. Reading both lets a snapshot show where they differ.
  inputs.appStatus = [tunnel] {
    return Future<ConnectionCheckStatus>::ready(
        connectionCheckStatusFromName(nameOf(tunnel->state().status)));
  };
  inputs.osStatus = [platform] { return systemStatusOf(platform); };
  inputs.providerJournal = [diagnostics] { return diagnostics.invoke("readJournal"); };
  // This is what the app has chosen, whereas appliedContext is what the platform reports as in
  // force. Without an enrolled node the node id and the configuration revision stay unset, but the
  // context still counts as known because the mode is.
  inputs.selectedContext = [tunnel, device] {
    DiagnosticContext selected{.known = true,
                               .mode = nameOf(tunnel->state().routingMode),
                               .protocol = QStringLiteral("unknown")};
    if (const std::optional<NativeNodeSummary> node = enrolledNode(device)) {
      selected.nodeId = node->nodeId;
      selected.configurationRevision = node->configurationRevision;
    }
    return Future<DiagnosticContext>::ready(selected);
  };
  inputs.appliedContext = [platform] { return appliedContextOf(platform); };
  context.support.snapshotReader =
      std::make_shared<ConnectionCheckSnapshotReader>(std::move(inputs));
  MethodChannelVpnPathProbe* probe = context.connection.pathProbe.get();
  ManualConnectionCheckSettings settings;
  settings.controlPlaneOrigin = context.manifest.controlPlaneBaseUrl();
  settings.development = context.manifest.name() == RuntimeEnvironmentName::development;
  settings.snapshotReader = context.support.snapshotReader;
  settings.vpnPathProbe = [probe] { return probe->run(); };
  settings.cancelProbe = [probe] { probe->cancel(); };
  settings.events = &context.events;
  // The loopback targets depend on the origin, so this must follow the assignment of
  // controlPlaneOrigin. Outside development the default targets of the settings stay in place.
  if (settings.development) settings.targets = loopbackCheckTargets(settings.controlPlaneOrigin);
  try {
    context.support.manualCheck = std::make_unique<ManualConnectionCheck>(std::move(settings));
  } catch (const ArgumentError&) {
    // An origin the check cannot use: the connection check is not offered.
  }
}

}  // namespace

// A failure in opening or initializing is caught here, so a caller awaiting this future is not
// stopped by a broken store.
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

// Nothing here waits for the host. The lifecycle event is recorded without awaiting the metadata
// read, so the build may become known only after it. Both futures are kept in the support state.
void readHostDiagnostics(CompositionContext& context) {
  const MethodChannel diagnostics(context.messenger, kDiagnosticsChannel);
  context.support.metadataRead = readHostMetadata(diagnostics, &context.scheduler, &context.events);
  context.events.record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0,
                        EventValues{.durationMeasured = false,
                                    .outcome = QStringLiteral("observed"),
                                    .reason = QStringLiteral("appStarted")});
  ConnectionEvents* events = &context.events;
  Scheduler* scheduler = &context.scheduler;
  // The read runs inside a new attempt named "restore", so the event it records belongs to that
  // attempt. The channel is captured by value because this function's copy is gone once it
  // returns.
  context.support.journalRead = context.events.withAttempt(
      ConnectionEvents::newId(), QStringLiteral("restore"),
      [diagnostics, scheduler, events] { return readHostJournal(diagnostics, scheduler, events); });
}

// The tunnel control, the engine and the runtime repositories must be composed first, as the
// actions take them from the context. The platform is created before the cubit, which is given a
// reference to it.
void composeLifecycle(CompositionContext& context) {
  context.support.lifecyclePlatform =
      std::make_unique<MethodChannelAppLifecyclePlatform>(context.messenger, context.events);
  context.support.lifecycle = std::make_unique<LifecycleCubit>(
      *context.support.lifecyclePlatform, lifecycleActions(context), context.events);
  (void)context.connection.tunnelControl->refreshExtensionStatus(true);
}

// The update cubit is set up with or without a runtime, as the settings page and the banner use
// it. The recovery is skipped without a runtime, and the manual check may end up absent. The
// tunnel, device and path probe must exist already, since their pointers are captured here.
void composeSupport(CompositionContext& context) {
  context.support.updatePlatform = std::make_unique<MethodChannelAppUpdatePlatform>(
      MethodChannel(context.messenger, MethodChannelAppUpdatePlatform::kChannelName));
  context.support.updates = std::make_unique<AppUpdateCubit>(*context.support.updatePlatform);
  (void)context.support.updates->restore();
  buildUpdateRecovery(context);
  buildConnectionCheck(context);
}

}  // namespace nuvrel::app

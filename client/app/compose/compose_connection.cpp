// The connection step: the engine over the host's tunnel platform, the device holder and the
// path probe, tunnel control with the runtime's side of it and, with a runtime, the guest
// nodes and the routing catalog.
#include "client/app/compose/compose.h"

#include "client/app/composition_hooks.h"
#include "client/app/connection_hooks.h"
#include "client/app/runtime_repositories.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {
namespace {

std::optional<ConnectFailureStage> connectStageNamed(const QString& stage) {
  if (stage == QStringLiteral("installedStart")) return ConnectFailureStage::installedStart;
  if (stage == QStringLiteral("prepare")) return ConnectFailureStage::prepare;
  if (stage == QStringLiteral("configuration")) return ConnectFailureStage::profile;
  if (stage == QStringLiteral("tunnelStart")) return ConnectFailureStage::tunnelStart;
  return std::nullopt;
}

// The device holder over the bundle's device repository; with a runtime it enrolls through
// the native bootstrap.
void buildDevice(CompositionContext& context) {
  RuntimeRepositories& bundle = *context.runtime.repositories;
  DeviceCubit::Options options;
  if (NativeConnectionRuntime* runtime = bundle.runtime) {
    options.nativeBootstrap = bundle.nativeBootstrap;
    options.selectNode = [runtime](QString nodeId) { return runtime->selectNode(nodeId); };
  }
  // The update recovery is built later; a node change cancels it once it exists.
  CompositionContext* composed = &context;
  options.cancelUpdateRecovery = [composed] {
    if (composed->support.updateRecovery) (void)composed->support.updateRecovery->cancel();
  };
  // The secure sign-out is built after the device holder.
  options.recoverRevokedInstallation =
      revokedInstallationHook(*context.runtime.installation, [composed] {
        return composed->account.secureSignOut.isAssigned()
                   ? composed->account.secureSignOut.get().start()
                   : Future<void>::ready();
      });
  context.connection.device = std::make_unique<DeviceCubit>(*bundle.device, std::move(options),
                                                            context.scheduler, context.events);
  if (bundle.publicNodes) {
    context.connection.guestNodes =
        std::make_unique<GuestNodeCatalogCubit>(bundle.publicNodes, context.scheduler);
    (void)context.connection.guestNodes->load();
  }
  const QUrl origin = context.manifest.controlPlaneBaseUrl();
  DeviceCubit* device = context.connection.device.get();
  MethodChannelVpnPathProbe::Settings probe;
  probe.origin = origin;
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
  context.connection.pathProbe = std::make_unique<MethodChannelVpnPathProbe>(
      MethodChannel(context.messenger, MethodChannelVpnPathProbe::kChannelName), std::move(probe));
}

// The runtime's side of tunnel control: preparation observed by the device holder, rebuild,
// restart of the installed connection and adoption of an existing one.
void bindRuntimeCollaborators(CompositionContext& context, TunnelControlCollaborators& c) {
  NativeConnectionRuntime* runtime = context.runtime.repositories->runtime;
  if (runtime == nullptr) return;
  DeviceCubit* device = context.connection.device.get();
  MacOsSingBoxTunnelEngine* engine = &context.connection.engine.get();
  c.routingPreferences = context.runtime.repositories->routingPreferences;
  c.prepareForMode = [device, runtime](TunnelRoutingMode mode) {
    return device->observeNativePreparation([runtime, mode] { return runtime->prepare(mode); });
  };
  c.rebuildPreparation = [device, runtime](TunnelRoutingMode mode, NativeRebuildContext rebuild,
                                           std::function<bool()> isCurrent) {
    return device->observeNativePreparation(
        [runtime, mode, rebuild, isCurrent] { return runtime->prepare(mode, rebuild, isCurrent); });
  };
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
  c.adoptExisting = [runtime, engine](TunnelRoutingMode mode) {
    return runtime->restoreExisting(mode, [engine](TunnelRoutingMode m, QString digest) {
      return engine->adoptNativeConnection(m, std::move(digest));
    });
  };
}

// The connect failure reporter, the tunnel platform, the engine and its repository.
void buildEngine(CompositionContext& context) {
  // Diagnostics are visible in the staging build only. Read from the manifest: the two
  // libraries that each define diagnosticsVisible() cannot both be linked into the app.
  const bool visible = context.manifest.name() == RuntimeEnvironmentName::staging;
  context.connection.connectFailures = std::make_unique<ConnectFailureReporter>(
      context.events, *context.debugPrint, [visible] { return visible; });
  context.connection.tunnelPlatform = std::make_unique<MethodChannelMacOsTunnelPlatform>(
      context.messenger, context.scheduler, context.events);
  RuntimeRepositories& bundle = *context.runtime.repositories;
  NativeConnectionRuntime* runtime = bundle.runtime;
  std::function<void()> connected;
  MacOsSingBoxTunnelEngine::NativeStart start;
  MacOsSingBoxTunnelEngine::NativeLocalStop localStop;
  if (runtime != nullptr) {
    CompositionContext* composed = &context;
    // The confirmation only reads from the host; nothing acts on its answer.
    connected = [composed, runtime] {
      (void)runtime->confirmConnected([composed] {
        return composed->connection.engine.get().status() == TunnelStatus::connected;
      });
    };
    start = [runtime](MacOsSingBoxTunnelEngine::NativeStartRequest request) {
      return runtime->start(std::move(request));
    };
    localStop = [runtime](bool pauseOnly) { return runtime->stopLocally(pauseOnly); };
  }
  context.connection.ownedEngine = std::make_unique<MacOsSingBoxTunnelEngine>(
      *context.connection.tunnelPlatform, context.connection.attestation, bundle.credentials,
      std::move(connected), std::move(start), std::move(localStop), context.scheduler);
  context.connection.engine.assign(context.connection.ownedEngine.get());
  context.connection.tunnelRepository =
      std::make_unique<EngineTunnelRepository>(context.connection.engine.get());
}

// Tunnel control and, with a runtime, the routing catalog.
void buildTunnelControl(CompositionContext& context) {
  RuntimeRepositories& bundle = *context.runtime.repositories;
  NativeConnectionRuntime* runtime = bundle.runtime;
  TunnelControlCollaborators collaborators(*context.connection.tunnelPlatform,
                                           *context.connection.tunnelRepository);
  collaborators.profileSource = bundle.profileSource;
  collaborators.defaultPreparation = bundle.preparation;
  bindRuntimeCollaborators(context, collaborators);
  MethodChannelVpnPathProbe* probe = context.connection.pathProbe.get();
  collaborators.reachable = [probe] { return probe->reachable(); };
  CompositionContext* composed = &context;
  collaborators.connectGate = [composed] {
    return composed->connection.routingCatalog == nullptr ||
           composed->connection.routingCatalog->canConnect();
  };
  ConnectFailureReporter* reporter = context.connection.connectFailures.get();
  collaborators.reportConnectFailure = [reporter](const QString& stage,
                                                  std::exception_ptr failure) {
    if (const std::optional<ConnectFailureStage> known = connectStageNamed(stage)) {
      reporter->report(*known, failure);
    }
  };
  context.connection.tunnelControl = std::make_unique<TunnelControlCubit>(
      std::move(collaborators), context.scheduler, context.events);
  if (runtime != nullptr) {
    TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
    context.connection.routingCatalog =
        RoutingCatalogCubit::native([tunnel] { return routingEditAllowed(tunnel->state()); },
                                    *bundle.routingPreferences, *bundle.catalogSource);
  }
}

}  // namespace

void composeConnection(CompositionContext& context) {
  buildEngine(context);
  buildDevice(context);
  buildTunnelControl(context);
}

// Access availability over the composed holders, wired with or without a runtime.
void monitorAccess(CompositionContext& context) {
  context.connection.tunnelControl->monitorAccessAvailability(
      watchProductConnectionAuthorization(authorizationSources(context)));
}

std::optional<NativeNodeSummary> enrolledNode(const DeviceCubit* device) {
  const SharedEnrollment& enrollment = device->state().enrollment;
  if (!enrollment || !enrollment->selectedNode) return std::nullopt;
  return enrollment->selectedNode;
}

}  // namespace nuvrel::app

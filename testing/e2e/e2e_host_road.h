#pragma once

#include <QUrl>
#include <chrono>
#include <memory>

#include "base/async/broadcast_stream.h"
#include "base/async/scheduler.h"
#include "client/auth/auth_repository.h"
#include "client/auth/secure_sign_out_cubit.h"
#include "client/connection/macos_sing_box_tunnel_engine.h"
#include "client/connection/method_channel_macos_tunnel_platform.h"
#include "client/connection/method_channel_native_connection_platform.h"
#include "client/connection/native_connection_bootstrap.h"
#include "client/connection/native_connection_gateway.h"
#include "client/connection/native_connection_runtime.h"
#include "client/connection/product_configuration_attestation.h"
#include "client/connection/routing_catalog.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/infrastructure/system_http_transport.h"
#include "client/platform/method_channel_preferences_store.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "nuvrel_build_settings.h"
#include "testing/e2e/e2e_harness.h"

namespace nuvrel::e2e {

// The connection platform on the host's auth channel, with the configuration of an install
// passed through `tamper` on its way: a configuration the client did not render, for the
// host's own routing check.
class TamperingNativeConnectionPlatform final : public app::NativeConnectionPlatform {
 public:
  explicit TamperingNativeConnectionPlatform(app::NativeConnectionPlatform& inner)
      : inner_(inner) {}

  std::function<QString(QString)> tamper;

  Future<std::optional<app::NativeInstallRecord>> readNativeConnectionJournal() override {
    return inner_.readNativeConnectionJournal();
  }
  Future<std::optional<QString>> readNativeRecoveryDigest(
      app::NativeConnectionIntent intent) override {
    return inner_.readNativeRecoveryDigest(std::move(intent));
  }
  Future<bool> installNativeConnection(app::NativeConnectionIntent intent,
                                       QString configJson) override {
    if (tamper) configJson = tamper(std::move(configJson));
    return inner_.installNativeConnection(std::move(intent), std::move(configJson));
  }
  Future<bool> startNativeConnection(app::NativeConnectionIntent intent) override {
    return inner_.startNativeConnection(std::move(intent));
  }
  Future<bool> repairNativeConnection(app::NativeConnectionIntent intent) override {
    return inner_.repairNativeConnection(std::move(intent));
  }
  Future<bool> repairStoppingNativeConnection(app::NativeConnectionIntent intent) override {
    return inner_.repairStoppingNativeConnection(std::move(intent));
  }
  Future<bool> pauseNativeConnection(app::NativeConnectionIntent intent) override {
    return inner_.pauseNativeConnection(std::move(intent));
  }
  Future<bool> persistNativeConnectionStop(app::NativeConnectionIntent intent) override {
    return inner_.persistNativeConnectionStop(std::move(intent));
  }
  Future<bool> stopNativeConnection(app::NativeConnectionIntent intent) override {
    return inner_.stopNativeConnection(std::move(intent));
  }
  Future<bool> retireNativeConnection(app::NativeConnectionIntent intent) override {
    return inner_.retireNativeConnection(std::move(intent));
  }
  Future<std::vector<app::NativeInstallRecord>> readNativeRetirements() override {
    return inner_.readNativeRetirements();
  }
  Future<void> completeNativeRetirement(app::NativeConnectionIntent intent) override {
    return inner_.completeNativeRetirement(std::move(intent));
  }

 private:
  app::NativeConnectionPlatform& inner_;
};

// The tunnel channel for the road's engine, with its own listen to the tunnel-events stream:
// the host serves one listener, the last to listen, and the loaded UI application listens
// too. relisten() takes the stream back for the road.
class RelistenableTunnelPlatform final : public app::TunnelPlatform {
 public:
  RelistenableTunnelPlatform(app::MethodChannelMacOsTunnelPlatform& inner,
                             BinaryMessenger& messenger)
      : inner_(inner), channel_(messenger, app::MethodChannelMacOsTunnelPlatform::kEventChannel) {}

  void relisten();

  Future<QString> installExtension() override { return inner_.installExtension(); }
  Future<app::SystemExtensionStatus> readExtensionStatus() override {
    return inner_.readExtensionStatus();
  }
  Future<void> openExtensionSettings() override { return inner_.openExtensionSettings(); }
  Future<app::TunnelStatusSnapshot> readStatus() override { return inner_.readStatus(); }
  Future<QString> readDiagnosticStatus() override { return inner_.readDiagnosticStatus(); }
  Future<void> startTunnel(QString configJson) override {
    return inner_.startTunnel(std::move(configJson));
  }
  Future<void> stop() override { return inner_.stop(); }
  Subscription events(EventCallback onEvent) override;
  Future<std::optional<QString>> readRecoveryMetadata() override {
    return inner_.readRecoveryMetadata();
  }
  Future<void> markManualStop() override { return inner_.markManualStop(); }

 private:
  app::MethodChannelMacOsTunnelPlatform& inner_;
  EventChannel channel_;
  BroadcastStream<app::TunnelEvent> stream_;
  Subscription host_;
};

// The UI application's engine classes wired over one launch's channels as the connection
// tests wire them: sign-in into the host's secure store, the connection runtime on the auth
// channel and the tunnel engine on the tunnel channels, against the control plane at
// `origin`. The screens and the composition root are not part of it.
class HostRoad {
 public:
  HostRoad(AppLaunch& launch, QUrl origin);

  // Signs in with the code that `code` reads once the fake issued it.
  app::AuthenticatedAccount signIn(const QString& email, const std::function<QString()>& code);
  // Tunnel control over the engine and the runtime, with access granted.
  std::unique_ptr<app::TunnelControlCubit> makeControl();
  Future<std::optional<app::ConnectionSession>> readSession();
  // The secure sign-out with the hooks the composition root gives it, over `control`.
  std::unique_ptr<app::SecureSignOutCubit> makeSecureSignOut(app::TunnelControlCubit& control);

 private:
  AppLaunch& launch_;
  QUrl origin_;
  Scheduler& scheduler_ = Scheduler::defaultScheduler();
  app::ConnectionEvents events_{scheduler_};
  const QString tenant_ = QString::fromLatin1(build::kServiceTenantId);
  app::UtcClock clock_ = [] { return QDateTime::currentDateTimeUtc(); };

 public:
  // Sign-in over the host's secure store.
  app::MethodChannelSecureAuthStore store_{
      MethodChannel(launch_.window().appMessenger(), "com.nuvrel.client/auth"), clock_};
  app::SystemHttpTransport signInTransport_{scheduler_};
  app::SignInEnvironment environment_{signInTransport_, events_, scheduler_, clock_};
  app::DeviceRequestSigner signer_{store_, clock_};
  app::ControlPlanePasswordlessAuthGateway passwordless_{origin_, true, signer_, environment_};
  app::ControlPlaneSessionGateway sessions_{origin_, true, signer_, environment_};
  app::ControlPlaneSessionOperationGateway operations_{origin_, true,    signer_,
                                                       store_,  tenant_, environment_};
  app::ControlPlaneDeviceKeyRotationGateway rotation_{store_, store_,  origin_,
                                                      true,   tenant_, environment_};
  app::AuthRepository auth_{{sessions_, passwordless_, operations_, rotation_},
                            store_,
                            [this](app::AuthSession session) {
                              return runtime_.drainRetirements(app::ConnectionSession{
                                  session.userId(), session.idToken(), session.refreshToken()});
                            },
                            clock_};

  // The connection engine over the host's auth and tunnel channels.
  app::SystemDeviceHttpTransport transport_{scheduler_};
  app::NativeConnectionGateway gateway_{transport_, origin_, true, scheduler_, events_};
  // The host's defaults through the preferences plug-in, as the UI application keeps them.
  app::MethodChannelPreferencesStore preferencesStore_{launch_.window().appMessenger()};
  app::NativeConnectionPreferences preferences_{preferencesStore_};
  app::MethodChannelNativeConnectionPlatform hostPlatform_{launch_.window().appMessenger(),
                                                           scheduler_, events_};
  TamperingNativeConnectionPlatform platform_{hostPlatform_};
  app::NativeConnectionBootstrap bootstrap_{gateway_,
                                            preferences_,
                                            [this] { return readSession(); },
                                            [this] { return auth_.validIdToken(); },
                                            QStringLiteral("macos"),
                                            QStringLiteral("1.0.122"),
                                            QStringLiteral("Nuvrel Mac"),
                                            [this] { return transport_.generation(); },
                                            events_};
  app::RoutingCatalog catalog_;
  app::NativeConnectionRuntime runtime_{
      bootstrap_,
      platform_,
      QString::fromLatin1(build::kDnsOverHttpsResolver),
      [this] { return Future<app::RoutingCatalog>::ready(catalog_); },
      [] { return Future<QStringList>::ready(QStringList{}); },
      app::NativeConnectionRuntime::Seams{
          gateway_, [this] { return readSession(); }, [this] { return auth_.validIdToken(); },
          [this] { return preferences_.installationId(); }, preferencesStore_},
      scheduler_};
  app::MethodChannelMacOsTunnelPlatform tunnel_{launch_.window().appMessenger(), scheduler_,
                                                events_};
  RelistenableTunnelPlatform engineTunnel_{tunnel_, launch_.window().appMessenger()};
  app::ProductConfigurationAttestation attestation_;
  app::MacOsSingBoxTunnelEngine engine_{
      engineTunnel_,
      attestation_,
      [this] { return runtime_.credentials(); },
      [this] {
        runtime_.confirmConnected(
            [this] { return engine_.status() == app::TunnelStatus::connected; });
      },
      [this](app::MacOsSingBoxTunnelEngine::NativeStartRequest request) {
        return runtime_.start(std::move(request));
      },
      [this](bool pauseOnly) { return runtime_.stopLocally(pauseOnly); },
      scheduler_};
};

}  // namespace nuvrel::e2e

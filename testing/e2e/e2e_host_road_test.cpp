// The road over the real host in the real window, driven by the UI application's own engine
// classes on the window's channels: sign in with the e-mail code, enrol, prepare, render,
// install through the host's routing contract, start the packet-tunnel stand-in, attest the
// digest, switch mode, disconnect and sign out. The screens and the composition root are not
// in this road; the engine is wired here as the connection tests wire it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "base/async/scheduler.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_repository.h"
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
#include "client/platform/in_memory_preferences_store.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "nuvrel_build_settings.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;
using namespace nuvrel::app;

const QString kEmail = QStringLiteral("road@example.com");
const QString kNodeId = QStringLiteral("2b7c9e4a-5d1f-4a8e-9c3b-7f6d5e4c3b2a");

fake::FakeControlPlane::Options planeOptions() {
  // The fake's clock follows real time, so that its preparations complete.
  fake::FakeControlPlane::Options options;
  options.tenantId = QString::fromLatin1(build::kServiceTenantId);
  options.preparationTime = 150ms;
  options.stopTime = 100ms;
  return options;
}

RoutingCatalog shippedCatalog() {
  QFile file(QStringLiteral(":/assets/routing/catalog.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return decodeRoutingCatalog(QString::fromUtf8(file.readAll()));
}

class HostRoadTest : public ::testing::Test {
 protected:
  HostRoadTest() {
    plane_.plane().addAccount(kEmail, fake::Entitlement::paidMonthly(plane_.plane().now()));
    fake::Node node;
    node.nodeId = kNodeId;
    node.displayName = QStringLiteral("Hong Kong 1");
    node.region = QStringLiteral("hong-kong");
    node.modes = {QStringLiteral("ai"), QStringLiteral("full")};
    // A name only: the packet-tunnel stand-in never dials it.
    node.hostname = QStringLiteral("edge-01.nodes.nuvrel.test");
    node.configurationRevision = 2;
    plane_.plane().addNode(node);
  }

  void step(const char* name, std::chrono::seconds budget) {
    watchdog_.arm(QLatin1String(name), budget);
  }

  template <class T>
  T run(const Future<T>& future, std::chrono::milliseconds budget = 20s) {
    return test::runToCompletion(future, budget);
  }

  // Signs in with the code the fake issued; the session lands in the host's vault.
  AuthenticatedAccount signIn() {
    const EmailOtpChallenge challenge = run(auth_.requestEmailOtp(kEmail));
    const std::optional<QString> code = plane_.plane().lastCode(kEmail);
    if (!code) throw std::runtime_error("no code was issued");
    return run(auth_.verifyEmailOtp(challenge.challengeId, kEmail, *code, plane_.plane().now()));
  }

  // Tunnel control over the engine and the runtime, signed in and with access granted.
  std::unique_ptr<TunnelControlCubit> makeControl() {
    TunnelControlCollaborators c(tunnel_, engine_);
    c.profileSource = [this] { return runtime_.profile(); };
    c.defaultPreparation = [this] { return runtime_.prepare(TunnelRoutingMode::ai); };
    c.prepareForMode = [this](TunnelRoutingMode mode) { return runtime_.prepare(mode); };
    c.installedNode = [this] { return runtime_.installedNode(); };
    c.startInstalled = [this](TunnelRoutingMode mode) { return runtime_.startInstalled(mode); };
    c.adoptExisting = [this](TunnelRoutingMode mode) {
      return runtime_.restoreExisting(mode, [this](TunnelRoutingMode m, QString digest) {
        return engine_.adoptNativeConnection(m, digest);
      });
    };
    auto control = std::make_unique<TunnelControlCubit>(std::move(c), scheduler_, events_);
    control->monitorAccessAvailability([](auto onValue) {
      onValue(true);
      return Subscription();
    });
    control->allowConnectionsAfterAuthentication();
    run(control->refreshExtensionStatus());
    return control;
  }

  UtcClock clock() {
    return [this] { return plane_.plane().now(); };
  }

  Future<std::optional<ConnectionSession>> readSession() {
    const Future<std::optional<AuthSession>> reading = store_.readSession();
    const std::optional<AuthSession> stored = co_await reading;
    if (!stored) co_return std::nullopt;
    co_return ConnectionSession{stored->userId(), stored->idToken(), stored->refreshToken()};
  }

  Watchdog watchdog_;
  // Each test its own run: its folders are the process's from here on.
  RunFolders folders_ = [] {
    RunFolders folders = RunFolders::fresh();
    folders.exportEnvironment();
    return folders;
  }();
  Scheduler& scheduler_ = Scheduler::defaultScheduler();
  fake::InProcessControlPlane plane_{planeOptions()};
  AppLaunch launch_;
  ConnectionEvents events_{scheduler_};
  const QString tenant_ = QString::fromLatin1(build::kServiceTenantId);

  // Sign-in over the host's secure store.
  MethodChannelSecureAuthStore store_{
      MethodChannel(launch_.window().appMessenger(), "com.nuvrel.client/auth"), clock()};
  SystemHttpTransport signInTransport_{scheduler_};
  SignInEnvironment environment_{signInTransport_, events_, scheduler_, clock()};
  DeviceRequestSigner signer_{store_, clock()};
  ControlPlanePasswordlessAuthGateway passwordless_{plane_.origin(), true, signer_, environment_};
  ControlPlaneSessionGateway sessions_{plane_.origin(), true, signer_, environment_};
  ControlPlaneSessionOperationGateway operations_{plane_.origin(), true,    signer_,
                                                  store_,          tenant_, environment_};
  ControlPlaneDeviceKeyRotationGateway rotation_{store_, store_,  plane_.origin(),
                                                 true,   tenant_, environment_};
  AuthRepository auth_{{sessions_, passwordless_, operations_, rotation_},
                       store_,
                       [](AuthSession) { return Future<void>::ready(); },
                       clock()};

  // The connection engine over the host's auth and tunnel channels.
  SystemDeviceHttpTransport transport_{scheduler_};
  NativeConnectionGateway gateway_{transport_, plane_.origin(), true, scheduler_, events_};
  InMemoryPreferencesStore preferencesStore_;
  NativeConnectionPreferences preferences_{preferencesStore_};
  MethodChannelNativeConnectionPlatform platform_{launch_.window().appMessenger(), scheduler_,
                                                  events_};
  NativeConnectionBootstrap bootstrap_{gateway_,
                                       preferences_,
                                       [this] { return readSession(); },
                                       [this] { return auth_.validIdToken(); },
                                       QStringLiteral("macos"),
                                       QStringLiteral("1.0.122"),
                                       QStringLiteral("Nuvrel Mac"),
                                       [this] { return transport_.generation(); },
                                       events_};
  RoutingCatalog catalog_ = shippedCatalog();
  NativeConnectionRuntime runtime_{
      bootstrap_,
      platform_,
      QString::fromLatin1(build::kDnsOverHttpsResolver),
      [this] { return Future<RoutingCatalog>::ready(catalog_); },
      [] { return Future<QStringList>::ready(QStringList{}); },
      NativeConnectionRuntime::Seams{
          gateway_, [this] { return readSession(); }, [this] { return auth_.validIdToken(); },
          [this] { return preferences_.installationId(); }, preferencesStore_},
      scheduler_};
  MethodChannelMacOsTunnelPlatform tunnel_{launch_.window().appMessenger(), scheduler_, events_};
  ProductConfigurationAttestation attestation_;
  MacOsSingBoxTunnelEngine engine_{
      tunnel_,
      attestation_,
      [this] { return runtime_.credentials(); },
      [this] {
        runtime_.confirmConnected([this] { return engine_.status() == TunnelStatus::connected; });
      },
      [this](MacOsSingBoxTunnelEngine::NativeStartRequest request) {
        return runtime_.start(std::move(request));
      },
      [this](bool pauseOnly) { return runtime_.stopLocally(pauseOnly); },
      scheduler_};
};

TEST_F(HostRoadTest, SignInConnectSwitchModeDisconnectAndSignOutOverTheRealHost) {
  step("sign in with the e-mail code into the host's vault", 30s);
  EXPECT_FALSE(run(store_.readSession()).has_value()) << "the run starts signed out";
  EXPECT_EQ(signIn().email, kEmail);
  ASSERT_TRUE(run(store_.readSession()).has_value());
  EXPECT_FALSE(QDir(folders_.vault()).isEmpty()) << "the session is in the file vault";

  step("connect in mode ai: install, start and attest on the host", 90s);
  const std::unique_ptr<TunnelControlCubit> controlHolder = makeControl();
  TunnelControlCubit& control = *controlHolder;
  run(control.connect(), 80s);
  ASSERT_EQ(control.state().status, TunnelStatus::connected)
      << control.state().errorMessageKey.value_or("").toStdString() << " "
      << control.state().errorMessageParameter.value_or("").toStdString();
  EXPECT_EQ(plane_.plane().devices(kEmail).size(), 1u);
  const TunnelStatusSnapshot ai = run(tunnel_.readStatus());
  ASSERT_TRUE(ai.configurationDigest.has_value());
  ASSERT_TRUE(attestation_.expectedDigest().has_value());
  EXPECT_EQ(*ai.configurationDigest, *attestation_.expectedDigest())
      << "the host runs what the client rendered";
  EXPECT_EQ(ai.routingMode, TunnelRoutingMode::ai);

  step("switch to full: re-prepared and re-attested", 120s);
  // The mode changes only while the tunnel is down.
  run(control.selectRoutingMode(TunnelRoutingMode::full), 10s);
  EXPECT_EQ(control.state().routingMode, TunnelRoutingMode::ai) << "ignored while connected";
  run(control.disconnect(), 40s);
  ASSERT_EQ(control.state().status, TunnelStatus::disconnected);
  run(control.selectRoutingMode(TunnelRoutingMode::full), 10s);
  const std::size_t preparations = plane_.plane().operations().size();
  run(control.connect(), 80s);
  ASSERT_EQ(control.state().status, TunnelStatus::connected)
      << control.state().errorMessageKey.value_or("").toStdString();
  const TunnelStatusSnapshot full = run(tunnel_.readStatus());
  ASSERT_TRUE(full.configurationDigest.has_value());
  EXPECT_EQ(full.routingMode, TunnelRoutingMode::full);
  EXPECT_EQ(*full.configurationDigest, *attestation_.expectedDigest());
  EXPECT_NE(*full.configurationDigest, *ai.configurationDigest);
  EXPECT_GT(plane_.plane().operations().size(), preparations);
  EXPECT_EQ(plane_.plane().devices(kEmail).size(), 1u) << "the device is enrolled once";

  step("disconnect: the host's tunnel is down", 60s);
  run(control.disconnect(), 40s);
  EXPECT_EQ(control.state().status, TunnelStatus::disconnected);
  test::runQtLoopUntil([this] { return !runtime_.hasOutstandingSettlement(); }, 30s);
  EXPECT_EQ(run(tunnel_.readStatus()).status, TunnelStatus::disconnected);

  step("sign out: the vault holds no session", 30s);
  run(auth_.logout());
  EXPECT_FALSE(run(store_.readSession()).has_value());
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

namespace nuvrel::e2e {
namespace {

// One fault on the road: how the fake is scripted, and where and how the road must stop.
struct RoadFault {
  const char* name;
  std::function<void(fake::FakeControlPlane&)> script;
  // Empty: the sign-in is refused. Otherwise the failure code the connection shows.
  std::string connectCode;
};

void PrintTo(const RoadFault& fault, std::ostream* out) { *out << fault.name; }

class HostRoadFaultTest : public HostRoadTest, public ::testing::WithParamInterface<RoadFault> {};

TEST_P(HostRoadFaultTest, TheRoadStopsWithTheFailureShownAndNothingInstalled) {
  const RoadFault& fault = GetParam();
  fault.script(plane_.plane());
  if (fault.connectCode.empty()) {
    step("sign-in refused", 30s);
    EXPECT_THROW(signIn(), AuthFailure);
    EXPECT_FALSE(run(store_.readSession()).has_value()) << "no session is stored";
    watchdog_.disarm();
    return;
  }
  step("sign in", 30s);
  signIn();
  step("connect fails", 90s);
  const std::unique_ptr<TunnelControlCubit> control = makeControl();
  run(control->connect(), 80s);
  const TunnelControlState& state = control->state();
  EXPECT_NE(state.status, TunnelStatus::connected);
  EXPECT_TRUE(state.errorMessageKey.has_value()) << "the failure is shown";
  EXPECT_EQ(state.errorMessageParameter.value_or(QString()).toStdString(), fault.connectCode);
  EXPECT_FALSE(state.installedNodeId.has_value());
  EXPECT_EQ(run(tunnel_.readStatus()).status, TunnelStatus::disconnected) << "nothing started";
  EXPECT_FALSE(run(tunnel_.readStatus()).configurationDigest.has_value());
  watchdog_.disarm();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostRoadFaultTest,
    ::testing::Values(
        RoadFault{"VerifyCodeRefused",
                  [](fake::FakeControlPlane& plane) {
                    for (const auto endpoint :
                         {fake::Endpoint::emailExchange, fake::Endpoint::emailExchangeV3}) {
                      plane.queueFault(endpoint,
                                       fake::ScriptedFault::failure(
                                           400, QStringLiteral("authentication.code_invalid")));
                    }
                  },
                  ""},
        RoadFault{"PrepareFails",
                  [](fake::FakeControlPlane& plane) {
                    plane.queuePreparationFailure(QStringLiteral("connection.node_unavailable"));
                  },
                  "connection.node_unavailable"},
        RoadFault{"ControlPlaneSilentMidPrepare",
                  [](fake::FakeControlPlane& plane) {
                    for (const auto endpoint :
                         {fake::Endpoint::connectionPrepare, fake::Endpoint::vpnConnect}) {
                      plane.queueFault(endpoint, fake::ScriptedFault::silent());
                    }
                  },
                  // The request's own time limit ends it before the 30 s prepare budget.
                  "connection.unavailable"}),
    [](const ::testing::TestParamInfo<RoadFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvrel::e2e

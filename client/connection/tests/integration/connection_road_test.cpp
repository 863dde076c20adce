// The whole connection road in one process: the fake control plane on loopback, the fake
// native host on the authentication channel, the real runtime, engine and tunnel control.

#include <gtest/gtest.h>
#include <QFile>

#include "base/async/broadcast_stream.h"
#include "client/connection/macos_sing_box_tunnel_engine.h"
#include "client/connection/method_channel_native_connection_platform.h"
#include "client/connection/native_connection_bootstrap.h"
#include "client/connection/native_connection_gateway.h"
#include "client/connection/native_connection_runtime.h"
#include "client/connection/product_configuration_attestation.h"
#include "client/connection/routing_catalog.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/platform/in_memory_preferences_store.h"
#include "embedder/binary_messenger.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/support/fake_native_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using nuvrel::test::runToCompletion;

const QString kTenant = QStringLiteral("0b8f3c2e-6a4d-4e1f-9c7b-2d5a8e3f1c6b");
const QString kEmail = QStringLiteral("road@example.com");
const QString kNodeId = QStringLiteral("2b7c9e4a-5d1f-4a8e-9c3b-7f6d5e4c3b2a");

// The tunnel channel over the fake native host's tunnel: up once the host started it, with
// the digest and mode of its install.
class HostTunnel final : public TunnelPlatform {
 public:
  // Keeps a reference, not a copy, so the host has to outlive this object; the fixture declares
  // host_ ahead of tunnelPlatform_ for that.
  explicit HostTunnel(const nuvrel::test::FakeNativeHost& host) : host_(host) {}

  Future<QString> installExtension() override { return Future<QString>::ready("completed"); }
  Future<SystemExtensionStatus> readExtensionStatus() override {
    return Future<SystemExtensionStatus>::ready(SystemExtensionStatus::enabled);
  }
  Future<void> openExtensionSettings() override { return Future<void>::ready(); }
  // Built afresh from the host on each call, so a poll sees a start or stop as soon as the host
  // has made it. Digest and mode stay unset while the tunnel is down or nothing is installed,
  // which leaves the engine nothing to match. The journal's intent must hold a string under
  // "mode", because the pointer is used without a null check.
  Future<TunnelStatusSnapshot> readStatus() override {
    TunnelStatusSnapshot snapshot;
    const bool up = host_.tunnelUp();
    snapshot.status = up ? TunnelStatus::connected : TunnelStatus::disconnected;
    snapshot.isInactive = !up;
    snapshot.engineId = QStringLiteral("sing-box");
    if (up && host_.journal() && host_.installedDigest()) {
      snapshot.configurationDigest = QString::fromStdString(*host_.installedDigest());
      const Value* mode = host_.journal()->intent.get("mode");
      snapshot.routingMode = tunnelRoutingModeFromName(QString::fromStdString(mode->asString()));
    }
    return Future<TunnelStatusSnapshot>::ready(snapshot);
  }
  Future<QString> readDiagnosticStatus() override {
    return Future<QString>::ready(host_.tunnelUp() ? "connected" : "disconnected");
  }
  // Start and stop answer success without touching the host. The fixture hands the engine
  // runtime_.start and runtime_.stopLocally, so the tunnel goes up and down through the native
  // channel and shows up here through tunnelUp().
  Future<void> startTunnel(QString) override { return Future<void>::ready(); }
  Future<void> stop() override { return Future<void>::ready(); }
  // Subscribers are accepted, but nothing in this class emits, so status changes have to reach the
  // engine through readStatus.
  Subscription events(EventCallback onEvent) override { return stream_.subscribe(onEvent); }
  Future<std::optional<QString>> readRecoveryMetadata() override {
    return Future<std::optional<QString>>::ready(std::nullopt);
  }
  Future<void> markManualStop() override { return Future<void>::ready(); }

 private:
  const nuvrel::test::FakeNativeHost& host_;
  BroadcastStream<TunnelEvent> stream_;
};

// Both times are above zero, so preparing and stopping are still under way when first asked for,
// yet far below the 20 s limits of the test.
fake::FakeControlPlane::Options options() {
  fake::FakeControlPlane::Options options;
  options.tenantId = kTenant;
  options.preparationTime = 150ms;
  options.stopTime = 100ms;
  return options;
}

// Reads the catalog from the Qt resources. If the resource can't be opened, the result is a
// default catalog rather than a failure at this point.
RoutingCatalog shippedCatalog() {
  QFile file(QStringLiteral(":/assets/routing/catalog.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return decodeRoutingCatalog(QString::fromUtf8(file.readAll()));
}

// Members are built in declaration order and destroyed in reverse, so each one has to stand below
// those it refers to. The constructor body runs last, when session_ is still empty but the
// bootstrap, runtime and engine already exist; they get at the session through lambdas that read
// it when called.
class ConnectionRoadTest : public ::testing::Test {
 protected:
  // The account is added before a session is issued for the same email. The node offers "ai", the
  // mode that the test's default preparation asks for.
  ConnectionRoadTest() {
    plane_.plane().addAccount(kEmail, fake::Entitlement::paidMonthly(plane_.plane().now()));
    fake::Node node;
    node.nodeId = kNodeId;
    node.displayName = QStringLiteral("Hong Kong 1");
    node.region = QStringLiteral("hong-kong");
    node.modes = {QStringLiteral("ai"), QStringLiteral("full")};
    // A name only: the simulated tunnel never dials it.
    node.hostname = QStringLiteral("edge-01.nodes.nuvrel.test");
    node.configurationRevision = 2;
    plane_.plane().addNode(node);
    const fake::IssuedSession issued =
        plane_.plane().issueSession(kEmail, fake::Session::Kind::kNative);
    session_ = {issued.userId, issued.identityToken, issued.refreshToken};
    const auto key = sessionTokenKey(session_);
    // Tenant and session id for the host come from the issued session itself, so client and host
    // agree on them. Without a key the host gets no session, which the test's first assertion
    // reports.
    if (key) {
      host_.setSession(session_.userId.toStdString(), key->tenantId.toStdString(),
                       key->sessionId.toStdString());
    }
  }

  // One scheduler serves the transport, gateway, channel, host, runtime and engine. The test waits
  // on it under time limits and never advances it by hand.
  Scheduler& scheduler_ = Scheduler::defaultScheduler();
  fake::InProcessControlPlane plane_{options()};
  ConnectionEvents events_{scheduler_};
  SystemDeviceHttpTransport transport_{scheduler_};
  NativeConnectionGateway gateway_{transport_, plane_.origin(), true, scheduler_, events_};
  // Shared by preferences_ and the runtime's seams, so the test can look here for the record the
  // runtime keeps.
  InMemoryPreferencesStore store_;
  NativeConnectionPreferences preferences_{store_};
  ConnectionSession session_;
  // The host and app ends of one messenger: platform_ calls on the app end and host_ answers on
  // the other, with no native process between them.
  InProcessMessenger messenger_{scheduler_};
  nuvrel::test::FakeNativeHost host_{messenger_.host(), scheduler_};
  MethodChannelNativeConnectionPlatform platform_{messenger_.app(), scheduler_, events_};
  // Bootstrap and runtime wrap this member in a lambda instead of taking a copy, so replacing the
  // function in a test takes effect in both, even after construction.
  std::function<Future<std::optional<ConnectionSession>>()> readSession = [this] {
    return Future<std::optional<ConnectionSession>>::ready(session_);
  };
  std::function<Future<QString>()> checkToken = [this] {
    return Future<QString>::ready(session_.idToken);
  };
  NativeConnectionBootstrap bootstrap_{gateway_,
                                       preferences_,
                                       [this] { return readSession(); },
                                       [this] { return checkToken(); },
                                       QStringLiteral("macos"),
                                       QStringLiteral("1.0.122"),
                                       QStringLiteral("Nuvrel Mac"),
                                       [this] { return transport_.generation(); },
                                       events_};
  RoutingCatalog catalog_ = shippedCatalog();
  NativeConnectionRuntime runtime_{
      bootstrap_,
      platform_,
      QStringLiteral("https://dns.nuvrel.com/dns-query"),
      [this] { return Future<RoutingCatalog>::ready(catalog_); },
      [] { return Future<QStringList>::ready(QStringList{}); },
      NativeConnectionRuntime::Seams{gateway_, [this] { return readSession(); },
                                     [this] { return checkToken(); },
                                     [this] { return preferences_.installationId(); }, store_},
      scheduler_};
  HostTunnel tunnelPlatform_{host_};
  ProductConfigurationAttestation attestation_;
  MacOsSingBoxTunnelEngine engine_{
      tunnelPlatform_,
      attestation_,
      [this] { return runtime_.credentials(); },
      [this] {
        // The status is passed as a question, not a value, so the runtime gets the engine's status
        // at the time it asks rather than the one at the time of this call.
        runtime_.confirmConnected([this] { return engine_.status() == TunnelStatus::connected; });
      },
      [this](MacOsSingBoxTunnelEngine::NativeStartRequest request) {
        return runtime_.start(std::move(request));
      },
      [this](bool pauseOnly) { return runtime_.stopLocally(pauseOnly); },
      scheduler_};
};

// Takes one installed connection through its life: a first connect that installs, a safety stop
// that keeps the install, a second connect that reuses it, and a manual disconnect that retires
// it. The steps build on each other and can't be reordered.
TEST_F(ConnectionRoadTest, ConnectPauseReuseAndGiveUp) {
  ASSERT_TRUE(sessionTokenKey(session_).has_value());
  TunnelControlCollaborators c(tunnelPlatform_, engine_);
  c.profileSource = [this] { return runtime_.profile(); };
  c.defaultPreparation = [this] { return runtime_.prepare(TunnelRoutingMode::ai); };
  c.prepareForMode = [this](TunnelRoutingMode mode) { return runtime_.prepare(mode); };
  c.installedNode = [this] { return runtime_.installedNode(); };
  c.startInstalled = [this](TunnelRoutingMode mode) { return runtime_.startInstalled(mode); };
  // The runtime supplies the mode and digest of the existing connection, and the engine decides
  // whether the running tunnel matches them.
  c.adoptExisting = [this](TunnelRoutingMode mode) {
    return runtime_.restoreExisting(mode, [this](TunnelRoutingMode m, QString digest) {
      return engine_.adoptNativeConnection(m, digest);
    });
  };
  TunnelControlCubit control(std::move(c), scheduler_, events_);
  // Reports access as available at once and returns an empty subscription, so availability doesn't
  // change during the test.
  control.monitorAccessAvailability([](auto onValue) {
    onValue(true);
    return Subscription();
  });
  control.allowConnectionsAfterAuthentication();
  runToCompletion(control.refreshExtensionStatus());

  // Bootstrap, prepare, render, install, start, verify.
  runToCompletion(control.connect(), 20s);
  // An assertion that ends the test, because the later steps need a live connection; the state's
  // error key and parameter are printed to show which stage failed.
  ASSERT_EQ(control.state().status, TunnelStatus::connected)
      << control.state().errorMessageKey.value_or("").toStdString() << " "
      << control.state().errorMessageParameter.value_or("").toStdString();
  EXPECT_EQ(control.state().installedNodeId, kNodeId);
  EXPECT_TRUE(host_.tunnelUp());
  EXPECT_EQ(plane_.plane().devices(kEmail).size(), 1u);
  // Kept as a baseline: the second connect must leave this count unchanged, whatever the first one
  // needed.
  const auto installs = host_.countOf("installNativeConnection");

  // A safety stop pauses; the next connect reuses the install without a new preparation.
  EXPECT_TRUE(runToCompletion(control.disconnectAndConfirm(), 20s));
  EXPECT_FALSE(host_.tunnelUp());
  control.allowConnectionsAfterSecureSignOut();
  runToCompletion(control.connect(), 20s);
  EXPECT_EQ(control.state().status, TunnelStatus::connected);
  // An equal install count shows that the second connect started what was already installed. The
  // single pause belongs to the safety stop above.
  EXPECT_EQ(host_.countOf("installNativeConnection"), installs);
  EXPECT_EQ(host_.countOf("pauseNativeConnection"), 1u);

  // A manual disconnect gives the connection up: host retirement, control-plane stop, done.
  runToCompletion(control.disconnect(), 20s);
  EXPECT_EQ(control.state().status, TunnelStatus::disconnected);
  // The status is already disconnected while the runtime may still be settling with the control
  // plane, whose stop takes 100 ms. The loop has to run until that ends, or the checks below would
  // look too early.
  nuvrel::test::runQtLoopUntil([this] { return !runtime_.hasOutstandingSettlement(); }, 20s);
  // The journal outlives the connection and is marked retired, while the list of pending
  // retirements is empty and the runtime's stored record is gone.
  EXPECT_TRUE(host_.journal()->retired);
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_FALSE(store_.entries().contains(NativeConnectionRuntime::kRecordKey));
  // The event log shows that the stop request was recorded on the client side. Events without an
  // "operation" key give a null pointer and are passed over.
  bool stopSent = false;
  for (const ValueMap& event : events_.events()) {
    const Value* operation = event.find("operation");
    if (operation != nullptr && operation->asString() == "stopRequest") stopSent = true;
  }
  EXPECT_TRUE(stopSent);
  EXPECT_EQ(host_.countOf("completeNativeRetirement"), 1u);
}

}  // namespace
}  // namespace nuvrel::app

// The road over the real host in the real window, driven by the UI application's own engine
// classes on the window's channels: sign in with the e-mail code, enrol, prepare, render,
// install through the host's routing contract, start the packet-tunnel stand-in, attest the
// digest, switch mode, disconnect and sign out. The screens and the composition root are not
// in this road; the engine is wired here as the connection tests wire it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "client/auth/auth_failure.h"
#include "client/l10n/app_localizations.h"
#include "host/platform/vpn/vpn_async.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_host_road.h"
#include "testing/e2e/e2e_window.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;
using namespace nuvrel::app;

const QString kEmail = QStringLiteral("road@example.com");
const QString kNodeId = QStringLiteral("2b7c9e4a-5d1f-4a8e-9c3b-7f6d5e4c3b2a");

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
    return road_.signIn(kEmail,
                        [this] { return plane_.plane().lastCode(kEmail).value_or(QString()); });
  }
  std::unique_ptr<TunnelControlCubit> makeControl() { return road_.makeControl(); }

  Watchdog watchdog_;
  // Each test its own run: its folders are the process's from here on.
  RunFolders folders_ = [] {
    RunFolders folders = RunFolders::fresh();
    folders.exportEnvironment();
    return folders;
  }();
  fake::InProcessControlPlane plane_{roadControlPlaneOptions()};
  // The loaded UI application and every relaunch talk to this fake.
  bool originExported_ = [this] {
    exportControlPlaneOrigin(plane_.origin());
    return true;
  }();
  AppLaunch launch_;
  HostRoad road_{launch_, plane_.origin()};
  app::MethodChannelSecureAuthStore& store_ = road_.store_;
  app::AuthRepository& auth_ = road_.auth_;
  app::MethodChannelMacOsTunnelPlatform& tunnel_ = road_.tunnel_;
  app::ProductConfigurationAttestation& attestation_ = road_.attestation_;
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
  test::runQtLoopUntil([this] { return !road_.runtime_.hasOutstandingSettlement(); }, 30s);
  EXPECT_EQ(run(tunnel_.readStatus()).status, TunnelStatus::disconnected);

  step("secure sign-out: nothing of the device is left live at the service or in the vault", 60s);
  const std::unique_ptr<SecureSignOutCubit> signOut = road_.makeSecureSignOut(control);
  run(signOut->start(), 50s);
  EXPECT_EQ(signOut->state().status, SecureSignOutStatus::complete);
  EXPECT_FALSE(run(store_.readSession()).has_value());
  EXPECT_TRUE(runUntil([this] { return plane_.plane().liveSessionCount(kEmail) == 0; }, 20s))
      << "the session is revoked, in the background for a native one";
  const auto retired = [this] {
    const auto operations = plane_.plane().operations();
    return std::all_of(operations.begin(), operations.end(), [](const fake::Operation& o) {
      return o.stopRequestedAt.has_value() || o.stoppedAt.has_value();
    });
  };
  EXPECT_TRUE(runUntil(retired, 20s)) << "the device's connection credentials are retired";
  EXPECT_FALSE(run(road_.hostPlatform_.readNativeConnectionJournal()).has_value())
      << "the host holds no installed connection";
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

namespace nuvrel::e2e {
namespace {

// A relaunch's part of the road, run only as a second process over the parent's run folders
// and against the parent's control plane.
class HostRelaunch : public ::testing::Test {
 protected:
  template <class T>
  T run(const Future<T>& future, std::chrono::milliseconds budget = 20s) {
    return test::runToCompletion(future, budget);
  }

  // Connects and checks that the host runs what the client rendered.
  void connectAndExpectAttested(TunnelControlCubit& control) {
    run(control.connect(), 80s);
    ASSERT_EQ(control.state().status, TunnelStatus::connected)
        << control.state().errorMessageParameter.value_or("").toStdString();
    const TunnelStatusSnapshot status = run(road_.tunnel_.readStatus());
    ASSERT_TRUE(status.configurationDigest.has_value());
    EXPECT_EQ(status.configurationDigest, road_.attestation_.expectedDigest());
  }

  Watchdog watchdog_;
  RunFolders folders_ = RunFolders::fromEnvironmentOrNew();
  AppLaunch launch_;
  HostRoad road_{launch_, ChildTest::origin()};
};

// The first process: signed in by the parent, it connects and ends while connected.
TEST_F(HostRelaunch, DISABLED_FirstProcessConnects) {
  watchdog_.arm(QStringLiteral("first process: connect"), 90s);
  ASSERT_TRUE(run(road_.readSession()).has_value()) << "starts signed in";
  const std::unique_ptr<TunnelControlCubit> control = road_.makeControl();
  connectAndExpectAttested(*control);
  watchdog_.disarm();
}

// The relaunch: still signed in, the installed connection found, its tunnel gone with the
// first process, and one connect starts it again.
TEST_F(HostRelaunch, DISABLED_RelaunchFindsTheInstalledConnection) {
  watchdog_.arm(QStringLiteral("relaunch: restore and connect"), 90s);
  ASSERT_TRUE(run(road_.readSession()).has_value()) << "starts signed in";
  const std::unique_ptr<TunnelControlCubit> control = road_.makeControl();
  run(control->restoreExistingConnection(), 40s);
  EXPECT_EQ(control->state().status, TunnelStatus::disconnected)
      << "the stand-in's tunnel ended with the first process";
  EXPECT_EQ(run(road_.tunnel_.readStatus()).status, TunnelStatus::disconnected);
  connectAndExpectAttested(*control);
  watchdog_.disarm();
}

TEST_F(HostRoadTest, ARelaunchWhileConnectedStartsSignedInAndFindsTheInstalledConnection) {
  step("sign in", 30s);
  signIn();
  step("first process connects and ends", 120s);
  const ChildResult first =
      runChildTest(QStringLiteral("HostRelaunch.DISABLED_FirstProcessConnects"), folders_,
                   plane_.origin(), 110s);
  ASSERT_TRUE(first.finished && first.exitCode == 0) << first.output.toStdString();
  ASSERT_EQ(plane_.plane().devices(kEmail).size(), 1u);
  const std::size_t preparations = plane_.plane().operations().size();

  step("second process restores and connects", 120s);
  const ChildResult second =
      runChildTest(QStringLiteral("HostRelaunch.DISABLED_RelaunchFindsTheInstalledConnection"),
                   folders_, plane_.origin(), 110s);
  ASSERT_TRUE(second.finished && second.exitCode == 0) << second.output.toStdString();
  EXPECT_EQ(plane_.plane().devices(kEmail).size(), 1u) << "no second device is registered";
  EXPECT_EQ(plane_.plane().operations().size(), preparations)
      << "the installed connection is reused";
  watchdog_.disarm();
}

TEST_F(HostRoadTest, TheTunnelDropsWhileConnectedAndOneRetryRecovers) {
  step("connect", 90s);
  signIn();
  const std::unique_ptr<TunnelControlCubit> control = makeControl();
  run(control->connect(), 80s);
  ASSERT_EQ(control->state().status, TunnelStatus::connected);

  step("the system stops the tunnel", 60s);
  // The loaded UI application listened to the host's tunnel events after the road did.
  road_.engineTunnel_.relisten();
  const auto managers = run(host::loadAllManagers(*launch_.vpn()));
  ASSERT_FALSE(managers.empty());
  for (const auto& manager : managers) manager->connection()->stopTunnel();
  ASSERT_TRUE(runUntil([&] { return control->state().status != TunnelStatus::connected; }, 30s))
      << "the drop reaches the connection state";
  EXPECT_EQ(run(tunnel_.readStatus()).status, TunnelStatus::disconnected);

  step("retry", 90s);
  ASSERT_TRUE(runUntil([&] { return !control->state().isBusy; }, 30s));
  run(control->connect(), 80s);
  ASSERT_EQ(control->state().status, TunnelStatus::connected)
      << control->state().errorMessageParameter.value_or("").toStdString();
  EXPECT_EQ(run(tunnel_.readStatus()).configurationDigest, attestation_.expectedDigest());
  watchdog_.disarm();
}

// One fault on the road: how the fake is scripted, and where and how the road must stop.
struct RoadFault {
  const char* name;
  std::function<void(fake::FakeControlPlane&)> script;
  // Empty: the sign-in is refused. Otherwise the failure code the connection shows, or the
  // message key when the message carries no code.
  std::string connectCode;
  // The text the user sees: the sign-in sheet's error, or the connection page's message.
  std::function<QString(const AppLocalizations&)> shown;
  // The client's configuration on its way to the host, for the host's own check.
  std::function<QString(QString)> tamper = {};
};

// The window's texts: the catalogue's default language.
const AppLocalizations& windowTexts() {
  static const AppLocalizations catalogue = AppLocalizationsZhHant();
  return catalogue;
}

TunnelMessageTexts tunnelTexts(const AppLocalizations& catalogue) {
  return {[catalogue](const QString& key) { return catalogue.ui(key); },
          [catalogue](const QString& code) { return catalogue.tunnelStartFailedCode(code); }};
}

void PrintTo(const RoadFault& fault, std::ostream* out) { *out << fault.name; }

class HostRoadFaultTest : public HostRoadTest, public ::testing::WithParamInterface<RoadFault> {};

TEST_P(HostRoadFaultTest, TheRoadStopsWithTheFailureShownAndNothingInstalled) {
  const RoadFault& fault = GetParam();
  fault.script(plane_.plane());
  if (fault.connectCode.empty()) {
    step("sign-in refused", 30s);
    try {
      signIn();
      ADD_FAILURE() << "signed in";
    } catch (const AuthFailure& failure) {
      EXPECT_EQ(failure.code(), "login.invalid") << "a refused code, not an unavailable service";
    }
    EXPECT_FALSE(run(store_.readSession()).has_value()) << "no session is stored";
    EXPECT_TRUE(run(store_.readNativeEmailLogins()).empty()) << "the refused login is removed";
    step("sign-in refused in the window's sheet", 60s);
    ASSERT_TRUE(requestCodeInSheet(launch_, kEmail));
    ASSERT_TRUE(runUntil([this] { return plane_.plane().lastCode(kEmail).has_value(); }, 20s));
    ASSERT_TRUE(typeCodeInSheet(launch_, *plane_.plane().lastCode(kEmail)));
    EXPECT_TRUE(
        labelShows(launch_, QStringLiteral("activation-error"), fault.shown(windowTexts()), 20s))
        << labelsOf(launch_, QStringLiteral("activation-error"));
    EXPECT_FALSE(run(store_.readSession()).has_value()) << "no session is stored";
    EXPECT_TRUE(run(store_.readNativeEmailLogins()).empty()) << "the refused login is removed";
    EXPECT_FALSE(run(store_.readSignOutIntent()).has_value()) << "no sign-out is left to finish";
    watchdog_.disarm();
    return;
  }
  step("sign in", 30s);
  signIn();
  step("connect fails", 90s);
  road_.platform_.tamper = fault.tamper;
  const std::unique_ptr<TunnelControlCubit> control = makeControl();
  run(control->connect(), 80s);
  const TunnelControlState& state = control->state();
  EXPECT_NE(state.status, TunnelStatus::connected);
  EXPECT_TRUE(state.errorMessageKey.has_value()) << "the failure is shown";
  EXPECT_EQ(
      state.errorMessageParameter.value_or(state.errorMessageKey.value_or(QString())).toStdString(),
      fault.connectCode);
  EXPECT_EQ(state.errorMessage(tunnelTexts(windowTexts())), fault.shown(windowTexts()));
  EXPECT_FALSE(state.installedNodeId.has_value());
  EXPECT_EQ(run(tunnel_.readStatus()).status, TunnelStatus::disconnected) << "nothing started";
  EXPECT_FALSE(run(tunnel_.readStatus()).configurationDigest.has_value()) << "no digest";
  EXPECT_FALSE(run(road_.hostPlatform_.readNativeConnectionJournal()).has_value())
      << "the host's journal holds no connection";
  EXPECT_TRUE(run(store_.readSession()).has_value()) << "still signed in";
  EXPECT_TRUE(run(store_.readNativeEmailLogins()).empty()) << "no login left pending";
  EXPECT_FALSE(run(store_.readSignOutIntent()).has_value()) << "no sign-out started";
  watchdog_.disarm();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostRoadFaultTest,
    ::testing::Values(
        RoadFault{"VerifyCodeRefused",
                  [](fake::FakeControlPlane& plane) {
                    for (const auto endpoint :
                         {fake::Endpoint::emailExchange, fake::Endpoint::emailExchangeV3}) {
                      // Once for the road's own sign-in, once for the window's.
                      plane.queueFault(endpoint,
                                       fake::ScriptedFault::failure(
                                           400, QStringLiteral("authentication.code_invalid")),
                                       2);
                    }
                  },
                  "",
                  [](const AppLocalizations& c) { return c.pick(InlineText::emailOtpInvalid); }},
        RoadFault{"PrepareFails",
                  [](fake::FakeControlPlane& plane) {
                    plane.queuePreparationFailure(QStringLiteral("connection.node_unavailable"));
                  },
                  "connection.node_unavailable",
                  [](const AppLocalizations& c) {
                    return c.tunnelStartFailedCode(u"connection.node_unavailable");
                  }},
        RoadFault{"CorruptedConfigurationRefusedBeforeTheHost",
                  [](fake::FakeControlPlane& plane) {
                    // A credential that is not a random UUID: the client's own check of the
                    // reply refuses it before anything reaches the host.
                    plane.queueConfigurationCorruption([](ValueMap& configuration) {
                      ValueMap transport = configuration.find("transport")->asMap();
                      transport.set("credential", "00000000-0000-1000-8000-000000000000");
                      configuration.set("transport", std::move(transport));
                    });
                  },
                  "connection.response_invalid",
                  [](const AppLocalizations& c) {
                    return c.tunnelStartFailedCode(u"connection.response_invalid");
                  }},
        RoadFault{"RoutingContractRefusesATamperedConfiguration", [](fake::FakeControlPlane&) {},
                  // The host refuses the install; the page asks to check the VPN permission.
                  "vpnPermissionRequired",
                  [](const AppLocalizations& c) { return c.ui(MessageId::vpnPermissionRequired); },
                  [](QString configJson) {
                    // TLS verification off on the first TLS object: the host's routing check
                    // must refuse what the client never renders.
                    return configJson.replace(
                        configJson.indexOf(QLatin1String("\"insecure\":false")),
                        int(qstrlen("\"insecure\":false")), QStringLiteral("\"insecure\":true"));
                  }},
        RoadFault{"ControlPlaneSilentMidPrepare",
                  [](fake::FakeControlPlane& plane) {
                    for (const auto endpoint :
                         {fake::Endpoint::connectionPrepare, fake::Endpoint::vpnConnect}) {
                      plane.queueFault(endpoint, fake::ScriptedFault::silent());
                    }
                  },
                  // The request's own time limit ends it before the 30 s prepare budget.
                  "connection.unavailable",
                  [](const AppLocalizations& c) {
                    return c.tunnelStartFailedCode(u"connection.unavailable");
                  }}),
    [](const ::testing::TestParamInfo<RoadFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvrel::e2e

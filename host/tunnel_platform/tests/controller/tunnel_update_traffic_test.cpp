// The tunnel stop before an update, the status item's traffic samples and the detection of
// another VPN.
#include <gtest/gtest.h>

#include <QThread>
#include <cstdlib>
#include <thread>

#include "host/tunnel_platform/tests/controller/tunnel_platform_fixture.h"

namespace nuvrel::host::testing {
namespace {

using std::chrono::milliseconds;

// Enough to attest a connected tunnel, but without any traffic fields.
constexpr const char* kRunning = R"({"engineID":"sing-box","running":true})";

// A preparation takes the fence, arms or clears the recovery, stops the tunnel and answers once.
// The tests follow these steps through the answer, the recovery's counters and the fence.
class TunnelUpdateTest : public TunnelPlatformTest {
 protected:
  // The preparation's answer once everything queued has run; none while it waits.
  std::optional<bool> prepare() {
    // The answer is shared with the callback, because a preparation may still answer after this
    // function has returned.
    auto answer = std::make_shared<std::optional<bool>>();
    controller->prepareForUpdateInstallation([answer](bool ok) { *answer = ok; });
    settle();
    // Keeps the same storage reachable, so a test can look again later whether an unanswered
    // preparation was answered after all.
    answers.push_back(answer);
    return *answer;
  }
  std::vector<std::shared_ptr<std::optional<bool>>> answers;
};

TEST_F(TunnelUpdateTest, ADisconnectedTunnelIsReadyAtOnceAndKeepsStartsOut) {
  ownProfile();
  EXPECT_EQ(prepare(), true);
  // The recovery is armed even when there is nothing to stop, with false here and true when the
  // tunnel was connected.
  EXPECT_EQ(recovery->armed, std::vector<bool>{false});
  EXPECT_TRUE(fence.isActive());
  // The refused second preparation must not release the fence that belongs to the first.
  EXPECT_EQ(prepare(), false) << "the first preparation holds the fence";
  EXPECT_TRUE(fence.isActive());
  EXPECT_EQ(outcome("startTunnel", startArguments()), "update.preparation_in_progress");
  EXPECT_EQ(outcome("startProbe"), "update.preparation_in_progress");
  // A successful preparation keeps the fence up, so starts are possible again only after this
  // cancel.
  controller->cancelUpdateInstallationPreparation();
  settle();
  EXPECT_FALSE(fence.isActive());
  EXPECT_EQ(outcome("startProbe"), "ok");
}

TEST_F(TunnelUpdateTest, AConnectedTunnelIsStoppedAndAnsweredOnceDown) {
  const auto own = ownProfile(true);
  // Without a reply nothing may be published as connected, which lets the loop below catch any
  // event sent from the raw connection status.
  providerReplies(std::nullopt);  // nothing attests the tunnel
  listen();
  // Drops what listening itself published, so that only events of the preparation are examined.
  events.clear();
  // The helper lets queued work finish, and the answer true goes with a tunnel that is already
  // down, as the status check below confirms.
  EXPECT_EQ(prepare(), true);
  EXPECT_EQ(recovery->armed, std::vector<bool>{true});
  EXPECT_EQ(recovery->stopsRecorded, 1);
  EXPECT_EQ(own->connection()->status(), VpnStatus::kDisconnected);
  EXPECT_TRUE(fence.isActive());
  ASSERT_FALSE(events.empty());
  for (const Value& sent : events) {
    EXPECT_NE(*sent.get("status"), Value("connected")) << "published unattested";
  }
  EXPECT_EQ(events.back(), event("disconnected", "disconnected"));
}

TEST_F(TunnelUpdateTest, AnArmedTunnelStaysDownForTheUpdate) {
  VpnProfileConfiguration profile =
      tunnelProfile(ownProvider(), ValueMap{{"nuvrelEnvironment", ownEnvironment().toStdString()}});
  profile.onDemandEnabled = true;
  // The rule could bring the tunnel up again after the stop, in the middle of an update, so the
  // preparation has to switch it off first.
  profile.onDemandRules = {VpnOnDemandRule{}};
  const auto own = saveProfile(profile);
  own->connection()->startTunnel();
  settle();
  EXPECT_EQ(prepare(), true);
  runFor(milliseconds(5000));
  EXPECT_EQ(own->connection()->status(), VpnStatus::kDisconnected);
  // The single start is the one this test made, so the rules did not add another in five seconds.
  EXPECT_EQ(vpn.events(VpnEvent::Kind::kStart).size(), 1U);

  controller->cancelUpdateInstallationPreparation();
  settle();
  // The preparation rewrote the stored profile. This manager is loaded before the edit and once
  // more after it, so that the start uses the current settings.
  run(loadFromPreferences(own));
  run(userEdit(own->profileId(), [](VpnProfileConfiguration& p) { p.onDemandEnabled = true; }));
  run(loadFromPreferences(own));
  own->connection()->startTunnel();
  settle();
  vpn.denySaves();
  EXPECT_EQ(prepare(), false) << "the rules could not be turned off";
  // A failed preparation gives the fence back itself, and the caller has nothing to cancel.
  EXPECT_FALSE(fence.isActive());
}

TEST_F(TunnelUpdateTest, ACancelledPreparationNeverAnswers) {
  ScriptedProviderBehavior held;
  // The stop is accepted but does not finish, which leaves the preparation waiting for the
  // disconnect.
  held.stopCompletes = false;
  vpn.setBehavior(held);
  const auto own = ownProfile(true);
  EXPECT_EQ(prepare(), std::nullopt) << "waiting for the stop";
  controller->cancelUpdateInstallationPreparation();
  settle();
  // The disconnect the preparation was waiting for now arrives after the cancel, and must not wake
  // its callback.
  vpn.completeHeldStops();
  settle();
  EXPECT_EQ(own->connection()->status(), VpnStatus::kDisconnected);
  // Reads the stored answer a second time. It is still empty, so the cancelled callback was not
  // called at all, not even with false.
  EXPECT_EQ(*answers.back(), std::nullopt);
  EXPECT_FALSE(fence.isActive());
  EXPECT_EQ(outcome("startProbe"), "ok");
}

TEST_F(TunnelUpdateTest, WithoutAProfileTheUpdateIsIneligible) {
  EXPECT_EQ(prepare(), true);
  // Without an own profile there is no tunnel to bring back, so the recovery is cleared instead of
  // armed and the preparation succeeds.
  EXPECT_EQ(recovery->clears, 1);
  EXPECT_TRUE(recovery->armed.empty());
  EXPECT_TRUE(fence.isActive());
  controller->cancelUpdateInstallationPreparation();
  settle();

  // The faults are not undone between rows, so the order matters. The third row lifts the load
  // failure and adds an idle profile, because arming is reached only when a profile is found.
  const struct {
    const char* name;
    std::function<void()> fault;
  } failures[] = {
      {"clearing fails", [this] { recovery->clearFails = true; }},
      {"the load fails",
       [this] { vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed)); }},
      {"arming fails",
       [this] {
         vpn.failLoads(std::nullopt);
         ownProfile();
         recovery->armFails = true;
       }},
  };
  for (const auto& c : failures) {
    c.fault();
    EXPECT_EQ(prepare(), false) << c.name;
    // Each failure has to release the fence. The next row depends on it, since a fence left up
    // would make its preparation fail for another reason.
    EXPECT_FALSE(fence.isActive()) << c.name;
  }
}

TEST_F(TunnelUpdateTest, TheHooksMayBeCalledFromAnyThreadAndAnswerOnMain) {
  std::optional<bool> answer;
  bool onMain = false;
  // The thread is joined at once, so the main event loop cannot run in between. An answer present
  // after the join could only have come from inside the call.
  std::thread([&] {
    controller->prepareForUpdateInstallation([&](bool ok) {
      answer = ok;
      // The callback records its own thread, since it was requested on another one and has to be
      // brought back to the main thread.
      onMain = QThread::currentThread() == qApp->thread();
    });
  }).join();
  EXPECT_FALSE(answer.has_value()) << "never answered inside the call";
  settle();
  EXPECT_EQ(answer, true);
  EXPECT_TRUE(onMain);
  std::thread([this] { controller->cancelUpdateInstallationPreparation(); }).join();
  settle();
  EXPECT_FALSE(fence.isActive());
}

TEST_F(TunnelUpdateTest, TheOwnProfileReport) {
  // Takes a list and an error as a finished profile load would give them. Either may be missing,
  // and both missing counts as a failure.
  const auto report = [this](std::optional<std::vector<std::shared_ptr<VpnManager>>> managers,
                             std::optional<VpnError> error) {
    auto answer = std::make_shared<std::optional<bool>>();
    TunnelPlatformController::reportOwnProfileEnabled(std::move(managers), std::move(error),
                                                      bundle->bundleInfo(),
                                                      [answer](bool ok) { *answer = ok; });
    EXPECT_FALSE(answer->has_value()) << "answered later, on the main thread";
    settle();
    return *answer;
  };
  EXPECT_EQ(report(std::nullopt, VpnError(VpnErrorCode::kConfigurationReadWriteFailed)), false);
  EXPECT_EQ(report(std::nullopt, std::nullopt), false) << "no list";
  const auto first = ownProfile(true);
  EXPECT_EQ(report(profiles(), std::nullopt), true);
  ownProfile(true);
  // Being active normally settles which profile is own, but two active ones are ambiguous again,
  // so the report is false.
  EXPECT_EQ(report(profiles(), std::nullopt), false) << "two active own profiles";
  run(userEdit(first->profileId(), [](VpnProfileConfiguration& p) { p.enabled = false; }));
  settle();
  const auto stored = profiles();
  // The list is cut down to the disabled profile. With both in it the duplicate could decide the
  // answer, and the enabled setting would go untested.
  std::vector<std::shared_ptr<VpnManager>> disabled;
  for (const auto& manager : stored) {
    if (manager->profileId() == first->profileId()) disabled.push_back(manager);
  }
  EXPECT_EQ(report(disabled, std::nullopt), false) << "one disabled";
}

// The samples are kept in the order they arrive, so a test can check both their content and how
// many reads were answered.
class TunnelTrafficTest : public TunnelPlatformTest {
 protected:
  std::vector<StatusBarTrafficSample> samples;
  void read() {
    controller->readStatusBarTraffic(
        [this](StatusBarTrafficSample sample) { samples.push_back(sample); });
  }
};

TEST_F(TunnelTrafficTest, OnlyTheNewestReadAnswers) {
  read();
  // The second read replaces the first before either can finish. The first callback is dropped
  // without a call, so one sample arrives for two reads.
  read();
  settle();
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples.front(),
            (StatusBarTrafficSample{{}, 0, StatusBarConnectionState::kDisconnected}));
}

TEST_F(TunnelTrafficTest, AConnectedTunnelIsSampledOnlyWhenAttested) {
  scriptProviders(ScriptedProviderBehavior::Reply::kNever);
  ownProfile(true);
  read();
  // Two seconds is the bound of the provider status request. A connection without an answer is
  // then sampled as unavailable, not as connected with zero counters.
  runFor(milliseconds(2000));
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples.back(), (StatusBarTrafficSample{{}, 0, StatusBarConnectionState::kUnavailable}))
      << "a silent provider";
}

TEST_F(TunnelTrafficTest, TheGenerationIsTheProvidersStartTime) {
  ownProfile(true);
  providerReplies(
      R"({"engineID":"sing-box","running":true,"trafficAvailable":true,"uplinkBytes":5,)"
      R"("downlinkBytes":9})");
  read();
  settle();
  ASSERT_EQ(samples.size(), 1U);
  // Without a start time in the reply the generation is 1.
  EXPECT_EQ(samples.back(),
            (StatusBarTrafficSample{
                {true, 5, 9, std::nullopt}, 1, StatusBarConnectionState::kConnected}));
  providerReplies(
      R"({"engineID":"sing-box","running":true,"trafficAvailable":true,"uplinkBytes":5,)"
      R"("downlinkBytes":9,"startedAtMilliseconds":1767000000000})");
  read();
  settle();
  // The provider's start time is used directly as the generation, so counters from a restarted
  // provider can be told from the earlier ones.
  EXPECT_EQ(samples.back().generation, 1767000000000U);
  providerReplies(kRunning);
  read();
  settle();
  // A tunnel can be attested and still have no counters. It stays connected with an empty traffic
  // status, and the generation is 1 again.
  EXPECT_EQ(samples.back(), (StatusBarTrafficSample{{}, 1, StatusBarConnectionState::kConnected}));
}

// Builds a small class/net tree in a temporary folder and hands the detector a fixed route, so no
// result depends on the network of the machine running the test.
class ActiveTunnelDetectorTest : public ::testing::Test {
 protected:
  void link(const QString& name, int type, bool tunFlags = false) {
    const QString folder = sysfs.path() + QStringLiteral("/class/net/") + name;
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/type"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(type) + '\n');
    // The flags file stays empty, since its presence alone marks the interface as a tunnel.
    if (tunFlags) {
      QFile flags(folder + QStringLiteral("/tun_flags"));
      ASSERT_TRUE(flags.open(QIODevice::WriteOnly));
    }
  }
  SystemActiveTunnelDetector detector(std::optional<QString> route) const {
    SystemActiveTunnelDetector::Options options;
    // The route is captured by copy, because the detector calls this function after the parameter
    // is gone.
    options.routeInterface = [route] { return route; };
    options.sysfsRoot = sysfs.path();
    return SystemActiveTunnelDetector(options);
  }
  QTemporaryDir sysfs;
};

TEST_F(ActiveTunnelDetectorTest, TheRouteInterfaceDecidesWhileTheOwnTunnelIsDown) {
  // The first two links have ordinary names and are recognised by their type. The third has the
  // same type as eth0 and differs only by its flags file.
  link(QStringLiteral("corp0"), 65534);
  link(QStringLiteral("dialup"), 512);
  link(QStringLiteral("vpn7"), 1, true);
  link(QStringLiteral("eth0"), 1);
  link(QStringLiteral("wlp2s0"), 1);
  const struct {
    std::optional<QString> route;
    // No folder exists for wg0, tun0 and ppp0, so their names alone decide. The entry "../.." must
    // not be followed as a path and counts as no tunnel.
    bool tunnel;
  } routes[] = {{QStringLiteral("wg0"), true},    {QStringLiteral("tun0"), true},
                {QStringLiteral("ppp0"), true},   {QStringLiteral("corp0"), true},
                {QStringLiteral("dialup"), true}, {QStringLiteral("vpn7"), true},
                {QStringLiteral("eth0"), false},  {QStringLiteral("wlp2s0"), false},
                {QStringLiteral("../.."), false}, {std::nullopt, false}};
  for (const auto& c : routes) {
    const SystemActiveTunnelDetector d = detector(c.route);
    const std::string name = c.route.value_or(QStringLiteral("no route")).toStdString();
    EXPECT_EQ(d.isOtherTunnelActive(VpnStatus::kDisconnected), c.tunnel) << name;
    EXPECT_EQ(d.isOtherTunnelActive(VpnStatus::kInvalid), c.tunnel) << name;
    // While the own tunnel is in one of these states, a tunnel on the route may be the own one, so
    // another VPN is not reported.
    for (VpnStatus own : {VpnStatus::kConnecting, VpnStatus::kConnected, VpnStatus::kReasserting,
                          VpnStatus::kDisconnecting}) {
      EXPECT_FALSE(d.isOtherTunnelActive(own)) << name << " while the own tunnel is active";
    }
  }
  SystemActiveTunnelDetector::Options throwing;
  // A failing route lookup is answered with false and the exception does not reach the caller, so
  // a start is not blocked by it.
  throwing.routeInterface = []() -> std::optional<QString> { throw std::runtime_error("x"); };
  EXPECT_FALSE(SystemActiveTunnelDetector(throwing).isOtherTunnelActive(VpnStatus::kDisconnected));
}

// Run inside a user and network namespace whose public IPv4 traffic goes through the /1
// route pair of "tun0" while the main table's default route goes elsewhere; the wrapper
// script sets it up and reports the case as skipped when namespaces are not available.
TEST(DISABLED_NetworkNamespace, TheKernelLookupNamesTheTunnelOfTheRoutePair) {
  // The disabled prefix can be overridden on the command line, so this variable also guards
  // against a run on an ordinary host, where tun0 need not exist.
  if (std::getenv("NUVREL_NETWORK_NAMESPACE") == nullptr) GTEST_SKIP() << "not in the namespace";
  EXPECT_EQ(SystemActiveTunnelDetector::kernelRouteInterface(), QStringLiteral("tun0"));
  // Built without options, the detector uses its default route lookup instead of an injected one.
  EXPECT_TRUE(SystemActiveTunnelDetector().isOtherTunnelActive(VpnStatus::kDisconnected));
}

}  // namespace
}  // namespace nuvrel::host::testing

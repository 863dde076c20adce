// The channel table, the own-profile selection, the provider status request, the attestation,
// the traffic counters and the tunnel-events stream.
#include <gtest/gtest.h>

#include "host/tunnel_platform/tests/controller/tunnel_platform_fixture.h"

namespace nuvrel::host::testing {
namespace {

using std::chrono::milliseconds;

// The smallest reply that attests a connected tunnel: the expected engine together with a boolean
// running.
const char* kRunning = R"({"engineID":"sing-box","running":true})";

// The tests call both the channel and the functions beneath it, so a rule such as attestation is
// checked once on plain values and again through readStatus.
class TunnelStatusTest : public TunnelPlatformTest {
 protected:
  // The environment is a Value and not a string so that a test can store a number under the key. A
  // null leaves the key out altogether.
  std::shared_ptr<VpnManager> profileOf(const QString& provider, Value environment) {
    ValueMap configuration;
    if (!environment.isNull()) configuration.set("nuvrelEnvironment", environment);
    return saveProfile(tunnelProfile(provider, configuration));
  }
  // Turns each result of the selection into one word, so that a thrown profile error can be
  // compared like any other answer. Without an expected profile, finding one gives "other".
  std::string selection(const std::vector<std::shared_ptr<VpnManager>>& managers,
                        const std::shared_ptr<VpnManager>& expected = nullptr) {
    try {
      const auto own = TunnelPlatformController::ownManager(managers, bundle->bundleInfo());
      if (!own) return "none";
      return own == expected ? "expected" : "other";
    } catch (const TunnelProfileError& error) {
      return error.code();
    }
  }
};

TEST_F(TunnelStatusTest, TheTableAnswersOnlyItsExactNames) {
  // The answer stays false even when the caller asks for full mode in the arguments.
  EXPECT_EQ(call("supportsLocalFullMode", ValueMap{{"full", true}}), Value(false));
  EXPECT_EQ(outcome("ReadStatus"), "notImplemented");
  EXPECT_EQ(outcome("readstatus"), "notImplemented");
  EXPECT_EQ(outcome("uninstall"), "notImplemented");
}

TEST_F(TunnelStatusTest, TheOwnProfileIsTheActiveOneOrTheOnlyOne) {
  const auto connected = ownProfile(true);
  const auto idle = ownProfile();
  // Two own profiles are allowed as long as one is active; the active one wins although it comes
  // second in the list.
  EXPECT_EQ(selection({idle, connected}, connected), "expected");
  connected->connection()->stopTunnel();
  settle();
  // After the stop both are inactive, so there is no longer a reason to prefer either and the
  // selection throws.
  EXPECT_EQ(selection({idle, connected}), "tunnel.duplicate_profiles");
  const auto staging = profileOf(QString::fromLatin1(kStagingProvider), Value("staging"));
  // The staging profile is filtered out before the duplicates are counted, which leaves the idle
  // one as the only own profile.
  EXPECT_EQ(selection({staging, idle}, idle), "expected") << "the other build's profile";
  // The provider is the right one here, so the number alone keeps the profile from being taken as
  // own.
  const auto numeric = profileOf(ownProvider(), Value(1));
  EXPECT_EQ(selection({numeric}), "none") << "environment as a number";
  EXPECT_EQ(selection({}), "none");
}

TEST_F(TunnelStatusTest, TheProviderStatusIsBoundedAndKeptOnlyAsAnObject) {
  // The provider has an answer but holds it back, which lets the test deliver it after the request
  // has given up.
  scriptProviders(ScriptedProviderBehavior::Reply::kHold);
  const auto own = ownProfile(true);
  providerReplies(kRunning);
  const Future<ProviderStatus> slow = requestProviderStatus(own, &scheduler);
  runFor(milliseconds(2000));
  ASSERT_TRUE(slow.isReady());
  EXPECT_FALSE(slow.result().reply) << "no answer within 2.0 s";
  // Together with the 2.0 seconds above this makes 2.5, so the reply arrives half a second past
  // the bound. A finished request must keep its result.
  runFor(milliseconds(500));
  vpn.releaseHeldReplies();
  settle();
  EXPECT_FALSE(slow.result().reply) << "the reply at 2.5 s changes nothing";
}

TEST_F(TunnelStatusTest, OnlyAJsonObjectIsKeptAsTheReply) {
  const auto own = ownProfile(true);
  // The array wraps the very object that is accepted below. Only the reply is dropped; the
  // connection status is still reported.
  providerReplies(R"([{"engineID":"sing-box","running":true}])");
  const ProviderStatus array = run(requestProviderStatus(own, &scheduler));
  EXPECT_EQ(array.status, VpnStatus::kConnected);
  EXPECT_FALSE(array.reply);
  providerReplies(kRunning);
  EXPECT_TRUE(run(requestProviderStatus(own, &scheduler)).reply);
}

TEST_F(TunnelStatusTest, AProfileThatComesUpBetweenTheReadsIsStillConnecting) {
  const auto own = ownProfile();
  ScriptedProviderBehavior held;
  // The held start lets the test decide when the profile leaves the connecting state, which it
  // does only after the request has begun.
  held.start = ScriptedProviderBehavior::Start::kHold;
  vpn.setBehavior(held);
  own->connection()->startTunnel();
  vpn.settle();
  ASSERT_EQ(own->connection()->status(), VpnStatus::kConnecting);
  const Future<ProviderStatus> reading = requestProviderStatus(own, &scheduler);
  // The start has to reach the provider before it can be completed, otherwise the next line would
  // have nothing to release.
  ASSERT_TRUE(QTest::qWaitFor([&] { return vpn.heldStartCount() == 1; }, 5000));
  vpn.completeHeldStarts();
  vpn.settle();
  ASSERT_EQ(own->connection()->status(), VpnStatus::kConnected);
  const ProviderStatus read = run(reading);
  // The request reports the status it first saw and no reply, even though the connection is up by
  // now. A caller therefore does not see a connected status without its evidence.
  EXPECT_EQ(read.status, VpnStatus::kConnecting);
  EXPECT_FALSE(read.reply);
}

TEST_F(TunnelStatusTest, AttestationNeedsTheEnginesOwnWord) {
  // The probe column is the controller's attestation flag. A reply with serviceRunning and the
  // probe routing mode counts only when that flag is on and the engine is sing-box; an xray reply
  // fails even with running set.
  const struct {
    const char* name;
    const char* reply;
    bool probe;
    const char* status;
  } cases[] = {
      {"running", kRunning, false, "connected"},
      {"not running", R"({"engineID":"sing-box","running":false})", false, "failed"},
      {"probe, flag off", R"({"engineID":"sing-box","serviceRunning":true,"routingMode":"probe"})",
       false, "failed"},
      {"probe, flag on", R"({"engineID":"sing-box","serviceRunning":true,"routingMode":"probe"})",
       true, "connected"},
      {"xray probe", R"({"engineID":"xray","serviceRunning":true,"routingMode":"probe"})", true,
       "failed"},
      {"xray running", R"({"engineID":"xray","running":true})", false, "failed"},
      {"empty object", "{}", false, "failed"},
  };
  for (const auto& c : cases) {
    const std::optional<ValueMap> reply = parseJson(c.reply).asMap();
    EXPECT_STREQ(vpnStatusName(attestedState(VpnStatus::kConnected, reply, c.probe)), c.status)
        << c.name;
  }
  // Only a connected status needs evidence. Other states pass through unchanged, so no reply is
  // required here.
  EXPECT_EQ(attestedState(VpnStatus::kConnecting, std::nullopt, false), VpnStatus::kConnecting);

  // The same rule seen through the channel: the connection stays up, and the reply alone turns
  // connected into failed.
  ownProfile(true);
  providerReplies(kRunning);
  const Value connected = call("readStatus");
  EXPECT_EQ(*connected.get("status"), Value("connected"));
  EXPECT_EQ(*connected.get("isInactive"), Value(false));
  providerReplies(R"({"engineID":"sing-box","running":false})");
  EXPECT_EQ(*call("readStatus").get("status"), Value("failed"));
}

TEST_F(TunnelStatusTest, TrafficCountersAreStrict) {
  // Builds a valid reply and puts the given text before the closing brace, so an additional field
  // has to bring its own leading comma.
  const auto traffic = [](const char* extra) {
    return tunnelTrafficStatus(
        parseJson(std::string(R"({"trafficAvailable":true,"uplinkBytes":10,"downlinkBytes":20)") +
                  extra + "}")
            .asMap());
  };
  EXPECT_EQ(traffic(""), (TunnelTrafficStatus{true, 10, 20, std::nullopt}));
  EXPECT_EQ(traffic(R"(,"startedAtMilliseconds":1767000000000)"),
            (TunnelTrafficStatus{true, 10, 20, 1767000000000}));
  // A missing start time is fine, but a zero or fractional one rejects the whole reply: the
  // counters 10 and 20 are dropped with it.
  EXPECT_EQ(traffic(R"(,"startedAtMilliseconds":0)"), TunnelTrafficStatus{});
  EXPECT_EQ(traffic(R"(,"startedAtMilliseconds":1.5)"), TunnelTrafficStatus{});
  // A counter must be a whole, non-negative JSON number. So 7.0 gives 7, while 2.5, true and the
  // text "7" give nothing. The last row is 2 to the power of 53, which a double still holds
  // exactly.
  const struct {
    const char* value;
    std::optional<std::uint64_t> counter;
  } counters[] = {{"true", std::nullopt},
                  {"-1", std::nullopt},
                  {"2.5", std::nullopt},
                  {"\"7\"", std::nullopt},
                  {"7.0", 7},
                  {"0", 0},
                  {"1e300", std::nullopt},
                  {"9007199254740992.0", 9007199254740992}};
  for (const auto& c : counters) {
    const Value value = parseJson(c.value);
    EXPECT_EQ(strictTrafficCounter(&value), c.counter) << c.value;
  }

  const ValueMap map = attestedStatusMap(
      VpnStatus::kConnected,
      parseJson(R"({"engineID":"sing-box","running":true,"trafficAvailable":true,)"
                R"("uplinkBytes":10,"downlinkBytes":20,"engineVersion":"1.2","footprintBytes":2.5,)"
                R"("configurationDigest":"ab","routingMode":"ai"})")
          .asMap(),
      false);
  // A fractional footprint of 2.5 becomes 0 and does not fail the status, unlike a bad traffic
  // counter. The text fields are copied as they are.
  EXPECT_EQ(map, (ValueMap{{"status", "connected"},
                           {"isInactive", false},
                           {"engineVersion", "1.2"},
                           {"footprintBytes", 0},
                           {"trafficAvailable", true},
                           {"engineID", "sing-box"},
                           {"configurationDigest", "ab"},
                           {"routingMode", "ai"},
                           {"uplinkBytes", 10},
                           {"downlinkBytes", 20}}));
  const ValueMap bad = attestedStatusMap(
      VpnStatus::kConnected,
      parseJson(R"({"trafficAvailable":true,"uplinkBytes":true,"downlinkBytes":20})").asMap(),
      false);
  // One bad counter takes both down: traffic is marked unavailable and uplinkBytes is left out,
  // not reported as zero.
  EXPECT_EQ(*bad.find("trafficAvailable"), Value(false));
  EXPECT_FALSE(bad.contains("uplinkBytes"));
}

TEST_F(TunnelStatusTest, WithoutAProfileEverythingSaysDisconnected) {
  EXPECT_EQ(call("readStatus"), Value(disconnectedStatusMap()));
  EXPECT_EQ(call("readDiagnosticStatus"), Value(ValueMap{{"status", "disconnected"}}));
  listen();
  // Listening sends the current state at once, so the new listener has exactly one event.
  EXPECT_EQ(events, std::vector<Value>{event("disconnected", "disconnected")});

  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed, QStringLiteral("denied")));
  std::string message;
  EXPECT_EQ(outcome("readStatus", {}, &message), "tunnel.status_failed");
  EXPECT_EQ(message, "denied");
  EXPECT_EQ(outcome("readDiagnosticStatus", {}, &message), "tunnel.status_failed");
  listen();
  // The method calls answer a load failure with an error, whereas the stream sends a normal event
  // whose status is failed.
  EXPECT_EQ(events.back(), event("failed", "failed"));
}

TEST_F(TunnelStatusTest, OnlyTheNewestAttestedPublicationIsSent) {
  scriptProviders(ScriptedProviderBehavior::Reply::kHold);
  providerReplies(kRunning);
  const auto own = ownProfile(true);
  call("readDiagnosticStatus");  // caches and observes the profile
  listen();                      // the first publication: its reply is held
  // Reconnecting, then connected again: a second attested publication.
  vpn.providerReasserts(own->profileId(), true);
  settle();
  // The return to connected starts a newer publication, which makes the reply still held for the
  // first one obsolete.
  vpn.providerReasserts(own->profileId(), false);
  settle();
  // A release acts on replies that are already held, so the test first waits until two are there.
  // Otherwise the late reply would not compete with the newer one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return vpn.heldReplyCount() == 2; }, 5000));
  vpn.releaseHeldReplies();
  settle();
  // Reconnecting needs no evidence and goes out while replies are held. Connected appears once,
  // after it, and comes from the newest publication.
  const std::vector<Value> expected{event("reconnecting", "reconnecting"),
                                    event("connected", "connected")};
  EXPECT_EQ(events, expected) << "the first publication's late reply was sent as well";
}

TEST_F(TunnelStatusTest, TheOldObserverIsSilentAfterAReload) {
  const auto first = ownProfile();
  // Caches the first profile and observes it, which gives the later reload an observer to replace.
  call("readDiagnosticStatus");
  listen();
  events.clear();
  // The first profile goes away and a second one is loaded in its place.
  const auto second = ownProfile();
  // Moves the first profile to the other environment. Otherwise the reload would find two inactive
  // own profiles and fail.
  run(userEdit(first->profileId(), [](VpnProfileConfiguration& profile) {
    profile.protocol->providerConfiguration->set("nuvrelEnvironment", "staging");
  }));
  ASSERT_EQ(run(controller->loadOwnManager())->profileId(), second->profileId());
  // The reload may publish a state of its own, so the list is emptied before the starts that
  // matter.
  events.clear();
  run(loadFromPreferences(first));
  first->connection()->startTunnel();
  settle();
  EXPECT_TRUE(events.empty()) << "the replaced profile's observer still publishes";
  // The counter-check: the same action on the second profile does publish, so the silence above is
  // not caused by a dead stream.
  second->connection()->startTunnel();
  settle();
  EXPECT_FALSE(events.empty());
}

// The test does not call listen(), so the preparation has to learn of the disconnect without the
// event stream.
TEST_F(TunnelStatusTest, APendingPreparationCompletesOnDisconnectWithoutAListener) {
  const auto own = ownProfile(true);
  std::optional<bool> prepared;
  controller->prepareForUpdateInstallation([&prepared](bool ok) { prepared = ok; });
  settle();
  EXPECT_EQ(prepared, true);
  EXPECT_EQ(own->connection()->status(), VpnStatus::kDisconnected);
}

}  // namespace
}  // namespace nuvrel::host::testing

// The direct and probe starts, the stop and the configuration apply of the tunnel channel.
#include <gtest/gtest.h>

#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "host/tunnel_platform/tests/controller/tunnel_platform_fixture.h"

namespace nuvrel::host::testing {
namespace {

using std::chrono::milliseconds;

constexpr const char* kOtherApp = "Stop the other Nuvrel app before connecting.";
constexpr const char* kNotConfirmed = "The tunnel did not confirm its start.";

// These tests drive the channel against a scripted VPN service, mostly through outcome(), which
// gives "ok" or an error code. They then read the service's event log, the saved profiles and the
// controller's probe flag to see what the call really did.
class TunnelStartStopTest : public TunnelPlatformTest {
 protected:
  // The log is not cleared during a test, so the sizes compared below count every start since the
  // test began, including starts a helper made directly on a connection.
  std::vector<VpnEvent> starts() const { return vpn.events(VpnEvent::Kind::kStart); }
  // Saves an own profile with on-demand enabled and one default rule, then brings it up. A plain
  // stop of such a profile is not enough, because the rules may start it again.
  std::shared_ptr<VpnManager> armedProfile() {
    VpnProfileConfiguration profile = tunnelProfile(
        ownProvider(), ValueMap{{"nuvrelEnvironment", ownEnvironment().toStdString()}});
    profile.onDemandEnabled = true;
    profile.onDemandRules = {VpnOnDemandRule{}};
    const auto manager = saveProfile(profile);
    // The start goes to the connection and not through the channel, so the log holds exactly one
    // start before the test itself acts.
    manager->connection()->startTunnel();
    settle();
    EXPECT_EQ(manager->connection()->status(), VpnStatus::kConnected);
    return manager;
  }
};

TEST_F(TunnelStartStopTest, TheDirectOnlyConfigurationIsFixedAndHasNoTunnel) {
  const std::string& text = TunnelPlatformController::directOnlyConfiguration();
  EXPECT_EQ(text.size(), 149U);
  // The comparison is byte for byte, spacing included, because this same string is stored as
  // configJSON in the provider protocol checked below.
  EXPECT_EQ(text,
            "{\n  \"log\": { \"disabled\": true },\n  \"inbounds\": [],\n  \"outbounds\": [\n"
            "    { \"type\": \"direct\", \"tag\": \"direct\" }\n  ],\n"
            "  \"route\": { \"final\": \"direct\" }\n}");
  // The text has an empty inbounds list, so the routing contract finds no tunnel in it. It can be
  // stored in a profile, but a caller cannot use it as a routing configuration.
  EXPECT_EQ(TunnelRoutingContract::validate(text, "sing-box"),
            TunnelRoutingVerdict::noTunnelInbound);
  const VpnProviderProtocol protocol =
      TunnelPlatformController::directOnlyProviderProtocol(bundle->bundleInfo());
  EXPECT_EQ(protocol.providerBundleIdentifier, QString::fromLatin1(kProductionProvider));
  EXPECT_EQ(protocol.serverAddress, QStringLiteral("nuvrel"));
  EXPECT_EQ(protocol.providerConfiguration, (ValueMap{{"configJSON", text},
                                                      {"engineID", "sing-box"},
                                                      {"nuvrelEnvironment", "production"}}));
}

TEST_F(TunnelStartStopTest, AStartWritesTheProfileStartsItAndWaitsForIt) {
  const std::string config = routingFixture("sing_box_ai.json");
  // An attempt id of the wrong type does not fail the call. It is dropped, so the start options
  // below hold just the two required entries.
  EXPECT_EQ(outcome("startTunnel", startArguments(config, Value(42))), "ok");
  ASSERT_EQ(starts().size(), 1U);
  EXPECT_EQ(starts().front().options, (ValueMap{{"configJSON", config}, {"engineID", "sing-box"}}))
      << "a number is no attempt id";
  const auto stored = profiles();
  ASSERT_EQ(stored.size(), 1U);
  // The saved profile keeps only the direct-only text, although the caller passed a full routing
  // configuration. The caller's text travels in the start options alone and is not written to the
  // profile.
  EXPECT_EQ(stored.front()->configuration().protocol,
            TunnelPlatformController::directOnlyProviderProtocol(bundle->bundleInfo()));
  EXPECT_EQ(stored.front()->connection()->status(), VpnStatus::kConnected);

  const std::string attempt = "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f";
  call("stop");
  settle();
  EXPECT_EQ(outcome("startTunnel", startArguments(config, Value(attempt))), "ok");
  // The log still holds the first start, so the options are read from its last entry. A string id
  // is passed through unchanged.
  EXPECT_EQ(*starts().back().options->find("diagnosticAttemptId"), Value(attempt));
}

TEST_F(TunnelStartStopTest, ArgumentsTheContractRefusesStartNothing) {
  // The probe start raises the attestation flag, which gives the refused calls below something
  // they could wrongly clear. It also accounts for the single start counted later.
  EXPECT_EQ(outcome("startProbe"), "ok");
  ASSERT_TRUE(controller->allowsProbeAttestation());
  // This routing fixture is one the contract accepts. It is used at the end, where an accepted
  // direct start must lower the flag.
  const std::string noTunnel = routingFixture("sing_box_ai.json");
  std::string message;
  EXPECT_EQ(outcome("startTunnel",
                    ValueMap{{"configJSON", TunnelPlatformController::directOnlyConfiguration()},
                             {"engineID", "hysteria2"}},
                    &message),
            "tunnel.unsafe_configuration");
  EXPECT_EQ(message, "The product routing configuration was rejected.");
  EXPECT_TRUE(controller->allowsProbeAttestation()) << "the flag is left to a checked start";
  // A number in place of the text, and below it arguments that are not a map at all, get the same
  // error code as a configuration the contract refuses.
  EXPECT_EQ(outcome("startTunnel", ValueMap{{"configJSON", 1}, {"engineID", "sing-box"}}),
            "tunnel.unsafe_configuration");
  EXPECT_EQ(outcome("startTunnel", Value("x")), "tunnel.unsafe_configuration");
  EXPECT_EQ(starts().size(), 1U);
  EXPECT_EQ(outcome("startTunnel", startArguments(noTunnel)), "ok");
  EXPECT_FALSE(controller->allowsProbeAttestation());
}

// Each step sets up one reason for a conflict: another build's tunnel, the environment lock, the
// start lease and a profile list that cannot be loaded. Each must be cleared or outweighed before
// the next, or the later checks would pass for the wrong reason.
TEST_F(TunnelStartStopTest, ConflictsAreRefusedBeforeTheProfileIsTouched) {
  ScriptedProviderBehavior held;
  // Holding the start keeps the staging profile in its connecting state, which shows that a tunnel
  // still coming up already counts as a conflict.
  held.start = ScriptedProviderBehavior::Start::kHold;
  vpn.setBehavior(held);
  const auto staging = saveProfile(tunnelProfile(QString::fromLatin1(kStagingProvider),
                                                 ValueMap{{"nuvrelEnvironment", "staging"}}));
  staging->connection()->startTunnel();
  settle();
  std::string message;
  EXPECT_EQ(outcome("startTunnel", startArguments(), &message), "vpn.conflict");
  EXPECT_EQ(message, kOtherApp);
  // The one save is the staging profile written by this test, so the refused start wrote nothing.
  EXPECT_EQ(saves(), 1U);
  vpn.completeHeldStarts();
  settle();
  staging->connection()->stopTunnel();
  settle();
  // Held starts would keep the own profile further down from connecting, so the scripted behaviour
  // is replaced first.
  scriptProviders();

  // With no own tunnel up, a held environment lock means that something else holds it. Once the
  // own profile is connected, the same lock no longer blocks a start.
  environmentLockHeld = true;
  EXPECT_EQ(outcome("startProbe", {}, &message), "vpn.conflict") << "only the lock is held";
  // A probe start that fails leaves the flag down, both when it is refused here and when it times
  // out in the confirmation test.
  EXPECT_FALSE(controller->allowsProbeAttestation());
  const auto own = ownProfile(true);
  EXPECT_EQ(outcome("startTunnel", startArguments()), "ok") << "the own tunnel holds the lock";

  {
    // Holds the lease on the path the controller uses. The block limits its lifetime, so the load
    // failure below is tested without it.
    const AppleTunnelStartLease other(leasePath);
    EXPECT_EQ(outcome("startTunnel", startArguments(), &message), "vpn.conflict");
    EXPECT_EQ(message, kOtherApp);
  }
  // When the profiles cannot be read, a conflict cannot be ruled out, so the start is refused as
  // one.
  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed));
  EXPECT_EQ(outcome("startTunnel", startArguments()), "vpn.conflict");
}

TEST_F(TunnelStartStopTest, AnotherVpnOnTheRouteIsAConflict) {
  // The folder gets no type file, so the interface is recognised by its name.
  QDir(sysfs.path()).mkpath(QStringLiteral("class/net/wg0"));
  vpn.setPrimaryInterface(QStringLiteral("wg0"));
  std::string message;
  EXPECT_EQ(outcome("startTunnel", startArguments(), &message), "vpn.conflict");
  EXPECT_EQ(message, "Another VPN is active.");
  EXPECT_EQ(saves(), 0U);
}

// With neither profile active, nothing tells which one to use. The channel reports its own
// configure code but passes on the message of the duplicate-profile error.
TEST_F(TunnelStartStopTest, TwoInactiveOwnProfilesCannotBeConfigured) {
  ownProfile();
  ownProfile();
  std::string message;
  EXPECT_EQ(outcome("startTunnel", startArguments(), &message), "tunnel.configure_failed");
  EXPECT_EQ(message, TunnelProfileError::duplicateProfiles().message().toStdString());
}

TEST_F(TunnelStartStopTest, AStaleConfigurationIsWrittenAndStartedOnceMore) {
  // Two refusals are queued because the first stale error leads to one more attempt. The second
  // one ends the call, and its text becomes the message.
  vpn.refuseNextStarts({VpnError(VpnErrorCode::kConfigurationStale, QStringLiteral("stale")),
                        VpnError(VpnErrorCode::kConfigurationStale, QStringLiteral("stale"))});
  std::string message;
  EXPECT_EQ(outcome("startTunnel", startArguments(), &message), "tunnel.start_failed");
  EXPECT_EQ(message, "stale");
  // The profile is saved once before each start, giving two saves for two starts. Refused starts
  // are logged too.
  EXPECT_EQ(saves(), 2U) << "written again before the second start";
  EXPECT_EQ(starts().size(), 2U);

  // The retry's own error decides the answer, so a stale error followed by a write failure is
  // reported as a permission problem.
  vpn.refuseNextStarts({VpnError(VpnErrorCode::kConfigurationStale),
                        VpnError(VpnErrorCode::kConfigurationReadWriteFailed)});
  EXPECT_EQ(outcome("startTunnel", startArguments(), &message),
            "vpn.configuration_permission_unavailable");
  EXPECT_EQ(message, "The VPN configuration could not be saved.");

  vpn.refuseNextStarts({VpnError(VpnErrorCode::kConfigurationStale)});
  EXPECT_EQ(outcome("startTunnel", startArguments()), "ok") << "the second start goes through";
  // The queued refusal is meant for the next start, and the stop in between does not use it up. A
  // disabled configuration is not stale, so it fails at the first attempt.
  vpn.refuseNextStarts({VpnError(VpnErrorCode::kConfigurationDisabled)});
  call("stop");
  settle();
  EXPECT_EQ(outcome("startTunnel", startArguments()), "tunnel.start_failed") << "no retry";
}

TEST_F(TunnelStartStopTest, TheConfirmationEndsOnTheFenceOrTheTimeLimit) {
  // The service takes the start but the status does not move, so only the time limit can end this
  // wait.
  vpn.ignoreStarts(true);
  const auto begun = scheduler.now();
  std::string message;
  EXPECT_EQ(outcome("startProbe", {}, &message), "connection.native_start_pending");
  EXPECT_EQ(message, kNotConfirmed);
  // Time is measured on the scheduler's clock, and anything from 24.8 to 25.2 seconds passes.
  EXPECT_NEAR(elapsedSeconds(begun), 25.0, 0.2);
  EXPECT_FALSE(controller->allowsProbeAttestation());
  // Constructing a lease throws while another one holds the path, so a construction that succeeds
  // proves the failed start gave its lease back.
  EXPECT_NO_THROW(AppleTunnelStartLease{leasePath}) << "the lease is released";

  // The call is kept as a future because the test has to act while it waits. One second is far
  // below the 25 second limit, so only the fence can end it.
  const Future<Value> waiting = tunnel.invoke("startTunnel", startArguments());
  runFor(milliseconds(1000));
  ASSERT_FALSE(waiting.isReady());
  fence.tryActivate();
  EXPECT_EQ(outcomeOf(waiting, &message), "connection.cancelled");
  EXPECT_EQ(message, kNotConfirmed);
  // A start made while the fence is already up is refused with a code of its own, different from
  // the one for a start that was cut short.
  EXPECT_EQ(outcome("startTunnel", startArguments()), "update.preparation_in_progress");
  fence.deactivate();
}

TEST_F(TunnelStartStopTest, StopCancelsTheRecoveryAndStopsWhateverItGives) {
  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed, QStringLiteral("denied")));
  std::string message;
  EXPECT_EQ(outcome("stop", {}, &message), "tunnel.stop_failed");
  EXPECT_EQ(message, "denied");
  vpn.failLoads(std::nullopt);
  EXPECT_EQ(call("stop"), Value()) << "no own profile";
  // Both stops cancelled the recovery, including the one that failed to load the profiles, so the
  // cancel does not depend on finding a profile.
  EXPECT_EQ(recovery->cancels, 2);

  const auto own = ownProfile(true);
  // A failing cancel must not keep the tunnel up: the stop still goes through, and the attempt is
  // counted.
  recovery->cancelFails = true;
  EXPECT_EQ(call("stop"), Value());
  settle();
  EXPECT_EQ(own->connection()->status(), VpnStatus::kDisconnected);
  EXPECT_EQ(recovery->cancels, 3);
}

TEST_F(TunnelStartStopTest, AStoppedArmedTunnelStaysDown) {
  const auto own = armedProfile();
  EXPECT_EQ(call("stop"), Value());
  settle();
  // Gives the on-demand rules five seconds to act. The tunnel stays down only because the stop
  // also turned the rules off in the stored profile.
  runFor(milliseconds(5000));
  EXPECT_EQ(own->connection()->status(), VpnStatus::kDisconnected);
  EXPECT_FALSE(profiles().front()->configuration().onDemandEnabled);
  EXPECT_EQ(starts().size(), 1U) << "the on-demand rules started it again";

  // The stop changed the stored profile, so this manager is loaded again before it starts the
  // tunnel.
  run(loadFromPreferences(own));
  own->connection()->startTunnel();
  settle();
  // With the rules switched on again behind the running tunnel, the next stop has something to
  // save, and that save is then denied.
  run(userEdit(own->profileId(),
               [](VpnProfileConfiguration& profile) { profile.onDemandEnabled = true; }));
  vpn.denySaves();
  std::string message;
  EXPECT_EQ(outcome("stop", {}, &message), "tunnel.stop_failed");
  EXPECT_EQ(message, "Permission denied.");
  EXPECT_EQ(vpn.events(VpnEvent::Kind::kStop).size(), 2U) << "stopped although the save failed";
}

TEST_F(TunnelStartStopTest, ApplyGoesOnlyToTheConnectedCachedProfile) {
  const std::string ai = routingFixture("sing_box_ai.json");
  const ValueMap arguments{{"engineID", "sing-box"}, {"configJSON", ai}};
  // The apply does not look for a profile itself. It fails until an earlier call, here
  // readDiagnosticStatus, has cached one.
  EXPECT_EQ(outcome("applyConfiguration", arguments), "policy.apply_unavailable")
      << "nothing cached";
  const auto own = ownProfile(true);
  call("readDiagnosticStatus");
  const auto messages = [this] { return vpn.events(VpnEvent::Kind::kMessage).size(); };
  // Taken after the diagnostic read, so that whatever the read sent to the provider is not counted
  // against the refused applies.
  const std::size_t before = messages();
  std::string message;
  ValueMap extra = arguments;
  // The arguments must hold exactly the two known keys. One more is enough to refuse a
  // configuration that is accepted further down.
  extra.set("mode", "ai");
  EXPECT_EQ(outcome("applyConfiguration", extra, &message), "policy.apply_unavailable");
  EXPECT_EQ(message, "The active tunnel cannot accept a policy update.");
  EXPECT_EQ(outcome("applyConfiguration",
                    ValueMap{{"engineID", "sing-box"},
                             {"configJSON", TunnelPlatformController::directOnlyConfiguration()}}),
            "policy.apply_unavailable");
  EXPECT_EQ(outcome("applyConfiguration",
                    ValueMap{{"engineID", "sing-box"}, {"configJSON", "\xEF\xBB\xBF" + ai}}),
            "policy.apply_unavailable")
      << "a leading byte-order mark";
  EXPECT_EQ(messages(), before) << "nothing refused is sent";

  const struct {
    std::optional<std::string> reply;
    // Only a JSON object whose success is the boolean true counts. The text "true", an array and a
    // missing reply all fail, while additional keys in the object do no harm.
    const char* outcome;
  } replies[] = {{R"({"success":false})", "policy.apply_failed"},
                 {R"({"success":"true"})", "policy.apply_failed"},
                 {R"([true])", "policy.apply_failed"},
                 {std::nullopt, "policy.apply_failed"},
                 {R"({"success":true,"detail":1})", "ok"}};
  for (const auto& c : replies) {
    providerReplies(c.reply);
    EXPECT_EQ(outcome("applyConfiguration", arguments, &message), c.outcome)
        << c.reply.value_or("no reply");
  }
  // The last message belongs to the last row. It is compared as parsed JSON, so key order and
  // spacing do not matter.
  const Bytes sent = vpn.events(VpnEvent::Kind::kMessage).back().message;
  EXPECT_EQ(parseJson(std::string(sent.begin(), sent.end())),
            Value(ValueMap{
                {"method", "applyConfiguration"}, {"engineID", "sing-box"}, {"configJSON", ai}}));

  // The profile is still cached, but a reasserting tunnel is not a connected one, so the apply is
  // refused again.
  vpn.providerReasserts(own->profileId(), true);
  settle();
  EXPECT_EQ(outcome("applyConfiguration", arguments), "policy.apply_unavailable");
}

TEST_F(TunnelStartStopTest, ASilentProviderFailsTheApplyAtItsBound) {
  scriptProviders(ScriptedProviderBehavior::Reply::kNever);
  ownProfile(true);
  call("readDiagnosticStatus");
  // The clock is read after the diagnostic read, since that call may itself spend time waiting for
  // the silent provider.
  const auto begun = scheduler.now();
  std::string message;
  EXPECT_EQ(outcome("applyConfiguration",
                    ValueMap{{"engineID", "sing-box"},
                             {"configJSON", routingFixture("sing_box_full.json")}},
                    &message),
            "policy.apply_failed");
  // The message had been sent before the wait ran out, so the code is that of a failed apply and
  // not of an unavailable one.
  EXPECT_EQ(message, "The active policy was not changed.");
  EXPECT_EQ(elapsedSeconds(begun), 10.0);
}

}  // namespace
}  // namespace nuvrel::host::testing

/*
 * Drives the VPN path probe through its method channel, then tests the reply parser, the reply
 * gate and the list of origins alone. A probe checks its arguments and the stored install record,
 * loads the profiles, sends one message to the single connected profile of this install, and reads
 * the record and tunnel state again before it trusts the reply. The install record and the fake
 * VPN service are the shared state, so a test writes the record first and builds its profile from
 * it. Provider replies arrive on the Qt loop while time-outs run on the virtual scheduler, so the
 * helpers have to serve both.
 */
#include "host/native_runtime/vpn_path_probe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "host/native_runtime/tests/auth_channel_fixture.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"
#include "host/platform/vpn/tests/vpn_test_support.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::host::testing {
namespace {

using std::chrono::milliseconds;

// Thirty-two lower-case hex digits, the form a nonce must have. The refusal tests vary its length
// and case.
const std::string kNonce(32, 'a');
// The same text goes into the install record, the keychain material and the expected digest. The
// bytes must agree in all three, since the probe compares a hash and not the parsed settings.
const std::string kAiConfig =
    R"({"dns":{"final":"local-dns"},"inbounds":[{"type":"tun","tag":"nuvrel-tun"}],"route":{"final":"direct"}})";

// Builds a complete expected answer, so tests compare status, duration and egress together. The
// defaults are what an answer without a measurement carries.
Value result(const char* status, std::int64_t durationMs = 0, const char* egress = "unknown") {
  return vpnProbeResult(QString::fromLatin1(status), durationMs, QString::fromLatin1(egress));
}

const Value kUnavailable = result("unavailable");
const Value kChanged = result("changed");

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The duration is pasted in without quotes, so a caller can supply raw JSON such as 12.0, true or
// a quoted "12" to test how strictly the number is read.
std::string replyText(const char* status, const char* duration, const char* egress,
                      const char* dns = "unknown") {
  return std::string("{\"status\":\"") + status + "\",\"durationMs\":" + duration +
         ",\"egressMatch\":\"" + egress + "\",\"dnsStatus\":\"" + dns + "\"}";
}

// Parses what was sent, so tests compare keys and values and not the spelling of the JSON.
ValueMap keysOf(const Bytes& message) {
  return parseJson(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()))
      .asMap();
}

// The defaults fit the record that installed() writes, so a test that changes one argument knows
// which check refused it.
ValueMap request(std::string nonce = kNonce, std::string origin = "https://api.nuvrel.com",
                 std::string nodeId = kNode) {
  return ValueMap{{"nonce", nonce}, {"nodeId", nodeId}, {"origin", origin}};
}

// The probe on the fixture's channel, with profiles of this build on the fake VPN service.
class VpnPathProbeTest : public AuthChannelTest {
 protected:
  // Runs the Qt loop, where provider replies and store completions land, and the virtual-time
  // work they cause, without moving virtual time; false when the wall-clock watchdog ran out.
  bool pump(const std::function<bool()>& done) {
    // Virtual time stands still in here, so the limit has to be real time; otherwise a reply that
    // never came would hang the test.
    QElapsedTimer watchdog;
    watchdog.start();
    while (!done()) {
      // The two loops feed each other: a reply delivered by Qt queues scheduler work, and that
      // work may send the next request back through Qt. Running one of them alone could leave the
      // probe halfway.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      scheduler.runUntilIdle();
      if (watchdog.elapsed() > 5000) return false;
    }
    return true;
  }
  // On a time-out this returns an empty value and does not read the unfinished future, so the test
  // reports a failure and carries on.
  Value answer(const Future<Value>& reply) {
    EXPECT_TRUE(pump([&] { return reply.isReady(); })) << "probe still pending";
    return reply.isReady() ? reply.result() : Value();
  }
  Value probe(ValueMap arguments = request()) { return answer(invoke("probeVpnPath", arguments)); }

  // Returns the record as written, so that providerConfiguration() can build a profile naming the
  // same operation, generation and material.
  StoredNativeInstallRecord installed(const StoredNativeInstallIntent& intent = installIntent()) {
    StoredNativeInstallRecord stored = record(intent, true, kAiConfig);
    journal().writeInstallRecord(stored);
    return stored;
  }

  // These entries tie a saved profile to one install. The tests alter the environment, the
  // operation and the generation, and the altered profile is then no longer taken for this
  // install's own.
  static ValueMap providerConfiguration(const StoredNativeInstallRecord& stored) {
    return ValueMap{{"nuvrelEnvironment", "production"},
                    {"nuvrelNativeOperationId", stored.intent.operationId.toStdString()},
                    {"nuvrelNativeGeneration", stored.intent.generation},
                    {"nuvrelNativeMaterialReference", stored.materialReference.toStdString()}};
  }

  // Each call adds another profile to the fake service, so calling it twice with the same
  // configuration gives two own profiles. The profile is saved before the tunnel starts, and the
  // helper waits for the connected status because starting does not finish at once.
  std::shared_ptr<VpnManager> profile(ValueMap configuration, bool connect = true) {
    auto manager = vpn.service()->newManager();
    VpnProfileConfiguration profile;
    profile.localizedDescription = QStringLiteral("Nuvrel");
    profile.enabled = true;
    profile.protocol = VpnProviderProtocol{
        VpnProtocolKind::kTunnelProvider, QStringLiteral("com.nuvrel.client.tunnel"),
        QStringLiteral("Nuvrel"), false, std::move(configuration)};
    manager->setConfiguration(profile);
    EXPECT_FALSE(test::save(manager));
    if (connect) {
      manager->connection()->startTunnel();
      EXPECT_TRUE(test::waitForStatus(manager->connection(), VpnStatus::kConnected));
    }
    return manager;
  }

  // Scripts the same answer for whatever message arrives. The text is captured by value, as the
  // provider uses it long after this call has returned.
  void replyWith(std::string reply, ScriptedProviderBehavior::Reply mode =
                                        ScriptedProviderBehavior::Reply::kImmediate) {
    ScriptedProviderBehavior behavior;
    behavior.reply = mode;
    behavior.answer = [reply](const Bytes&) { return std::optional<Bytes>(bytesOf(reply)); };
    vpn.setBehavior(behavior);
  }

  // The event log is not cleared between probes, so the counts that tests check are totals since
  // the start of the test.
  std::vector<Bytes> messages() const {
    std::vector<Bytes> sent;
    for (const VpnEvent& event : vpn.events(VpnEvent::Kind::kMessage))
      sent.push_back(event.message);
    return sent;
  }
  // Profiles are loaded only once the checks at the call have passed, so a count of 0 shows that a
  // request was refused before the VPN service was touched.
  std::size_t loads() const { return vpn.events(VpnEvent::Kind::kLoad).size(); }
};

TEST_F(VpnPathProbeTest, TheChecksAtTheCallAnswerAtOnce) {
  EXPECT_EQ(probe(), kUnavailable) << "no install record";
  StoredNativeInstallRecord stored = installed();
  // Each row breaks one rule. The first nonce is 31 letters plus an upper-case one, so its length
  // is right and only its case can refuse it. Origins are matched as exact text: a trailing slash
  // or a capital in the host is refused even though the URL would lead to the same server.
  const struct {
    const char* name;
    ValueMap arguments;
  } refused[] = {
      {"upper-case nonce", request(std::string(31, 'a') + "A")},
      {"31 characters", request(std::string(31, 'a'))},
      {"33 characters", request(std::string(33, 'a'))},
      {"fourth key", withEntry(request(), "extra", "x")},
      {"non-text value",
       ValueMap{{"nonce", kNonce}, {"nodeId", 7}, {"origin", "https://api.nuvrel.com"}}},
      {"trailing slash", request(kNonce, "https://api.nuvrel.com/")},
      {"other case", request(kNonce, "https://API.nuvrel.com")},
      {"unknown origin", request(kNonce, "https://example.com")},
      {"other node", request(kNonce, "https://api.nuvrel.com", kOtherNode)},
  };
  for (const auto& c : refused) EXPECT_EQ(probe(c.arguments), kUnavailable) << c.name;
  EXPECT_EQ(answer(invoke("probeVpnPath", kNonce)), kUnavailable) << "not a map";

  // Every edit starts from a new copy of the good record, so an earlier change, such as material
  // that is not ready, cannot be the reason for a later refusal.
  const auto refusedRecord = [&](const char* name, auto edit) {
    StoredNativeInstallRecord changed = stored;
    edit(changed);
    journal().writeInstallRecord(changed);
    EXPECT_EQ(probe(), kUnavailable) << name;
  };
  refusedRecord("not ready", [](auto& r) { r.materialReady = false; });
  refusedRecord("stop requested", [](auto& r) { r.stopRequested = true; });
  refusedRecord("no digest", [](auto& r) { r.configurationDigest.reset(); });
  // The record is complete and ready but belongs to a different session, so one user's install is
  // not probed on behalf of another.
  StoredNativeInstallIntent otherSession = installIntent();
  otherSession.sessionId = QString::fromLatin1(kOtherSessionId);
  installed(otherSession);
  EXPECT_EQ(probe(), kUnavailable) << "the record of another session";
  // There is no profile in this test, so a probe that had gone on would have answered unavailable
  // too. The load count is what separates an early refusal from a search that found nothing.
  EXPECT_EQ(loads(), 0u) << "no probe task ran";

  // The first read of the record is the one place a storage failure is the channel's error.
  putFile(NativeConnectionMetadataStore::kInstallKey, "{not json");
  EXPECT_EQ(outcome("probeVpnPath", request()), "auth.secure_storage_invalid");
}

// Uses the packet tunnel extension itself in place of a scripted reply, so both ends of the
// message format are tested against each other. The record, the keychain item and the profile must
// all describe the same install for it to confirm.
TEST_F(VpnPathProbeTest, TheRunningExtensionConfirmsThePath) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  PacketTunnelExtension::Options options;
  options.keychain = fakeKeychain;
  options.lockPath =
      QDir(runtime.path()).filePath(QString::fromLatin1(kPacketTunnelEnvironmentLockName));
  options.clockMs = [] { return std::int64_t{1767000000000}; };
  options.journal = std::make_shared<PacketTunnelJournal>(options.clockMs);
  options.traffic = std::make_shared<PacketTunnelTrafficMeter>();
  // The factory is set before profile() starts the tunnel, so that the extension is what serves
  // the connection.
  vpn.setProviderFactory(PacketTunnelExtension::factory(options));

  const StoredNativeInstallRecord stored = installed();
  const PacketTunnelMaterial material{1, stored.intent.operationId, stored.intent.generation,
                                      kAiConfig};
  // The record and the material derive the reference separately. If they disagreed, the keychain
  // item below would be stored under a name that the profile does not point to, so the test stops
  // here.
  ASSERT_EQ(material.materialReference(), stored.materialReference);
  const std::string form =
      writeJson(ValueMap{{"version", 1},
                         {"operationId", stored.intent.operationId.toStdString()},
                         {"generation", stored.intent.generation},
                         {"configJSON", kAiConfig}},
                JsonStyle::SortedKeys);
  // The extension gets its configuration from this keychain item, found by the reference in the
  // profile. The item must exist before the tunnel starts.
  fakeKeychain->put(packetTunnelMaterialKey(PacketTunnelEdition{}, stored.materialReference),
                    bytesOf(form));
  profile(providerConfiguration(stored));

  // The .invalid domain is reserved and does not resolve, so the test depends on no outside
  // server.
  EXPECT_EQ(probe(request(kNonce, "https://api.nuvrel.invalid")), result("confirmed"));
  ASSERT_EQ(messages().size(), 1u);
  // The complete map is compared, so an added key fails as surely as a missing one. The
  // configuration travels as its SHA-256 digest and not as text.
  EXPECT_EQ(keysOf(messages()[0]),
            (ValueMap{{"command", "vpnProbe.v1"},
                      {"nonce", kNonce},
                      {"nodeId", kNode},
                      {"origin", "https://api.nuvrel.invalid"},
                      {"configurationDigest", sha256Hex(kAiConfig)},
                      {"materialReference", stored.materialReference.toStdString()}}));
}

TEST_F(VpnPathProbeTest, OnlyOneConnectedProfileOfThisInstallIsAsked) {
  const StoredNativeInstallRecord stored = installed();
  replyWith(replyText("confirmed", "12", "matched"));
  // The profile matches the install in everything but is not connected, so there is nobody to ask.
  auto own = profile(providerConfiguration(stored), false);
  EXPECT_EQ(probe(), kUnavailable) << "not connected";

  ValueMap boolGeneration = providerConfiguration(stored);
  // A loose conversion could read true as the number 1, so the generation has to match in type as
  // well as in value.
  boolGeneration.set("nuvrelNativeGeneration", true);
  ValueMap otherOperation = providerConfiguration(stored);
  otherOperation.set("nuvrelNativeOperationId", kOtherOperation);
  // The same profile is edited in each round, so there is never a second one to explain the
  // refusal. Ending each round disconnected makes the next wait for the connected status depend on
  // the new start.
  for (const ValueMap& stale : {boolGeneration, otherOperation}) {
    VpnProfileConfiguration edited = own->configuration();
    edited.protocol->providerConfiguration = stale;
    own->setConfiguration(edited);
    ASSERT_FALSE(test::save(own));
    own->connection()->startTunnel();
    ASSERT_TRUE(test::waitForStatus(own->connection(), VpnStatus::kConnected));
    EXPECT_EQ(probe(), kUnavailable);
    own->connection()->stopTunnel();
    ASSERT_TRUE(test::waitForStatus(own->connection(), VpnStatus::kDisconnected));
  }
  // The staging build's profile is not this build's.
  ValueMap staging = providerConfiguration(stored);
  staging.set("nuvrelEnvironment", "staging");
  profile(staging);
  own->setConfiguration([&] {
    VpnProfileConfiguration c = own->configuration();
    c.protocol->providerConfiguration = providerConfiguration(stored);
    return c;
  }());
  ASSERT_FALSE(test::save(own));
  own->connection()->startTunnel();
  ASSERT_TRUE(test::waitForStatus(own->connection(), VpnStatus::kConnected));
  // Two profiles are connected at this point. Were the staging one counted as this build's, the
  // probe would find two candidates and refuse.
  EXPECT_EQ(probe(), result("confirmed", 12, "matched"));
  // The one message belongs to the confirmed probe, so none of the refused ones before it reached
  // a provider.
  EXPECT_EQ(messages().size(), 1u);

  // With two matching profiles connected the probe cannot tell which tunnel carries the traffic,
  // so it refuses and does not pick one.
  profile(providerConfiguration(stored));
  EXPECT_EQ(probe(), kUnavailable) << "two own profiles";
  EXPECT_EQ(messages().size(), 1u) << "nothing sent";
}

TEST_F(VpnPathProbeTest, TheReplyWaitsAtMostEightSecondsOfVirtualTime) {
  const StoredNativeInstallRecord stored = installed();
  replyWith(replyText("confirmed", "30", "matched"), ScriptedProviderBehavior::Reply::kHold);
  profile(providerConfiguration(stored));

  Future<Value> reply = invoke("probeVpnPath", request());
  // The message has to reach the provider before time moves, so that the whole budget is spent
  // waiting for the reply.
  ASSERT_TRUE(pump([&] { return vpn.heldReplyCount() == 1; }));
  // 7999 ms leaves the probe one millisecond short of its 8000 ms budget, and the single step that
  // follows ends it. Together they fix the exact limit.
  scheduler.advance(milliseconds(7999));
  pump([] { return true; });
  EXPECT_FALSE(reply.isReady());
  scheduler.advance(milliseconds(1));
  EXPECT_EQ(answer(reply), kUnavailable);
  // The late reply finds the gate closed.
  vpn.releaseHeldReplies();
  // Draining the Qt loop delivers the late reply, and the scheduler then runs whatever it caused.
  // Both are needed before the unchanged result means anything.
  test::drainMainLoop();
  scheduler.runUntilIdle();
  EXPECT_EQ(reply.result(), kUnavailable);

  // The same silence after the install changed answers changed.
  reply = invoke("probeVpnPath", request());
  // Releasing the first reply emptied the held list, so a count of 1 here can only be the second
  // probe's message.
  ASSERT_TRUE(pump([&] { return vpn.heldReplyCount() == 1; }));
  // The stop is recorded while the probe is waiting. At the time-out the record is read again, and
  // that change takes precedence over the missing reply.
  EXPECT_TRUE(NativeConnectionInstallJournal(*auth).persistNativeConnectionStop(stored.intent));
  scheduler.advance(VpnPathProbe::kReplyBudget);
  EXPECT_EQ(answer(reply), kChanged);
}

// The held reply would confirm the path, so an answer of changed can come only from the second
// look at the record, the session and the tunnel after the reply has arrived.
TEST_F(VpnPathProbeTest, AChangeWhileWaitingOverridesTheReply) {
  const StoredNativeInstallRecord stored = installed();
  replyWith(replyText("confirmed", "30", "matched"), ScriptedProviderBehavior::Reply::kHold);
  auto own = profile(providerConfiguration(stored));
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"stop requested",
       [&] { NativeConnectionInstallJournal(*auth).persistNativeConnectionStop(stored.intent); }},
      {"re-installed", [&] { installed(installIntent(kOtherOperation)); }},
      {"record gone", [&] { journalFiles->remove(NativeConnectionMetadataStore::kInstallKey); }},
      {"signed out", [&] { auth->clearSession(); }},
  };
  for (const auto& c : changes) {
    // Record and session are put back each round, since the change before it removed or replaced
    // one of them and the next probe would otherwise be refused at the call.
    journal().writeInstallRecord(stored);
    auth->writeSession(opaqueSession());
    const Future<Value> reply = invoke("probeVpnPath", request());
    // The change must come after the message has gone out. Made any earlier, it would be caught by
    // the first checks and answered as unavailable.
    ASSERT_TRUE(pump([&] { return vpn.heldReplyCount() == 1; })) << c.name;
    c.change();
    vpn.releaseHeldReplies();
    EXPECT_EQ(answer(reply), kChanged) << c.name;
  }
  journal().writeInstallRecord(stored);
  auth->writeSession(opaqueSession());
  const Future<Value> reply = invoke("probeVpnPath", request());
  ASSERT_TRUE(pump([&] { return vpn.heldReplyCount() == 1; }));
  // The record and session stay valid here, and only the connection goes down. This case runs last
  // because the tunnel would have to be started again for another probe.
  own->connection()->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(own->connection(), VpnStatus::kDisconnected));
  vpn.releaseHeldReplies();
  EXPECT_EQ(answer(reply), kChanged) << "tunnel down";
}

// The reply arrives off the main thread and must still complete the channel call once. A duration
// of 8000 is the highest the format allows, so it also has to come through unchanged.
TEST_F(VpnPathProbeTest, AReplyFromAProviderThreadIsAnsweredOnce) {
  const StoredNativeInstallRecord stored = installed();
  replyWith(replyText("failed", "8000", "mismatched"),
            ScriptedProviderBehavior::Reply::kFromOtherThread);
  profile(providerConfiguration(stored));
  const Future<Value> reply = invoke("probeVpnPath", request());
  EXPECT_EQ(answer(reply), result("failed", 8000, "mismatched"));
  // Runs the clock past the budget after the answer has been given, in case a timer left behind
  // tries to finish the call again.
  scheduler.advance(VpnPathProbe::kReplyBudget);
  pump([] { return true; });
  EXPECT_EQ(reply.result(), result("failed", 8000, "mismatched")) << "the timer changes nothing";
}

TEST_F(VpnPathProbeTest, TheProbeGivesUpWhenItsControllerIsGone) {
  const StoredNativeInstallRecord stored = installed();
  profile(providerConfiguration(stored));
  // Calls that arrive on the Qt loop, so that the probe's first step waits on virtual time.
  InProcessMessenger mainLoopMessenger;
  controller->registerOn(mainLoopMessenger.host());
  const Future<Value> reply =
      MethodChannel(mainLoopMessenger.app(), AuthKeychainController::kChannelName)
          .invoke("probeVpnPath", request());
  // Stops when the call has arrived but its first step is still queued. pump() would not do here,
  // as it also runs the scheduler and would carry the probe past that point.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return scheduler.pendingTasks() + scheduler.pendingTimers() > 0; }, 5000));
  // Destroys the owner while the step is pending. The step must notice this and answer, so the
  // caller is not left waiting, and must not load profiles or send anything.
  controller.reset();
  EXPECT_EQ(answer(reply), kUnavailable);
  EXPECT_EQ(loads(), 0u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(VpnPathProbeTest, CancelGoesToEveryConnectedOwnProfileOnly) {
  // A cancel returns null whether or not it did anything, so the load and message counts are the
  // only evidence of what happened.
  EXPECT_TRUE(
      answer(invoke("cancelVpnPathProbe", ValueMap{{"nonce", std::string(31, 'a')}})).isNull());
  // The nonce is good, but the number beside it is not text, and that is enough to refuse the
  // arguments.
  EXPECT_TRUE(answer(invoke("cancelVpnPathProbe", ValueMap{{"nonce", kNonce}, {"x", 1}})).isNull());
  EXPECT_EQ(loads(), 0u) << "bad nonces answer at once";

  const StoredNativeInstallRecord stored = installed();
  profile(providerConfiguration(stored), false);
  EXPECT_TRUE(answer(invoke("cancelVpnPathProbe", ValueMap{{"nonce", kNonce}})).isNull());
  EXPECT_TRUE(messages().empty()) << "no connected own profile";

  profile(providerConfiguration(stored));
  // A further text entry is accepted, unlike in a probe request, but is not passed on: the message
  // holds just the command and the nonce. Two own profiles exist by now, and the single message
  // shows that the disconnected one was left out.
  EXPECT_TRUE(answer(invoke("cancelVpnPathProbe", ValueMap{{"nonce", kNonce}, {"other", "kept"}}))
                  .isNull());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(keysOf(messages()[0]),
            (ValueMap{{"command", "vpnProbe.cancel.v1"}, {"nonce", kNonce}}));
}

TEST(VpnProbeReplyTest, OnlyTheReplyFormatPasses) {
  const std::string padded = [] {
    std::string text = replyText("confirmed", "1", "matched");
    // Spaces after the opening brace are valid JSON, so the reply grows to exactly 512 bytes
    // without changing its meaning. The row that adds one more space makes 513 and is refused for
    // its size alone.
    text.insert(1, 512 - text.size(), ' ');
    return text;
  }();
  ASSERT_EQ(padded.size(), 512u);
  // A reply passes only as a whole, and any flaw turns it into unavailable. A confirmed status
  // contradicts a mismatched egress, while a failed one may carry it. Durations run from 0 to 8000
  // and must be whole numbers: 12.0 reads as 12, but 12.5, 8001 and a quoted 12 are refused. All
  // four keys must be present, with no others.
  const struct {
    std::optional<std::string> reply;
    Value expected;
  } cases[] = {
      {replyText("confirmed", "120", "matched"), result("confirmed", 120, "matched")},
      {replyText("confirmed", "120", "unknown"), result("confirmed", 120, "unknown")},
      {replyText("confirmed", "120", "mismatched"), kUnavailable},
      {replyText("failed", "120", "mismatched"), result("failed", 120, "mismatched")},
      {replyText("changed", "0", "unknown"), kChanged},
      {replyText("unavailable", "0", "unknown"), kUnavailable},
      {replyText("broken", "0", "unknown"), kUnavailable},
      {replyText("failed", "8000", "matched"), result("failed", 8000, "matched")},
      {replyText("failed", "12.0", "matched"), result("failed", 12, "matched")},
      {replyText("failed", "8001", "matched"), kUnavailable},
      {replyText("failed", "-1", "matched"), kUnavailable},
      {replyText("failed", "12.5", "matched"), kUnavailable},
      {replyText("failed", "true", "matched"), kUnavailable},
      {replyText("failed", "\"12\"", "matched"), kUnavailable},
      {replyText("failed", "1", "other"), kUnavailable},
      {replyText("failed", "1", "matched", "ok"), kUnavailable},
      {R"({"status":"failed","durationMs":1,"egressMatch":"matched","dnsStatus":"unknown","x":1})",
       kUnavailable},
      {R"({"status":"failed","durationMs":1,"egressMatch":"matched"})", kUnavailable},
      {padded, result("confirmed", 1, "matched")},
      {" " + padded, kUnavailable},
      {"[1]", kUnavailable},
      {"not json", kUnavailable},
      {std::nullopt, kUnavailable},
  };
  for (const auto& c : cases) {
    const std::optional<Bytes> reply =
        c.reply ? std::optional<Bytes>(bytesOf(*c.reply)) : std::nullopt;
    EXPECT_EQ(parseVpnProbeReply(reply), c.expected) << c.reply.value_or("none");
  }
}

// The reply, the time-out and repeated callbacks may all try to finish one probe from different
// threads. The gate lets the first through and tells the rest that they lost.
TEST(VpnProbeReplyTest, TheFirstFinishWinsAcrossThreads) {
  const NativeVPNProbeReplyGate gate;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is copied into each thread, since it moves on while the threads start.
    // References to the gate and the counter are fine because all threads are joined before either
    // goes away.
    threads.emplace_back([&, i] {
      if (gate.finish(Bytes{static_cast<std::uint8_t>(i)})) ++winners;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  // An empty finish, as for a missing reply, loses in the same way and does not wipe the bytes
  // already delivered.
  EXPECT_FALSE(gate.finish(std::nullopt));
  const std::optional<Bytes> delivered = nuvrel::test::runToCompletion(gate.reply());
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->size(), 1u);
}

// The positions matter: production comes first, then staging, then the placeholder. The first two
// are compared with the checked-in environments, so changing a control plane address there without
// changing this list fails the test.
TEST(VpnProbeOriginsTest, TheOriginsAreTheControlPlanesAndThePlaceholder) {
  const auto& origins = allowedProbeOrigins();
  QString staging;
  QString production;
  for (const auto& manifest : app::RuntimeEnvironmentCatalog::checkedIn()) {
    if (manifest.name() == app::RuntimeEnvironmentName::staging) {
      staging = manifest.controlPlaneBaseUrl().toString();
    }
    if (manifest.name() == app::RuntimeEnvironmentName::production) {
      production = manifest.controlPlaneBaseUrl().toString();
    }
  }
  EXPECT_EQ(origins[0], production);
  EXPECT_EQ(origins[1], staging);
  const QUrl placeholder(origins[2]);
  EXPECT_EQ(placeholder.scheme(), QStringLiteral("https"));
  EXPECT_TRUE(placeholder.host().endsWith(QStringLiteral(".invalid")));
  // Requests are matched against these strings as text, so each must already be in the form QUrl
  // would write: https, with no path and no trailing slash.
  for (const QString& origin : origins) {
    const QUrl url(origin, QUrl::StrictMode);
    EXPECT_TRUE(url.isValid()) << origin.toStdString();
    EXPECT_EQ(url.scheme(), QStringLiteral("https")) << origin.toStdString();
    EXPECT_TRUE(url.path().isEmpty()) << origin.toStdString();
    EXPECT_FALSE(origin.endsWith(QLatin1Char('/'))) << origin.toStdString();
    EXPECT_EQ(url.toString(), origin) << "already in its one spelling";
  }
  EXPECT_TRUE(isLowercaseHex(QString::fromStdString(kNonce), 32));
  // Sixteen of these letters take 32 bytes in UTF-8, yet none is a hex digit, so a matching byte
  // length is not enough to pass.
  EXPECT_FALSE(isLowercaseHex(QStringLiteral("é").repeated(16), 32)) << "bytes, not characters";
}

}  // namespace
}  // namespace nuvrel::host::testing

/*
 * Runs the simulated extension behind a fake VPN service and checks what a host would observe:
 * connection status, disconnect errors and replies to provider messages. The fixture wires one
 * keychain, traffic meter, clock and journal into the extension factory, so a test can change the
 * surroundings while a tunnel runs. A typical test keeps a material record, saves a profile that
 * refers to it, starts the connection and waits for a status before sending messages. Starts and
 * replies arrive through callbacks, hence the waits before the checks. The material reference, the
 * journal and the environment lock also have tests of their own that need no tunnel.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>

#include "base/crypto.h"
#include "base/json.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"
#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/platform/vpn/tests/vpn_test_support.h"

namespace nuvrel::host {
namespace {

using test::bytesOf;
using test::Captured;
using test::jsonOf;
using test::save;
using test::waitForStatus;

const QString kOperation = QStringLiteral("0b7f7f0e-2f43-4f6c-9c55-2f1f2a6e9a10");
constexpr std::int64_t kGeneration = 7;
// This configuration and the next differ in the final DNS server and the final route alone. The
// tests expect mode "ai" for local-dns with direct, and "full" for ai-dns with proxy.
const std::string kAiConfig =
    R"({"dns":{"final":"local-dns"},"inbounds":[{"type":"tun","tag":"nuvrel-tun"}],"route":{"final":"direct"}})";
const std::string kFullConfig =
    R"({"dns":{"final":"ai-dns"},"inbounds":[{"type":"tun","tag":"nuvrel-tun"}],"route":{"final":"proxy"}})";
// The whitespace is part of the value: digests are taken over the text, not over the parsed JSON.
const std::string kDirectOnly =
    "{\n  \"log\": { \"disabled\": true },\n  \"inbounds\": [],\n  \"outbounds\": [\n"
    "    { \"type\": \"direct\", \"tag\": \"direct\" }\n  ],\n  \"route\": { \"final\": "
    "\"direct\" }\n}";
const QString kAttempt = QStringLiteral("5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f");

// Sorted, so the expected key lists below must be written in alphabetical order.
std::vector<std::string> keysOf(const Value& value) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.asMap()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Operation and generation are fixed, so two records made here have references that differ in the
// digest part alone.
PacketTunnelMaterial material(const std::string& config) {
  return PacketTunnelMaterial{1, kOperation, kGeneration, config};
}

// Serves both as the keychain item and as the start option. It writes exactly the four keys, which
// the transfer decoder insists on.
Bytes storedForm(const PacketTunnelMaterial& record) {
  return bytesOf(writeJson(ValueMap{{"version", record.version},
                                    {"operationId", record.operationId.toStdString()},
                                    {"generation", record.generation},
                                    {"configJSON", record.configJSON}},
                           JsonStyle::SortedKeys));
}

// Member order matters: `fake_` is declared last because its path comes from `dir_`, and it is
// destroyed first, while the clock value, keychain, meter and journal that the extension options
// refer to still exist.
class PacketTunnelExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    lockPath_ = dir_.filePath(QStringLiteral("run/") +
                              QString::fromLatin1(kPacketTunnelEnvironmentLockName));
    // The lock file needs its parent directory in place before a start can take the lock.
    QDir().mkpath(dir_.filePath(QStringLiteral("run")));
    PacketTunnelExtension::Options options;
    options.keychain = keychain_;
    options.lockPath = lockPath_;
    // The clock reads the fixture's counter at the time of the call, so a test moves time for the
    // extension and the journal together by changing `now_`.
    options.clockMs = [this] { return now_.load(); };
    options.journal = std::make_shared<PacketTunnelJournal>(options.clockMs);
    options.traffic = traffic_;
    journal_ = options.journal;
    // `options.edition` stays at its default, the same edition keep() uses, so the extension looks
    // for the material under the key where the test put it.
    fake_.setProviderFactory(PacketTunnelExtension::factory(options));
  }

  // Keeps `record` in the keychain as the host would, and returns its reference.
  QString keep(const PacketTunnelMaterial& record) {
    const QString reference = record.materialReference();
    keychain_->put(packetTunnelMaterialKey(PacketTunnelEdition{}, reference), storedForm(record));
    return reference;
  }

  // The reference is passed in rather than computed, while operation and generation are the fixed
  // ones; a test can therefore point the profile at a record that does not fit.
  ValueMap nativeConfiguration(const QString& reference) {
    return ValueMap{{"nuvrelNativeOperationId", kOperation.toStdString()},
                    {"nuvrelNativeGeneration", kGeneration},
                    {"nuvrelNativeMaterialReference", reference.toStdString()},
                    {"nuvrelEnvironment", "production"}};
  }

  std::shared_ptr<VpnManager> profile(ValueMap providerConfiguration, bool onDemand = false) {
    auto manager = fake_.service()->newManager();
    VpnProfileConfiguration config;
    config.localizedDescription = QStringLiteral("Nuvrel");
    config.enabled = true;
    config.onDemandEnabled = onDemand;
    // One default rule is enough for the service to start the tunnel again after a stop.
    if (onDemand) config.onDemandRules = {VpnOnDemandRule{}};
    config.protocol = VpnProviderProtocol{
        VpnProtocolKind::kTunnelProvider, QStringLiteral("com.nuvrel.client.tunnel"),
        QStringLiteral("Nuvrel"), false, std::move(providerConfiguration)};
    manager->setConfiguration(config);
    EXPECT_FALSE(save(manager));
    return manager;
  }

  // The transfer holds the same bytes as the keychain item. The attempt id should turn up in the
  // first journal event of the session.
  ValueMap nativeOptions(const PacketTunnelMaterial& record) {
    return ValueMap{{"nuvrelNativeMaterialTransfer", storedForm(record)},
                    {"diagnosticAttemptId", kAttempt.toStdString()}};
  }

  // Both a callback that delivers no bytes and a wait that captures nothing come back as an empty
  // optional. The capture is shared with the callback, so a late reply still has somewhere to
  // write after the wait has ended.
  std::optional<Bytes> send(const std::shared_ptr<VpnConnection>& connection, Bytes message) {
    auto reply = std::make_shared<Captured<std::optional<std::optional<Bytes>>>>();
    connection->sendProviderMessage(std::move(message), [reply](auto bytes) { reply->set(bytes); });
    return reply->wait().value_or(std::nullopt);
  }

  // Empty when the session ended without an error, but also when no callback came in time, so
  // failure tests check has_value() or read the code.
  std::optional<VpnDisconnectError> lastError(const std::shared_ptr<VpnConnection>& connection) {
    auto error = std::make_shared<Captured<std::optional<VpnDisconnectError>>>();
    connection->fetchLastDisconnectError([error](auto e) { error->set(e); });
    return error->wait();
  }

  QTemporaryDir dir_;
  QString lockPath_;
  std::atomic<std::int64_t> now_{1767000000000};
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  std::shared_ptr<PacketTunnelTrafficMeter> traffic_ = std::make_shared<PacketTunnelTrafficMeter>();
  std::shared_ptr<PacketTunnelJournal> journal_;
  FakeVpnService fake_{dir_.path() + QStringLiteral("/vpn")};
};

TEST(PacketTunnelMaterialTest, TheReferenceIsTheDigestOfGenerationAndConfiguration) {
  const PacketTunnelMaterial record{1, kOperation, 1, "{}"};
  // The digest input is spelled out in bytes: "1", a line feed, then "{}".
  EXPECT_EQ(record.materialReference(),
            kOperation + "." + QString::fromStdString(sha256Hex(Bytes{0x31, 0x0A, 0x7B, 0x7D})));
  EXPECT_TRUE(isMaterialReference(record.materialReference()));
  // The operation id contains letters, so upper case really changes the text and the lowercase
  // pattern must refuse it.
  EXPECT_FALSE(isMaterialReference(record.materialReference().toUpper()));
  // Dropping one character leaves 63 digest digits where 64 are required.
  EXPECT_FALSE(isMaterialReference(record.materialReference().chopped(1)));
}

TEST_F(PacketTunnelExtensionTest, ANativeStartRunsTheStoredMaterialAndReportsIt) {
  struct Case {
    std::string config;
    const char* mode;
  };
  // Both rounds use the same operation and generation but keep separate items, because the
  // configuration is part of the reference.
  for (const Case& c : {Case{kAiConfig, "ai"}, Case{kFullConfig, "full"}}) {
    SCOPED_TRACE(c.mode);
    const PacketTunnelMaterial record = material(c.config);
    auto manager = profile(nativeConfiguration(keep(record)));
    auto connection = manager->connection();
    connection->startTunnel(nativeOptions(record));
    ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
    // The meter belongs to the fixture and is fed in both rounds, reaching 200 and 500 in the
    // second. The checks below therefore ask for at least 100 and 250.
    traffic_->add(100, 250);

    const Value status = jsonOf(send(connection, bytesOf("status")));
    EXPECT_EQ(status.get("engineID")->asString(), "sing-box");
    EXPECT_TRUE(status.get("running")->asBool());
    EXPECT_EQ(status.get("configurationDigest")->asString(), sha256Hex(c.config));
    EXPECT_EQ(status.get("routingMode")->asString(), c.mode);
    EXPECT_TRUE(status.get("trafficAvailable")->asBool());
    EXPECT_GE(status.get("uplinkBytes")->asInt(), 100);
    EXPECT_GE(status.get("downlinkBytes")->asInt(), 250);
    // The clock does not move in this test, so the start time must equal it exactly.
    EXPECT_EQ(status.get("startedAtMilliseconds")->asInt(), now_.load());
    EXPECT_TRUE(status.get("footprintBytes")->isInt());

    // The extension holds the environment lock until it stops.
    EXPECT_FALSE(PacketTunnelEnvironmentLock::acquire(lockPath_).has_value());
    connection->stopTunnel();
    ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
    // The lock acquired here is a temporary that is given up at the end of the statement, so the
    // next round's start finds it free.
    EXPECT_TRUE(PacketTunnelEnvironmentLock::acquire(lockPath_).has_value());
    EXPECT_FALSE(lastError(connection).has_value());
  }
}

// The cases take a configuration and options that would start, then spoil one value, so the
// expected code belongs to that value. The two checks after the loop leave both intact and change
// the surroundings instead.
TEST_F(PacketTunnelExtensionTest, AStartThatCannotRunFailsWithItsReason) {
  const PacketTunnelMaterial record = material(kAiConfig);
  const QString reference = keep(record);
  const PacketTunnelMaterial other = material(kFullConfig);
  struct Case {
    const char* name;
    std::function<void(ValueMap& config, ValueMap& options)> edit;
    PacketTunnelErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"wrong reference",
       [&](ValueMap& c, ValueMap&) {
         // Well formed, but no item was kept under this name, and the transferred record has a
         // different reference. The expected answer is invalid material, not unavailable material.
         c.set("nuvrelNativeMaterialReference", other.materialReference().toStdString());
       },
       PacketTunnelErrorCode::kMaterialInvalid},
      {"malformed reference",
       [](ValueMap& c, ValueMap&) { c.set("nuvrelNativeMaterialReference", "x"); },
       PacketTunnelErrorCode::kMaterialInvalid},
      {"other generation", [](ValueMap& c, ValueMap&) { c.set("nuvrelNativeGeneration", 8); },
       PacketTunnelErrorCode::kMaterialInvalid},
      {"generation as text", [](ValueMap& c, ValueMap&) { c.set("nuvrelNativeGeneration", "7"); },
       PacketTunnelErrorCode::kConfigurationMissing},
      {"transfer differs",
       [&](ValueMap&, ValueMap& o) {
         // The keychain item and the profile still agree here; the transferred record alone has
         // the other configuration, and that must be enough to refuse the start.
         o.set("nuvrelNativeMaterialTransfer",
               nativeOptions(other).at("nuvrelNativeMaterialTransfer"));
       },
       PacketTunnelErrorCode::kMaterialInvalid},
      {"retired", [](ValueMap& c, ValueMap&) { c.set("nuvrelNativeAuthorizationRetired", true); },
       PacketTunnelErrorCode::kAuthorizationRetired},
      {"other edition", [](ValueMap& c, ValueMap&) { c.set("nuvrelEnvironment", "staging"); },
       PacketTunnelErrorCode::kEnvironmentMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for the edit, so a spoiled value does not carry over into the next case.
    ValueMap config = nativeConfiguration(reference);
    ValueMap options = nativeOptions(record);
    c.edit(config, options);
    auto connection = profile(config)->connection();
    connection->startTunnel(options);
    // Checked before the wait because the connection was also disconnected before the start:
    // without this, the wait below could succeed on the old status and the error would be read too
    // early.
    ASSERT_EQ(connection->status(), VpnStatus::kConnecting);
    ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
    const std::optional<VpnDisconnectError> error = lastError(connection);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, QString::fromLatin1(kPacketTunnelErrorDomain));
    EXPECT_EQ(error->code, static_cast<int>(c.expected));
  }

  SCOPED_TRACE("lock held");
  // The test holds the lock itself, which works because a second acquire is refused even within
  // one process.
  std::optional<PacketTunnelEnvironmentLock> held = PacketTunnelEnvironmentLock::acquire(lockPath_);
  ASSERT_TRUE(held.has_value());
  auto connection = profile(nativeConfiguration(reference))->connection();
  connection->startTunnel(nativeOptions(record));
  ASSERT_EQ(connection->status(), VpnStatus::kConnecting);
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
  EXPECT_EQ(lastError(connection)->code,
            static_cast<int>(PacketTunnelErrorCode::kEnvironmentLockHeld));
  // Released before the next start; otherwise the lock could still be the reason for the failure
  // and the keychain case would prove nothing.
  held.reset();

  SCOPED_TRACE("keychain locked");
  // The item is still there but cannot be read. This must be told apart from bad material, so the
  // code changes to unavailable, replacing the lock error left by the previous start on this
  // connection.
  keychain_->setLocked(true);
  connection->startTunnel(nativeOptions(record));
  ASSERT_EQ(connection->status(), VpnStatus::kConnecting);
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
  EXPECT_EQ(lastError(connection)->code,
            static_cast<int>(PacketTunnelErrorCode::kMaterialUnavailable));
}

TEST_F(PacketTunnelExtensionTest, OnDemandRestartsFromTheKeychainAlone) {
  const PacketTunnelMaterial record = material(kFullConfig);
  auto manager = profile(nativeConfiguration(keep(record)), /*onDemand=*/true);
  auto connection = manager->connection();
  connection->startTunnel(nativeOptions(record));
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  connection->stopTunnel();  // the rules bring it back, without options
  // Waits for the second start event, not just for the status: right after the stop the connection
  // might still show the first session as connected.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.events(VpnEvent::Kind::kStart).size() == 2; },
                              test::kWaitMs));
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  // The restart had no transfer option, so the matching digest shows that the configuration came
  // from the keychain item.
  EXPECT_EQ(jsonOf(send(connection, bytesOf("status"))).get("configurationDigest")->asString(),
            sha256Hex(kFullConfig));
}

TEST_F(PacketTunnelExtensionTest, ADirectStartAndAProbeReportTheirModes) {
  // A direct profile carries the configuration itself and has no operation, generation or
  // reference, so no keychain item is prepared for this test.
  ValueMap direct{
      {"configJSON", kDirectOnly}, {"engineID", "sing-box"}, {"nuvrelEnvironment", "production"}};
  auto connection = profile(direct)->connection();
  connection->startTunnel();  // the probe: no options
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  Value status = jsonOf(send(connection, bytesOf("status")));
  // A probe start brings up the service without an engine: `serviceRunning` is true while
  // `running` is false.
  EXPECT_FALSE(status.get("running")->asBool());
  EXPECT_TRUE(status.get("serviceRunning")->asBool());
  EXPECT_EQ(status.get("routingMode")->asString(), "probe");
  connection->stopTunnel();
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));

  // The same profile, now with options. The digest below is that of the option's configuration, so
  // the option wins over the one saved in the profile.
  connection->startTunnel(ValueMap{{"configJSON", kAiConfig}, {"engineID", "sing-box"}});
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  status = jsonOf(send(connection, bytesOf("status")));
  EXPECT_TRUE(status.get("running")->asBool());
  EXPECT_EQ(status.get("routingMode")->asString(), "ai");
  EXPECT_EQ(status.get("configurationDigest")->asString(), sha256Hex(kAiConfig));
}

TEST_F(PacketTunnelExtensionTest, ProviderMessageRepliesHaveTheShapesTheHostParses) {
  const PacketTunnelMaterial record = material(kAiConfig);
  const QString reference = keep(record);
  auto connection = profile(nativeConfiguration(reference))->connection();
  connection->startTunnel(nativeOptions(record));
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));

  auto apply = [&](const std::string& engine, const std::string& config) {
    return jsonOf(send(connection, bytesOf(writeJson(ValueMap{{"method", "applyConfiguration"},
                                                              {"engineID", engine},
                                                              {"configJSON", config}}))));
  };
  EXPECT_EQ(apply("xray", kFullConfig), Value(ValueMap{{"success", false}}));
  // An array is valid JSON but not an object, so it is refused just like the unknown engine above.
  EXPECT_EQ(apply("sing-box", "[1]"), Value(ValueMap{{"success", false}}));
  EXPECT_EQ(apply("sing-box", kFullConfig), Value(ValueMap{{"success", true}}));
  // Asked after two refusals and one success: the status must describe the configuration applied
  // last, with no restart in between.
  const Value status = jsonOf(send(connection, bytesOf("status")));
  EXPECT_EQ(status.get("routingMode")->asString(), "full");
  EXPECT_EQ(status.get("configurationDigest")->asString(), sha256Hex(kFullConfig));

  // Sends one probe and returns its status. The checks inside hold for all three outcomes below: a
  // reply of at most 512 bytes, the same four keys and an integer duration.
  auto probe = [&](const std::string& nonce, const std::string& digest, const QString& ref) {
    const std::optional<Bytes> reply =
        send(connection, bytesOf(writeJson(ValueMap{{"command", "vpnProbe.v1"},
                                                    {"nonce", nonce},
                                                    {"nodeId", "node"},
                                                    {"origin", "manual"},
                                                    {"configurationDigest", digest},
                                                    {"materialReference", ref.toStdString()}})));
    EXPECT_LE(reply->size(), 512u);
    const Value parsed = jsonOf(reply);
    EXPECT_EQ(keysOf(parsed),
              (std::vector<std::string>{"dnsStatus", "durationMs", "egressMatch", "status"}));
    EXPECT_TRUE(parsed.get("durationMs")->isInt());
    EXPECT_EQ(parsed.get("dnsStatus")->asString(), "unknown");
    return parsed.get("status")->asString();
  };
  const std::string nonce(32, 'a');
  // The running configuration is kFullConfig by now, yet the digest of kAiConfig is the one
  // confirmed: a probe is matched against the installed material, not against what
  // applyConfiguration put in its place.
  EXPECT_EQ(probe(nonce, sha256Hex(kAiConfig), reference), "confirmed");
  EXPECT_EQ(probe(nonce, sha256Hex(kFullConfig), reference), "changed");
  // Digest and reference are right, so the capital letters in the nonce are what makes the probe
  // unavailable.
  EXPECT_EQ(probe(std::string(32, 'A'), sha256Hex(kAiConfig), reference), "unavailable");
  // A cancel gets no reply at all, even for a nonce that was used before.
  EXPECT_FALSE(
      send(connection, bytesOf(R"({"command":"vpnProbe.cancel.v1","nonce":")" + nonce + "\"}"))
          .has_value());

  // One second is far below the age limit of the journal, so the events recorded so far stay in
  // the snapshot.
  now_ += 1000;
  const Value snapshot = jsonOf(send(connection, bytesOf("diagnostics.read.v2")));
  EXPECT_EQ(keysOf(snapshot),
            (std::vector<std::string>{"activeSession", "availability", "droppedEvents", "events",
                                      "truncatedEvents"}));
  EXPECT_EQ(snapshot.get("availability")->asString(), "available");
  const ValueList& events = snapshot.get("events")->asList();
  ASSERT_FALSE(events.empty());
  for (const Value& event : events) {
    EXPECT_EQ(event.get("source")->asString(), "extension");
    for (const char* key :
         {"time", "stage", "code", "durationMs", "durationMeasured", "sequence"}) {
      EXPECT_NE(event.get(key), nullptr) << key;
    }
  }
  // Events come oldest first and the journal is new in this test, so the front one belongs to the
  // start and carries the attempt id from its options.
  EXPECT_EQ(events.front().get("attemptId")->asString(), kAttempt.toStdString());
  const Value* session = snapshot.get("activeSession");
  EXPECT_EQ(session->get("status")->asString(), "connected");
  EXPECT_FALSE(session->get("terminalObserved")->asBool());

  EXPECT_EQ(jsonOf(send(connection, bytesOf("diagnostics.clear.v2"))),
            Value(ValueMap{{"cleared", true}}));
  // The list is empty on the next read, so neither the clear nor the read leaves an event of its
  // own behind.
  EXPECT_TRUE(
      jsonOf(send(connection, bytesOf("diagnostics.read.v2"))).get("events")->asList().empty());
  EXPECT_FALSE(send(connection, bytesOf("unknown")).has_value());
}

TEST(PacketTunnelJournalTest, SnapshotsLeaveOutEventsTheHostWouldRefuse) {
  std::int64_t now = 1767000000000;
  PacketTunnelJournal journal([&] { return now; });
  // Five more than the journal keeps: 2005 records push out the five oldest, which
  // `truncatedEvents` counts. Since 2000 remain and the count is exactly 5, the size limit has
  // trimmed nothing further.
  for (std::size_t i = 0; i < PacketTunnelJournal::kMaxEvents + 5; ++i)
    journal.record("provider", "ok");
  ValueMap snapshot = journal.snapshot();
  EXPECT_EQ(snapshot.at("events").asList().size(), PacketTunnelJournal::kMaxEvents);
  EXPECT_EQ(snapshot.at("truncatedEvents").asInt(), 5);
  EXPECT_LE(writeJson(snapshot).size(), PacketTunnelJournal::kMaxSnapshotBytes);
  // A hair under seven days old: past the limit by the time the host judges the reply.
  now += PacketTunnelJournal::kMaxAgeMs - 1;
  // The events are now 604799999 ms old. The snapshot leaves out anything from 604740000 ms on,
  // one minute short of seven days, so all 2000 go.
  snapshot = journal.snapshot();
  EXPECT_TRUE(snapshot.at("events").asList().empty());
  // Events left out for their age are counted as dropped, apart from those pushed out by the
  // capacity.
  EXPECT_EQ(snapshot.at("droppedEvents").asInt(),
            static_cast<std::int64_t>(PacketTunnelJournal::kMaxEvents));
}

TEST(PacketTunnelEnvironmentLockTest, OnlyAPrivateRegularFileCanBeHeld) {
  test::StandardPathsTestMode testPaths;
  QTemporaryDir dir;
  const QString path = dir.filePath(QString::fromLatin1(kPacketTunnelEnvironmentLockName));
  {
    // Held until the end of the block. The second acquire inside it must fail and the one after it
    // must succeed, although the file itself stays on disk.
    auto first = PacketTunnelEnvironmentLock::acquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(PacketTunnelEnvironmentLock::acquire(path).has_value());
  }
  EXPECT_TRUE(PacketTunnelEnvironmentLock::acquire(path).has_value());
  // A lock file found with another mode is not ours to repair.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // With mode 0600 the file is refused even though its owner could open it; setting 0644 below
  // makes the same file acceptable again.
  EXPECT_FALSE(PacketTunnelEnvironmentLock::acquire(path).has_value());
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ReadGroup | QFileDevice::ReadOther);
  EXPECT_TRUE(PacketTunnelEnvironmentLock::acquire(path).has_value());
  const QString link = dir.filePath(QStringLiteral("link.lock"));
  ASSERT_TRUE(QFile::link(path, link));
  // The target was acquired a moment ago, so the refusal is due to the symbolic link itself.
  EXPECT_FALSE(PacketTunnelEnvironmentLock::acquire(link).has_value());
  ASSERT_TRUE(packetTunnelRuntimeDirectory().has_value());
  EXPECT_FALSE(packetTunnelRuntimeDirectory()->startsWith(QStringLiteral("/tmp")));
}

}  // namespace
}  // namespace nuvrel::host

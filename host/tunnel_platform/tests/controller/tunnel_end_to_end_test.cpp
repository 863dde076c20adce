// The tunnel channel over the in-process messenger, with the native runtime's install and start
// on the VPN stand-in running the simulated packet-tunnel extension.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"
#include "host/tunnel_platform/tests/controller/tunnel_platform_fixture.h"

namespace nuvrel::host::testing {
namespace {

// Runs the controller against the packet-tunnel extension. The fixture's constructor has already
// set scripted providers; SetUp comes after it and before each test body, so the factory is in
// place before a tunnel starts.
class TunnelEndToEndTest : public TunnelPlatformTest {
 protected:
  void SetUp() override {
    PacketTunnelExtension::Options options;
    options.keychain = fakeKeychain;
    options.edition = PacketTunnelEdition::fromBundleIdentifier(bundleIdentifier());
    // The same lock file that the controller's lock probe reads in the fixture, so both sides
    // judge one lock.
    options.lockPath = environmentLockPath;
    // A fixed start time: the first test expects this very number as startedAtMilliseconds and as
    // the sample's generation.
    options.clockMs = [] { return std::int64_t{1767000000000}; };
    options.journal = std::make_shared<PacketTunnelJournal>(options.clockMs);
    options.traffic = std::make_shared<PacketTunnelTrafficMeter>();
    vpn.setProviderFactory(PacketTunnelExtension::factory(options));
  }
};

TEST_F(TunnelEndToEndTest, ANativeConnectionIsAttestedStoppedAndFollowed) {
  const std::string config = routingFixture("sing_box_ai.json");
  const StoredNativeInstallIntent intent = installIntent(kOperation, 5, "ai");
  ASSERT_TRUE(run(runtime()->install(intent, config)));
  ASSERT_TRUE(run(runtime()->start(intent, std::nullopt)));
  listen();

  const Value status = call("readStatus");
  EXPECT_EQ(*status.get("status"), Value("connected"));
  // The digest is the SHA-256 of the exact text passed to install, so reformatting the JSON would
  // change it.
  EXPECT_EQ(*status.get("configurationDigest"), Value(sha256Hex(config)));
  EXPECT_EQ(*status.get("routingMode"), Value("ai"));
  EXPECT_EQ(*status.get("startedAtMilliseconds"), Value(std::int64_t{1767000000000}));
  controller->readStatusBarTraffic([](StatusBarTrafficSample sample) {
    EXPECT_EQ(sample.generation, 1767000000000U);
    EXPECT_EQ(sample.connectionState, StatusBarConnectionState::kConnected);
  });

  // A second configuration over the running tunnel: the digest and the mode must change from those
  // of the first to those of the second.
  const std::string full = routingFixture("sing_box_full.json");
  EXPECT_EQ(outcome("applyConfiguration", ValueMap{{"engineID", "sing-box"}, {"configJSON", full}}),
            "ok");
  const Value applied = call("readStatus");
  EXPECT_EQ(*applied.get("configurationDigest"), Value(sha256Hex(full)));
  EXPECT_EQ(*applied.get("routingMode"), Value("full"));

  // Dropped so that the last event checked below can come from the stop alone.
  events.clear();
  EXPECT_EQ(call("stop"), Value());
  settle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), event("disconnected", "disconnected"));
  EXPECT_EQ(*call("readStatus").get("status"), Value("disconnected"));
}

TEST_F(TunnelEndToEndTest, AProbeOverwritesTheNativeProfile) {
  const StoredNativeInstallIntent intent = installIntent(kOperation, 5, "ai");
  ASSERT_TRUE(run(runtime()->install(intent, routingFixture("sing_box_ai.json"))));
  EXPECT_EQ(outcome("startProbe"), "ok");
  EXPECT_EQ(*call("readStatus").get("status"), Value("connected")) << "an attested probe";
  call("stop");
  settle();
  // The own profile now carries the direct-only protocol, not the install: the native start
  // refuses it without touching it until a repair writes it again.
  EXPECT_FALSE(run(runtime()->start(intent, std::nullopt)));
  // Still disconnected shows that the refused start did not bring the tunnel up.
  EXPECT_EQ(profiles().front()->connection()->status(), VpnStatus::kDisconnected);
}

TEST_F(TunnelEndToEndTest, AnUpdatePreparationStopsTheConnectedTunnel) {
  const StoredNativeInstallIntent intent = installIntent(kOperation, 5, "full");
  ASSERT_TRUE(run(runtime()->install(intent, routingFixture("sing_box_full.json"))));
  ASSERT_TRUE(run(runtime()->start(intent, std::nullopt)));
  listen();
  events.clear();
  // Empty until the callback runs, so a missing answer fails the check below just as a false one
  // does.
  std::optional<bool> prepared;
  controller->prepareForUpdateInstallation([&prepared](bool ok) { prepared = ok; });
  settle();
  EXPECT_EQ(prepared, true);
  // Armed once, with true because the tunnel was connected when the preparation began.
  EXPECT_EQ(recovery->armed, std::vector<bool>{true});
  EXPECT_EQ(events.back(), event("disconnected", "disconnected"));
  EXPECT_FALSE(run(runtime()->start(intent, std::nullopt))) << "the fence keeps starts out";
}

}  // namespace
}  // namespace nuvrel::host::testing

// Install, then start, on the VPN stand-in running the simulated packet-tunnel extension.
#include <gtest/gtest.h>

#include <ostream>

#include "base/json.h"
#include "host/native_runtime/tests/native_runtime_harness.h"
#include "host/native_runtime/tests/native_task_channel.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"

namespace nuvrel::host::testing {
namespace {

// Runs the install and start path for a production and a staging build against a simulated
// extension that shares the test's keychain and environment lock file. One test calls the runtime
// directly and asks the running extension what it loaded; the other goes through the channel from
// install to completed retirement and then tries the retired profile again. The lock file serves
// as evidence throughout: it is held while the extension runs and free before and after. Setup
// picks the bundle first, because the extension's edition is derived from it.
struct Build {
  bool staging;
  const char* mode;
  const char* fixture;

  friend void PrintTo(const Build& build, std::ostream* out) {
    *out << (build.staging ? "staging " : "production ") << build.mode;
  }
};

class NativeRuntimeEndToEndTest : public NativeRuntimeTest,
                                  public ::testing::WithParamInterface<Build> {
 protected:
  void SetUp() override {
    if (GetParam().staging) useStagingBundle();
    PacketTunnelExtension::Options options;
    // The extension reads its material from the keychain that install writes to; with a separate
    // one it would find nothing to load.
    options.keychain = fakeKeychain;
    options.edition = PacketTunnelEdition::fromBundleIdentifier(bundleIdentifier());
    // The runtime's own probe looks at this same path as long as environmentLockHeld is unset, so
    // both sides see one real lock.
    options.lockPath = environmentLockPath;
    options.clockMs = [] { return std::int64_t{1767000000000}; };
    vpn.setProviderFactory(PacketTunnelExtension::factory(options));
  }

  // Needs an extension that answers: the reply arrives through a callback while run() drives the
  // queues, and its bytes are parsed as JSON.
  Value providerStatus(const std::shared_ptr<VpnConnection>& connection) {
    OneShotReply<std::optional<Bytes>> reply;
    connection->sendProviderMessage(Bytes{'s', 't', 'a', 't', 'u', 's'},
                                    [reply](std::optional<Bytes> bytes) { reply.deliver(bytes); });
    const std::optional<Bytes> bytes = run(reply.future());
    EXPECT_TRUE(bytes);
    return parseJson(std::string(bytes->begin(), bytes->end()));
  }
};

TEST_P(NativeRuntimeEndToEndTest, TheExtensionRunsTheInstalledConfiguration) {
  const std::string config = routingFixture(GetParam().fixture);
  const StoredNativeInstallIntent intent = installIntent(kOperation, 5, GetParam().mode);
  ASSERT_TRUE(run(runtime()->install(intent, config)));
  // Installing writes material and profile but starts no extension, so the lock is still free.
  EXPECT_FALSE(isEnvironmentLockHeld(environmentLockPath, ::geteuid()));

  ASSERT_TRUE(run(runtime()->start(intent, Value("5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f"))));
  const auto stored = profiles();
  ASSERT_EQ(stored.size(), 1U);
  const auto connection = stored.front()->connection();
  EXPECT_EQ(connection->status(), VpnStatus::kConnected);
  EXPECT_EQ(stored.front()->configuration().protocol->providerBundleIdentifier,
            GetParam().staging ? kStagingProvider : kProductionProvider);
  EXPECT_TRUE(isEnvironmentLockHeld(environmentLockPath, ::geteuid()))
      << "the running extension holds its environment lock";

  const Value status = providerStatus(connection);
  const auto record = journal().readNativeInstallRecord();
  ASSERT_TRUE(record && record->configurationDigest);
  // The digest reported by the extension equals the one in the journal, which ties the running
  // tunnel to this install and not merely to some valid configuration.
  EXPECT_EQ(status.get("configurationDigest")->asString(),
            record->configurationDigest->toStdString());
  EXPECT_EQ(status.get("routingMode")->asString(), GetParam().mode);

  EXPECT_TRUE(run(runtime()->start(intent, std::nullopt))) << "already running";
  // The log is not cleared in this test, so a count of one proves that the second start answered
  // true without asking the provider again.
  EXPECT_EQ(vpn.events(VpnEvent::Kind::kStart).size(), 1U);
  connection->stopTunnel();
  settle();
  EXPECT_FALSE(isEnvironmentLockHeld(environmentLockPath, ::geteuid()));
}

TEST_P(NativeRuntimeEndToEndTest, TheChannelRunsAnInstallToItsRetirement) {
  NativeTaskChannel channel(
      *auth, [this] { return dependencies(); }, vpn.service(), bundle, scheduler);
  const auto call = [&](const std::string& method, Value arguments) {
    return run(channel.invoke(method, std::move(arguments)));
  };
  const StoredNativeInstallIntent intent = installIntent(kOperation, 5, GetParam().mode);
  const Value withIntent = NativeTaskChannel::withIntent(intent);
  ASSERT_EQ(call("installNativeConnection",
                 NativeTaskChannel::withIntent(
                     intent, ValueMap{{"configJSON", routingFixture(GetParam().fixture)}})),
            Value(true));
  ASSERT_EQ(call("startNativeConnection", withIntent), Value(true));
  EXPECT_TRUE(isEnvironmentLockHeld(environmentLockPath, ::geteuid()));

  ASSERT_EQ(call("stopNativeConnection", withIntent), Value(true));
  EXPECT_FALSE(isEnvironmentLockHeld(environmentLockPath, ::geteuid()))
      << "the stopped extension let go of its environment lock";
  // Retirement needs the stop before it. It keeps the profile in the preferences, marks it as
  // retired and removes its material reference, which the checks below confirm.
  ASSERT_EQ(call("retireNativeConnection", withIntent), Value(true));
  const auto stored = profiles();
  ASSERT_EQ(stored.size(), 1U);
  const VpnProfileConfiguration profile = stored.front()->configuration();
  EXPECT_EQ(providerBoolean(profile, kNativeAuthorizationRetiredKey), true);
  EXPECT_FALSE(providerText(profile, kNativeMaterialReferenceKey));

  const Value queued = call("readNativeRetirements", Value());
  ASSERT_TRUE(queued.isList());
  ASSERT_EQ(queued.asList().size(), 1U);
  EXPECT_EQ(*queued.asList().front().get("intent"), intent.channelValue());
  // Completion takes the same intent that the queue returned and removes its entry, leaving the
  // list empty.
  ASSERT_EQ(call("completeNativeRetirement", withIntent), Value(true));
  EXPECT_TRUE(call("readNativeRetirements", Value()).asList().empty());
  // One cancel comes from the stop and one from the retirement; install, start and the two queue
  // methods add none.
  EXPECT_EQ(channel.recoveryCancels, 2);

  // As on-demand would: without options. The extension refuses the retired profile.
  const auto connection = stored.front()->connection();
  // Started on the connection itself, past the runtime and its checks, so the refusal has to come
  // from the extension.
  connection->startTunnel();
  settle();
  EXPECT_EQ(connection->status(), VpnStatus::kDisconnected);
  OneShotReply<std::optional<VpnDisconnectError>> reply;
  connection->fetchLastDisconnectError(
      [reply](std::optional<VpnDisconnectError> error) { reply.deliver(error); });
  const std::optional<VpnDisconnectError> refusal = run(reply.future());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->domain, QLatin1String(kPacketTunnelErrorDomain));
  // A disconnected status alone could have other causes; domain and code together show that the
  // retired authorization was the reason.
  EXPECT_EQ(refusal->code, static_cast<int>(PacketTunnelErrorCode::kAuthorizationRetired));
  EXPECT_FALSE(isEnvironmentLockHeld(environmentLockPath, ::geteuid()));
}

// Each build is paired with a different routing mode and its matching fixture, so two runs cover
// both bundles and both modes.
INSTANTIATE_TEST_SUITE_P(Builds, NativeRuntimeEndToEndTest,
                         ::testing::Values(Build{false, "ai", "sing_box_ai.json"},
                                           Build{true, "full", "sing_box_full.json"}),
                         [](const auto& info) {
                           // Test names must be unique within the suite and free of spaces, so the
                           // suffix comes from the build alone, not from the printed form with its
                           // space.
                           return std::string(info.param.staging ? "Staging" : "Production");
                         });

}  // namespace
}  // namespace nuvrel::host::testing

/*
 * Runs a tunnel through the Linux VPN service with a fake keychain and temporary folders, and
 * looks at the interface name read from the routing table. The tunnel test saves two profiles that
 * differ only in their provider, sees one refused at start, and then takes the other through
 * connect, a status message and stop. The runtime folder has to be redirected before the service
 * is made, so that the environment lock is looked for in the test's own folder.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "base/crypto.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"
#include "host/platform/vpn/tests/vpn_test_support.h"
#include "host/platform/vpn/vpn_linux_service.h"

namespace nuvrel::host {
namespace {

// Points the runtime folder, and with it the environment lock, at a private folder of the
// test, so that a running application or a parallel test run cannot hold the lock.
class RuntimeDirectoryOverride {
 public:
  // Whether the variable was set is kept beside its value, because qgetenv gives an empty array
  // both for an unset variable and for one set to nothing, and the destructor restores these two
  // differently.
  explicit RuntimeDirectoryOverride(const QString& path)
      : saved_(qgetenv("XDG_RUNTIME_DIR")), wasSet_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
  }
  ~RuntimeDirectoryOverride() {
    if (wasSet_) {
      qputenv("XDG_RUNTIME_DIR", saved_);
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
  }
  // A copy would restore the environment a second time, possibly while the first override is still
  // meant to hold.
  RuntimeDirectoryOverride(const RuntimeDirectoryOverride&) = delete;
  RuntimeDirectoryOverride& operator=(const RuntimeDirectoryOverride&) = delete;

 private:
  QByteArray saved_;
  bool wasSet_;
};

TEST(VpnLinuxServiceTest, RunsThisEditionsExtensionOnly) {
  test::StandardPathsTestMode testPaths;
  QTemporaryDir dir;
  QTemporaryDir runtime;  // created 0700, as a runtime folder is
  ASSERT_TRUE(runtime.isValid());
  RuntimeDirectoryOverride runtimeOverride(runtime.path());
  // Stops the test before a service exists if the redirection did not take effect.
  ASSERT_EQ(packetTunnelRuntimeDirectory(), runtime.path());
  LinuxVpnServiceParts parts = makeLinuxVpnService(dir.filePath(QStringLiteral("vpn")),
                                                   std::make_shared<FakeKeychain>(), std::nullopt);
  const std::string config = R"({"route":{"final":"direct"}})";
  auto own = parts.service->newManager();
  auto staging = parts.service->newManager();
  for (auto [manager, provider] : {std::pair{own, "com.nuvrel.client.tunnel"},
                                   std::pair{staging, "com.nuvrel.client.staging.tunnel"}}) {
    VpnProfileConfiguration profile;
    profile.enabled = true;
    profile.protocol = VpnProviderProtocol{
        VpnProtocolKind::kTunnelProvider, QString::fromLatin1(provider), QStringLiteral("nuvrel"),
        false,
        ValueMap{
            {"configJSON", config}, {"engineID", "sing-box"}, {"nuvrelEnvironment", "production"}}};
    manager->setConfiguration(profile);
    // An empty outcome means success. Both profiles can be stored, so the refusal below belongs to
    // the start and not to the save.
    ASSERT_FALSE(test::save(manager));
  }
  EXPECT_THROW(staging->connection()->startTunnel(), VpnError);

  auto connection = own->connection();
  connection->startTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kConnected));
  parts.traffic->add(5, 6);
  auto reply = std::make_shared<test::Captured<std::optional<Bytes>>>();
  connection->sendProviderMessage(test::bytesOf("status"),
                                  [reply](auto bytes) { reply->set(bytes); });
  const std::optional<Bytes> bytes = reply->wait();
  ASSERT_TRUE(bytes.has_value());
  const Value status = test::jsonOf(bytes);
  // The digest is taken over the exact configJSON text put in the profile, so comparing it shows
  // that this configuration reached the running tunnel unchanged.
  EXPECT_EQ(status.get("configurationDigest")->asString(), sha256Hex(config));
  EXPECT_EQ(status.get("routingMode")->asString(), "probe");
  connection->stopTunnel();
  EXPECT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  EXPECT_FALSE(parts.journal->snapshot().at("events").asList().empty());
}

TEST(VpnLinuxServiceTest, ThePrimaryInterfaceComesFromTheRoutingTable) {
  // Whatever this machine has: a name without spaces, or none when offline.
  if (const auto name = linuxPrimaryIpv4Interface()) {
    EXPECT_FALSE(name->isEmpty());
    EXPECT_FALSE(name->contains(QLatin1Char(' ')));
  }
}

}  // namespace
}  // namespace nuvrel::host

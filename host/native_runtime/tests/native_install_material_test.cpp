// The install journal of the secure storage storing its tunnel material through this runtime's
// store and the product's routing contract, as the host wires them.
#include <gtest/gtest.h>

#include <QFile>
#include <cstdlib>

#include "host/native_runtime/native_tunnel_configuration_store.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"
#include "host/secure_storage/native_connection_install_journal.h"
#include "host/secure_storage/tests/native_journal_fixture.h"

namespace nuvrel::host::testing {
namespace {

// Installs tunnel material through the journal and reads it back both through the store and
// through the loader of the packet tunnel. Journal, store and loader meet in one fake keychain,
// where an entry is found by a reference derived from operation id, generation and configuration.
// The second test fills that entry beforehand to force a conflict. The configurations are read
// from the fixtures below NUVREL_SOURCE_DIR, which has to be set.
std::string fixture(const char* name) {
  QFile file(QString::fromLocal8Bit(std::getenv("NUVREL_SOURCE_DIR")) +
             QStringLiteral("/host/tunnel_platform/tests/fixtures/") + QString::fromLatin1(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll().toStdString();
}

class NativeInstallMaterialTest : public NativeJournalTest {
 protected:
  // Must stay declared before the store, which is initialised with it.
  std::shared_ptr<NativeTunnelMaterialKeychain> backend =
      std::make_shared<NativeTunnelMaterialKeychain>(fakeKeychain, bundle);
  NativeTunnelConfigurationStore materials{backend};
  NativeConnectionInstallJournal installs{*auth};
};

TEST_F(NativeInstallMaterialTest, InstallStoresMaterialTheExtensionCanLoad) {
  const std::string config = fixture("sing_box_ai.json");
  const StoredNativeInstallIntent intent = installIntent(kOperation, 3, "ai");
  ASSERT_TRUE(installs.installNativeConnection(intent, config, materials));
  const auto stored = journal().readNativeInstallRecord();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->materialReference, referenceOf(intent.operationId, 3, config));

  EXPECT_EQ(materials.load(stored->materialReference, intent.operationId, 3)->configJSON, config);
  // The loader gets the keychain, not the store, so this shows that the stored form is readable
  // without the writing side.
  const auto extension = loadPacketTunnelMaterial(*fakeKeychain, PacketTunnelEdition{false},
                                                  stored->materialReference, kOperation, 3);
  ASSERT_TRUE(extension);
  EXPECT_EQ(extension->configJSON, config);
  EXPECT_TRUE(installs.installNativeConnection(intent, config, materials)) << "repeatable";

  // Operation, generation and configuration are those already installed; the mode alone changes
  // from "ai" to "full", and that is enough for a refusal.
  EXPECT_AUTH_FAILURE(
      installs.installNativeConnection(installIntent(kOperation, 3, "full"), config, materials),
      kInvalid);
}

TEST_F(NativeInstallMaterialTest, ConflictingMaterialPassesOnAndTheRecordStaysPending) {
  const std::string config = fixture("sing_box_full.json");
  const StoredNativeInstallIntent intent = installIntent(kOperation, 1, "full");
  const QString reference = referenceOf(intent.operationId, 1, config);
  // The query must match the one the store builds, including the root flag and the bundle
  // identifier, or the "{}" would land in another entry and the install would meet no conflict.
  fakeKeychain->put(NativeTunnelMaterialKeychain::query(reference, ::geteuid() == 0,
                                                        bundle->bundleInfo().identifier),
                    bytesOf("{}"));
  try {
    installs.installNativeConnection(intent, config, materials);
    ADD_FAILURE() << "expected a conflict";
  } catch (const NativeTunnelConfigurationError& error) {
    // The store's own error type arrives here, so the journal does not turn it into an
    // authentication failure.
    EXPECT_EQ(error.kind(), NativeTunnelConfigurationError::Kind::kConflict);
  }
  // The record exists although storing failed, so it is written before the material and marked
  // ready only afterwards.
  EXPECT_FALSE(journal().readNativeInstallRecord()->materialReady);
}

}  // namespace
}  // namespace nuvrel::host::testing

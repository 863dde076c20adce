/*
 * Checks how tunnel material is validated, named, written to the keychain and read back. A
 * record's reference is its operation id plus a hash over generation and configuration, so the
 * name proves the content, and the store relies on that when it loads. The store works through a
 * storage backend, here the real keychain adapter over a fake keychain, which lets tests inject
 * failures, foreign bytes and a competing writer. An item is written once and never replaced. The
 * packet tunnel's own reader is run on the same bytes to show that both sides agree.
 */
#include "host/native_runtime/native_tunnel_configuration_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/crypto.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"

namespace nuvrel::host {
namespace {

constexpr const char* kOperation = "11111111-2222-4333-8444-555555555555";

// A valid record by default, so that each test changes just the part it is about.
NativeStoredTunnelConfiguration record(std::string config = "{}", std::int64_t generation = 1) {
  return {1, QString::fromLatin1(kOperation), generation, std::move(config)};
}

// Expects the statement to throw this error with the given kind. An error of another type is not
// caught here and fails the test by itself. The loop that runs once makes the macro behave as a
// single statement.
#define EXPECT_MATERIAL_FAILURE(statement, failureKind)                             \
  do {                                                                              \
    try {                                                                           \
      statement;                                                                    \
      ADD_FAILURE() << "expected NativeTunnelConfigurationError";                   \
    } catch (const ::nuvrel::host::NativeTunnelConfigurationError& failure) {       \
      EXPECT_EQ(failure.kind(),                                                     \
                ::nuvrel::host::NativeTunnelConfigurationError::Kind::failureKind); \
    }                                                                               \
  } while (0)

TEST(NativeStoredTunnelConfigurationTest, ReferenceVector) {
  // The hashed text is the generation in decimal, a line feed and the configuration, here four
  // bytes for generation 1 and "{}".
  const Bytes hashed{0x31, 0x0A, 0x7B, 0x7D};  // "1", LF, "{}"
  EXPECT_EQ(record().materialReference(),
            QString::fromLatin1(kOperation) + "." + QString::fromStdString(sha256Hex(hashed)));
  // The same reference as a fixed literal: the expectation above would still pass if the hash
  // helper itself changed, this one would not.
  EXPECT_EQ(record().materialReference(),
            QStringLiteral("11111111-2222-4333-8444-555555555555."
                           "2abb749635de1a7f1d45ce3a27636ef330ff16dee7fdaa274fc681af89860e52"));
  EXPECT_TRUE(isNativeMaterialReference(record().materialReference()));
  // The printed form must not reveal the configuration.
  EXPECT_EQ(record().toString(), QStringLiteral("NativeStoredTunnelConfiguration(redacted)"));
}

TEST(NativeStoredTunnelConfigurationTest, ValidateRules) {
  // Each edit breaks one rule of a valid record. The size case is 6 bytes before the filler, 65529
  // of filler and 2 after it, 65537 together. The operation id has digits only, so upper-casing
  // alone would change nothing, and its ones become "A" to get a capital letter.
  const struct {
    const char* name;
    std::function<void(NativeStoredTunnelConfiguration&)> edit;
  } refused[] = {
      {"version 2", [](auto& r) { r.version = 2; }},
      {"generation 0", [](auto& r) { r.generation = 0; }},
      {"generation 2^31", [](auto& r) { r.generation = 2147483648; }},
      {"empty configuration", [](auto& r) { r.configJSON.clear(); }},
      {"65537 bytes",
       [](auto& r) { r.configJSON = "{\"a\":\"" + std::string(65529, 'x') + "\"}"; }},
      {"array", [](auto& r) { r.configJSON = "[]"; }},
      {"string", [](auto& r) { r.configJSON = "\"{}\""; }},
      {"not JSON", [](auto& r) { r.configJSON = "{"; }},
      {"upper-case operation",
       [](auto& r) { r.operationId = r.operationId.toUpper().replace('1', 'A'); }},
      {"braced operation", [](auto& r) { r.operationId = "{" + r.operationId + "}"; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    NativeStoredTunnelConfiguration r = record();
    c.edit(r);
    EXPECT_MATERIAL_FAILURE(r.validate(), kInvalid);
  }
  // Both upper limits are still allowed: 6 + 65528 + 2 gives 65536 bytes, and 2147483647 is one
  // below the refused generation.
  EXPECT_NO_THROW(record("{\"a\":\"" + std::string(65528, 'x') + "\"}", 2147483647).validate());
}

TEST(NativeStoredTunnelConfigurationTest, StoredFormIsSortedAndReadableByTheExtension) {
  // The keys stand out of order and one value is an escape, so a round trip that rewrote the
  // configuration text would be noticed.
  const NativeStoredTunnelConfiguration r = record("{\"b\":1,\"a\":\"\\u00e9\"}", 7);
  const Bytes stored = r.storedForm();
  const std::string text(stored.begin(), stored.end());
  // The outer keys come in alphabetical order: configJSON, generation, operationId, version.
  EXPECT_EQ(text.find("{\"configJSON\":"), 0u);
  EXPECT_LT(text.find("\"generation\":7"), text.find("\"operationId\""));
  EXPECT_LT(text.find("\"operationId\""), text.find("\"version\":1"));
  EXPECT_EQ(NativeStoredTunnelConfiguration::fromStoredForm(stored), r);
  const PacketTunnelMaterial read = PacketTunnelMaterial::fromStored(stored);
  EXPECT_EQ(read.configJSON, r.configJSON);
  // The reader derives the same reference from the stored bytes, so it can prove the content on
  // its own.
  EXPECT_EQ(read.materialReference(), r.materialReference());
}

// The store runs over the real keychain adapter, and only the keychain and the bundle information
// beneath it are replaced.
class MaterialStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FixedBundleInfoSource> bundle = std::make_shared<FixedBundleInfoSource>(
      BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0"), std::nullopt, {}});
  std::shared_ptr<NativeTunnelMaterialKeychain> backend =
      std::make_shared<NativeTunnelMaterialKeychain>(keychain, bundle);
  NativeTunnelConfigurationStore store{backend};

  // Builds the key as the adapter must for this process. It depends on whether the tests run as
  // root, so the user is asked for and not assumed.
  KeychainItemKey keyOf(const NativeStoredTunnelConfiguration& r) const {
    return NativeTunnelMaterialKeychain::query(r.materialReference(), ::geteuid() == 0,
                                               bundle->bundleInfo().identifier);
  }
};

TEST_F(MaterialStoreTest, WriteOnceWithByteEqualNoOpAndConflict) {
  store.save(record());
  EXPECT_EQ(keychain->items().size(), 1u);
  const auto item = keychain->item(keyOf(record()));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, record().storedForm());
  EXPECT_EQ(item->accessibility, KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly);

  const std::size_t calls = keychain->callCount();
  store.save(record());
  EXPECT_EQ(keychain->operations().back(), KeychainOperation::kRead);
  // The single read finds equal bytes and ends the save, without an attempt to add.
  EXPECT_EQ(keychain->callCount(), calls + 1) << "a repeated save only reads";

  // Puts other bytes under the record's key, which the store must report as a conflict and leave
  // in place.
  keychain->put(keyOf(record()), Bytes{'{', '}'});
  EXPECT_MATERIAL_FAILURE(store.save(record()), kConflict);
  EXPECT_EQ(keychain->item(keyOf(record()))->data, (Bytes{'{', '}'})) << "never overwritten";
}

// A backend that lets another writer add the item between the read and the add.
class RacingBackend final : public NativeTunnelMaterialStorage {
 public:
  RacingBackend(std::shared_ptr<NativeTunnelMaterialStorage> inner, Bytes raced)
      : inner_(std::move(inner)), raced_(std::move(raced)) {}
  std::optional<Bytes> read(const QString& reference) const override {
    return inner_->read(reference);
  }
  void add(const Bytes& bytes, const QString& reference) const override {
    // The rival's bytes go in first, so the store's own add meets an item that its earlier read
    // did not show.
    inner_->add(raced_, reference);
    inner_->add(bytes, reference);
  }

 private:
  std::shared_ptr<NativeTunnelMaterialStorage> inner_;
  Bytes raced_;
};

TEST_F(MaterialStoreTest, AddRace) {
  NativeTunnelConfigurationStore sameBytes{
      std::make_shared<RacingBackend>(backend, record().storedForm())};
  // Losing the race to identical bytes is a success, since the item holds what was to be saved.
  EXPECT_NO_THROW(sameBytes.save(record()));

  // The keychain is emptied so that the second race also begins without an item.
  keychain->clearFaults();
  for (const auto& [k, v] : keychain->items()) keychain->remove(k);
  NativeTunnelConfigurationStore otherBytes{
      std::make_shared<RacingBackend>(backend, record("{\"x\":1}").storedForm())};
  // Here the rival stored other content under this reference, so the lost race is a conflict.
  EXPECT_MATERIAL_FAILURE(otherBytes.save(record()), kConflict);
}

TEST_F(MaterialStoreTest, KeychainFailuresAreUnavailableAndLeaveNothing) {
  // Only adds can fail, so the read before it still succeeds and the save gets as far as writing.
  keychain->failOnlyOperations({KeychainOperation::kAdd});
  keychain->failCallAt(0);
  EXPECT_MATERIAL_FAILURE(store.save(record()), kUnavailable);
  EXPECT_TRUE(keychain->items().empty());
  keychain->clearFaults();
  // A locked keychain must be reported as unavailable, for loading too, and not as absent
  // material.
  keychain->setLocked(true);
  EXPECT_MATERIAL_FAILURE(store.save(record()), kUnavailable);
  EXPECT_MATERIAL_FAILURE(store.load(record().materialReference(), kOperation, 1), kUnavailable);
}

TEST_F(MaterialStoreTest, LoadChecksEverything) {
  const QString reference = record().materialReference();
  // A well-formed reference without an item gives an empty result and not an error.
  EXPECT_EQ(store.load(reference, kOperation, 1), std::nullopt);
  store.save(record());
  EXPECT_EQ(store.load(reference, kOperation, 1), record());
  // The item exists and is intact, but the caller expects another generation; a mismatch is
  // invalid and not treated as absent.
  EXPECT_MATERIAL_FAILURE(store.load(reference, kOperation, 2), kInvalid);
  EXPECT_MATERIAL_FAILURE(
      store.load(reference, QStringLiteral("66666666-7777-4888-9999-aaaaaaaaaaaa"), 1), kInvalid);

  const std::size_t calls = keychain->callCount();
  // Three references in the wrong form: all in upper case, one character short, and with a capital
  // letter in the operation id.
  for (const QString& bad : {reference.toUpper(), reference.left(reference.size() - 1),
                             QString(reference).replace(0, 8, QStringLiteral("1111111A"))}) {
    EXPECT_MATERIAL_FAILURE(store.load(bad, kOperation, 1), kInvalid);
  }
  EXPECT_EQ(keychain->callCount(), calls) << "refused before any keychain access";

  // Content under a reference that does not prove it, and an oversized item.
  const NativeStoredTunnelConfiguration other = record("{\"x\":1}");
  // The stored bytes are a valid record, but its hash belongs to "{}" while the reference was made
  // for another configuration.
  keychain->put(keyOf(other), record().storedForm());
  EXPECT_MATERIAL_FAILURE(store.load(other.materialReference(), kOperation, 1), kInvalid);
  // One byte more than 131072. The size is refused when reading and, below, when adding.
  keychain->put(keyOf(other), Bytes(131073, ' '));
  EXPECT_MATERIAL_FAILURE(store.load(other.materialReference(), kOperation, 1), kInvalid);
  EXPECT_MATERIAL_FAILURE(backend->add(Bytes(131073, ' '), other.materialReference()), kInvalid);
}

TEST_F(MaterialStoreTest, ItemAttributesFollowTheEditionAndUser) {
  const QString reference = record().materialReference();
  // The identifier selects the service name and the access group; without one the production names
  // apply, and the tunnel's own identifier leads to the same names as its application. For root
  // the key has no access group.
  const struct {
    std::optional<QString> bundleIdentifier;
    bool root;
    KeychainItemKey expected;
  } cases[] = {
      {QStringLiteral("com.nuvrel.client"),
       false,
       {"com.nuvrel.client.production.native-tunnel-material.v2", reference,
        QStringLiteral("group.com.nuvrel.client")}},
      {std::nullopt,
       false,
       {"com.nuvrel.client.production.native-tunnel-material.v2", reference,
        QStringLiteral("group.com.nuvrel.client")}},
      {QStringLiteral("com.nuvrel.client.staging.tunnel"),
       false,
       {"com.nuvrel.client.staging.native-tunnel-material.v2", reference,
        QStringLiteral("group.com.nuvrel.client.staging")}},
      {QStringLiteral("com.nuvrel.client.staging"),
       true,
       {"com.nuvrel.client.staging.native-tunnel-material.v2", reference, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeTunnelMaterialKeychain::query(reference, c.root, c.bundleIdentifier),
              c.expected);
  }
  EXPECT_MATERIAL_FAILURE(NativeTunnelMaterialKeychain::query(QStringLiteral("x"), false, {}),
                          kInvalid);
  // The extension finds what the host wrote.
  store.save(record());
  // Reads through the extension's loader with the same reference, operation and generation, so the
  // keys built on the two sides have to match.
  const auto read =
      loadPacketTunnelMaterial(*keychain, PacketTunnelEdition{false}, reference, kOperation, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->configJSON, "{}");
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Runs one set of parameterized tests over pairs of keychains, so that the in-memory fake and the
 * vault are held to the same rules for adding, reading, updating and removing items. SetUp asks
 * the parameter's factory for the pair, and the second keychain is used only where one instance
 * must see the other's changes. Because a store may outlive a run, these tests remove their keys
 * before they rely on them being absent. A plain test at the end covers the fake's own planned
 * failures and lock.
 */
#include "host/platform/keychain/tests/keychain_contract.h"

#include <QTemporaryDir>
#include <QUuid>

#include "host/platform/keychain/keychain_vault.h"
#include "host/platform/keychain/testing/keychain_fake.h"

namespace nuvrel::host::testing {

void KeychainContractTest::SetUp() {
  pair_ = GetParam().make();
  // GTEST_SKIP in a factory leaves only the factory, so control comes back here with an empty
  // pair. Without this return the assertion below would turn the skip into a failure.
  if (IsSkipped()) return;
  ASSERT_TRUE(pair_.first && pair_.second);
}

// The name of a parameterized test ends in its case name after a slash, so ItemLifecycle on the
// fake gives "com.nuvrel.test.ItemLifecycle.Fake".
QString KeychainContractTest::service() const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return QStringLiteral("com.nuvrel.test.%1")
      .arg(QString::fromLatin1(info->name()).replace('/', '.'));
}

namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST_P(KeychainContractTest, ItemLifecycle) {
  Keychain& keychain = *pair_.first;
  const KeychainItemKey key{service(), QStringLiteral("account"), std::nullopt};
  const auto access = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
  keychain.remove(key);  // a leftover of an interrupted earlier run

  EXPECT_EQ(keychain.read(key), std::nullopt);
  EXPECT_FALSE(keychain.update(key, bytes("a"))) << "update never creates";
  EXPECT_EQ(keychain.read(key), std::nullopt);
  // The result tells whether an item was there; a missing one gives false, not an exception.
  EXPECT_FALSE(keychain.remove(key)) << "deleting a missing item succeeds";

  EXPECT_TRUE(keychain.add(key, bytes("first"), access));
  // The refused add must also leave the stored data alone, which the read after it checks.
  EXPECT_FALSE(keychain.add(key, bytes("second"), access)) << "duplicate";
  EXPECT_EQ(keychain.read(key), bytes("first"));

  // An item with no bytes still exists: read answers an empty value, not nullopt.
  EXPECT_TRUE(keychain.update(key, bytes("")));
  EXPECT_EQ(keychain.read(key), bytes(""));
  // Zero bytes inside the data would cut it short in a backend that handled it as C text.
  Bytes binary{0, 1, 2, 0, 255};
  EXPECT_TRUE(keychain.update(key, binary));
  EXPECT_EQ(keychain.read(key), binary);

  EXPECT_TRUE(keychain.remove(key));
  EXPECT_EQ(keychain.read(key), std::nullopt);
}

// Each of the other three keys differs from the plain one in a single part, so a backend that
// ignored that part would find the plain item under the wrong key.
TEST_P(KeychainContractTest, KeysAreServiceAccountAndGroup) {
  Keychain& keychain = *pair_.first;
  const auto access = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
  const KeychainItemKey plain{service(), QStringLiteral("a"), std::nullopt};
  const KeychainItemKey grouped{service(), QStringLiteral("a"), QStringLiteral("group.x")};
  const KeychainItemKey otherAccount{service(), QStringLiteral("b"), std::nullopt};
  const KeychainItemKey otherService{service() + QStringLiteral(".other"), QStringLiteral("a"),
                                     std::nullopt};
  for (const auto& key : {plain, grouped, otherAccount, otherService}) keychain.remove(key);

  ASSERT_TRUE(keychain.add(plain, bytes("plain"), access));
  EXPECT_EQ(keychain.read(grouped), std::nullopt);
  EXPECT_EQ(keychain.read(otherAccount), std::nullopt);
  EXPECT_EQ(keychain.read(otherService), std::nullopt);
  ASSERT_TRUE(keychain.add(grouped, bytes("grouped"), access));
  // Both items exist now, so this also shows that a removal without a group does not reach into
  // one.
  EXPECT_TRUE(keychain.remove(plain));
  EXPECT_EQ(keychain.read(grouped), bytes("grouped"));
  keychain.remove(grouped);
}

TEST_P(KeychainContractTest, ChangesAreSeenByAnotherInstanceAtOnce) {
  const KeychainItemKey key{service(), QStringLiteral("shared"), std::nullopt};
  pair_.first->remove(key);
  ASSERT_TRUE(
      pair_.first->add(key, bytes("one"), KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly));
  // A backend that kept its own copy of items would fail here or at the reads below, since each
  // change is made through one instance and read through the other.
  EXPECT_EQ(pair_.second->read(key), bytes("one"));
  EXPECT_TRUE(pair_.second->update(key, bytes("two")));
  EXPECT_EQ(pair_.first->read(key), bytes("two"));
  EXPECT_TRUE(pair_.first->remove(key));
  EXPECT_EQ(pair_.second->read(key), std::nullopt);
}

TEST_P(KeychainContractTest, SizeLimitAndArguments) {
  Keychain& keychain = *pair_.first;
  const KeychainItemKey key{service(), QStringLiteral("big"), std::nullopt};
  const auto access = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
  keychain.remove(key);
  // Exactly kMaxItemBytes is still accepted; the single byte pushed below makes the same data too
  // large.
  Bytes limit(Keychain::kMaxItemBytes, 0x5a);
  ASSERT_TRUE(keychain.add(key, limit, access));
  EXPECT_EQ(keychain.read(key), limit);
  limit.push_back(0);
  try {
    keychain.update(key, limit);
    ADD_FAILURE() << "an item above 4 MiB was accepted";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.kind(), KeychainErrorKind::kInvalidArgument);
  }
  EXPECT_EQ(keychain.read(key)->size(), Keychain::kMaxItemBytes)
      << "a refused update changes nothing";
  keychain.remove(key);
  // An empty account is refused with an exception rather than reported as a missing item.
  EXPECT_THROW(keychain.read({service(), QString(), std::nullopt}), KeychainError);
}

KeychainBackendCase fakeBackend() {
  return {"Fake", [] {
            // Two views of one fake: the second forwards to the first's store.
            auto shared = std::make_shared<FakeKeychain>();
            // The pair needs two separately owned keychains, so each View is a thin forwarder that
            // shares ownership of the fake and keeps it alive after the factory returns. The fake
            // is made inside the factory, so each test starts with an empty one.
            struct View final : Keychain {
              std::shared_ptr<FakeKeychain> fake;
              std::optional<Bytes> read(const KeychainItemKey& k) override { return fake->read(k); }
              bool update(const KeychainItemKey& k, const Bytes& d) override {
                return fake->update(k, d);
              }
              bool add(const KeychainItemKey& k, const Bytes& d, KeychainAccessibility a) override {
                return fake->add(k, d, a);
              }
              bool remove(const KeychainItemKey& k) override { return fake->remove(k); }
            };
            auto first = std::make_unique<View>();
            first->fake = shared;
            auto second = std::make_unique<View>();
            second->fake = shared;
            return KeychainPair{std::move(first), std::move(second)};
          }};
}

KeychainBackendCase vaultBackend() {
  return {"Vault", [] {
            // Static, so the folder outlives this call and is removed at process exit. Each pair
            // gets a fresh subfolder, and both keychains of a pair get the same one.
            static QTemporaryDir root;
            const QString dir = root.path() + QStringLiteral("/vault-") +
                                QUuid::createUuid().toString(QUuid::Id128);
            return KeychainPair{std::make_unique<VaultKeychain>(dir),
                                std::make_unique<VaultKeychain>(dir)};
          }};
}

// The generator's result becomes part of the test name, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainContractTest,
                         ::testing::Values(fakeBackend(), vaultBackend()),
                         [](const auto& info) { return info.param.name; });

TEST(FakeKeychain, InjectedFaultsFailWithoutChangingAnything) {
  FakeKeychain keychain;
  const KeychainItemKey key{QStringLiteral("s"), QStringLiteral("a"), std::nullopt};
  keychain.put(key, bytes("kept"));
  // Setup through put is not counted, so the first read is call 0 and the update is call 1, the
  // one that throws. The later update passes because the plan is used up.
  keychain.failCallAt(1);
  EXPECT_EQ(keychain.read(key), bytes("kept"));
  EXPECT_THROW(keychain.update(key, bytes("lost")), KeychainError);
  EXPECT_EQ(keychain.read(key), bytes("kept"));
  EXPECT_TRUE(keychain.update(key, bytes("next"))) << "the fault fires once";

  // With only removals counted, the read does not use up index 0 and the remove after it is the
  // call that fails.
  keychain.failOnlyOperations({KeychainOperation::kRemove});
  keychain.failCallAt(0);
  EXPECT_NO_THROW(keychain.read(key)) << "reads do not count";
  EXPECT_THROW(keychain.remove(key), KeychainError);
  EXPECT_TRUE(keychain.item(key));

  keychain.clearFaults();
  keychain.setLocked(true);
  EXPECT_THROW(keychain.read(key), KeychainError);
  EXPECT_THROW(keychain.add({QStringLiteral("s"), QStringLiteral("b"), std::nullopt}, {},
                            KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly),
               KeychainError);
  EXPECT_THROW(keychain.remove(key), KeychainError);
  // The one item left shows that the locked add stored nothing and the locked remove deleted
  // nothing. Direct access works in spite of the lock.
  EXPECT_EQ(keychain.items().size(), 1u);
}

}  // namespace
}  // namespace nuvrel::host::testing

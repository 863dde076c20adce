/*
 * Checks the stores beneath the service: keychain items grouped under a service name, and journal
 * documents kept as files. The bundle identifier selects production or staging, and that choice
 * decides both the keychain service name and the folder of the files. The remaining tests follow
 * failures upward: the keychain store turns them into authentication failures, with a full disk
 * still recognisable, while the metadata store lets file system errors through unchanged. A fault
 * hook, a locked fake keychain and a directory in place of a file provoke these failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>

#include "host/platform/keychain/keychain_vault.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/secure_storage/native_connection_metadata_store.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

BundleInfo bundleWith(const char* identifier) {
  return {QString::fromLatin1(identifier), QStringLiteral("1.0.0"), QStringLiteral("1"),
          QStringLiteral("/Applications/Nuvrel.app")};
}

// The staging identifier itself and a further component below it, such as ".tunnel", count as
// staging. The comparison is case-sensitive, and an absent identifier counts as not staging.
TEST(BundleEnvironment, StagingIdentifiers) {
  const struct {
    std::optional<QString> identifier;
    bool staging;
  } cases[] = {{QStringLiteral("com.nuvrel.client.staging"), true},
               {QStringLiteral("com.nuvrel.client.staging.tunnel"), true},
               {QStringLiteral("com.nuvrel.client"), false},
               {QStringLiteral("COM.nuvrel.client.staging"), false},
               {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(isStagingBundleIdentifier(c.identifier), c.staging);
  // The production name gains a ".production" suffix, while the staging identifier is used as it
  // is, so the two environments never share keychain items.
  EXPECT_EQ(keychainServiceBase(FixedBundleInfoSource(bundleWith("com.nuvrel.client"))),
            QStringLiteral("com.nuvrel.client.production"));
  EXPECT_EQ(keychainServiceBase(FixedBundleInfoSource(bundleWith("com.nuvrel.client.staging"))),
            QStringLiteral("com.nuvrel.client.staging"));
}

class KeychainStoreTest : public SecureStorageTest {};

TEST_F(KeychainStoreTest, ReadWriteDeleteAndAccessibility) {
  const QString account = QStringLiteral("nuvrel-session-v1");
  EXPECT_EQ(store->read(account), std::nullopt);
  // Removing an account that has no item is a success, not a failure.
  EXPECT_NO_THROW(store->remove(account));
  store->write(bytesOf("one"), account);
  EXPECT_EQ(fakeKeychain->item(key("nuvrel-session-v1"))->accessibility,
            KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly);
  // A single further keychain call means the second write is one update, with no lookup or delete
  // before it. The item therefore never goes missing between two steps.
  const std::size_t calls = fakeKeychain->callCount();
  store->write(bytesOf("two"), account);
  EXPECT_EQ(fakeKeychain->operations().size() - calls, 1u)
      << "an existing item is updated in place";
  EXPECT_EQ(store->read(account), bytesOf("two"));
  EXPECT_EQ(store->service(), QStringLiteral("com.nuvrel.client.production.auth.v2"));
  // The policy store has a service name of its own, so an account there and the same account in
  // the authentication store are different items.
  EXPECT_EQ(SystemKeychainDataStore::policyStore(fakeKeychain, bundle)->service(),
            QStringLiteral("com.nuvrel.client.production.policy.v2"));
}

// A locked keychain must not look like an empty one: a read reports a failure here, where a
// missing item would give nullopt.
TEST_F(KeychainStoreTest, LockedKeychainFailsEveryCall) {
  fakeKeychain->setLocked(true);
  EXPECT_AUTH_FAILURE(store->read(QStringLiteral("a")), kUnavailable);
  EXPECT_AUTH_FAILURE(store->write(bytesOf("x"), QStringLiteral("a")), kUnavailable);
  EXPECT_AUTH_FAILURE(store->remove(QStringLiteral("a")), kUnavailable);
}

TEST_F(KeychainStoreTest, FailedCreationIsUnavailableAndStoresNothing) {
  // Limits the fault to the call that creates an item. The account must be new for this, because a
  // write to an existing item is an update and would not meet the fault.
  fakeKeychain->failOnlyOperations({KeychainOperation::kAdd});
  fakeKeychain->failCallAt(0);
  EXPECT_AUTH_FAILURE(store->write(bytesOf("x"), QStringLiteral("a")), kUnavailable);
  EXPECT_FALSE(fakeKeychain->item(key("a")));
}

// Over the vault, a write that finds the disk full stays a full disk through the store and
// the failure mapping of the service's operations.
TEST(KeychainStoreOverTheVault, AFullDiskIsReportedAsSuch) {
  QTemporaryDir root;
  const auto bundle = std::make_shared<FixedBundleInfoSource>(bundleWith("com.nuvrel.client"));
  const auto vault = std::make_shared<VaultKeychain>(root.filePath(QStringLiteral("vault")));
  const auto store = SystemKeychainDataStore::authStore(vault, bundle);
  // Stored before the fault is set, so the loop below covers both replacing an existing item, "a",
  // and creating a new one, "b".
  store->write(bytesOf("one"), QStringLiteral("a"));
  // The hook is asked at each step of a file write and returns the error number to inject, or 0 to
  // let the step go on. It stays in force until it is reset further down.
  setStoredFileFaultForTesting([](const char* step, const std::string&) {
    return std::string(step) == "write" ? ENOSPC : 0;
  });
  for (const char* account : {"a", "b"}) {
    try {
      store->write(bytesOf("two"), QString::fromLatin1(account));
      ADD_FAILURE() << "the write succeeded";
    } catch (const AuthKeychainFailure& failure) {
      // A full disk has no kind of its own. It is reported as unavailable, and the separate flag
      // tells it from other causes.
      EXPECT_EQ(failure.kind(), AuthKeychainFailure::Kind::kUnavailable);
      EXPECT_TRUE(failure.isStorageFull());
      EXPECT_TRUE(isStorageFullFailure(std::current_exception()));
    }
  }
  // An exhausted quota counts as a full disk as well. This check proves that something is thrown;
  // the try block after it could not, since it would pass silently if nothing were.
  EXPECT_THROW(mappedAuthFailures([] { throw FileSystemError(QStringLiteral("x"), EDQUOT); }),
               AuthKeychainFailure);
  try {
    mappedAuthFailures([] { throw FileSystemError(QStringLiteral("x"), EDQUOT); });
  } catch (const AuthKeychainFailure& failure) {
    EXPECT_TRUE(failure.isStorageFull());
  }
  // The hook is global to the process, so it must be reset before the read and before other tests
  // run.
  setStoredFileFaultForTesting({});
  // The failed replacement left the earlier content whole.
  EXPECT_EQ(store->read(QStringLiteral("a")), bytesOf("one"));
  EXPECT_FALSE(isStorageFullFailure(std::make_exception_ptr(AuthKeychainFailure::unavailable())));
}

class MetadataStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir root_;
  FixedBundleInfoSource production_{bundleWith("com.nuvrel.client")};
  FixedBundleInfoSource staging_{bundleWith("com.nuvrel.client.staging")};
};

TEST_F(MetadataStoreTest, FilesLiveInTheEnvironmentsFolder) {
  NativeConnectionMetadataStore productionStore(root_.path(), production_);
  NativeConnectionMetadataStore stagingStore(root_.path(), staging_);
  // Production files go into a "production-v2" subfolder, and staging files sit directly in the
  // root. Both stores can thus share one container, as the staging read below confirms by finding
  // nothing.
  EXPECT_EQ(productionStore.fileURL(QStringLiteral("native-switch-intent-v1")),
            root_.path() + QStringLiteral("/production-v2/native-switch-intent-v1.json"));
  EXPECT_EQ(stagingStore.fileURL(QStringLiteral("native-switch-intent-v1")),
            root_.path() + QStringLiteral("/native-switch-intent-v1.json"));

  const QString key = QStringLiteral("native-connection-install-v1");
  EXPECT_EQ(productionStore.read(key), std::nullopt);
  EXPECT_NO_THROW(productionStore.remove(key));
  productionStore.write(bytesOf("{\"a\":1}"), key);
  EXPECT_EQ(productionStore.read(key), bytesOf("{\"a\":1}"));
  EXPECT_EQ(stagingStore.read(key), std::nullopt);
  productionStore.remove(key);
  EXPECT_FALSE(QFile::exists(productionStore.fileURL(key)));
}

TEST_F(MetadataStoreTest, UnknownKeysAndMissingContainerAreUnavailable) {
  NativeConnectionMetadataStore known(root_.path(), production_);
  // The store accepts known document names only. A keychain account name is refused, and so is a
  // known name with a parent step in front, which would otherwise lead out of the folder.
  EXPECT_AUTH_FAILURE(known.read(QStringLiteral("nuvrel-session-v1")), kUnavailable);
  EXPECT_AUTH_FAILURE(known.remove(QStringLiteral("../native-switch-intent-v1")), kUnavailable);
  // A nullopt root means there is no container. The keys used here are all known ones, so the
  // absent container is the reason for each failure.
  NativeConnectionMetadataStore none(std::nullopt, production_);
  for (const char* k :
       {"native-connection-install-v1", "native-switch-intent-v1", "native-retirement-queue-v1"}) {
    EXPECT_AUTH_FAILURE(none.read(QString::fromLatin1(k)), kUnavailable);
    EXPECT_AUTH_FAILURE(none.write(bytesOf("{}"), QString::fromLatin1(k)), kUnavailable);
  }
}

TEST_F(MetadataStoreTest, FileSystemFailuresPassThrough) {
  NativeConnectionMetadataStore store(root_.path(), production_);
  const QString key = QStringLiteral("native-retirement-queue-v1");
  ASSERT_TRUE(QDir().mkpath(store.fileURL(key)));  // a directory where the file should be
  try {
    store.read(key);
    ADD_FAILURE() << "reading a directory succeeded";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EISDIR) << "the system's error is kept";
  }
  // The store does not translate these errors itself; mappedAuthFailures(), tested above, is what
  // turns a file system error into an authentication failure.
  EXPECT_THROW(store.write(bytesOf("[]"), key), FileSystemError);
  EXPECT_THROW(store.remove(key), FileSystemError);
}

}  // namespace
}  // namespace nuvrel::host

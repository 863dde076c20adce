/*
 * Checks what the vault does on a real file system beyond the shared keychain rules: file modes,
 * leftover temporaries, failed writes, an open directory, and readers and writers running at once.
 * Each fixture test gets its own temporary root and opens one or more VaultKeychain objects on the
 * same path below it, so the files are the only state they share. Failed writes are provoked
 * through the process-wide fault hook of the atomic file helpers. The last test covers how
 * environment variables select a backend, and it changes the process environment as it goes.
 */
#include "host/platform/keychain/keychain_vault.h"

#include "host/platform/keychain/keychain_secret_service.h"
#include "host/platform/process/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace nuvrel::host {
namespace {

constexpr auto kAccess = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;

// The mask drops the file type but keeps the set-id and sticky bits, so comparing with 0700 or
// 0600 is exact. If stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info.st_mode & 07777;
}

class VaultKeychainTest : public ::testing::Test {
 protected:
  QTemporaryDir root_;
  // Neither level exists yet, so the vault has to create both. It must stay declared after root_,
  // from which it is built.
  QString dir_ = root_.path() + QStringLiteral("/nested/vault");
  KeychainItemKey key_{QStringLiteral("com.nuvrel.test"), QStringLiteral("item"), std::nullopt};
};

TEST_F(VaultKeychainTest, DirectoriesAndFilesAreOwnerOnly) {
  VaultKeychain vault(dir_);
  ASSERT_TRUE(vault.add(key_, Bytes{1, 2, 3}, kAccess));
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(root_.path() + QStringLiteral("/nested")), 0700u);
  EXPECT_EQ(modeOf(vault.itemPath(key_)), 0600u);
  ASSERT_TRUE(vault.update(key_, Bytes{4}));
  EXPECT_EQ(modeOf(vault.itemPath(key_)), 0600u) << "a replacement keeps the mode";
  // No temporary file survives a finished write.
  const QStringList entries = QDir(dir_).entryList(QDir::Files | QDir::Hidden);
  // The listing asks for hidden entries because QDir otherwise leaves out names that start with a
  // dot, and the check would pass on nothing.
  for (const QString& name : entries)
    EXPECT_FALSE(name.startsWith(QStringLiteral(".tmp-"))) << name.toStdString();
}

TEST_F(VaultKeychainTest, TemporariesOfADeadWriterAreRemoved) {
  VaultKeychain vault(dir_);
  ASSERT_TRUE(vault.add(key_, Bytes{1}, kAccess));
  // Has the name form of the temporary files the atomic helpers create, as if a writer had died
  // before its rename.
  QFile stale(dir_ + QStringLiteral("/.tmp-AbCdEf"));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  ASSERT_TRUE(vault.update(key_, Bytes{2}));
  EXPECT_FALSE(stale.exists());
  EXPECT_EQ(vault.read(key_), Bytes{2});
}

// A write that finds the disk full says so, so that the user is told that instead of "the
// keychain is unavailable"; any other failed write is no full disk. The item keeps its data.
TEST_F(VaultKeychainTest, AWriteOnAFullDiskIsReportedAsSuch) {
  VaultKeychain vault(dir_);
  ASSERT_TRUE(vault.add(key_, Bytes{1}, kAccess));
  const KeychainItemKey other{key_.service, QStringLiteral("other"), std::nullopt};
  // The first two mean no space or no quota left; EIO is the counterexample that must not be
  // reported as a full disk.
  for (const int error : {ENOSPC, EDQUOT, EIO}) {
    SCOPED_TRACE(error);
    // Only the write step fails, so the vault can still read stored files while the hook is
    // installed.
    setStoredFileFaultForTesting([error](const char* step, const std::string&) {
      return std::string(step) == "write" ? error : 0;
    });
    for (const bool update : {true, false}) {
      try {
        if (update) {
          vault.update(key_, Bytes{2});
        } else {
          vault.add(other, Bytes{2}, kAccess);
        }
        ADD_FAILURE() << "the write succeeded";
      } catch (const KeychainError& failure) {
        EXPECT_EQ(failure.kind(), KeychainErrorKind::kUnavailable);
        EXPECT_EQ(failure.isStorageFull(), error != EIO);
      }
    }
    // The hook is global to the process and would otherwise stay active for later tests.
    setStoredFileFaultForTesting({});
    EXPECT_EQ(vault.read(key_), Bytes{1});
    EXPECT_EQ(vault.read(other), std::nullopt);
  }
}

TEST_F(VaultKeychainTest, RefusesADirectoryOthersMayEnter) {
  ASSERT_TRUE(QDir().mkpath(dir_));
  ASSERT_EQ(::chmod(QFile::encodeName(dir_).constData(), 0755), 0);
  // Construction is outside the try block, so the refusal has to come from the first call that
  // uses the directory.
  VaultKeychain vault(dir_);
  try {
    vault.read(key_);
    ADD_FAILURE() << "an open vault directory was used";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.kind(), KeychainErrorKind::kUnavailable);
  }
}

TEST_F(VaultKeychainTest, ReaderNeverSeesAHalfWrittenItem) {
  VaultKeychain writer(dir_);
  VaultKeychain reader(dir_);
  // The two values differ in both length and letter, so a mixed or shortened read equals neither.
  const Bytes a(512 * 1024, 'a');
  const Bytes b(256 * 1024, 'b');
  ASSERT_TRUE(writer.add(key_, a, kAccess));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread watcher([&] {
    while (!done) {
      const auto data = reader.read(key_);
      // The item was added before this thread started, so a missing item counts as torn too: a
      // replacement must never leave a gap.
      if (!data || (*data != a && *data != b)) ++torn;
    }
  });
  // Even rounds write b and odd rounds write a, so each update changes the contents.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer.update(key_, i % 2 ? a : b));
  done = true;
  watcher.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(VaultKeychainTest, ConcurrentAddsCreateExactlyOneItem) {
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int i = 0; i < 8; ++i) {
    // Each thread opens its own vault on a directory that does not exist yet, so creating the
    // directory is part of the race. The index is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, i] {
      VaultKeychain vault(dir_);
      if (vault.add(key_, Bytes(1, static_cast<std::uint8_t>(i)), kAccess)) ++added;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(VaultKeychain(dir_).read(key_)->size(), 1u);
}

TEST(KeychainSettings, BackendIsChosenOnlyExplicitly) {
  qunsetenv("NUVREL_KEYCHAIN");
  EXPECT_EQ(KeychainSettings::fromEnvironment().backend, KeychainBackend::kSecretService);
  qputenv("NUVREL_KEYCHAIN", "vault");
  qputenv("NUVREL_KEYCHAIN_VAULT_DIR", "/tmp/x");
  EXPECT_EQ(KeychainSettings::fromEnvironment().backend, KeychainBackend::kVault);
  EXPECT_EQ(KeychainSettings::fromEnvironment().vaultDirectory, QStringLiteral("/tmp/x"));
  // The name is matched with its case, and an unknown one throws instead of falling back to a
  // default backend.
  qputenv("NUVREL_KEYCHAIN", "Vault");
  EXPECT_THROW(KeychainSettings::fromEnvironment(), ArgumentError);
  qunsetenv("NUVREL_KEYCHAIN");
  qunsetenv("NUVREL_KEYCHAIN_VAULT_DIR");

  // The ".." is resolved in the text of the path, giving "/tmp/vault".
  const auto vault = makeKeychain({KeychainBackend::kVault, QStringLiteral("/tmp/a/../vault")});
  ASSERT_NE(dynamic_cast<VaultKeychain*>(vault.get()), nullptr);
  EXPECT_EQ(static_cast<VaultKeychain&>(*vault).directory(), QStringLiteral("/tmp/vault"));
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(makeKeychain({}).get()), nullptr);
}

}  // namespace
}  // namespace nuvrel::host

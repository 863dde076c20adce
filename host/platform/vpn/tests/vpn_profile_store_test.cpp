#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <vector>

#include "host/platform/process/atomic_file.h"
#include "host/platform/vpn/vpn_profile_store.h"

namespace nuvrel::host {
namespace {

constexpr int kRounds = 25;
constexpr char kChildDirVariable[] = "NUVREL_VPN_STORE_CHILD_DIR";
const QString kShared = QStringLiteral("shared");

VpnProfileConfiguration counterProfile(std::int64_t count) {
  VpnProfileConfiguration config;
  config.protocol = VpnProviderProtocol{};
  config.protocol->providerConfiguration = ValueMap{{"count", count}};
  return config;
}

// One writer's share of the work: its own profiles, and increments of one shared counter,
// each a read-modify-write that retries when the other writer got in between.
void writeRounds(const VpnProfileStore& store, const QString& prefix) {
  for (int i = 0; i < kRounds; ++i) {
    store.save(prefix + QString::number(i), std::nullopt, VpnProfileConfiguration{});
    for (;;) {
      std::optional<VpnStoredProfile> shared;
      for (auto& profile : store.loadAll()) {
        if (profile.id == kShared) shared = profile;
      }
      const std::int64_t count =
          shared ? shared->configuration.protocol->providerConfiguration->at("count").asInt() : 0;
      try {
        store.save(kShared, shared ? std::optional(shared->revision) : std::nullopt,
                   counterProfile(count + 1));
        break;
      } catch (const VpnError& error) {
        ASSERT_EQ(error.vpnCode(), VpnErrorCode::kConfigurationStale);
      }
    }
  }
}

// Runs only inside the child process that the two-process test starts (disabled, so that a
// plain run of the suite leaves it out).
TEST(VpnProfileStoreChild, DISABLED_WritesItsShare) {
  const QString dir = qEnvironmentVariable(kChildDirVariable);
  if (dir.isEmpty()) GTEST_SKIP() << "runs as the second process of a store test";
  writeRounds(VpnProfileStore(dir), QStringLiteral("child-"));
}

TEST(VpnProfileStoreTest, TwoProcessesShareTheStoreUnderTheLock) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString storeDir = dir.filePath(QStringLiteral("vpn"));
  // posix_spawn rather than QProcess: the thread sanitizer cannot follow how Qt starts a
  // child, and a sanitized run then floods with reports about unrelated code.
  const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
  QByteArray filter("--gtest_filter=VpnProfileStoreChild.DISABLED_WritesItsShare");
  QByteArray alsoDisabled("--gtest_also_run_disabled_tests");
  char* argv[] = {const_cast<char*>(program.constData()), filter.data(), alsoDisabled.data(),
                  nullptr};
  std::vector<QByteArray> environment;
  for (const QString& entry : QProcessEnvironment::systemEnvironment().toStringList()) {
    if (!entry.startsWith(QString::fromLatin1(kChildDirVariable) + "=")) {
      environment.push_back(entry.toLocal8Bit());
    }
  }
  environment.push_back(QByteArray(kChildDirVariable) + "=" + QFile::encodeName(storeDir));
  std::vector<char*> envp;
  for (QByteArray& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child's own test report would only interleave with this one; its exit code tells.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, program.constData(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Start only once the child writes, so that the two really contend for the lock.
  const auto childHasWritten = [&] {
    for (const auto& profile : VpnProfileStore(storeDir).loadAll()) {
      if (profile.id.startsWith(QStringLiteral("child-"))) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !childHasWritten(); ++i) ::usleep(10000);
  writeRounds(VpnProfileStore(storeDir), QStringLiteral("parent-"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const auto profiles = VpnProfileStore(storeDir).loadAll();
  EXPECT_EQ(profiles.size(), static_cast<std::size_t>(2 * kRounds + 1));
  for (const auto& profile : profiles) {
    if (profile.id == kShared) {
      // No increment lost: every read-modify-write saw the other process's last write.
      EXPECT_EQ(profile.configuration.protocol->providerConfiguration->at("count").asInt(),
                2 * kRounds);
      EXPECT_EQ(profile.revision, 2 * kRounds);
    }
  }
}

TEST(VpnProfileStoreTest, FilesArePrivateAndAMalformedStoreIsSetAsideKeepingWhatReads) {
  QTemporaryDir dir;
  const QString storeDir = dir.filePath(QStringLiteral("vpn"));
  VpnProfileStore store(storeDir);
  EXPECT_TRUE(store.loadAll().empty());
  store.save(QStringLiteral("a"), std::nullopt, VpnProfileConfiguration{});
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(storeDir).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const QString file = QDir(storeDir).filePath(QString::fromLatin1(VpnProfileStore::kFileName));
  ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(store.remove(QStringLiteral("missing")));
  QFile written(file);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const QByteArray good = written.readAll();
  written.close();
  const QByteArray goodProfile =
      good.mid(good.indexOf('[') + 1, good.lastIndexOf(']') - good.indexOf('[') - 1);

  const QString target = dir.filePath(QStringLiteral("elsewhere.json"));
  const struct {
    const char* name;
    QByteArray content;  // written at the file's name, unless `folder` or `link`
    bool folder = false;
    bool link = false;
    std::size_t kept = 0;
  } cases[] = {
      {"cut short", "{"},
      {"empty", ""},
      {"unknown version", "{\"version\":2,\"profiles\":[]}"},
      {"a damaged profile beside a good one",
       "{\"version\":1,\"profiles\":[{\"id\":\"b\"}," + goodProfile + "]}", false, false, 1},
      {"a folder", {}, true},
      {"a link", good, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& name :
         QDir(storeDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
      const QString path = QDir(storeDir).filePath(name);
      if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
        QDir(path).removeRecursively();
      else
        QFile::remove(path);
    }
    if (c.folder) {
      ASSERT_TRUE(QDir().mkpath(file));
    } else {
      QFile out(c.link ? target : file);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(c.content);
      out.close();
      if (c.link) {
        ASSERT_TRUE(QFile::link(target, file));
      }
    }
    const std::vector<VpnStoredProfile> loaded = store.loadAll();
    EXPECT_EQ(loaded.size(), c.kept) << "the profiles that read are kept";
    EXPECT_EQ(QDir(storeDir)
                  .entryList({QString::fromLatin1(VpnProfileStore::kFileName) + ".damaged-*"},
                             QDir::AllEntries | QDir::System)
                  .size(),
              1)
        << "the file as found is set aside";
    store.save(QStringLiteral("c"), std::nullopt, VpnProfileConfiguration{});
    EXPECT_EQ(store.loadAll().size(), c.kept + 1) << "saving works again";
    if (c.link) {
      QFile t(target);
      ASSERT_TRUE(t.open(QIODevice::ReadOnly));
      EXPECT_EQ(t.readAll(), good) << "the link's target is untouched";
    }
  }
}

// A save on a full disk is a read-write failure that says the disk is full; the stored
// profiles stay as they were.
TEST(VpnProfileStoreTest, ASaveOnAFullDiskIsReportedAsSuch) {
  QTemporaryDir dir;
  VpnProfileStore store(dir.filePath(QStringLiteral("vpn")));
  store.save(QStringLiteral("a"), std::nullopt, counterProfile(1));
  for (const int error : {ENOSPC, EDQUOT, EIO}) {
    SCOPED_TRACE(error);
    setStoredFileFaultForTesting([error](const char* step, const std::string&) {
      return std::string(step) == "write" ? error : 0;
    });
    try {
      store.save(QStringLiteral("b"), std::nullopt, counterProfile(2));
      ADD_FAILURE() << "the save succeeded";
    } catch (const VpnError& failure) {
      EXPECT_EQ(failure.vpnCode(), VpnErrorCode::kConfigurationReadWriteFailed);
      EXPECT_EQ(failure.isStorageFull(), error != EIO);
    }
    setStoredFileFaultForTesting({});
    const std::vector<VpnStoredProfile> kept = store.loadAll();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().id, QStringLiteral("a"));
  }
}

TEST(VpnProfileStoreTest, AnUnchangedFileIsAnsweredWithoutOpeningOrLockingIt) {
  QTemporaryDir dir;
  const QString storeDir = dir.filePath(QStringLiteral("vpn"));
  const QString lock = QDir(storeDir).filePath(QString::fromLatin1(VpnProfileStore::kLockFileName));
  VpnProfileStore store(storeDir);
  store.save(QStringLiteral("a"), std::nullopt, VpnProfileConfiguration{});
  // A lock that cannot be opened: any load that takes it fails.
  ASSERT_TRUE(QFile::remove(lock));
  ASSERT_TRUE(QDir().mkdir(lock));
  for (int i = 0; i < 3; ++i) {
    const auto profiles = store.loadAll();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles.front().id, QStringLiteral("a"));
  }
  ASSERT_TRUE(QDir().rmdir(lock));

  // Another writer's change is seen by the next load.
  VpnProfileStore(storeDir).save(QStringLiteral("b"), std::nullopt, counterProfile(7));
  std::vector<QString> ids;
  for (const auto& profile : store.loadAll()) ids.push_back(profile.id);
  EXPECT_EQ(ids, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b")}));
  // And the store's own writes are what it answers next.
  store.remove(QStringLiteral("a"));
  ASSERT_TRUE(QFile::remove(lock));
  ASSERT_TRUE(QDir().mkdir(lock));
  const auto left = store.loadAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().id, QStringLiteral("b"));
}

}  // namespace
}  // namespace nuvrel::host

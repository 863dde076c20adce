/*
 * Exercises the start lease's file lock and the probe of the extension's environment lock on real
 * files in a temporary directory. The lease reports a file it cannot take by throwing a conflict,
 * which leaseConflicts turns into a bool; the probe answers that the lock is held. Locks are taken
 * both in this process and in a child process, and malformed files are made by hand to see them
 * refused. A last table checks which VPN profiles count as the running build's.
 */
#include "host/native_runtime/apple_tunnel_start_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "host/native_runtime/native_stored_tunnel_configuration.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/native_runtime/tests/lock_holding_child.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"

namespace nuvrel::host {
namespace {

using testing::LockHoldingChild;

// A lease that is granted is dropped again on return, so a false answer leaves the path unlocked.
// An error of another kind fails the test but still answers true.
bool leaseConflicts(const QString& path) {
  try {
    AppleTunnelStartLease lease(path);
    return false;
  } catch (const NativeTunnelConfigurationError& error) {
    EXPECT_EQ(error.kind(), NativeTunnelConfigurationError::Kind::kConflict);
    return true;
  }
}

// O_EXCL makes a file that exists already an error. The fchmod is needed because the umask filters
// the mode given to open: under umask 0077, 0644 would become 0600. A failed assertion returns
// from this helper only, and the calling test goes on.
void createFile(const QString& path, mode_t mode) {
  const QByteArray encoded = QFile::encodeName(path);
  const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, mode);
  ::close(fd);
}

// Each test gets a directory of its own, so lock names can be reused between tests.
class StartLeaseTest : public ::testing::Test {
 protected:
  QString path(const char* name = AppleTunnelStartLease::kLockFileName) const {
    return QDir(directory.path()).filePath(QString::fromLatin1(name));
  }
  QTemporaryDir directory;
};

TEST_F(StartLeaseTest, OneLeaseAtATimeAndTheFileStays) {
  {
    AppleTunnelStartLease first(path());
    EXPECT_GE(first.descriptor(), 0);
    EXPECT_TRUE(leaseConflicts(path())) << "a second lease in the same process";
  }
  EXPECT_TRUE(QFile::exists(path()));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
  // The mask drops the file type bits. The lease itself created this file, so 0600 is the mode it
  // chose.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(leaseConflicts(path())) << "released with its object";
}

TEST_F(StartLeaseTest, LockHeldByAnotherProcess) {
  createFile(path(), 0600);
  {
    LockHoldingChild child(path());
    EXPECT_TRUE(leaseConflicts(path()));
  }
  EXPECT_FALSE(leaseConflicts(path()));
}

TEST_F(StartLeaseTest, MalformedLockFilesConflictAndAreNotRepaired) {
  createFile(path(), 0644);
  EXPECT_TRUE(leaseConflicts(path())) << "mode 0644";
  struct stat info {};
  // The mode is read again after the refusal to show that the lease did not change it to 0600.
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  createFile(path("target"), 0600);
  // The target is a well-formed 0600 file, so the link alone has to cause the conflict.
  ASSERT_TRUE(QFile::link(path("target"), path("link")));
  EXPECT_TRUE(leaseConflicts(path("link"))) << "symbolic link";

  createFile(path("linked"), 0600);
  // Both names now lead to one file with a link count of 2, while its mode and owner are still
  // right.
  ASSERT_EQ(::link(QFile::encodeName(path("linked")).constData(),
                   QFile::encodeName(path("second-name")).constData()),
            0);
  EXPECT_TRUE(leaseConflicts(path("linked"))) << "two links";

  // A file that another user created first is not ours to lock or repair.
  createFile(path("foreign"), 0600);
  // Giving a file to another user needs privileges such as root's; without them this case is
  // skipped.
  if (::chown(QFile::encodeName(path("foreign")).constData(), ::geteuid() + 1, ::getegid()) == 0) {
    EXPECT_TRUE(leaseConflicts(path("foreign"))) << "another owner";
  }

  ASSERT_TRUE(QDir(directory.path()).mkdir(QStringLiteral("dir")));
  EXPECT_TRUE(leaseConflicts(path("dir"))) << "a directory";
}

TEST_F(StartLeaseTest, DefaultPathIsInThePrivateRuntimeDirectory) {
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(directory.path()));
  EXPECT_EQ(AppleTunnelStartLease::defaultPath(), path());
  {
    AppleTunnelStartLease lease;
    EXPECT_TRUE(leaseConflicts(path()));
  }
  // A runtime directory that others may write to is never used.
  ::chmod(QFile::encodeName(directory.path()).constData(), 0777);
  EXPECT_NE(AppleTunnelStartLease::defaultPath(), path());
  ::chmod(QFile::encodeName(directory.path()).constData(), 0700);
  // A null array means the variable was unset and an empty one that it was set to nothing, so the
  // environment is put back as it was found.
  if (saved.isNull()) {
    qunsetenv("XDG_RUNTIME_DIR");
  } else {
    qputenv("XDG_RUNTIME_DIR", saved);
  }
}

// The probe answers false for an absent file and for a well-formed one that nobody locks. It
// expects mode 0644, unlike the start lease with its 0600, so a file that would suit the lease
// reads as held here.
TEST_F(StartLeaseTest, EnvironmentLockProbeFailsClosed) {
  const QString lock = path("nuvrel-tunnel-environment.lock");
  const uid_t me = ::geteuid();
  EXPECT_FALSE(isEnvironmentLockHeld(lock, me)) << "absent";
  createFile(lock, 0644);
  EXPECT_FALSE(isEnvironmentLockHeld(lock, me)) << "present, nobody locks it";
  // Asking for the next user id makes the file foreign without a chown, so this case needs no
  // privileges.
  EXPECT_TRUE(isEnvironmentLockHeld(lock, me + 1)) << "another owner";
  {
    LockHoldingChild child(lock);
    EXPECT_TRUE(isEnvironmentLockHeld(lock, me)) << "locked by another process";
  }
  {
    // The packet-tunnel extension's own lock.
    std::optional<PacketTunnelEnvironmentLock> running = PacketTunnelEnvironmentLock::acquire(lock);
    ASSERT_TRUE(running);
    EXPECT_TRUE(isEnvironmentLockHeld(lock, me));
  }
  EXPECT_FALSE(isEnvironmentLockHeld(lock, me)) << "the probe keeps no lock";

  createFile(path("private.lock"), 0600);
  EXPECT_TRUE(isEnvironmentLockHeld(path("private.lock"), me)) << "mode 0600";
  // The link leads to the lock file that was just found free, so a true answer comes from the link
  // itself.
  ASSERT_TRUE(QFile::link(lock, path("env-link")));
  EXPECT_TRUE(isEnvironmentLockHeld(path("env-link"), me)) << "symbolic link";
}

// Without a bundle identifier the build counts as production. A staging identifier that already
// ends in .tunnel, as the extension's own does, leads to the same provider rather than to a
// doubled suffix. Letter case matters: the staging bundle with a capital C does not match the
// staging profile.
TEST(OwnTunnelProviderTest, EditionTable) {
  const auto text = [](const char* s) { return std::optional<QString>(QString::fromLatin1(s)); };
  const struct {
    std::optional<QString> provider;
    std::optional<QString> environment;
    std::optional<QString> bundle;
    bool own;
  } cases[] = {
      {text("com.nuvrel.client.tunnel"), text("production"), text("com.nuvrel.client"), true},
      {text("com.nuvrel.client.tunnel"), text("production"), std::nullopt, true},
      {text("com.nuvrel.client.tunnel"), text("staging"), text("com.nuvrel.client"), false},
      {text("com.nuvrel.client.tunnel"), std::nullopt, text("com.nuvrel.client"), false},
      {std::nullopt, text("production"), text("com.nuvrel.client"), false},
      {text("com.nuvrel.client.staging.tunnel"), text("staging"),
       text("com.nuvrel.client.staging.tunnel"), true},
      {text("com.nuvrel.client.tunnel"), text("production"), text("com.nuvrel.client.staging"),
       false},
      {text("com.nuvrel.client.staging.tunnel"), text("staging"), text("com.nuvrel.Client.staging"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOwnTunnelProvider(c.provider, c.environment, c.bundle), c.own)
        << c.provider.value_or("-").toStdString() << " " << c.bundle.value_or("-").toStdString();
  }
  EXPECT_EQ(nuvrelEnvironmentValue(text("com.nuvrel.client.staging.tunnel")),
            QStringLiteral("staging"));
}

}  // namespace
}  // namespace nuvrel::host

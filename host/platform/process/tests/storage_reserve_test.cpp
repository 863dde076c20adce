/*
 * Exercises the reserve file against real temporary folders: something is put at its path, or a
 * failure is injected, then ensure() or release() runs and the tests look at what is on the disk.
 * The fixture gives a test its own folder and clears the fault hook afterwards, since that hook is
 * not part of any fixture object. The keychain and data folders are then checked side by side for
 * independence. The last test starts its own executable a second time over a small tmpfs, so that
 * the disk is really full and nothing has to be simulated.
 */
#include "host/platform/process/storage_reserve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

constexpr std::size_t kBytes = 64 * 1024;

// lstat reports a link itself and not its target, so the S_ISREG check below would catch a link
// left in place. A failed call records a test failure and hands back the zeroed struct, so the
// caller goes on with mode and size 0.
struct stat statOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info;
}

void writeFile(const QString& path, const QByteArray& bytes, mode_t mode = 0600) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  // The mode given to a newly created file is narrowed by the umask, so it is set explicitly here.
  // An ASSERT in this helper leaves the helper alone; the calling test carries on.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

class StorageReserveTest : public ::testing::Test {
 public:
  // The hook outlives a test, and a failed ASSERT returns early; clearing it here keeps an
  // injected error from reaching the next test.
  ~StorageReserveTest() override { setStoredFileFaultForTesting({}); }

  // Declared before `reserve` and `outside`, whose initializers call dir.path(); members are built
  // in this order.
  QTemporaryDir dir;
  StorageReserve reserve{dir.path(), kBytes};
  QString outside = QDir(dir.path()).filePath(QStringLiteral("outside.txt"));
};

TEST_F(StorageReserveTest, StartMakesItAndReplacesWhateverStandsInItsPlace) {
  const struct {
    const char* name;
    std::function<void(StorageReserveTest&)> place;
  } cases[] = {
      {"nothing", [](StorageReserveTest&) {}},
      {"a link",
       [](StorageReserveTest& t) {
         writeFile(t.outside, "kept as it is");
         ASSERT_TRUE(QFile::link(t.outside, t.reserve.path()));
       }},
      {"an empty folder",
       [](StorageReserveTest& t) { ASSERT_TRUE(QDir().mkpath(t.reserve.path())); }},
      {"a folder with a file",
       [](StorageReserveTest& t) {
         ASSERT_TRUE(QDir().mkpath(t.reserve.path()));
         writeFile(t.reserve.path() + QStringLiteral("/inside"), "kept");
       }},
      {"a file cut short", [](StorageReserveTest& t) { writeFile(t.reserve.path(), "0000"); }},
      {"a file others may read",
       [](StorageReserveTest& t) { writeFile(t.reserve.path(), QByteArray(kBytes, '\0'), 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // removeRecursively() deletes the folder itself too, so it is made again under the same path,
    // which `reserve` still names. No case sees what an earlier one left.
    QDir(dir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    c.place(*this);
    EXPECT_TRUE(reserve.ensure());
    const struct stat info = statOf(reserve.path());
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // file left at 0644 would give 0644 here and fail.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), kBytes);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(reserve.isHeld());
    // The link case is the one that writes this file; in the other cases there is nothing to
    // compare.
    if (QFile::exists(outside)) {
      QFile target(outside);
      ASSERT_TRUE(target.open(QIODevice::ReadOnly));
      EXPECT_EQ(target.readAll(), QByteArray("kept as it is")) << "the link was not followed";
    }
    // A folder that held something is set aside, never emptied.
    const QStringList aside = QDir(dir.path())
                                  .entryList({QStringLiteral(".storage-reserve.damaged-*")},
                                             QDir::AllEntries | QDir::Hidden);
    // Compares two truth values, so it fails both when the filled folder was not set aside and
    // when another case, such as the empty folder, left something aside.
    EXPECT_EQ(!aside.isEmpty(), std::string(c.name) == "a folder with a file");
  }
}

TEST_F(StorageReserveTest, AReserveThatStandsIsKeptAsItIs) {
  ASSERT_TRUE(reserve.ensure());
  // An unchanged inode number shows that the second ensure() did not put a new file in place of
  // the first.
  const ino_t made = statOf(reserve.path()).st_ino;
  EXPECT_TRUE(reserve.ensure());
  EXPECT_EQ(statOf(reserve.path()).st_ino, made);
}

TEST_F(StorageReserveTest, ReleasingFreesItOnceAndTheNextStartMakesItAgain) {
  ASSERT_TRUE(reserve.ensure());
  EXPECT_TRUE(reserve.release());
  EXPECT_FALSE(QFile::exists(reserve.path()));
  EXPECT_FALSE(reserve.release()) << "nothing left to release";
  EXPECT_FALSE(reserve.isHeld());
  EXPECT_TRUE(reserve.ensure());
  EXPECT_TRUE(reserve.isHeld());
}

TEST_F(StorageReserveTest, ALinkInItsPlaceIsNeitherReleasedNorFollowed) {
  writeFile(outside, "kept as it is");
  ASSERT_TRUE(QFile::link(outside, reserve.path()));
  EXPECT_FALSE(reserve.release());
  // isSymLink() looks at the link itself, while QFile::exists() follows it; together they show
  // that link and target both survived.
  EXPECT_TRUE(QFileInfo(reserve.path()).isSymLink());
  EXPECT_TRUE(QFile::exists(outside));
}

TEST_F(StorageReserveTest, NoneIsMadeOnADiskWithoutRoom) {
  // The hook returns an errno value to fail a step and 0 to let it run, so the failure comes at
  // the write and not before it.
  setStoredFileFaultForTesting([](const char* step, const std::string&) {
    return std::string(step) == "write" ? ENOSPC : 0;
  });
  EXPECT_FALSE(reserve.ensure());
  EXPECT_FALSE(QFile::exists(reserve.path()));
  // Nor one larger than the room the disk has twice over.
  setStoredFileFaultForTesting({});
  // 2^62 bytes is about 4.6 * 10^18, beyond a real disk, and twice that, 2^63, still fits in an
  // unsigned 64-bit size.
  StorageReserve huge(dir.path(), std::size_t{1} << 62);
  EXPECT_FALSE(huge.ensure());
  EXPECT_FALSE(QFile::exists(huge.path())) << "no partial reserve is left";
}

TEST(StorageReservesTest, EachRoleReleasesOnlyItsOwnFolder) {
  QTemporaryDir vault;
  QTemporaryDir data;
  StorageReserves reserves;
  EXPECT_FALSE(reserves.release(StorageReserves::Folder::keychain)) << "none kept yet";
  reserves.keep(StorageReserves::Folder::keychain, vault.path(), kBytes);
  reserves.keep(StorageReserves::Folder::data, data.path(), kBytes);
  reserves.ensureAll();
  // reserve() is dereferenced without a null check, which relies on the keep() calls above.
  ASSERT_TRUE(reserves.reserve(StorageReserves::Folder::keychain)->isHeld());
  ASSERT_TRUE(reserves.reserve(StorageReserves::Folder::data)->isHeld());
  EXPECT_TRUE(reserves.release(StorageReserves::Folder::data));
  EXPECT_FALSE(reserves.reserve(StorageReserves::Folder::data)->isHeld());
  EXPECT_TRUE(reserves.reserve(StorageReserves::Folder::keychain)->isHeld());
}

// Unset in the ordinary run; in the child run it holds the path of the small mounted disk.
constexpr const char* kSmallDiskVariable = "NUVREL_TEST_SMALL_DISK";

// Fills the folder's file system to the last byte.
void fillTheDisk(const QString& folder) {
  QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
  ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
  const QByteArray block(4096, 'x');
  // QFile buffers its writes, so a lack of space may show only at flush(); the loop ends when
  // either call falls short.
  while (filler.write(block) == block.size() && filler.flush()) {
  }
  filler.close();
}

// On a real 2 MiB file system: filled up, a write fails for want of space until the reserve
// is released, and then fits in the room it made. The test runs itself again in a private
// mount namespace over a small tmpfs; without one (no unshare) it is skipped.
TEST(StorageReserveOnASmallDisk, ReleasingItMakesRoomForAWriteOnAFullDisk) {
  const QString disk = qEnvironmentVariable(kSmallDiskVariable);
  if (disk.isEmpty()) {
    QTemporaryDir mountPoint;
    // In `sh -c`, the first argument after the script is $0, here this executable, and the next is
    // $1, the mount point. The -r option maps the user to root in a new user namespace, which
    // permits the mount, and -m keeps that mount out of the parent's view. The process id is
    // spelled out because /proc/self would name readlink.
    const std::string command = "unshare -rm sh -c 'mount -t tmpfs -o size=2m tmpfs \"$1\" && " +
                                std::string(kSmallDiskVariable) +
                                "=\"$1\" exec \"$0\" --gtest_filter=StorageReserveOnASmallDisk.*' "
                                "\"$(readlink /proc/" +
                                std::to_string(::getpid()) + "/exe)\" '" +
                                mountPoint.path().toStdString() + "' 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose(), since a child blocked on a full pipe would
    // never exit.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) {
      output.append(buffer, n);
    }
    const int status = ::pclose(child);
    // Without this banner the child never reached the test, so unshare or mount failed and
    // `output` holds the reason.
    if (output.find("[ RUN      ]") == std::string::npos) {
      GTEST_SKIP() << "no private mount namespace here: " << output;
    }
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 is not enough: a run that skipped the test or matched none would also give it.
    EXPECT_NE(output.find("[       OK ] StorageReserveOnASmallDisk."), std::string::npos) << output;
    return;
  }
  StorageReserve reserve(disk);
  ASSERT_TRUE(reserve.ensure());
  fillTheDisk(disk);
  const QString record = QDir(disk).filePath(QStringLiteral("native-retirement-queue-v1.json"));
  // 131072 bytes, which have no room on the filled disk; after release() they must fit in the
  // space the reserve gave back.
  const Bytes queue(128 * 1024, 'q');
  try {
    replaceFileAtomically(record, queue);
    FAIL() << "the full disk took the write";
  } catch (const FileSystemError& error) {
    EXPECT_TRUE(isStorageFull(error)) << error.message().toStdString();
  }
  EXPECT_TRUE(reserve.release());
  replaceFileAtomically(record, queue);
  EXPECT_EQ(QFileInfo(record).size(), static_cast<qint64>(queue.size()));
  // No room twice over any more: the next start makes none, and leaves no part of one.
  EXPECT_FALSE(reserve.ensure());
  EXPECT_FALSE(QFile::exists(reserve.path()));
}

}  // namespace
}  // namespace nuvrel::host

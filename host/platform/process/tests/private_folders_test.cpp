/*
 * Checks the making and narrowing of private folders on real directories below a QTemporaryDir.
 * Small helpers make entries with exact modes, the code under test runs, and the modes are read
 * back. The umask and the XDG variables are process-wide, so the tests that change them put them
 * back.
 */
#include "host/platform/process/private_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>
#include <vector>

namespace nuvrel::host {
namespace {

mode_t modeOf(const QString& path) {
  struct stat info {};
  // lstat reads the entry itself, so a link would not report its target's mode.
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info.st_mode & 07777;
}

void makeFolder(const QString& path, mode_t mode) {
  ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
  // mkdir's mode passes through the umask (0775 under 022 gives 0755); chmod then sets it exactly.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

void makeFile(const QString& path, mode_t mode) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

TEST(PrivateFolders, AFolderIsMadeOrNarrowedToTheUserAlone) {
  QTemporaryDir dir;
  // With no umask, a folder created with 0777 would keep it and fail the check below.
  const mode_t before = ::umask(0);
  const QString made = dir.filePath(QStringLiteral("made"));
  EXPECT_TRUE(makePrivateFolder(made));
  EXPECT_EQ(modeOf(made), 0700u) << "set at creation, whatever the umask";
  ::umask(before);
  const QString found = dir.filePath(QStringLiteral("found"));
  makeFolder(found, 0755);
  EXPECT_TRUE(makePrivateFolder(found));
  EXPECT_EQ(modeOf(found), 0700u);
  const QString file = dir.filePath(QStringLiteral("file"));
  // mkdir reports EEXIST for a plain file too, so this case reaches the check of the type.
  makeFile(file, 0644);
  EXPECT_FALSE(makePrivateFolder(file));
  EXPECT_EQ(modeOf(file), 0644u) << "not a folder: left as it is";
  // Only the last folder of a path is made; a missing parent gives ENOENT, not EEXIST, and so
  // false.
  EXPECT_FALSE(makePrivateFolder(dir.filePath(QStringLiteral("missing/below"))));
}

TEST(PrivateFolders, StartUpNarrowsOpenFoldersBelowTheRootsWithoutFollowingLinks) {
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("com.nuvrel.client"));
  makeFolder(root, 0755);
  makeFolder(root + QStringLiteral("/inner"), 0775);
  // A single search bit for others is enough to be narrowed: 0701 & 07700 is 0700.
  makeFolder(root + QStringLiteral("/inner/deep"), 0701);
  makeFile(root + QStringLiteral("/inner/file"), 0644);
  const QString outside = dir.filePath(QStringLiteral("outside"));
  makeFolder(outside, 0755);
  // The link lies inside the root and leads to an open folder beside it; following it would turn
  // that 0755 into 0700.
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                      QFile::encodeName(root + QStringLiteral("/link")).constData()),
            0);
  // The absent second root shows that a missing folder is passed over.
  narrowFolders({root, dir.filePath(QStringLiteral("absent"))});
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + QStringLiteral("/inner")), 0700u);
  EXPECT_EQ(modeOf(root + QStringLiteral("/inner/deep")), 0700u);
  EXPECT_EQ(modeOf(root + QStringLiteral("/inner/file")), 0644u)
      << "files keep their mode: some have a fixed shape";
  EXPECT_EQ(modeOf(outside), 0755u) << "a link is not followed out of the folder";
}

TEST(PrivateFolders, TheApplicationFoldersAreItsOwnUnderTheXdgHomes) {
  QTemporaryDir dir;
  const char* const names[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  std::vector<std::optional<QByteArray>> saved;
  for (const char* name : names) {
    // An unset variable is kept apart from an empty one, so the loop at the end can remove it
    // instead of setting it to nothing.
    saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
  }
  qputenv(names[0], QFile::encodeName(dir.filePath(QStringLiteral("config"))));
  qputenv(names[1], QFile::encodeName(dir.filePath(QStringLiteral("data"))));
  qputenv(names[2], QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
  // Settings go by the application id, data and cache by "nuvrel"; the comparison covers the order
  // of the list too.
  EXPECT_EQ(applicationFolders(QStringLiteral("com.nuvrel.client")),
            (QStringList{dir.filePath(QStringLiteral("config/com.nuvrel.client")),
                         dir.filePath(QStringLiteral("data/nuvrel")),
                         dir.filePath(QStringLiteral("cache/nuvrel"))}));
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      qputenv(names[i], *saved[i]);
    } else {
      qunsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Checks AppGroupContainer::locate() against a temporary data home: the path it gives, the modes
 * of the folders on the way, and the cases where it gives none. The last test compares the statx
 * reader with a plain stat. Each test works in its own QTemporaryDir.
 */
#include "host/platform/process/app_group_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "host/platform/process/file_attributes.h"

namespace nuvrel::host {
namespace {

mode_t modeOf(const QString& path) {
  struct stat info {};
  // The mask drops the file type, so the result compares directly with an octal mode.
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  return info.st_mode & 07777;
}

TEST(AppGroupContainer, PrivateDirectoryUnderTheDataHome) {
  QTemporaryDir home;
  const auto container =
      AppGroupContainer::locate(QStringLiteral("group.com.nuvrel.client"), home.path());
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, home.path() + QStringLiteral("/nuvrel/app-groups/group.com.nuvrel.client"));
  EXPECT_EQ(modeOf(*container), 0700u);
  // Widened by hand; the second locate() must return the same path and also repair the mode.
  ASSERT_EQ(::chmod(QFile::encodeName(*container).constData(), 0755), 0);
  EXPECT_EQ(AppGroupContainer::locate(QStringLiteral("group.com.nuvrel.client"), home.path()),
            container);
  EXPECT_EQ(modeOf(*container), 0700u) << "a widened container is narrowed again";
}

TEST(AppGroupContainer, TheFoldersAboveItAreOursAndPrivateWhateverTheUmask) {
  QTemporaryDir home;
  // Under 022 a plain mkdir asking for 0777 gives 0755, so the 0700 expected below cannot come
  // from the umask.
  const mode_t before = ::umask(022);
  ASSERT_EQ(::mkdir(QFile::encodeName(home.filePath(QStringLiteral("nuvrel"))).constData(), 0755),
            0)
      << "as an earlier release left it";
  const auto container = AppGroupContainer::locate(QStringLiteral("group.x"), home.path());
  ::umask(before);
  ASSERT_TRUE(container);
  EXPECT_EQ(modeOf(home.filePath(QStringLiteral("nuvrel"))), 0700u);
  EXPECT_EQ(modeOf(home.filePath(QStringLiteral("nuvrel/app-groups"))), 0700u);
  EXPECT_EQ(modeOf(*container), 0700u);
}

TEST(AppGroupContainer, AbsentWhenItCannotBeCreated) {
  QTemporaryDir home;
  // An id that climbs out of the folder, and an empty one, must give no container.
  EXPECT_FALSE(AppGroupContainer::locate(QStringLiteral("../escape"), home.path()));
  EXPECT_FALSE(AppGroupContainer::locate(QString(), home.path()));
  QFile blocker(home.path() + QStringLiteral("/nuvrel"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder must be
  blocker.close();
  EXPECT_FALSE(AppGroupContainer::locate(QStringLiteral("group.x"), home.path()));
}

TEST(FileAttributes, StatxReadsIdentityAndBirthTime) {
  QTemporaryDir dir;
  StatxFileAttributesReader reader;
  const FileAttributes first = reader.read(dir.path());
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(dir.path()).constData(), &info), 0);
  // The temporary directory is no link, so stat, which follows links, and the reader, which does
  // not, must agree.
  EXPECT_EQ(first.fileNumber, info.st_ino);
  EXPECT_EQ(first.fileSystemNumber, info.st_dev);
  // Checked only where the file system records a birth time; a folder made moments ago must carry
  // a recent one.
  if (first.creationTime) {
    EXPECT_GT(*first.creationTime, 1.6e9);
  }
  EXPECT_THROW(reader.read(dir.path() + QStringLiteral("/missing")), FileAttributesError);
}

}  // namespace
}  // namespace nuvrel::host

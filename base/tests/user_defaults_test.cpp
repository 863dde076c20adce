/*
 * Tests a settings file that must stay readable by Qt's INI reader, survive damage and be replaced
 * as a whole. Each test works in a temporary folder, prepares the file with put() or through
 * UserDefaults itself, and then checks the outcome from outside, with a second instance, QSettings
 * or lstat(). Read and write errors are injected through a static hook that receives a step name
 * and a path and returns an errno value, or 0 to let the step go on. The hook is shared by all
 * instances, so it has to be cleared between uses.
 */
#include "base/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cerrno>

namespace nuvrel {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  // The hook is static and outlives the test object. Clearing it here keeps a test that stopped
  // early from injecting faults into the next one.
  ~UserDefaultsTest() override { UserDefaults::setFaultForTesting({}); }

  QString path() const { return dir_.filePath(QStringLiteral("app/user-defaults.conf")); }
  // Creates the folder as well, since a fresh fixture has none. The file is closed when the helper
  // returns, so the bytes are on hand for the next reader.
  void put(const QByteArray& bytes) const {
    QDir().mkpath(dir_.filePath(QStringLiteral("app")));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  // Returns empty bytes for a file that cannot be opened, the same as for an empty one.
  static QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // The names beside the file that hold a damaged copy.
  QStringList setAside() const {
    // Asks for folders and system entries too, because a damaged entry may be a folder or a link,
    // and it must be counted like a file.
    return QDir(dir_.filePath(QStringLiteral("app")))
        .entryList({QStringLiteral("user-defaults.conf.damaged-*")},
                   QDir::AllEntries | QDir::System);
  }

  QTemporaryDir dir_;
};

// Texts that INI syntax could change: outer spaces, a comma that splits lists, a semicolon,
// quotes, and a leading @ that Qt uses for typed values. The digits "0f" right after the byte 1f
// are a trap, as a reader may take them for more of the hex escape; they are a separate literal so
// that the C++ compiler does not do so either.
const QString kTexts[] = {
    QStringLiteral("plain"),
    QStringLiteral(""),
    QStringLiteral(" leading and trailing "),
    QStringLiteral("a,b;c=d"),
    QStringLiteral("line\nbreak\ttab\r\x01\x1f"
                   "0f"),
    QStringLiteral("quote \" and back\\slash"),
    QStringLiteral("@at the start"),
    QStringLiteral("@@two"),
    QStringLiteral("粵語 简体 😀 ünï"),
    QStringLiteral("{\"json\":[1,2,\"x\"]}"),
};

TEST_F(UserDefaultsTest, WritesWhatQtsIniReaderReadsAndReadsWhatQtWrote) {
  {
    UserDefaults defaults(path());
    for (int i = 0; i < static_cast<int>(std::size(kTexts)); ++i) {
      defaults.setValue(QStringLiteral("ui.key-%1").arg(i), kTexts[i]);
      EXPECT_EQ(defaults.status(), UserDefaults::NoError);
    }
    defaults.setValue(QStringLiteral("flag"), true);
    // The slash makes Qt place the key in a section named "group", and the space needs escaping
    // there.
    defaults.setValue(QStringLiteral("group/inner key"), QStringLiteral("x"));
  }
  QSettings qt(path(), QSettings::IniFormat);
  for (int i = 0; i < static_cast<int>(std::size(kTexts)); ++i) {
    SCOPED_TRACE(i);
    const QVariant read = qt.value(QStringLiteral("ui.key-%1").arg(i));
    // The type is checked as well, since an unquoted "a,b;c=d" would come back as a list.
    EXPECT_EQ(read.typeId(), QMetaType::QString);
    EXPECT_EQ(read.toString(), kTexts[i]);
  }
  // The INI format keeps no type for a flag, so Qt returns it as text.
  EXPECT_EQ(qt.value(QStringLiteral("flag")).toString(), QStringLiteral("true"));
  EXPECT_EQ(qt.value(QStringLiteral("group/inner key")).toString(), QStringLiteral("x"));

  // The other way round: a file that Qt wrote, with a section of its own and a bare list.
  const QString other = dir_.filePath(QStringLiteral("qt.conf"));
  {
    // QSettings writes its changes at the latest when it is destroyed, so this block has to end
    // before the reader opens the file.
    QSettings writer(other, QSettings::IniFormat);
    for (int i = 0; i < static_cast<int>(std::size(kTexts)); ++i) {
      writer.setValue(QStringLiteral("ui.key-%1").arg(i), kTexts[i]);
    }
    writer.setValue(QStringLiteral("section/name"), QStringLiteral("in a group"));
    // Qt stores this as bare text with a comma between the items, which the reader must split
    // again.
    writer.setValue(QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
  }
  UserDefaults reader(other);
  for (int i = 0; i < static_cast<int>(std::size(kTexts)); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reader.value(QStringLiteral("ui.key-%1").arg(i)).toString(), kTexts[i]);
    EXPECT_EQ(reader.value(QStringLiteral("ui.key-%1").arg(i)).typeId(), QMetaType::QString);
  }
  EXPECT_EQ(reader.value(QStringLiteral("section/name")).toString(), QStringLiteral("in a group"));
  EXPECT_EQ(reader.value(QStringLiteral("list")).toStringList(),
            (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
  EXPECT_TRUE(reader.setAsidePath().isEmpty()) << "a file Qt wrote is not damaged";
}

TEST_F(UserDefaultsTest, CreatesThePrivateFileByReplacingIt) {
  UserDefaults defaults(path());
  EXPECT_FALSE(QFile::exists(path())) << "nothing is written before a change";
  defaults.setValue(QStringLiteral("k"), QStringLiteral("v"));
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(path()).constData(), &info), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(QFile::encodeName(dir_.filePath(QStringLiteral("app"))).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The inode number of the first version, kept for comparison with the file after the next write.
  const ino_t first = [&] {
    ::lstat(QFile::encodeName(path()).constData(), &info);
    return info.st_ino;
  }();
  defaults.setValue(QStringLiteral("k"), QStringLiteral("w"));
  ::lstat(QFile::encodeName(path()).constData(), &info);
  // The old and the new file exist together until the rename, so their inode numbers cannot be
  // equal.
  EXPECT_NE(info.st_ino, first) << "a new file renamed over the name, not a write in place";
  defaults.remove(QStringLiteral("k"));
  // A second instance reads from disk, which shows that the removal was written and not just
  // applied in memory.
  EXPECT_FALSE(UserDefaults(path()).contains(QStringLiteral("k")));
}

// What stands at the name, and what must come of it.
TEST_F(UserDefaultsTest, DamagedFilesAreSetAsideAndNeverWrittenOverOrThrough) {
  const QByteArray good = "[General]\nui.a=first\nui.b=second\n";
  const QString target = dir_.filePath(QStringLiteral("elsewhere.conf"));
  // Cutting four bytes leaves "ui.b=sec" with no line end, so ui.b is dropped and ui.a is kept. In
  // the wrong-shape case both entries are still read although a stray line precedes the section,
  // yet the file counts as damaged.
  const struct {
    const char* name;
    std::function<void()> make;
    QStringList kept;  // the entries read from it
  } cases[] = {
      {"empty", [&] { put(""); }, {}},
      {"cut in a value", [&] { put(good.left(good.size() - 4)); }, {QStringLiteral("ui.a")}},
      {"random bytes",
       [&] {
         QByteArray junk;
         // The multiplier is odd, so the values run through all 256 bytes before repeating, and
         // the junk is the same on each run.
         for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 256);
         put(junk);
       },
       {}},
      {"wrong shape",
       [&] { put("{\"ui.a\": \"json, not ini\"}\n" + good); },
       {QStringLiteral("ui.a"), QStringLiteral("ui.b")}},
      {"a folder", [&] { QDir().mkpath(path()); }, {}},
      {"a link to another file",
       [&] {
         QFile t(target);
         ASSERT_TRUE(t.open(QIODevice::WriteOnly));
         t.write(good);
         t.close();
         QDir().mkpath(dir_.filePath(QStringLiteral("app")));
         // The target holds valid entries, but none of them may be read: a link at the name is set
         // aside, not followed.
         ASSERT_TRUE(QFile::link(target, path()));
       },
       {}},
      {"unreadable (an injected read failure: root reads a mode-000 file)",
       [&] {
         put(good);
         // Fails the read of this one path and lets other steps pass, so moving the file aside
         // still works.
         UserDefaults::setFaultForTesting([this](const char* step, const QString& p) {
           return std::string(step) == "read" && p == path() ? EACCES : 0;
         });
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder with any set-aside copies and the link's target, so the counts below
    // belong to this case alone.
    QDir(dir_.filePath(QStringLiteral("app"))).removeRecursively();
    QFile::remove(target);
    c.make();
    // Zeroed, so that the mode does not look like a regular file if lstat() fails. lstat()
    // describes a link itself and not what it points to.
    struct stat before {};
    const bool hadSomething = ::lstat(QFile::encodeName(path()).constData(), &before) == 0;
    const QByteArray original = S_ISREG(before.st_mode) ? contentsOf(path()) : QByteArray();

    UserDefaults defaults(path());
    // Cleared once the constructor has read the file, so that the write and the second read below
    // run without faults.
    UserDefaults::setFaultForTesting({});
    for (const char* key : {"ui.a", "ui.b"}) {
      EXPECT_EQ(defaults.contains(QLatin1String(key)), c.kept.contains(QLatin1String(key))) << key;
    }
    defaults.setValue(QStringLiteral("ui.new"), QStringLiteral("written"));
    EXPECT_EQ(defaults.status(), UserDefaults::NoError) << "writes work after the set-aside";

    struct stat after {};
    // lstat() again: a link left at the name would show as a link and fail the next check.
    ASSERT_EQ(::lstat(QFile::encodeName(path()).constData(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode)) << "a plain file stands at the name";
    const UserDefaults reread(path());
    EXPECT_EQ(reread.value(QStringLiteral("ui.new")).toString(), QStringLiteral("written"));
    for (const QString& key : c.kept) {
      EXPECT_TRUE(reread.contains(key)) << key.toStdString();
    }
    // The target exists in the link case alone. A write through the link would have changed it.
    if (QFile::exists(target)) {
      EXPECT_EQ(contentsOf(target), good) << "the link's target is untouched";
    }
    // An empty file has nothing worth keeping, so it is used as it is and no copy is made.
    const bool damaged = hadSomething && std::string(c.name) != "empty";
    ASSERT_EQ(setAside().size(), damaged ? 1 : 0);
    if (damaged) {
      const QString aside = dir_.filePath(QStringLiteral("app/") + setAside().front());
      EXPECT_EQ(defaults.setAsidePath(), aside);
      // A folder or a link has no bytes of its own to compare. In the injected case the original
      // was read with QFile, which the hook does not affect.
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(contentsOf(aside), original) << "kept whole";
      }
    }
  }
}

TEST_F(UserDefaultsTest, AFiftyMegabyteFileOpensQuicklyAndKeepsItsSmallEntries) {
  QByteArray big = "[General]\nui.native-installation-id-v1=66666666-6666-4666-8666-666666666666\n";
  // One entry of 50 MiB after a small one. The small one must load, the large one is left out, and
  // the whole file is set aside so that nothing is lost.
  big += "ui.event-log=" + QByteArray(50 * 1024 * 1024, 'x') + "\n";
  put(big);
  QElapsedTimer timer;
  timer.start();
  UserDefaults defaults(path());
  defaults.setValue(QStringLiteral("ui.other"), QStringLiteral("v"));
  // Covers loading, setting aside and one write. The limit is generous, to catch a parser that
  // slows down sharply with size and not a busy machine.
  EXPECT_LT(timer.elapsed(), 5000);
  EXPECT_EQ(defaults.value(QStringLiteral("ui.native-installation-id-v1")).toString(),
            QStringLiteral("66666666-6666-4666-8666-666666666666"));
  EXPECT_FALSE(defaults.contains(QStringLiteral("ui.event-log")));
  EXPECT_LT(QFileInfo(path()).size(), 1024) << "the oversized entry is not written again";
  ASSERT_EQ(setAside().size(), 1);
}

TEST_F(UserDefaultsTest, AFailedWriteChangesNothingAndIsReported) {
  put("[General]\nk=old\n");
  UserDefaults defaults(path());
  // A full disk, injected.
  UserDefaults::setFaultForTesting(
      [](const char* step, const QString&) { return std::string(step) == "write" ? ENOSPC : 0; });
  defaults.setValue(QStringLiteral("k"), QStringLiteral("new"));
  EXPECT_EQ(defaults.status(), UserDefaults::AccessError);
  // The value in memory goes back as well, so callers keep seeing what is on disk.
  EXPECT_EQ(defaults.value(QStringLiteral("k")).toString(), QStringLiteral("old"));
  EXPECT_EQ(contentsOf(path()), QByteArray("[General]\nk=old\n"));
  UserDefaults::setFaultForTesting({});
  // Setting the value again is up to the caller; the failed change is not kept for a later write.
  defaults.setValue(QStringLiteral("k"), QStringLiteral("new"));
  EXPECT_EQ(defaults.status(), UserDefaults::NoError) << "the next write that works clears it";
  EXPECT_EQ(UserDefaults(path()).value(QStringLiteral("k")).toString(), QStringLiteral("new"));
}

TEST_F(UserDefaultsTest, AnotherProcessesChangeIsKeptUnderThisOne) {
  UserDefaults first(path());
  first.setValue(QStringLiteral("a"), QStringLiteral("1"));
  // Two instances on one path stand in for two processes. This one loads "a", while the first
  // never hears of "b" through its own calls.
  UserDefaults second(path());
  second.setValue(QStringLiteral("b"), QStringLiteral("2"));
  // The first instance loaded before "b" was written. Its write has to take in what is on disk now
  // and add its own change; writing out its own memory would drop "b".
  first.setValue(QStringLiteral("c"), QStringLiteral("3"));
  const UserDefaults reread(path());
  EXPECT_EQ(reread.value(QStringLiteral("a")).toString(), QStringLiteral("1"));
  EXPECT_EQ(reread.value(QStringLiteral("b")).toString(), QStringLiteral("2"));
  EXPECT_EQ(reread.value(QStringLiteral("c")).toString(), QStringLiteral("3"));
}

}  // namespace
}  // namespace nuvrel

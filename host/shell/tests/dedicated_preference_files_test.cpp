/*
 * Checks that the event log key is stored in a file of its own while the other keys stay in the
 * shared defaults file. The requests go through the preferences channel, so plugin, defaults and
 * dedicated files are tested together. A test calls open once its starting files are in place,
 * then compares channel answers with what is on disk.
 */
#include "host/shell/dedicated_preference_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "base/user_defaults.h"
#include "embedder/method_channel.h"
#include "embedder/preferences_store_plugin.h"
#include "host/platform/process/file_identity.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

constexpr const char* kLog = "connection-diagnostics-v1";

// The preferences store as the host serves it, over a defaults file in a private folder.
class DedicatedPreferenceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString defaultsPath() const { return dir_.filePath(QStringLiteral("user-defaults.conf")); }
  QString logPath() const { return files_->filePath(QLatin1String(kLog)); }

  // Kept apart from SetUp so that a test can put a defaults file in place before anything reads
  // it.
  void open() {
    defaults_ = std::make_shared<UserDefaults>(defaultsPath());
    files_ = std::make_shared<DedicatedPreferenceFiles>(dir_.path());
    registry_.registerPlugin(PreferencesStorePlugin::kName,
                             std::make_unique<PreferencesStorePlugin>(defaults_, files_));
  }

  Value call(const std::string& method, Value args) {
    // The messenger runs on the manual scheduler, so a call makes no progress until
    // runToCompletion drives it.
    return test::runToCompletion(scheduler_, channel_.invoke(method, std::move(args)));
  }
  Value get(const char* key) { return call("getString", ValueMap{{"key", key}}); }
  Value set(const char* key, const QString& value) {
    return call("setString", ValueMap{{"key", key}, {"value", value.toStdString()}});
  }

  // A file that cannot be opened gives the same result as an empty one, so the absence of a file
  // has to be checked with QFile::exists.
  QByteArray fileBytes(const QString& path) const {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir dir_;
  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  InProcessMessenger messenger_{scheduler_};
  PluginRegistry registry_{messenger_.host()};
  MethodChannel channel_{messenger_.app(), PreferencesStorePlugin::kChannel};
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<DedicatedPreferenceFiles> files_;
};

// The defaults file of a user of the previous version, with the event log stored inside it.
TEST_F(DedicatedPreferenceFilesTest, ALogStoredInTheDefaultsByThePreviousVersionMovesToItsFile) {
  const QString fixture = qEnvironmentVariable("NUVREL_SOURCE_DIR") +
                          QStringLiteral("/testing/fixtures/user-defaults-with-event-log.conf");
  ASSERT_TRUE(QFile::copy(fixture, defaultsPath()));
  // QFile::copy also copies the permissions, and a read-only source tree would leave a file from
  // which the log cannot be removed.
  QFile::setPermissions(defaultsPath(), QFile::ReadOwner | QFile::WriteOwner);
  const QString stored = QSettings(defaultsPath(), QSettings::IniFormat)
                             .value(QStringLiteral("ui.connection-diagnostics-v1"))
                             .toString();
  // Guards the fixture: a missing key would read as an empty string, and the comparisons below
  // would then prove little.
  ASSERT_GT(stored.size(), 1000);
  open();

  // The first read already has to answer with the old text, and by then the log must be in its own
  // file, as the next check shows.
  EXPECT_EQ(get(kLog), Value(stored.toStdString()));
  EXPECT_EQ(fileBytes(logPath()), stored.toUtf8());
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(logPath()).constData(), &info), 0);
  // The mask keeps the permission bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The old place is emptied; every other value stays where it was.
  const QSettings reread(defaultsPath(), QSettings::IniFormat);
  EXPECT_FALSE(reread.contains(QStringLiteral("ui.connection-diagnostics-v1")));
  EXPECT_EQ(reread.value(QStringLiteral("ui.nuvrel_locale")).toString(), QStringLiteral("en"));
  EXPECT_TRUE(reread.value(QStringLiteral("nuvrel.statusBarTraffic")).toBool());
  EXPECT_EQ(get("nuvrel_locale"), Value("en"));
  // Read again, from the file.
  EXPECT_EQ(get(kLog), Value(stored.toStdString()));
}

// Writes one key and compares the identity of the other key's file before and after, in both
// directions. Changing a small setting must not rewrite a large log, nor the log the settings.
TEST_F(DedicatedPreferenceFilesTest, OneKeyChangesNeverRewriteTheOtherFile) {
  open();
  ASSERT_EQ(set("nuvrel_locale", QStringLiteral("en")), Value(true));
  // About 16,000 characters: 2000 entries of 8 each. The closing {} follows the last comma and
  // keeps the JSON valid.
  const QString log =
      QStringLiteral("{\"schemaVersion\":2,\"events\":[%1]}")
          .arg(QString(QStringLiteral("{\"n\":1},")).repeated(2000) + QStringLiteral("{}"));
  ASSERT_EQ(set(kLog, log), Value(true));
  EXPECT_EQ(fileBytes(logPath()), log.toUtf8());
  EXPECT_FALSE(fileBytes(defaultsPath()).contains("schemaVersion"));

  // Taken after both files have been written, so a difference can only come from the locale change
  // that follows.
  const std::optional<FileIdentity> logBefore = FileIdentity::of(logPath());
  ASSERT_EQ(set("nuvrel_locale", QStringLiteral("zh-Hans")), Value(true));
  EXPECT_EQ(FileIdentity::of(logPath()), logBefore);

  const std::optional<FileIdentity> defaultsBefore = FileIdentity::of(defaultsPath());
  ASSERT_EQ(set(kLog, QStringLiteral("{}")), Value(true));
  EXPECT_EQ(FileIdentity::of(defaultsPath()), defaultsBefore);
  EXPECT_EQ(get(kLog), Value("{}"));
}

// A key with its own file must behave like any other: reading it as a list is a type error, and
// removing it deletes the file, after which it reads as null.
TEST_F(DedicatedPreferenceFilesTest, RemoveAndTypeMismatchOnAKeyOfItsOwn) {
  open();
  ASSERT_EQ(set(kLog, QStringLiteral("text")), Value(true));
  // Stays empty if the call does not throw, so the comparison below fails in that case too.
  std::string code;
  try {
    call("getStringList", ValueMap{{"key", kLog}});
  } catch (const ChannelError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, "preferences.type_mismatch");
  EXPECT_EQ(call("remove", ValueMap{{"key", kLog}}), Value(true));
  EXPECT_FALSE(QFile::exists(logPath()));
  EXPECT_EQ(get(kLog), Value());
}

}  // namespace
}  // namespace nuvrel::host

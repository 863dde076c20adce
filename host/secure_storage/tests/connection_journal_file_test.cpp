#include "host/secure_storage/connection_journal_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "base/json.h"
#include "host/secure_storage/tests/native_journal_fixture.h"

namespace nuvrel::host::testing {
namespace {

using Edit = std::function<void(ValueMap&)>;

class ConnectionJournalFileTest : public NativeJournalTest {
 protected:
  // Writes the install document from a JSON value and reads it back through the journal.
  std::optional<StoredNativeInstallRecord> readInstall(const Value& document) {
    putFile(NativeConnectionMetadataStore::kInstallKey, writeJson(document));
    return journal().readNativeInstallRecord();
  }
  Value installJson(const Edit& recordEdit = {}, const Edit& intentEdit = {}) const {
    Value json = record(installIntent()).toValue();
    if (intentEdit) intentEdit(json.asMap().find("intent")->asMap());
    if (recordEdit) recordEdit(json.asMap());
    return json;
  }
};

TEST_F(ConnectionJournalFileTest, IntentRules) {
  const struct {
    const char* name;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"as built", [](ValueMap&) {}, true},
      {"generation 0", [](ValueMap& m) { m.set("generation", 0); }, false},
      {"generation 2147483648", [](ValueMap& m) { m.set("generation", std::int64_t{2147483648}); },
       false},
      {"generation 2147483647", [](ValueMap& m) { m.set("generation", 2147483647); }, true},
      {"revision 0", [](ValueMap& m) { m.set("configurationRevision", 0); }, false},
      {"revision 2147483648",
       [](ValueMap& m) { m.set("configurationRevision", std::int64_t{2147483648}); }, false},
      {"revision 2147483647", [](ValueMap& m) { m.set("configurationRevision", 2147483647); },
       true},
      {"request id with +", [](ValueMap& m) { m.set("requestId", std::string(42, 'a') + "+"); },
       false},
      {"request id with /", [](ValueMap& m) { m.set("requestId", std::string(42, 'a') + "/"); },
       false},
      {"request id of 42", [](ValueMap& m) { m.set("requestId", std::string(42, 'a')); }, false},
      {"request id of 44", [](ValueMap& m) { m.set("requestId", std::string(44, 'a')); }, false},
      {"user id of 257 bytes", [](ValueMap& m) { m.set("userId", std::string(257, 'u')); }, false},
      {"user id of 256 bytes", [](ValueMap& m) { m.set("userId", std::string(256, 'u')); }, true},
      {"empty user id", [](ValueMap& m) { m.set("userId", ""); }, false},
      {"node id upper case",
       [](ValueMap& m) { m.set("nodeId", QString::fromLatin1(kNode).toUpper().toStdString()); },
       false},
      {"all-zero device id",
       [](ValueMap& m) { m.set("deviceId", "00000000-0000-0000-0000-000000000000"); }, true},
      {"mode other", [](ValueMap& m) { m.set("mode", "AI"); }, false},
      {"generation as text", [](ValueMap& m) { m.set("generation", "1"); }, false},
      {"unknown key", [](ValueMap& m) { m.set("later", 1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_TRUE(readInstall(installJson({}, c.edit)));
    } else {
      EXPECT_AUTH_FAILURE(readInstall(installJson({}, c.edit)), kInvalid);
    }
  }
}

TEST_F(ConnectionJournalFileTest, InstallRecordRules) {
  const QString otherReference = referenceOf(QString::fromLatin1(kOtherOperation), 1, "{}");
  const struct {
    const char* name;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"version 2", [](ValueMap& m) { m.set("version", 2); }, false},
      {"reference of another operation",
       [&](ValueMap& m) { m.set("materialReference", otherReference.toStdString()); }, false},
      {"reference with upper-case hex",
       [](ValueMap& m) {
         m.set(
             "materialReference",
             QString::fromStdString(m.at("materialReference").asString()).toUpper().toStdString());
       },
       false},
      {"digest x", [](ValueMap& m) { m.set("configurationDigest", "x"); }, true},
      {"flags null",
       [](ValueMap& m) {
         m.set("stopRequested", nullptr);
         m.set("retired", nullptr);
       },
       true},
      {"without materialReady", [](ValueMap& m) { m.remove("materialReady"); }, false},
      {"materialReady null", [](ValueMap& m) { m.set("materialReady", nullptr); }, false},
      {"stop as number", [](ValueMap& m) { m.set("stopRequested", 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_TRUE(readInstall(installJson(c.edit)));
    } else {
      EXPECT_AUTH_FAILURE(readInstall(installJson(c.edit)), kInvalid);
    }
  }
  const auto read = readInstall(installJson([](ValueMap& m) { m.set("stopRequested", nullptr); }));
  EXPECT_FALSE(read->isStopRequested());
  EXPECT_FALSE(read->stopRequested.has_value());
  putFile(NativeConnectionMetadataStore::kInstallKey, "{");
  EXPECT_AUTH_FAILURE(journal().readNativeInstallRecord(), kInvalid);
  EXPECT_TRUE(file(NativeConnectionMetadataStore::kInstallKey)) << "a bad file is never removed";
}

TEST_F(ConnectionJournalFileTest, SwitchRecordRules) {
  const auto readSwitch = [&](const Edit& edit) {
    Value json = StoredNativeSwitchRecord{1, switchIntent(), true, std::nullopt}.toValue();
    edit(json.asMap());
    putFile(NativeConnectionMetadataStore::kSwitchIntentKey, writeJson(json));
    return journal().readNativeSwitchRecord();
  };
  EXPECT_FALSE(readSwitch([](ValueMap&) {})->isCancelled());
  EXPECT_FALSE(readSwitch([](ValueMap& m) { m.set("cancelled", nullptr); })->isCancelled());
  EXPECT_TRUE(readSwitch([](ValueMap& m) { m.set("cancelled", true); })->isCancelled());
  EXPECT_AUTH_FAILURE(readSwitch([](ValueMap& m) { m.remove("stopped"); }), kInvalid);
  EXPECT_AUTH_FAILURE(readSwitch([](ValueMap& m) { m.set("version", 0); }), kInvalid);
}

TEST_F(ConnectionJournalFileTest, RetirementQueueLimits) {
  EXPECT_TRUE(journal().readNativeRetirements().empty());
  StoredNativeInstallRecord foreign = record(installIntent());
  // Queue entries need not carry their own operation id in the reference.
  foreign.materialReference = referenceOf(QString::fromLatin1(kOtherOperation), 1, "{}");
  std::vector<StoredNativeInstallRecord> queue(32, foreign);
  journal().writeRetirements(queue);
  EXPECT_EQ(journal().readNativeRetirements(), queue);

  ValueList entries;
  for (int i = 0; i < 33; ++i) entries.push_back(foreign.toValue());
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, writeJson(Value(entries)));
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);

  // A valid queue padded with whitespace to one byte over the limit.
  std::string text = writeJson(Value(ValueList{foreign.toValue()}));
  text.insert(1, 131072 - text.size(), ' ');
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, text);
  EXPECT_EQ(journal().readNativeRetirements().size(), 1u);
  text.insert(1, " ");
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, text);
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, "{}");
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);
}

TEST_F(ConnectionJournalFileTest, FilesArePrivateAndLockIsExclusiveAcrossDescriptors) {
  journal().writeInstallRecord(record(installIntent()));
  struct stat info {};
  const QByteArray path = QFile::encodeName(
      journalFiles->fileURL(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey)));
  ASSERT_EQ(::stat(path.constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const QByteArray lockPath = QFile::encodeName(
      QDir(*journalFiles->directory()).filePath(NativeConnectionJournalLock::kLockFileName));
  {
    const NativeConnectionJournalLock outer(*journalFiles);
    const NativeConnectionJournalLock nested(*journalFiles);  // re-entrant in the process
    const int other = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held while an operation runs";
    ::close(other);
    ASSERT_EQ(::stat(lockPath.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  const int other = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "released with the last holder";
  ::close(other);
}

TEST_F(ConnectionJournalFileTest, DirectoryIsPrivateAndHugeFilesAreReadBounded) {
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(*journalFiles->directory()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  putFile(NativeConnectionMetadataStore::kInstallKey, std::string(8 * 1024 * 1024, ' '));
  const std::optional<Bytes> bytes =
      journalFiles->read(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey));
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), 5u * 1024 * 1024);
  EXPECT_AUTH_FAILURE(journal().readNativeInstallRecord(), kInvalid);
}

TEST_F(ConnectionJournalFileTest, InterruptedReplacementKeepsTheOldDocumentWhole) {
  const StoredNativeInstallRecord old = record(installIntent());
  journal().writeInstallRecord(old);
  const QByteArray path = QFile::encodeName(
      journalFiles->fileURL(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey)));
  struct stat before {};
  ASSERT_EQ(::stat(path.constData(), &before), 0);

  // A file-size limit cuts the new document off after a few bytes, as a crash would.
  StoredNativeInstallRecord next = old;
  next.stopRequested = true;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  EXPECT_THROW(journal().writeInstallRecord(next), FileSystemError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(journal().readNativeInstallRecord(), old);

  journal().writeInstallRecord(next);
  EXPECT_EQ(journal().readNativeInstallRecord(), next);
  struct stat after {};
  ASSERT_EQ(::stat(path.constData(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, never rewritten in place";
  EXPECT_EQ(QDir(*journalFiles->directory()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("native-connection-install-v1.json")})
      << "no temporary file is left behind";
}

TEST_F(ConnectionJournalFileTest, MissingJournalDirectoryTakesNoLock) {
  ASSERT_TRUE(QDir(*journalFiles->directory()).removeRecursively());
  EXPECT_NO_THROW(NativeConnectionJournalLock lock(*journalFiles));
  EXPECT_EQ(journal().readNativeInstallRecord(), std::nullopt);
  EXPECT_THROW(journal().writeInstallRecord(record(installIntent())), FileSystemError);
}

TEST_F(ConnectionJournalFileTest, InstalledConnectionOwnerFollowsTheInstallRecord) {
  EXPECT_FALSE(installedConnectionOwner(*journalFiles));
  StoredNativeInstallRecord retired = record(installIntent());
  retired.stopRequested = true;
  retired.retired = true;
  journal().writeInstallRecord(retired);
  const auto owner = installedConnectionOwner(*journalFiles);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->retired);
  EXPECT_EQ(owner->userId, QStringLiteral("user-1"));
  EXPECT_EQ(owner->tenantId, QString::fromLatin1(kTenant));
}

}  // namespace
}  // namespace nuvrel::host::testing

/*
 * Drives the connection journal through real files: a test puts document text on disk with
 * putFile, reads it through journal(), and checks whether the read succeeds or fails with
 * kInvalid. The rule tests start from a valid record and change it in one respect, so a failing
 * case points at one rule. A refused read also moves the document aside, so reads change the
 * folder and their order within a test matters. Other tests cover the retirement queue's limits,
 * the lock, file permissions, replacement by rename, and what is kept from a damaged document. All
 * of them share the fixture's journalFiles directory.
 */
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

// Adds JSON-level helpers to the fixture: installJson builds a document, readInstall stores it and
// reads it back, and setAside shows what refused reads left behind.
class ConnectionJournalFileTest : public NativeJournalTest {
 protected:
  // Writes the install document from a JSON value and reads it back through the journal.
  std::optional<StoredNativeInstallRecord> readInstall(const Value& document) {
    putFile(NativeConnectionMetadataStore::kInstallKey, writeJson(document));
    return journal().readNativeInstallRecord();
  }
  // The copies of a journal document that reads set aside, oldest first.
  std::vector<std::string> setAside(const char* key) const {
    // Sorting by name gives oldest first as long as the suffixes after "damaged-" sort in order of
    // creation. QDir::System is needed so that dangling links are listed as well.
    std::vector<std::string> copies;
    const QDir folder(*journalFiles->directory());
    for (const QString& name :
         folder.entryList({QString::fromLatin1(key) + QStringLiteral(".json.damaged-*")},
                          QDir::AllEntries | QDir::System, QDir::Name)) {
      // A copy that can't be opened, such as a folder that was moved aside, still adds an entry,
      // so the size of the result counts copies of every kind.
      QFile copy(folder.filePath(name));
      copies.push_back(copy.open(QIODevice::ReadOnly) ? copy.readAll().toStdString()
                                                      : std::string("<not a file>"));
    }
    return copies;
  }
  // The intent edit runs first, while the "intent" member is certain to exist; a record edit is
  // free to remove or replace members. An empty std::function throws when called, hence the two
  // tests.
  Value installJson(const Edit& recordEdit = {}, const Edit& intentEdit = {}) const {
    Value json = record(installIntent()).toValue();
    if (intentEdit) intentEdit(json.asMap().find("intent")->asMap());
    if (recordEdit) recordEdit(json.asMap());
    return json;
  }
};

// For generation and configurationRevision, 2147483647 (2^31 - 1) passes while 0 and 2147483648
// fail. The request ids ending in + or / are 43 characters long, so it is their last character
// that is refused, while the 42 and 44 character ids fail on length alone. An unknown key is
// tolerated.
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
  // Each round builds a new document, so edits do not add up from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_TRUE(readInstall(installJson({}, c.edit)));
    } else {
      // The refused file is moved aside by this read, and the next case writes its own, so a
      // refusal has no effect on later cases.
      EXPECT_AUTH_FAILURE(readInstall(installJson({}, c.edit)), kInvalid);
    }
  }
}

// Separates the optional flags from the required one: stopRequested and retired may be null, while
// materialReady must be present and not null. A number is not taken as a flag.
TEST_F(ConnectionJournalFileTest, InstallRecordRules) {
  // A well-formed reference whose operation id differs from the one in the intent, so the mismatch
  // is the reason for refusal. The case below captures it by reference, so it has to outlive the
  // table.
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
         // toUpper works on the whole string, so any letters outside the hex digits change case
         // too.
         m.set(
             "materialReference",
             QString::fromStdString(m.at("materialReference").asString()).toUpper().toStdString());
       },
       false},
      {"digest x", [](ValueMap& m) { m.set("configurationDigest", "x"); }, true},
      {"flags null",
       [](ValueMap& m) {
         // Both flags are set to null in one case; the check after the loop shows how such a null
         // is read.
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
  // Null comes back as an absent value, not as a stored false; isStopRequested then treats absence
  // as false.
  EXPECT_FALSE(read->isStopRequested());
  EXPECT_FALSE(read->stopRequested.has_value());
  // Text that is not complete JSON takes the same path as a broken rule: the read fails with
  // kInvalid and the file leaves its place.
  putFile(NativeConnectionMetadataStore::kInstallKey, "{");
  EXPECT_AUTH_FAILURE(journal().readNativeInstallRecord(), kInvalid);
  EXPECT_FALSE(file(NativeConnectionMetadataStore::kInstallKey)) << "set aside by the read";
  // The refused cases above left copies in the same folder, so the newest one is taken from the
  // end of the list.
  EXPECT_EQ(setAside(NativeConnectionMetadataStore::kInstallKey).back(), "{")
      << "a bad file is never lost";
}

TEST_F(ConnectionJournalFileTest, SwitchRecordRules) {
  // Stores an edited switch record and reads it back. The starting record has no cancelled value,
  // so the unedited case tests the default.
  const auto readSwitch = [&](const Edit& edit) {
    Value json = StoredNativeSwitchRecord{1, switchIntent(), true, std::nullopt}.toValue();
    edit(json.asMap());
    putFile(NativeConnectionMetadataStore::kSwitchIntentKey, writeJson(json));
    return journal().readNativeSwitchRecord();
  };
  // No value and null both mean not cancelled; an explicit true is needed to cancel.
  EXPECT_FALSE(readSwitch([](ValueMap&) {})->isCancelled());
  EXPECT_FALSE(readSwitch([](ValueMap& m) { m.set("cancelled", nullptr); })->isCancelled());
  EXPECT_TRUE(readSwitch([](ValueMap& m) { m.set("cancelled", true); })->isCancelled());
  // Unlike cancelled, stopped has no default: without it the whole record is refused.
  EXPECT_AUTH_FAILURE(readSwitch([](ValueMap& m) { m.remove("stopped"); }), kInvalid);
  EXPECT_AUTH_FAILURE(readSwitch([](ValueMap& m) { m.set("version", 0); }), kInvalid);
}

// Checks two separate limits on the queue, 32 entries and 131072 bytes of text, each at the last
// accepted value and one past it. A queue file that does not exist reads as an empty queue, not as
// a failure.
TEST_F(ConnectionJournalFileTest, RetirementQueueLimits) {
  EXPECT_TRUE(journal().readNativeRetirements().empty());
  StoredNativeInstallRecord foreign = record(installIntent());
  // Queue entries need not carry their own operation id in the reference.
  foreign.materialReference = referenceOf(QString::fromLatin1(kOtherOperation), 1, "{}");
  // All 32 entries are equal, so the comparison below also shows that duplicates are kept and not
  // merged.
  std::vector<StoredNativeInstallRecord> queue(32, foreign);
  journal().writeRetirements(queue);
  EXPECT_EQ(journal().readNativeRetirements(), queue);

  // The 33 entries go straight to the file, past writeRetirements, so it is the check on the
  // reading side that is tested.
  ValueList entries;
  for (int i = 0; i < 33; ++i) entries.push_back(foreign.toValue());
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, writeJson(Value(entries)));
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);

  // A valid queue padded with whitespace to one byte over the limit.
  std::string text = writeJson(Value(ValueList{foreign.toValue()}));
  // The spaces go in after the opening bracket, where JSON allows whitespace. A text of 500 bytes,
  // for example, gets 130572 spaces and ends at exactly 131072 bytes, which is still accepted. The
  // subtraction is unsigned, so the text must start out shorter than the limit.
  text.insert(1, 131072 - text.size(), ' ');
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, text);
  EXPECT_EQ(journal().readNativeRetirements().size(), 1u);
  // One more space makes 131073 bytes. The content is still a valid queue, so size is the reason
  // for the refusal.
  text.insert(1, " ");
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, text);
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);
  // The top level must be a list; an empty object does not pass for an empty queue.
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey, "{}");
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);
}

TEST_F(ConnectionJournalFileTest, FilesArePrivateAndLockIsExclusiveAcrossDescriptors) {
  journal().writeInstallRecord(record(installIntent()));
  struct stat info {};
  const QByteArray path = QFile::encodeName(
      journalFiles->fileURL(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey)));
  ASSERT_EQ(::stat(path.constData(), &info), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits: read and write
  // for the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const QByteArray lockPath = QFile::encodeName(
      QDir(*journalFiles->directory()).filePath(NativeConnectionJournalLock::kLockFileName));
  {
    // flock locks belong to an open file description, so a second open of the file conflicts even
    // inside one process. The nested lock must therefore share the first one's hold; taking its
    // own would block here.
    const NativeConnectionJournalLock outer(*journalFiles);
    const NativeConnectionJournalLock nested(*journalFiles);  // re-entrant in the process
    // A descriptor of its own stands in for another process. LOCK_NB makes the attempt fail at
    // once instead of hanging the test.
    const int other = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held while an operation runs";
    ::close(other);
    ASSERT_EQ(::stat(lockPath.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // Both lock objects are gone by now. The open has no O_CREAT, so the lock file itself must
  // outlive the lock.
  const int other = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "released with the last holder";
  ::close(other);
}

TEST_F(ConnectionJournalFileTest, DirectoryIsPrivateAndHugeFilesAreReadBounded) {
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(*journalFiles->directory()).constData(), &info), 0);
  // The owner needs the execute bit to reach files inside the directory; group and others get no
  // access at all.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The file holds 8 MiB and the read must return less than 5 MiB, which shows that it stops early
  // instead of loading everything. This raw read leaves the file in place, so the journal read at
  // the end still finds it and refuses it.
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
  // The inode number is kept so that the end of the test can tell a new file from one rewritten in
  // place.
  struct stat before {};
  ASSERT_EQ(::stat(path.constData(), &before), 0);

  // A file-size limit cuts the new document off after a few bytes, as a crash would.
  StoredNativeInstallRecord next = old;
  next.stopRequested = true;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error instead, and the journal can report it.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Copying the saved limits keeps the hard limit unchanged, so the soft limit can be raised again
  // without special rights.
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The limit holds for the whole process, so it is restored before anything else is written.
  // EXPECT_THROW carries on after a mismatch, which lets the two restoring calls run in any case.
  EXPECT_THROW(journal().writeInstallRecord(next), FileSystemError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(journal().readNativeInstallRecord(), old);

  // The same record is written again without the limit: a failed attempt must not block the next
  // one.
  journal().writeInstallRecord(next);
  EXPECT_EQ(journal().readNativeInstallRecord(), next);
  struct stat after {};
  ASSERT_EQ(::stat(path.constData(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, never rewritten in place";
  // Hidden files are included because a temporary name may start with a dot. The list also covers
  // what the failed write might have left.
  EXPECT_EQ(QDir(*journalFiles->directory()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("native-connection-install-v1.json")})
      << "no temporary file is left behind";
}

TEST_F(ConnectionJournalFileTest, MissingJournalDirectoryTakesNoLock) {
  ASSERT_TRUE(QDir(*journalFiles->directory()).removeRecursively());
  // With no directory there is nowhere to keep a lock file, and the constructor accepts that
  // without throwing. Reads then find no record, while writes fail and do not bring the directory
  // back.
  EXPECT_NO_THROW(NativeConnectionJournalLock lock(*journalFiles));
  EXPECT_EQ(journal().readNativeInstallRecord(), std::nullopt);
  EXPECT_THROW(journal().writeInstallRecord(record(installIntent())), FileSystemError);
}

TEST_F(ConnectionJournalFileTest, InstalledConnectionOwnerFollowsTheInstallRecord) {
  EXPECT_FALSE(installedConnectionOwner(*journalFiles));
  StoredNativeInstallRecord retired = record(installIntent());
  // A record that is stopped and retired still names an owner; the caller sees the state in
  // owner->retired instead of getting no result.
  retired.stopRequested = true;
  retired.retired = true;
  journal().writeInstallRecord(retired);
  const auto owner = installedConnectionOwner(*journalFiles);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->retired);
  EXPECT_EQ(owner->userId, QStringLiteral("user-1"));
  EXPECT_EQ(owner->tenantId, QString::fromLatin1(kTenant));
}

// A damaged document would fail every later read, and with it every connect. The read that
// finds one fails once with invalid and sets it aside; what can still be kept is kept.
TEST_F(ConnectionJournalFileTest, DamagedDocumentsAreSetAsideOnceAndReadAsAbsentThen) {
  // Valid text that the "cut in half" case shortens. It is written under all three keys, whichever
  // document the key normally holds.
  const std::string install = writeJson(installJson());
  // Each damage takes a path, so the same six can be applied to all three documents, giving 18
  // rounds.
  const struct {
    const char* name;
    std::function<void(const QString& path)> damage;
  } damages[] = {
      {"empty",
       [](const QString& path) {
         // Opening for writing creates an empty file, and the QFile destructor closes it.
         QFile f(path);
         f.open(QIODevice::WriteOnly);
       }},
      {"cut in half",
       [&](const QString& path) {
         QFile f(path);
         f.open(QIODevice::WriteOnly);
         f.write(QByteArray::fromStdString(install.substr(0, install.size() / 2)));
       }},
      {"random bytes",
       [](const QString& path) {
         QFile f(path);
         f.open(QIODevice::WriteOnly);
         // The bytes come from a formula, 7, 138, 13 and so on, so every run sees the same content
         // and a failure can be repeated.
         for (int i = 0; i < 512; ++i) f.putChar(static_cast<char>((i * 131 + 7) % 256));
       }},
      {"wrong shape",
       [](const QString& path) {
         // Well-formed JSON with a version, but not the members of a record, and for the queue not
         // even a list.
         QFile f(path);
         f.open(QIODevice::WriteOnly);
         f.write(R"({"profiles":[],"version":1})");
       }},
      {"a folder", [](const QString& path) { QDir().mkpath(path + QStringLiteral("/inside")); }},
      {"a link",
       [this](const QString& path) {
         // The target lies in the journal folder itself. Setting the document aside must move the
         // link and leave this file alone.
         QFile target(QDir(*journalFiles->directory()).filePath(QStringLiteral("target.txt")));
         target.open(QIODevice::WriteOnly);
         target.write("not a journal");
         target.close();
         QFile::link(target.fileName(), path);
       }},
  };
  for (const char* key :
       {NativeConnectionMetadataStore::kInstallKey, NativeConnectionMetadataStore::kSwitchIntentKey,
        NativeConnectionMetadataStore::kRetirementQueueKey}) {
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(key) + ": " + d.name);
      const QDir folder(*journalFiles->directory());
      // Empties the folder before each round, since the count of copies below expects exactly one.
      for (const QString& name :
           folder.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // isDir follows links, so a link to a folder needs the second test; it is then deleted as
        // a link and its target is left alone.
        if (QFileInfo(folder.filePath(name)).isDir() &&
            !QFileInfo(folder.filePath(name)).isSymLink()) {
          QDir(folder.filePath(name)).removeRecursively();
        } else {
          QFile::remove(folder.filePath(name));
        }
      }
      const QString path = journalFiles->fileURL(QString::fromLatin1(key));
      d.damage(path);
      // Reduces the three reads to one question, whether anything was found: a record for the
      // first two keys, a non-empty queue for the third. Comparing with std::string compares the
      // text, not the pointers.
      const auto readOnce = [&] {
        if (key == std::string(NativeConnectionMetadataStore::kInstallKey)) {
          return journal().readNativeInstallRecord().has_value();
        }
        if (key == std::string(NativeConnectionMetadataStore::kSwitchIntentKey)) {
          return journal().readNativeSwitchRecord().has_value();
        }
        return !journal().readNativeRetirements().empty();
      };
      // The order of these two reads is the point: the first reports the damage and moves the
      // document, the second finds nothing and succeeds.
      EXPECT_AUTH_FAILURE(readOnce(), kInvalid);
      EXPECT_FALSE(readOnce()) << "absent from then on";
      EXPECT_EQ(setAside(key).size(), 1u);
      // exists follows links and is false for a dangling one, so isSymLink is asked as well.
      EXPECT_FALSE(QFileInfo::exists(path) || QFileInfo(path).isSymLink());
      if (std::string(d.name) == "a link") {
        QFile target(folder.filePath(QStringLiteral("target.txt")));
        ASSERT_TRUE(target.open(QIODevice::ReadOnly));
        EXPECT_EQ(target.readAll(), QByteArray("not a journal"))
            << "the link's target is untouched";
      }
      // Writes work again.
      journal().writeInstallRecord(record(installIntent()));
      // The install record is written in every round, even when another document was the damaged
      // one.
      EXPECT_TRUE(journal().readNativeInstallRecord().has_value());
    }
  }
}

TEST_F(ConnectionJournalFileTest, ADamagedInstallRecordsIntentAndAQueuesGoodEntriesStayQueued) {
  // An install record whose flag is damaged still names the connection: it is queued so that
  // the service is told to stop it.
  putFile(NativeConnectionMetadataStore::kInstallKey,
          writeJson(installJson([](ValueMap& m) { m.set("materialReady", "yes"); })));
  // This failing read is also what puts the intent into the retirement queue, so it has to come
  // before the queue is read.
  EXPECT_AUTH_FAILURE(journal().readNativeInstallRecord(), kInvalid);
  const std::vector<StoredNativeInstallRecord> queued = journal().readNativeRetirements();
  ASSERT_EQ(queued.size(), 1u);
  // Just the intent is compared, because the damaged flag could not be carried over.
  EXPECT_EQ(queued.front().intent, installIntent());

  // A queue with one damaged entry keeps the good one.
  StoredNativeInstallRecord good = record(installIntent());
  // The bad entry comes first in the list, which shows that reading goes on past it to reach the
  // good one.
  Value bad = good.toValue();
  bad.asMap().set("version", 9);
  putFile(NativeConnectionMetadataStore::kRetirementQueueKey,
          writeJson(Value(ValueList{bad, good.toValue()})));
  // Even though one entry can be kept, the first read fails so that the caller learns of the
  // damage. The next read returns what was kept.
  EXPECT_AUTH_FAILURE(journal().readNativeRetirements(), kInvalid);
  EXPECT_EQ(journal().readNativeRetirements(), std::vector<StoredNativeInstallRecord>{good});
  EXPECT_EQ(setAside(NativeConnectionMetadataStore::kRetirementQueueKey).size(), 1u);
}

}  // namespace
}  // namespace nuvrel::host::testing

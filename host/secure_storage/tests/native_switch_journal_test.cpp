/*
 * Exercises the one journal slot that holds a switch intent with its stopped and cancelled marks.
 * An intent is persisted with both marks clear, confirm sets the first, cancel sets the second,
 * and a record with both set can be replaced by a successor. Tests plant and inspect the slot
 * directly, past the class under test, so they can start from any pair of marks. A refusal caused
 * by the stored state returns false, while malformed arguments throw.
 */
#include "host/secure_storage/native_switch_journal.h"

#include <gtest/gtest.h>

#include "host/secure_storage/tests/native_journal_fixture.h"

namespace nuvrel::host::testing {
namespace {

class SwitchJournalTest : public NativeJournalTest {
 protected:
  NativeSwitchJournal switches() const { return NativeSwitchJournal(*auth); }
  // Skips the checks of NativeSwitchJournal, so a test can create marks or a foreign session that
  // its methods would refuse to write.
  void store(const StoredNativeSwitchIntent& intent, bool stopped, bool cancelled) {
    journal().writeSwitchRecord({1, intent, stopped, cancelled});
  }
  // Reads the slot unfiltered, unlike readNativeSwitchIntent(), which reports nothing for a record
  // of another session.
  std::optional<StoredNativeSwitchRecord> stored() const {
    return journal().readNativeSwitchRecord();
  }
};

// Persisting the same intent again succeeds without a write. A different intent for this session
// is refused while the slot is taken, and a cancelled record cannot be revived by persisting its
// own intent.
TEST_F(SwitchJournalTest, PersistRecordsOncePerSession) {
  const StoredNativeSwitchIntent j = switchIntent();
  EXPECT_TRUE(switches().persistNativeSwitchIntent(j));
  const int writes = journalStore->writes;
  EXPECT_TRUE(switches().persistNativeSwitchIntent(j));
  EXPECT_EQ(journalStore->writes, writes);
  EXPECT_EQ(stored(), (StoredNativeSwitchRecord{1, j, false, false}));
  // Looks at the stored text because a parsed record could not tell a missing cancelled member
  // from a false one.
  EXPECT_TRUE(file(NativeConnectionMetadataStore::kSwitchIntentKey)->find("\"cancelled\":false") !=
              std::string::npos);

  EXPECT_FALSE(switches().persistNativeSwitchIntent(switchIntent('U')));
  store(j, false, true);
  EXPECT_FALSE(switches().persistNativeSwitchIntent(j)) << "cancelled";

  StoredNativeSwitchIntent otherSession = j;
  otherSession.sessionId = QString::fromLatin1(kOtherSessionId);
  EXPECT_FALSE(switches().persistNativeSwitchIntent(otherSession)) << "not signed in";
  // Even with both marks set, a record of another session is invisible to the reader and does not
  // block the signed-in session from taking the slot.
  store(otherSession, true, true);
  EXPECT_FALSE(switches().readNativeSwitchIntent());
  EXPECT_TRUE(switches().persistNativeSwitchIntent(j)) << "replaces another session's record";
  EXPECT_EQ(switches().readNativeSwitchIntent(), (StoredNativeSwitchRecord{1, j, false, false}));

  StoredNativeSwitchIntent bad = j;
  bad.mode = QStringLiteral("both");
  EXPECT_AUTH_FAILURE(switches().persistNativeSwitchIntent(bad), kInvalid);
}

// The result and the stored marks are separate matters. Confirming a cancelled switch returns
// false, yet still sets stopped, which gives the pair of marks that a replacement needs.
// Cancelling returns true in all four rows and leaves stopped as it was.
TEST_F(SwitchJournalTest, ConfirmAndCancelFollowTheTable) {
  const StoredNativeSwitchIntent j = switchIntent();
  const struct {
    const char* name;
    bool stopped;
    bool cancelled;
    bool confirmResult;
    bool cancelResult;
  } rows[] = {
      {"fresh", false, false, true, true},
      {"stopped", true, false, true, true},
      {"cancelled", false, true, false, true},
      {"stopped and cancelled", true, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store(j, row.stopped, row.cancelled);
    EXPECT_EQ(switches().confirmNativeSwitchStopped(j), row.confirmResult);
    EXPECT_EQ(stored(), (StoredNativeSwitchRecord{1, j, true, row.cancelled}));
    // The confirm above has set the stopped mark, so the row's starting state is restored before
    // the cancel.
    store(j, row.stopped, row.cancelled);
    EXPECT_EQ(switches().cancelNativeSwitchIntent(j), row.cancelResult);
    EXPECT_EQ(stored(), (StoredNativeSwitchRecord{1, j, row.stopped, true}));
  }
  store(j, false, false);
  const auto before = snapshot();
  EXPECT_FALSE(switches().confirmNativeSwitchStopped(switchIntent('U')));
  EXPECT_FALSE(switches().cancelNativeSwitchIntent(switchIntent('U')));
  // The record still matches j here; it is the change of signed-in user that makes both calls
  // refuse.
  signInAs(QStringLiteral("user-2"));
  EXPECT_FALSE(switches().confirmNativeSwitchStopped(j));
  EXPECT_FALSE(switches().cancelNativeSwitchIntent(j));
  EXPECT_EQ(snapshot(), before);
}

// The successor comes first in the argument list, the cancelled intent second. Replacing needs
// both marks on the stored record, and the successor starts with both clear.
TEST_F(SwitchJournalTest, ReplaceCancelledSwitch) {
  const StoredNativeSwitchIntent expected = switchIntent('E');
  const StoredNativeSwitchIntent successor = switchIntent('N', kNode);
  // No record exists yet, so these throws show that the arguments are checked before the slot's
  // content matters: the two intents must differ but share a user.
  EXPECT_AUTH_FAILURE(switches().replaceCancelledNativeSwitchIntent(expected, expected), kInvalid);
  StoredNativeSwitchIntent otherUser = successor;
  otherUser.userId = QStringLiteral("user-2");
  EXPECT_AUTH_FAILURE(switches().replaceCancelledNativeSwitchIntent(otherUser, expected), kInvalid);

  EXPECT_FALSE(switches().replaceCancelledNativeSwitchIntent(successor, expected)) << "no record";
  store(expected, false, true);
  EXPECT_FALSE(switches().replaceCancelledNativeSwitchIntent(successor, expected))
      << "cancelled but not stopped";
  store(expected, true, false);
  EXPECT_FALSE(switches().replaceCancelledNativeSwitchIntent(successor, expected));
  store(expected, true, true);
  EXPECT_TRUE(switches().replaceCancelledNativeSwitchIntent(successor, expected));
  EXPECT_EQ(stored(), (StoredNativeSwitchRecord{1, successor, false, false}));
  const int writes = journalStore->writes;
  // The slot already holds the successor, so a caller that lost the first answer can repeat the
  // call without a write. Once the successor is cancelled, the same call returns false.
  EXPECT_TRUE(switches().replaceCancelledNativeSwitchIntent(successor, expected)) << "repeated";
  EXPECT_EQ(journalStore->writes, writes);
  store(successor, false, true);
  EXPECT_FALSE(switches().replaceCancelledNativeSwitchIntent(successor, expected));
}

}  // namespace
}  // namespace nuvrel::host::testing

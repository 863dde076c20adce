/*
 * Follows a native install record from the journal's install slot into the retirement queue and
 * out again. Tests plant records directly through the fixture, run a queue operation, then read
 * back the install record, the queue and the switch record, since one retire can change all three.
 * The queue object is rebuilt for each call, so what links two calls is the stored journal, not
 * memory. Writes made by the queue go through journalStore, which counts them and can make a
 * chosen one fail.
 */
#include "host/secure_storage/native_retirement_queue.h"

#include <gtest/gtest.h>

#include "host/secure_storage/native_connection_install_journal.h"
#include "host/secure_storage/tests/native_journal_fixture.h"

namespace nuvrel::host::testing {
namespace {

class RetirementQueueTest : public NativeJournalTest {
 protected:
  // The default initializer of stopped has run before this body, so just the stop mark is left to
  // set. The result is the record that a retire of installIntent() accepts.
  RetirementQueueTest() { stopped.stopRequested = true; }

  NativeRetirementQueue queue() const { return NativeRetirementQueue(*auth); }
  // Installs that differ from installIntent() by their operation id.
  static StoredNativeInstallRecord queued(int i) {
    StoredNativeInstallIntent intent = installIntent();
    // Pads i with zeros to twelve decimal digits: queued(7) ends in 000000000007. The same i gives
    // an equal record, so a test can build its expected entries by calling this again.
    intent.operationId =
        QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
    StoredNativeInstallRecord r;
    r.intent = intent;
    r.materialReference = referenceOf(intent.operationId, 1, "{}");
    r.materialReady = true;
    r.stopRequested = true;
    return r;
  }

  StoredNativeInstallRecord stopped = record(installIntent());
};

// Three refusals that return false instead of throwing: no install record, a record without the
// stop mark, and a stopped record that belongs to another operation.
TEST_F(RetirementQueueTest, RetireNeedsTheStopMarkOfThisIntent) {
  EXPECT_FALSE(queue().retireNativeInstall(installIntent()));
  journal().writeInstallRecord(record(installIntent()));
  const int writes = journalStore->writes;
  EXPECT_FALSE(queue().retireNativeInstall(installIntent()));
  journal().writeInstallRecord(stopped);
  EXPECT_FALSE(queue().retireNativeInstall(installIntent(kOtherOperation)));
  EXPECT_EQ(journalStore->writes, writes) << "setup writes bypass the counted store";
}

// The queue receives the record as it stood before the retired mark was set, while the install
// slot keeps the marked form. Repeating the call finds that mark and succeeds without a second
// entry.
TEST_F(RetirementQueueTest, FirstRetireQueuesTheRecordAsItWas) {
  journal().writeInstallRecord(stopped);
  EXPECT_TRUE(queue().retireNativeInstall(installIntent()));
  EXPECT_TRUE(journal().readNativeInstallRecord()->isRetired());
  const auto entries = queue().readNativeRetirements();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], stopped);
  EXPECT_FALSE(entries[0].retired.has_value());

  EXPECT_TRUE(queue().retireNativeInstall(installIntent())) << "retired before";
  EXPECT_EQ(queue().readNativeRetirements().size(), 1u);
}

TEST_F(RetirementQueueTest, QueueLimitOf32) {
  std::vector<StoredNativeInstallRecord> full;
  for (int i = 0; i < 32; ++i) full.push_back(queued(i));
  journal().writeRetirements(full);
  journal().writeInstallRecord(stopped);
  // Taken after the setup so that it shows a partial change too, such as an install marked retired
  // although its queue entry could not be added.
  const auto before = snapshot();
  EXPECT_AUTH_FAILURE(queue().retireNativeInstall(installIntent()), kUnavailable);
  EXPECT_EQ(snapshot(), before) << "nothing written";
  EXPECT_FALSE(journal().readNativeInstallRecord()->isRetired());

  // The queue still holds 32 entries, but the last now equals the record being retired. No new
  // slot is needed, so the limit does not apply and the queue stays as it is.
  full.back() = stopped;
  journal().writeRetirements(full);
  EXPECT_TRUE(queue().retireNativeInstall(installIntent()));
  EXPECT_EQ(queue().readNativeRetirements(), full);
}

// Each repeat starts from a different half-finished state. With step 1 the entry is already queued
// and must not be added twice; with step 2 the install is already marked retired, yet the repeat
// still has to delete the switch.
TEST_F(RetirementQueueTest, InterruptedRetireCompletesWhenRepeated) {
  StoredNativeSwitchRecord change{1, switchIntent(), true, false};
  // Faults at the queue write, the install write and the switch delete in turn.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    // Clears the entry left by the previous step, which would otherwise make the queue write
    // unnecessary and shift the fault to a later write. The other two records are simply
    // overwritten.
    journalFiles->remove(QString::fromLatin1(NativeConnectionMetadataStore::kRetirementQueueKey));
    journal().writeInstallRecord(stopped);
    journal().writeSwitchRecord(change);
    journalStore->failMutationAt(step);
    EXPECT_ANY_THROW(queue().retireNativeInstall(installIntent()));
    EXPECT_TRUE(queue().retireNativeInstall(installIntent()));
    EXPECT_EQ(queue().readNativeRetirements(), std::vector<StoredNativeInstallRecord>{stopped});
    EXPECT_TRUE(journal().readNativeInstallRecord()->isRetired());
    EXPECT_FALSE(journal().readNativeSwitchRecord());
  }
}

TEST_F(RetirementQueueTest, RetireDropsSwitchesOfTheSameSessionOnly) {
  StoredNativeSwitchIntent otherSession = switchIntent();
  otherSession.sessionId = QString::fromLatin1(kOtherSessionId);
  journal().writeInstallRecord(stopped);
  journal().writeSwitchRecord({1, otherSession, false, false});
  EXPECT_TRUE(queue().retireNativeInstall(installIntent()));
  EXPECT_TRUE(journal().readNativeSwitchRecord());

  // The first install is retired by now, so a stopped record of another operation is needed to get
  // a first-time retire again.
  StoredNativeInstallRecord next = record(installIntent(kOtherOperation));
  next.stopRequested = true;
  journal().writeInstallRecord(next);
  // About another install of the same session: still dropped.
  journal().writeSwitchRecord({1, switchIntent('T', kNode), false, false});
  EXPECT_TRUE(queue().retireNativeInstall(installIntent(kOtherOperation)));
  EXPECT_FALSE(journal().readNativeSwitchRecord());
}

// Completion works from the queue alone: no install record exists in this test. A missing queue
// becomes an empty array, and an intent without an entry still costs one write. Removing stopped
// from {1, stopped, 2, stopped} leaves {1, 2} in their old order.
TEST_F(RetirementQueueTest, CompleteRemovesEveryEqualEntryAndAlwaysWrites) {
  EXPECT_TRUE(queue().completeNativeRetirement(installIntent()));
  EXPECT_EQ(file(NativeConnectionMetadataStore::kRetirementQueueKey), "[]");

  journal().writeRetirements({queued(1), stopped, queued(2), stopped});
  const int writes = journalStore->writes;
  EXPECT_TRUE(queue().completeNativeRetirement(installIntent(kOtherOperation)));
  EXPECT_EQ(journalStore->writes, writes + 1) << "rewritten unchanged";
  EXPECT_EQ(queue().readNativeRetirements().size(), 4u);
  EXPECT_TRUE(queue().completeNativeRetirement(installIntent()));
  EXPECT_EQ(queue().readNativeRetirements(),
            (std::vector<StoredNativeInstallRecord>{queued(1), queued(2)}));
}

}  // namespace
}  // namespace nuvrel::host::testing

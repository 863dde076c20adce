/*
 * Drives the native diagnostics journal against a real temporary directory, with a manual clock, a
 * settable uptime and a replaceable save step, so that ageing, reboots and crashes can be staged.
 * Events go in through submit, are stored on the journal's serial queue, and come back through
 * snapshot or straight from the JSON file. The helpers run snapshot and clear on that queue and
 * let it drain after a record, so the checks that follow see finished work. A child process
 * holding the lock file plays another owner of the journal.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <future>

#include "base/async/serial_work_queue.h"
#include "base/json.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/tests/diagnostics_fixtures.h"
#include "host/diagnostics/tests/lock_holder.h"
#include "host/platform/process/atomic_file.h"
#include "host/platform/process/testing/manual_wall_clock.h"

namespace nuvrel::host {
namespace {

using test::kNow;
using test::LockHolder;
using test::with;
using J = NativeDiagnosticsJournal;

// Lower case is the form parseBootSessionId returns, so the last test can compare its result for
// the upper-case text directly with this constant.
const QString kBoot = QStringLiteral("8c3c5c5e-1c2b-4a9e-9f1d-2b7c1e0d4a11");

// Masks off the file type and keeps the nine permission bits, so a regular private file gives
// 0600. The struct starts zeroed, so a missing path should read as 0 and fail the checks.
mode_t modeOf(const QString& path) {
  struct stat info {};
  ::stat(QFile::encodeName(path).constData(), &info);
  return info.st_mode & 0777;
}

class NativeJournalTest : public ::testing::Test {
 protected:
  // Every call builds a journal over the same directory, clock and uptime, so a second call with
  // another boot id behaves like the app after a reboot. The lambdas capture the fixture, so the
  // journal must not outlive it.
  std::unique_ptr<J> journal(std::optional<QString> bootId = kBoot) {
    J::Options options;
    options.directory = directory();
    options.clock = clock_;
    options.uptime = [this] { return uptime_; };
    options.bootId = std::move(bootId);
    options.replaceFile = [this](const QString& path, const Bytes& data) {
      // Leaves a complete temporary file behind but throws before anything replaces the real one,
      // which is the state a crash between the two steps would leave.
      if (crashBeforeRename_) {
        writeFlushedTemporaryFile(QFileInfo(path).path().toStdString(), data);
        throw FileSystemError(QStringLiteral("crashed"), EIO);
      }
      replaceFileAtomically(path, data, 0600);
    };
    return std::make_unique<J>(std::move(options));
  }

  QString directory() const { return dir_.filePath(QStringLiteral("Nuvrel/UpdateDiagnostics")); }
  QString file() const { return directory() + QStringLiteral("/journal.json"); }

  // Records one update event the way the update journal does.
  J::Submission record(J& j, const char* reason = "appStarted") {
    // One reading of the clock serves both the event and submit, so the two cannot disagree. The
    // sequence of 0 below is only a placeholder: the journal numbers the events itself, as the
    // first test shows by finding a stored 1.
    const std::int64_t time = j.nowMs();
    const J::Submission result = j.submit(
        [&](const QString& scopeId, const QString& source) {
          return ValueMap{{"scopeId", scopeId.toStdString()},
                          {"producer", "hostUpdate"},
                          {"time", time},
                          {"stage", "update"},
                          {"code", "ok"},
                          {"durationMs", 0},
                          {"durationMeasured", false},
                          {"source", source.toStdString()},
                          {"sequence", 0},
                          {"reason", reason}};
        },
        time, uptime_);
    // submit only queues the event. Without this wait, a test that reads the file or
    // pendingDropped next would race the save.
    j.waitForQueue();
    return result;
  }

  ValueMap snapshot(J& j) {
    return j.queue().runAndWait([&j] { return j.snapshot(); });
  }
  // The epoch changes before the clear is queued, so events submitted earlier but not yet stored
  // are discarded and cannot turn up after the clear.
  bool clear(J& j) {
    j.startNewEpoch();
    return j.queue().runAndWait([&j] { return j.clear(); });
  }

  // A failed ASSERT_TRUE leaves only this helper, not the calling test, which then goes on with
  // whatever file was there.
  void writeFile(const std::string& text) {
    QDir().mkpath(directory());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }

  Value fileObject() {
    QFile f(file());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return parseJson(f.readAll().toStdString());
  }

  QTemporaryDir dir_;
  std::shared_ptr<ManualWallClock> clock_ =
      std::make_shared<ManualWallClock>(QDateTime::fromMSecsSinceEpoch(kNow, Qt::UTC));
  double uptime_ = 100;
  bool crashBeforeRename_ = false;
};

TEST_F(NativeJournalTest, RecordsAreKeptWithSequenceScopeAndPrivateModes) {
  auto j = journal();
  EXPECT_EQ(record(*j), J::Submission::kQueued);
  EXPECT_EQ(record(*j, "updateChosen"), J::Submission::kQueued);
  // An unknown reason is refused by submit itself, so it takes no place in the stored list: two
  // events remain of three calls.
  EXPECT_EQ(record(*j, "notAReason"), J::Submission::kRefused);
  const ValueMap snap = snapshot(*j);
  EXPECT_EQ(snap.at("availability").asString(), "available");
  const ValueList& events = snap.at("events").asList();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].get("sequence")->asInt(), 1);
  EXPECT_EQ(events[0].get("scopeId")->asString(), j->scopeId().toStdString());
  // Both directory levels must be closed to other users, not just the inner one, and so must the
  // lock file beside the journal.
  EXPECT_EQ(modeOf(directory()), 0700u);
  EXPECT_EQ(modeOf(dir_.filePath(QStringLiteral("Nuvrel"))), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(directory() + QStringLiteral("/journal.lock")), 0600u);
}

TEST_F(NativeJournalTest, LoadTable) {
  auto j = journal();
  ASSERT_EQ(record(*j), J::Submission::kQueued);
  const ValueMap good = fileObject().asMap();
  const auto text = [](const ValueMap& m) { return writeJson(Value(m), JsonStyle::SortedKeys); };
  std::string exact = text(good);
  // Spaces after the opening brace are ignored by JSON, so the file grows to exactly kMaxFileBytes
  // with its content unchanged. The row after it puts one more space in front and must be refused
  // for its size alone.
  exact.insert(1, J::kMaxFileBytes - exact.size(), ' ');
  ValueList many(2001, good.at("events").asList().front());
  const struct {
    const char* name;
    std::string file;
    std::int64_t dropped;
    std::size_t events;
  } cases[] = {
      {"as written", text(good), 0, 1},
      {"13th key", text(with(good, "extra", 1)), 1, 0},
      {"partial 1", text(with(good, "partial", 1)), 1, 0},
      {"2001 events", text(with(good, "events", many)), 1, 0},
      {"524288 bytes", exact, 0, 1},
      {"524289 bytes", " " + exact, 1, 0},
      {"activeSession null", text(with(good, "activeSession", Value())), 1, 1},
      {"bad boot id", text(with(good, "clearedBootId", "boot")), 1, 0},
  };
  // A refused file loads as no events and one drop, whatever it held: the 2001 events count as 1,
  // not 2001. A null activeSession costs only the session, so its event stays while the drop is
  // still counted.
  for (const auto& c : cases) {
    writeFile(c.file);
    const J::State state = j->loadState();
    EXPECT_EQ(state.dropped, c.dropped) << c.name;
    EXPECT_EQ(state.partial, c.dropped > 0) << c.name;
    EXPECT_EQ(state.events.size(), c.events) << c.name;
  }
}

TEST_F(NativeJournalTest, ClearRules) {
  auto j = journal();
  record(*j);
  ASSERT_TRUE(clear(*j));
  EXPECT_TRUE(snapshot(*j).at("events").asList().empty());
  // Same boot, the uptime of the clear: recorded before it.
  EXPECT_EQ(record(*j), J::Submission::kQueued);
  EXPECT_TRUE(snapshot(*j).at("events").asList().empty());
  // The clear happened at uptime 100. An event of the same boot must be later than that: the one
  // at 100 was left out, this one at 101 is kept.
  uptime_ += 1;
  record(*j);
  EXPECT_EQ(snapshot(*j).at("events").asList().size(), 1u);

  // Another boot: kept whatever the uptime.
  uptime_ = 1;
  // Uptime 1 is below the 100 of the clear, but the boot id differs from the one stored with it,
  // so uptimes are not compared. The event at 101 is still there too, which makes two.
  auto rebooted = journal(QStringLiteral("11111111-2222-4333-8444-555555555555"));
  record(*rebooted);
  EXPECT_EQ(snapshot(*rebooted).at("events").asList().size(), 2u);
  // Nothing sequence-bound is trimmed: the bound of the check is open.
  EXPECT_TRUE(
      J::validateEvent(with(test::event(), "sequence", std::int64_t{999999999999}), kNow, true));
}

TEST_F(NativeJournalTest, AnEpochChangeDiscardsAQueuedEvent) {
  auto j = journal();
  auto blocker = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = blocker->get_future().share();
  // Blocks the queue so that the event below is accepted but cannot be stored until the epoch has
  // changed. Releasing the gate before startNewEpoch would let it through.
  j->queue().dispatch([gate] { gate.wait(); });
  const std::int64_t time = j->nowMs();
  ASSERT_EQ(j->submit(
                [&](const QString& scope, const QString& source) {
                  return with(with(with(test::event(source.toStdString(), 0), "time", time),
                                   "scopeId", scope.toStdString()),
                              "producer", "hostUpdate");
                },
                time, uptime_),
            J::Submission::kQueued);
  j->startNewEpoch();
  blocker->set_value();
  j->waitForQueue();
  const ValueMap snap = snapshot(*j);
  EXPECT_TRUE(snap.at("events").asList().empty());
  // An event discarded by an epoch change was removed on purpose and is not counted as lost.
  EXPECT_EQ(snap.at("droppedEvents").asInt(), 0);
}

TEST_F(NativeJournalTest, ALockHeldElsewhereMakesItUnavailable) {
  auto j = journal();
  record(*j);
  {
    LockHolder holder(directory() + QStringLiteral("/journal.lock"));
    record(*j);
    record(*j);
    const ValueMap snap = snapshot(*j);
    EXPECT_EQ(snap.at("availability").asString(), "unavailable");
    // These are the two records made while the child held the lock; the file cannot be updated, so
    // the count lives in memory for now.
    EXPECT_EQ(snap.at("droppedEvents").asInt(), 2);
    EXPECT_FALSE(j->queue().runAndWait([&] { return j->clear(); }));
  }
  // Leaving the block ended the child and freed the lock. This snapshot both reports the two lost
  // events and saves the count, as the check of the file shows.
  const ValueMap after = snapshot(*j);
  EXPECT_EQ(after.at("availability").asString(), "partial");
  EXPECT_EQ(after.at("droppedEvents").asInt(), 2);
  EXPECT_EQ(fileObject().get("droppedEvents")->asInt(), 2);
}

TEST_F(NativeJournalTest, ALinkAsLockFileMakesItUnavailable) {
  QDir().mkpath(directory());
  // The target does not exist, so opening the lock file through the link with creation allowed
  // would create it. The last check proves that the link was not followed.
  ASSERT_TRUE(QFile::link(dir_.filePath(QStringLiteral("elsewhere")),
                          directory() + QStringLiteral("/journal.lock")));
  auto j = journal();
  record(*j);
  EXPECT_EQ(snapshot(*j).at("availability").asString(), "unavailable");
  EXPECT_FALSE(QFile::exists(dir_.filePath(QStringLiteral("elsewhere"))));
}

TEST_F(NativeJournalTest, OldEventsAreTrimmedAsTruncated) {
  auto j = journal();
  record(*j);
  record(*j);
  // The age is now exactly kMaxAgeMs, which is already too old. Ageing out counts as truncated,
  // not dropped, so the journal stays "available".
  clock_->advance(std::chrono::milliseconds(J::kMaxAgeMs));
  const ValueMap snap = snapshot(*j);
  EXPECT_TRUE(snap.at("events").asList().empty());
  EXPECT_EQ(snap.at("truncatedEvents").asInt(), 2);
  EXPECT_EQ(snap.at("availability").asString(), "available");
}

TEST_F(NativeJournalTest, ACrashBeforeTheRenameKeepsTheOldFile) {
  auto j = journal();
  record(*j);
  const Value before = fileObject();
  crashBeforeRename_ = true;
  record(*j);
  EXPECT_EQ(fileObject(), before);
  // The failed save lost one event: it is counted, not forgotten.
  EXPECT_EQ(j->pendingDropped(), 1);
}

// A failed save puts back the count it had taken along with the event itself.
TEST_F(NativeJournalTest, AFailedSaveKeepsTheLostCount) {
  auto j = journal();
  record(*j);
  {
    LockHolder holder(directory() + QStringLiteral("/journal.lock"));
    record(*j);
    record(*j);
  }
  ASSERT_EQ(j->pendingDropped(), 2);
  crashBeforeRename_ = true;
  record(*j);
  // The failing save had taken the 2 along; it puts them back and adds its own event, 2 + 1 = 3.
  EXPECT_EQ(j->pendingDropped(), 3);
  crashBeforeRename_ = false;
  // With saving restored, the 3 are reported in full, and the one event is the first, stored
  // before any failure.
  const ValueMap snap = snapshot(*j);
  EXPECT_EQ(snap.at("droppedEvents").asInt(), 3);
  EXPECT_EQ(snap.at("events").asList().size(), 1u);
}

TEST(NativeJournalSystemTest, BootIdAndUptime) {
  EXPECT_EQ(J::parseBootSessionId("8C3C5C5E-1C2B-4A9E-9F1D-2B7C1E0D4A11\n"), kBoot);
  EXPECT_FALSE(J::parseBootSessionId("not a uuid"));
  // The next two calls ask the running system, so only a present id and a positive uptime can be
  // expected.
  EXPECT_TRUE(J::bootSessionId());
  EXPECT_GT(J::systemUptime(), 0);
  // A journal given no options must still answer a snapshot rather than throw.
  J unavailable(J::Options{});
  EXPECT_EQ(unavailable.queue()
                .runAndWait([&] { return unavailable.snapshot(); })
                .at("availability")
                .asString(),
            "unavailable");
}

}  // namespace
}  // namespace nuvrel::host

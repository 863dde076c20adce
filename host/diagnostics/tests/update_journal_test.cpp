/*
 * Checks the update journal against a real engine writing to a temporary directory, by reading the
 * stored file or a snapshot. Several tests hold the engine's serial queue with a promise, which
 * makes the moment between capturing an event and writing it long enough to observe. Such a test
 * must release the promise before it joins threads or calls anything that waits for the queue.
 */
#include "host/diagnostics/update_diagnostics_journal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/async/serial_work_queue.h"
#include "base/json.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/platform/process/testing/manual_wall_clock.h"

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;

// Has to pass the attempt id check, because an id that fails it is left out of the event and the
// lookups of "attemptId" below would fail.
constexpr const char* kAttempt = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kBoot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class UpdateJournalTest : public ::testing::Test {
 protected:
  // Each call makes a new engine with its own queue, but calls with the same identifier share one
  // directory under home_.
  std::shared_ptr<UpdateDiagnosticsJournal> journal(
      const QString& identifier = QStringLiteral("com.nuvrel.client"),
      std::optional<QString> bootId = QString::fromLatin1(kBoot)) {
    NativeDiagnosticsJournal::Options options;
    options.directory = UpdateDiagnosticsJournal::directory(identifier, home_.path());
    options.clock = clock_;
    // Reads the fixture's field through this, so a journal must not be used after its fixture is
    // gone.
    options.uptime = [this] { return uptime_; };
    options.bootId = std::move(bootId);
    options.queue = std::make_shared<SerialWorkQueue>(QStringLiteral("update-journal-test"));
    return std::make_shared<UpdateDiagnosticsJournal>(
        std::make_shared<NativeDiagnosticsJournal>(std::move(options)), QStringLiteral("41"),
        QString::fromLatin1(kAttempt));
  }

  QString filePath() const {
    return QDir(home_.path())
        .filePath(QStringLiteral("Nuvrel/ProductionV2/UpdateDiagnostics/journal.json"));
  }

  // A missing file gives an empty value, so callers check isMap() before they look at events.
  Value file() const {
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return parseJson(f.readAll().toStdString());
  }

  QTemporaryDir home_;
  std::shared_ptr<ManualWallClock> clock_ =
      std::make_shared<ManualWallClock>(QDateTime::fromMSecsSinceEpoch(1767000000000, Qt::UTC));
  double uptime_ = 100;
};

TEST_F(UpdateJournalTest, EventsAreReadableOnceRecordReturns) {
  const auto j = journal();
  j->record(QStringLiteral("updateArmed"), QStringLiteral("0"), QStringLiteral("42"));
  j->record(QStringLiteral("recoveryFailed"), std::nullopt, std::nullopt,
            QStringLiteral("diagnostic.status_unavailable"));
  // An unknown reason is refused, which is why three calls leave two events.
  j->record(QStringLiteral("notAReason"));
  const Value stored = file();
  ASSERT_TRUE(stored.isMap());
  const ValueList& events = stored.get("events")->asList();
  ASSERT_EQ(events.size(), 2u);
  const ValueMap& armed = events[0].asMap();
  EXPECT_EQ(armed.at("reason"), Value("updateArmed"));
  EXPECT_EQ(armed.at("producer"), Value("hostUpdate"));
  EXPECT_EQ(armed.at("stage"), Value("update"));
  EXPECT_EQ(armed.at("attemptId"), Value(kAttempt));
  EXPECT_EQ(armed.at("build"), Value("41"));
  EXPECT_EQ(armed.at("targetBuild"), Value("42"));
  // The source build was given as "0", which is not a build number; the key is left out while the
  // rest of the event is kept.
  EXPECT_FALSE(armed.contains("sourceBuild"));
  EXPECT_EQ(armed.at("time"), Value(std::int64_t{1767000000000}));
  EXPECT_EQ(events[1].asMap().at("code"), Value("diagnostic.status_unavailable"));
}

TEST_F(UpdateJournalTest, APostedEventReturnsBeforeTheWriteAndIsStoredInOrder) {
  const auto j = journal();
  auto blocker = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = blocker->get_future().share();
  // Occupies the queue's single line of work, so anything submitted later waits until the promise
  // is fulfilled. The shared future can be copied into the task.
  j->engine().queue().dispatch([gate] { gate.wait(); });
  // Returns while the queue is held, so nothing is written yet.
  j->post(QStringLiteral("appStarted"));
  EXPECT_FALSE(QFile::exists(filePath()));
  blocker->set_value();
  // record() waits for the queue, so the posted event ahead of it is also on disk when it returns.
  j->record(QStringLiteral("recoveryContextMismatch"));
  const Value stored = file();
  ASSERT_TRUE(stored.isMap());
  const ValueList& events = stored.get("events")->asList();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].asMap().at("reason"), Value("appStarted"));
  EXPECT_EQ(events[0].asMap().at("attemptId"), Value(kAttempt));
  EXPECT_EQ(events[0].asMap().at("sequence"), Value(0));
  EXPECT_EQ(events[1].asMap().at("reason"), Value("recoveryContextMismatch"));
}

TEST_F(UpdateJournalTest, TheSixtyFifthWaitingEventCountsAsDropped) {
  const auto j = journal();
  auto blocker = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = blocker->get_future().share();
  j->engine().queue().dispatch([gate] { gate.wait(); });
  std::vector<std::thread> producers;
  // Each record() blocks while the queue is held, so every waiting event needs a thread of its
  // own. 64 may wait; the 65th is counted as dropped.
  for (int i = 0; i < 65; ++i)
    producers.emplace_back([j] { j->record(QStringLiteral("appStarted")); });
  // Polls for at most about one second (500 times 2 ms), since the order in which the threads
  // submit is not known.
  for (int i = 0; i < 500 && j->engine().pendingDropped() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(j->engine().pendingDropped(), 1);
  // Must come before the joins: the producers are stuck behind the gate and would never finish.
  blocker->set_value();
  for (std::thread& producer : producers) producer.join();
  // The numbers add up to the 65 calls: 64 stored events and one dropped.
  const ValueMap snapshot = j->snapshot();
  EXPECT_EQ(snapshot.at("events").asList().size(), 64u);
  EXPECT_EQ(snapshot.at("droppedEvents").asInt(), 1);
}

TEST_F(UpdateJournalTest, AnEventCapturedBeforeAClearIsNeitherKeptNorCounted) {
  const auto j = journal();
  j->record(QStringLiteral("appStarted"));
  auto blocker = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = blocker->get_future().share();
  j->engine().queue().dispatch([gate] { gate.wait(); });
  std::thread producer([j] { j->record(QStringLiteral("updateCancelled")); });
  // Long enough for the producer to capture its event behind the blocked queue.
  std::this_thread::sleep_for(100ms);
  // clear() waits for the held queue, so it runs on another thread; called here it would block
  // before the gate could be opened.
  auto cleared = std::async(std::launch::async, [j] { return j->clear(); });
  // Gives clear() time to start its new epoch while the producer's event is still waiting, which
  // is the order under test.
  std::this_thread::sleep_for(20ms);
  blocker->set_value();
  producer.join();
  EXPECT_TRUE(cleared.get());
  const ValueMap snapshot = j->snapshot();
  EXPECT_TRUE(snapshot.at("events").asList().empty());
  // An event discarded by a clear is not a loss, so it must not raise the counter either.
  EXPECT_EQ(snapshot.at("droppedEvents").asInt(), 0);
}

TEST_F(UpdateJournalTest, UnavailableWithoutDirectoryAndUnclearableWithoutBoot) {
  // This identifier maps to no directory. A boot id is present, so the failed clear comes from the
  // engine and not from the early check in clear().
  const auto foreign = journal(QStringLiteral("org.example"));
  foreign->record(QStringLiteral("appStarted"));
  EXPECT_EQ(foreign->snapshot().at("availability"), Value("unavailable"));
  EXPECT_FALSE(foreign->clear());

  // Without a boot id events can still be written but not cleared, so the one recorded here must
  // remain in the file.
  const auto noBoot = journal(QStringLiteral("com.nuvrel.client"), std::nullopt);
  noBoot->record(QStringLiteral("appStarted"));
  EXPECT_FALSE(noBoot->clear());
  const Value stored = file();
  ASSERT_TRUE(stored.isMap());
  EXPECT_EQ(stored.get("events")->asList().size(), 1u);

  EXPECT_EQ(UpdateDiagnosticsJournal::directory(QStringLiteral("com.nuvrel.client.staging"),
                                                QStringLiteral("/d")),
            QStringLiteral("/d/Nuvrel Staging/UpdateDiagnostics"));
  // Leading zeros are refused rather than trimmed, while the largest unsigned 64-bit number is
  // still accepted.
  EXPECT_EQ(UpdateDiagnosticsJournal::normalizedBuild(QStringLiteral("007")), std::nullopt);
  EXPECT_EQ(UpdateDiagnosticsJournal::normalizedBuild(QStringLiteral("18446744073709551615")),
            QStringLiteral("18446744073709551615"));
}

}  // namespace
}  // namespace nuvrel::host

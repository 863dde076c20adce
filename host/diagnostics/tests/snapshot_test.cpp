/*
 * Checks how the macOS transport fetches diagnostics from the VPN extension, keeps the last
 * snapshot in a cache file and serves it while no live answer can be had. A read sends a message,
 * stores the reply and delivers it through a callback; a clear stays owed, across restarts too,
 * until the extension confirms it. Transports made in one test share a cache directory, so a
 * second one acts as a restart or as another instance. Time comes from a manual clock and a test
 * scheduler, and the tunnel and its replies are faked, so limits can be hit to the millisecond.
 */
#include <QDir>
#include <QFile>

#include "host/diagnostics/macos_diagnostics_journal_transport.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/tests/lock_holder.h"
#include "host/diagnostics/tests/transport_support.h"

namespace nuvrel::host {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using test::Captured;
using test::into;
using test::kNow;
using test::with;
using T = MacOSDiagnosticsJournalTransport;

constexpr std::int64_t kDayMs = 86400000;

// An empty reply in the extension's format, for tests that need an availability or a dropped count
// which the journal would not produce by itself.
std::string fixedSnapshot(const char* availability, std::int64_t dropped = 0) {
  return writeJson(Value(ValueMap{{"events", ValueList{}},
                                  {"truncatedEvents", 0},
                                  {"droppedEvents", dropped},
                                  {"availability", availability}}));
}

class SnapshotTest : public test::TunnelFixture {
 protected:
  QString cacheDir() const { return dir_.filePath(QStringLiteral("cache")); }
  QString cacheFile() const { return cacheDir() + QStringLiteral("/snapshot.json"); }

  // lockWait limits how long the transport tries for the cache lock before it goes on without
  // storage. Each transport is also kept in transports_, so TearDown stops it even when an ASSERT
  // ends the test early.
  std::shared_ptr<T> make(bool observing = false, milliseconds lockWait = milliseconds(200)) {
    T::Options options;
    options.cacheDirectory = cacheDir();
    options.observing = observing;
    options.clock = clock_;
    options.scheduler = &scheduler_;
    options.resolve = resolver();
    options.vpnService = fake_.service();
    options.lockWait = lockWait;
    auto object = T::create(std::move(options));
    transports_.push_back(object);
    return object;
  }

  // Turns the callback into a blocking call. While replies are held it can only be used where the
  // transport answers without the extension, as for a read during a clear; otherwise it would wait
  // for a reply that nobody releases.
  ValueMap read(const std::shared_ptr<T>& transport) {
    Captured<ValueMap> delivered;
    transport->read(into(delivered));
    return delivered.wait();
  }

  bool clear(const std::shared_ptr<T>& transport) {
    Captured<bool> delivered;
    transport->clear(into(delivered));
    return delivered.wait();
  }

  // Gives the texts sent to the extension in order, which lets a test prove that a read was
  // shared, or that a clear went out ahead of a read.
  std::vector<std::string> messages() const {
    std::vector<std::string> sent;
    for (const VpnEvent& e : fake_.events(VpnEvent::Kind::kMessage)) {
      sent.push_back(test::textOf(e.message));
    }
    return sent;
  }

  void writeCache(const std::string& text) {
    QDir().mkpath(cacheDir());
    QFile f(cacheFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }

  // A missing file gives empty bytes, so comparing two results proves something only if one of
  // them is known not to be empty.
  QByteArray cacheBytes() const {
    QFile f(cacheFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // The transports hold a pointer to scheduler_ and use the fake service, so their queues must be
  // idle before the fixture is destroyed. Some tests have already stopped theirs, so both calls
  // must bear being repeated.
  void TearDown() override {
    for (const auto& transport : transports_) {
      transport->shutdown();
      transport->waitUntilIdle();
    }
  }

  std::vector<std::shared_ptr<T>> transports_;
};

// Comparing with the whole value shows that nothing held, not even a count or a capture time,
// slipped into the answer.
const ValueMap& unavailable() {
  static const ValueMap kValue = NativeDiagnosticsMessages::unavailableSnapshot();
  return kValue;
}

TEST_F(SnapshotTest, TwoReadsShareOneMessage) {
  answerWithJournal(ScriptedProviderBehavior::Reply::kHold);
  running();
  auto transport = make();
  Captured<ValueMap> first, second;
  transport->read(into(first));
  transport->read(into(second));
  // The reply is held until both reads have been asked for. Otherwise the first could finish early
  // and the second would rightly send a message of its own.
  ASSERT_TRUE(waitFor([&] { return fake_.heldReplyCount() == 1; }));
  fake_.releaseHeldReplies();
  EXPECT_EQ(first.wait(), second.wait());
  EXPECT_EQ(first.wait().at("liveAvailability").asString(), "available");
  EXPECT_EQ(messages(), std::vector<std::string>{"diagnostics.read.v2"});
}

TEST_F(SnapshotTest, ReadsAndClearsThatOverlap) {
  answerWithJournal(ScriptedProviderBehavior::Reply::kHold);
  running();
  auto transport = make();
  // A read while a clear waits is answered at once and sends nothing.
  Captured<bool> cleared;
  transport->clear(into(cleared));
  ASSERT_TRUE(waitFor([&] { return fake_.heldReplyCount() == 1; }));
  EXPECT_EQ(read(transport), unavailable());
  EXPECT_EQ(messages().size(), 1u);
  fake_.releaseHeldReplies();
  EXPECT_TRUE(cleared.wait());

  // A clear while a read waits makes that read answer the unavailable snapshot.
  Captured<ValueMap> reading;
  transport->read(into(reading));
  // Releasing replies does not end the hold: the next reply is held again, and the count starts
  // from zero.
  ASSERT_TRUE(waitFor([&] { return fake_.heldReplyCount() == 1; }));
  Captured<bool> second;
  transport->clear(into(second));
  // A count of 2 shows that the clear does not queue up behind the read; both messages are out at
  // once.
  ASSERT_TRUE(waitFor([&] { return fake_.heldReplyCount() == 2; }));
  fake_.releaseHeldReplies();
  // The read's reply did arrive, but it may describe the journal as it was before the clear, so it
  // is not delivered.
  EXPECT_EQ(reading.wait(), unavailable());
  EXPECT_TRUE(second.wait());
}

TEST_F(SnapshotTest, AHeldSnapshotIsServedForSevenDays) {
  auto connection = running();
  journal_->record("provider", "ok");
  journal_->setActiveSession(test::session(kNow - 8 * kDayMs, true));
  auto transport = make();
  ValueMap live = read(transport);
  EXPECT_EQ(live.at("availability").asString(), "available");
  EXPECT_EQ(live.at("events").asList().size(), 1u);
  // A finished session last seen eight days ago is gone at once.
  EXPECT_FALSE(live.contains("activeSession"));

  // A valid live answer of "unavailable" keeps the held snapshot.
  replyWith(fixedSnapshot("unavailable"));
  ValueMap kept = read(transport);
  EXPECT_EQ(kept.at("events").asList().size(), 1u);
  // liveAvailability is what the extension said just now, while availability rates the snapshot
  // being served. Held data is at best "partial", even with its events intact.
  EXPECT_EQ(kept.at("liveAvailability").asString(), "unavailable");
  EXPECT_EQ(kept.at("availability").asString(), "partial");

  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  clock_->advance(milliseconds(6 * kDayMs));
  ValueMap old = read(transport);
  EXPECT_EQ(old.at("availability").asString(), "partial");
  // The capture time remains that of the last live answer with data, at kNow; serving the snapshot
  // six days later does not renew it.
  EXPECT_EQ(old.at("capturedAt").asInt(), kNow);
  EXPECT_EQ(old.at("events").asList().size(), 1u);
  // 6 + 1 days make the snapshot exactly seven days old, and at that very millisecond it is no
  // longer served.
  clock_->advance(milliseconds(kDayMs));
  EXPECT_EQ(read(transport), unavailable());
}

TEST_F(SnapshotTest, EventsPastSevenDaysLeaveAHeldSnapshotAndItsFileInOrder) {
  auto connection = running();
  journal_->record("provider", "ok", ValueMap{{"reason", "userInitiated"}});
  clock_->advance(milliseconds(3 * kDayMs));
  journal_->record("tunnelStart", "ok", ValueMap{{"reason", "materialValidated"}});
  journal_->record("configuration", "ok", ValueMap{{"reason", "configurationValidated"}});
  auto writer = make();
  ASSERT_EQ(read(writer).at("events").asList().size(), 3u);
  // Stopping the writer lets its cache file settle, and the new transport below then has to load
  // the events from that file rather than from memory.
  writer->shutdown();
  writer->waitUntilIdle();
  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));

  // The first event is now past seven days, the other two four and a half days old.
  clock_->advance(milliseconds(4 * kDayMs + kDayMs / 2));
  auto transport = make();
  const ValueMap served = read(transport);
  std::vector<std::string> stages;
  for (const Value& event : served.at("events").asList())
    stages.push_back(event.asMap().at("stage").asString());
  EXPECT_EQ(stages, (std::vector<std::string>{"tunnelStart", "configuration"}));
  EXPECT_EQ(served.at("capturedAt").asInt(), kNow + 3 * kDayMs);
  // The answer can be delivered before the trimmed snapshot is written, so the file is read only
  // once the queue is idle.
  transport->waitUntilIdle();
  const Value stored = parseJson(cacheBytes().toStdString());
  ASSERT_TRUE(stored.isMap());
  EXPECT_EQ(stored.get("snapshot")->get("events")->asList(), served.at("events").asList());
}

TEST_F(SnapshotTest, HeldEventsAreCheckedAgainAtTheEdgeOfTheirSevenDays) {
  auto connection = running();
  journal_->record("provider", "ok", ValueMap{{"reason", "userInitiated"}});
  clock_->advance(milliseconds(kDayMs));
  journal_->record("provider", "ok", ValueMap{{"reason", "userInitiated"}});
  auto transport = make();
  ASSERT_EQ(read(transport).at("events").asList().size(), 2u);
  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  const auto heldEvents = [&] { return read(transport).at("events").asList().size(); };
  // Read again and again: one millisecond before the first event's seven days it stays, at
  // them it goes, and the second stays until its own.
  for (const std::int64_t at : {kNow + 2 * kDayMs, kNow + 7 * kDayMs - 1}) {
    // Sets absolute times, so the second pass lands on the last millisecond of the first event,
    // whatever the clock showed before.
    clock_->set(QDateTime::fromMSecsSinceEpoch(at, Qt::UTC));
    EXPECT_EQ(heldEvents(), 2u) << at;
  }
  clock_->advance(milliseconds(1));
  EXPECT_EQ(heldEvents(), 1u);
  // The second event and the held snapshot both date from kNow + 1 day, so both reach their limit
  // at kNow + 8 days. One millisecond earlier the event must still be there.
  clock_->set(QDateTime::fromMSecsSinceEpoch(kNow + 8 * kDayMs - 1, Qt::UTC));
  EXPECT_EQ(heldEvents(), 1u);
  clock_->advance(milliseconds(1));
  EXPECT_EQ(heldEvents(), 0u);
}

TEST_F(SnapshotTest, ARunningSessionIsNotVouchedForOnceTheTunnelIsDown) {
  auto connection = running();
  journal_->setActiveSession(test::session());
  auto transport = make();
  ValueMap live = read(transport);
  ASSERT_TRUE(live.contains("activeSession"));
  EXPECT_EQ(live.at("activeSession").asMap().at("status").asString(), "connected");

  // The held copy still names the session, but no longer claims it connected.
  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  ValueMap down = read(transport);
  EXPECT_EQ(down.at("liveAvailability").asString(), "unavailable");
  ASSERT_TRUE(down.contains("activeSession"));
  const ValueMap& session = down.at("activeSession").asMap();
  EXPECT_EQ(session.at("status").asString(), "unknown");
  EXPECT_EQ(session.at("sessionId"), test::session().at("sessionId"));
  // The session with its changed status must still pass the journal's own check, or a reader that
  // validates it would reject it.
  EXPECT_TRUE(NativeDiagnosticsJournal::validateSession(Value(session)));

  // A session that the extension saw end is served as it ended.
  ValueMap ended = test::session(kNow - 5000, true);
  ended.set("status", "disconnected");
  journal_->setActiveSession(ended);
  connection->startTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kConnected));
  // This live read puts the ended session into the held copy. Without it, the read after the stop
  // would still serve the earlier session.
  ASSERT_TRUE(read(transport).contains("activeSession"));
  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  // The session comes back whole: "disconnected" stays, whereas "connected" became "unknown"
  // above, because an end that was seen remains true with the tunnel down.
  EXPECT_EQ(read(transport).at("activeSession"), Value(ended));
}

TEST_F(SnapshotTest, AnUnconfirmedClearSurvivesARestart) {
  {
    auto first = make();
    // The clear fails, but the debt is written to the cache file as awaitingClear, which is how
    // the second transport learns of it.
    EXPECT_FALSE(clear(first));  // no tunnel
    first->shutdown();
    first->waitUntilIdle();
  }
  running();
  auto second = make();
  const ValueMap served = read(second);
  EXPECT_EQ(served.at("liveAvailability").asString(), "available");
  // The owed clear goes out before the read, so the read cannot bring back what was to be cleared.
  // Once it is confirmed, the flag in the file is false again.
  EXPECT_EQ(messages(), (std::vector<std::string>{"diagnostics.clear.v2", "diagnostics.read.v2"}));
  EXPECT_EQ(parseJson(cacheBytes().toStdString()).get("awaitingClear")->asBool(), false);
}

TEST_F(SnapshotTest, FailedStorageRaisesTheDroppedCountUpToItsCap) {
  // A file where the folder should be: nothing can be stored.
  QFile blocker(cacheDir());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The extension already reports 1000000000000 lost events. Failed storage adds one, as from 0 to
  // 1 in the last test, but here the count stays at the cap.
  answerWith(fixedSnapshot("available", 1000000000000));
  running();
  auto transport = make();
  const ValueMap served = read(transport);
  EXPECT_EQ(served.at("availability").asString(), "partial");
  EXPECT_EQ(served.at("droppedEvents").asInt(), 1000000000000);
}

TEST_F(SnapshotTest, ALinkAsLockFileMeansNoStorage) {
  QDir().mkpath(cacheDir());
  // The link's target does not exist, so following it with creation allowed would create a file
  // elsewhere. The transport must go without storage instead, and still serve the live answer as
  // "partial".
  ASSERT_TRUE(QFile::link(dir_.filePath(QStringLiteral("elsewhere")),
                          cacheDir() + QStringLiteral("/snapshot.lock")));
  running();
  auto transport = make();
  const ValueMap served = read(transport);
  EXPECT_EQ(served.at("availability").asString(), "partial");
  EXPECT_FALSE(QFile::exists(cacheFile()));
  EXPECT_FALSE(QFile::exists(dir_.filePath(QStringLiteral("elsewhere"))));
}

TEST_F(SnapshotTest, CacheFilesAtStart) {
  running();
  auto writer = make();
  read(writer);
  writer->shutdown();
  writer->waitUntilIdle();
  const Value good = parseJson(cacheBytes().toStdString());
  const auto text = [](const Value& v) { return writeJson(v, JsonStyle::SortedKeys); };
  std::string oversized = text(good);
  // Spaces after the opening brace leave the JSON's meaning unchanged and bring the file to one
  // byte over kMaxCacheBytes, so size is the only reason to refuse it.
  oversized.insert(1, T::kMaxCacheBytes + 1 - oversized.size(), ' ');
  const std::string upper = text(
      with(good.asMap(), "generation",
           QString::fromStdString(good.get("generation")->asString()).toUpper().toStdString()));
  const struct {
    const char* name;
    std::string file;
    bool kept;
  } cases[] = {
      {"as written", text(good), true},
      {"525313 bytes", oversized, false},
      {"upper-case generation", upper, false},
      {"fifth key", text(with(good.asMap(), "note", 1)), false},
      {"capturedAt alone", text(test::without(good.asMap(), "snapshot")), false},
      {"neither", text(test::without(test::without(good.asMap(), "snapshot"), "capturedAt")), true},
  };
  // A refused file is deleted when a transport starts, so its existence tells the verdict.
  // snapshot and capturedAt belong together: a file with both or with neither is kept, one with
  // capturedAt alone is not.
  for (const auto& c : cases) {
    writeCache(c.file);
    auto transport = make();
    // The file is examined on the transport's queue after make returns, so the check has to wait
    // for it. The transport is stopped again before the next row overwrites the same file.
    transport->waitUntilIdle();
    EXPECT_EQ(QFile::exists(cacheFile()), c.kept) << c.name;
    transport->shutdown();
    transport->waitUntilIdle();
  }
}

TEST_F(SnapshotTest, AFileAwaitingAClearIsLeftAloneAndTheClearRepeated) {
  running();
  auto writer = make();
  read(writer);
  writer->shutdown();
  writer->waitUntilIdle();
  const std::string awaiting =
      writeJson(Value(with(parseJson(cacheBytes().toStdString()).asMap(), "awaitingClear", true)),
                JsonStyle::SortedKeys);
  writeCache(awaiting);
  // Forgets the writer's own read message, so that the front of the list is the first message of
  // the new transport.
  fake_.clearEvents();
  auto transport = make();
  transport->waitUntilIdle();
  // Loading must not touch the file, byte for byte, since it is the record that a clear is still
  // owed.
  EXPECT_EQ(cacheBytes().toStdString(), awaiting);
  read(transport);
  EXPECT_EQ(messages().front(), "diagnostics.clear.v2");
}

TEST_F(SnapshotTest, AnUnchangedSnapshotIsRewrittenOnlyAfterAnHour) {
  running();
  auto transport = make();
  read(transport);
  const QByteArray first = cacheBytes();
  clock_->advance(minutes(30));
  read(transport);
  EXPECT_EQ(cacheBytes(), first);
  // 30 + 31 = 61 minutes since the file was written, just past the hour. The content is the same,
  // but the file is rewritten with the new capture time, kNow + 61 * 60000 ms.
  clock_->advance(minutes(31));
  read(transport);
  EXPECT_EQ(parseJson(cacheBytes().toStdString()).get("capturedAt")->asInt(), kNow + 61 * 60000);
}

TEST_F(SnapshotTest, AClearByAnotherInstanceIsAdopted) {
  auto connection = running();
  auto first = make();
  EXPECT_EQ(read(first).at("availability").asString(), "available");
  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  auto second = make();
  // With the tunnel down nobody can confirm the clear, so it returns false. The shared cache
  // directory is what carries it to the first transport, which would otherwise go on serving its
  // held snapshot as "partial".
  EXPECT_FALSE(clear(second));
  // The first drops what it held and waits for the clear to be confirmed.
  EXPECT_EQ(read(first), unavailable());
}

TEST_F(SnapshotTest, ObservingRefreshesOnTheTimerWhileATunnelRunsAndOnStatusChanges) {
  auto transport = make(true);
  // Both the queue and the main loop have to settle before a count of zero timers means anything.
  transport->waitUntilIdle();
  test::drainMainLoop();
  // No tunnel: nothing a refresh could read, so no timer.
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  auto connection = running();
  ASSERT_TRUE(waitFor([&] { return !messages().empty(); }));  // the status change
  ASSERT_TRUE(waitFor([&] { return scheduler_.pendingTimers() == 1; }));
  // Taken after the refresh caused by the status change, so one interval later any further message
  // comes from the timer.
  const std::size_t before = messages().size();
  scheduler_.advance(T::kRefreshInterval);
  ASSERT_TRUE(waitFor([&] { return messages().size() > before; }));
  connection->stopTunnel();
  ASSERT_TRUE(test::waitForStatus(connection, VpnStatus::kDisconnected));
  // The timer is removed some time after the status change, so this is waited for. Moving the
  // scheduler on sooner could still fire it.
  ASSERT_TRUE(waitFor([&] { return scheduler_.pendingTimers() == 0; }));
  const std::size_t stopped = messages().size();
  scheduler_.advance(3 * T::kRefreshInterval);
  test::drainMainLoop();
  transport->waitUntilIdle();
  EXPECT_EQ(messages().size(), stopped);
  transport->shutdown();
}

TEST_F(SnapshotTest, AnUnchangedCacheIsNeitherLockedNorRewritten) {
  running();
  auto transport = make();
  EXPECT_EQ(read(transport).at("availability").asString(), "available");
  const QByteArray first = cacheBytes();
  // Guards the last comparison, which two empty results would pass as well.
  ASSERT_FALSE(first.isEmpty());
  // Held elsewhere: a read that took the lock would give up on it and serve "partial".
  test::LockHolder holder(cacheDir() + QStringLiteral("/snapshot.lock"));
  for (int i = 0; i < 3; ++i) {
    const ValueMap served = read(transport);
    EXPECT_EQ(served.at("availability").asString(), "available");
    EXPECT_EQ(served.at("droppedEvents").asInt(), 0);
  }
  EXPECT_EQ(cacheBytes(), first);
}

TEST_F(SnapshotTest, ForeignBuildsHaveNoCacheAndNoTimer) {
  EXPECT_FALSE(T::cacheDirectory(QStringLiteral("com.example.other"), dir_.path()));
  EXPECT_FALSE(T::isCacheEnabled(std::nullopt));
  EXPECT_EQ(T::cacheDirectory(QStringLiteral("com.nuvrel.client"), QStringLiteral("/d")),
            QStringLiteral("/d/Nuvrel/ProductionV2/ProviderDiagnostics"));
  EXPECT_EQ(T::cacheDirectory(QStringLiteral("com.nuvrel.client.staging"), QStringLiteral("/d")),
            QStringLiteral("/d/Nuvrel Staging/ProviderDiagnostics"));
  running();
  // Filled in by hand because make would set a cache directory. Observing comes out false for the
  // unknown identifier, hence no timer even though a tunnel is running.
  T::Options options;
  options.observing = T::isCacheEnabled(QStringLiteral("com.example.other"));
  options.clock = clock_;
  options.scheduler = &scheduler_;
  options.resolve = resolver();
  auto transport = T::create(std::move(options));
  transports_.push_back(transport);
  transport->waitUntilIdle();
  test::drainMainLoop();
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  // Having no cache is not a storage failure: the live answer stays "available" instead of being
  // marked "partial", and no directory is created.
  EXPECT_EQ(read(transport).at("availability").asString(), "available");
  EXPECT_FALSE(QFile::exists(cacheDir()));
}

TEST_F(SnapshotTest, ALockHeldElsewhereIsWaitedForOnlyBriefly) {
  running();
  auto writer = make();
  read(writer);
  writer->shutdown();
  writer->waitUntilIdle();
  const QByteArray before = cacheBytes();
  // The writer must be idle first, or the child could wait for a lock that the writer still holds.
  test::LockHolder holder(cacheDir() + QStringLiteral("/snapshot.lock"));
  auto transport = make(false, milliseconds(100));
  // Construction returned at once; the queue gave up on the lock and goes on.
  const ValueMap served = read(transport);
  EXPECT_EQ(served.at("availability").asString(), "partial");
  // The live answer is served in spite of the lock; the storage that failed shows only as
  // "partial" and one dropped event, and the file keeps its old bytes.
  EXPECT_EQ(served.at("droppedEvents").asInt(), 1);
  EXPECT_EQ(cacheBytes(), before);
}

}  // namespace
}  // namespace nuvrel::host

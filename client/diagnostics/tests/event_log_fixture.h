/*
 * Gives the event log tests a ConnectionEvents on virtual time with a store kept in memory. The
 * fixture keeps one scheduler, clock and FakeEventPreferences across restart(), so a new log can
 * be initialized from what the old one saved. A test calls initialize(), records events, drains
 * the scheduler where writes matter, and then looks at events() or at the store's writes.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/executor.h"
#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/json.h"
#include "client/diagnostics/connection_event_preferences.h"
#include "client/diagnostics/connection_events.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app::test {

// A store for the log with scripted writes: each write answers true, false, throws, or stays
// pending until the test releases it.
class FakeEventPreferences final : public ConnectionEventPreferences {
 public:
  enum class WriteMode { kSave, kRefuse, kThrow, kHold };

  std::optional<QString> getString(const QString& key) override {
    // Counted ahead of the throw, so failed reads count too.
    ++reads;
    if (readThrows) throw StateError(QStringLiteral("store unreadable"));
    if (key != QLatin1String(kConnectionDiagnosticsKey)) return std::nullopt;
    return stored;
  }

  Future<bool> setString(const QString& key, const QString& value) override {
    EXPECT_EQ(key, QLatin1String(kConnectionDiagnosticsKey));
    // Recorded before the outcome is known, so refused and failed writes are listed as well;
    // stored changes just on a successful save.
    writes.push_back(value);
    switch (mode) {
      case WriteMode::kSave:
        stored = value;
        return Future<bool>::ready(true);
      case WriteMode::kRefuse:
        return Future<bool>::ready(false);
      case WriteMode::kThrow:
        return Future<bool>::failed(StateError(QStringLiteral("store gone")));
      case WriteMode::kHold:
        break;
    }
    held.emplace_back(value, Completer<bool>());
    return held.back().second.future();
  }

  // Completes the oldest held write.
  void release(bool saved = true) {
    ASSERT_FALSE(held.empty());
    auto [value, completer] = held.front();
    // Taken off the queue before completing, so a write started by the completion joins a queue
    // that no longer holds this one.
    held.pop_front();
    if (saved) stored = value;
    completer.complete(saved);
  }
  // Fails the oldest held write.
  void failHeld() {
    ASSERT_FALSE(held.empty());
    Completer<bool> completer = held.front().second;
    held.pop_front();
    completer.fail(StateError(QStringLiteral("store gone")));
  }

  // The events of the last write.
  ValueList lastEvents() const {
    if (writes.empty()) return {};
    const std::string text = writes.back().toStdString();
    // Needs the last write to be JSON with an events list. The list is copied out before the
    // parsed temporary goes away.
    return parseJson(text).get("events")->asList();
  }

  std::optional<QString> stored;
  bool readThrows = false;
  WriteMode mode = WriteMode::kSave;
  int reads = 0;
  std::vector<QString> writes;
  std::deque<std::pair<QString, Completer<bool>>> held;
};

// A log on virtual time: the wall clock starts at kStartWallMs and moves with the scheduler.
class EventLogTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartWallMs = 1767225600000;  // 2026-01-01T00:00:00Z

  // start_ is read from scheduler_, so scheduler_ must stay declared ahead of it.
  EventLogTest() : start_(scheduler_.now()) { restart(); }

  // A new log on the same scheduler, clock and store, as after a restart.
  void restart() {
    // The new log gets the store through initialize(), so a test must call that again after a
    // restart.
    log_ = std::make_unique<ConnectionEvents>(scheduler_, [this] { return wallMs(); });
  }

  std::int64_t wallMs() const {
    // The offset shifts the wall clock without moving the scheduler: 1500 ms advanced with an
    // offset of -500 gives kStartWallMs + 1000.
    return kStartWallMs + wallOffsetMs_ +
           std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - start_).count();
  }

  void initialize() { nuvrel::test::runToCompletion(scheduler_, log().initialize(preferences_)); }
  void drain() { scheduler_.runUntilIdle(); }

  ConnectionEvents& log() { return *log_; }
  std::vector<ValueMap> events() const { return log_->events(); }
  ValueMap lastEvent() const { return log_->retained().entries().back().event(); }

  ManualScheduler scheduler_;
  ExecutorScope onScheduler_{scheduler_};
  Scheduler::Clock::time_point start_;
  std::int64_t wallOffsetMs_ = 0;
  std::shared_ptr<FakeEventPreferences> preferences_ = std::make_shared<FakeEventPreferences>();
  std::unique_ptr<ConnectionEvents> log_;
};

inline const Value* field(const ValueMap& event, std::string_view key) { return event.find(key); }

inline std::string text(const ValueMap& event, std::string_view key) {
  const Value* value = event.find(key);
  // A missing key and a value that isn't a string give the same marker text.
  return value != nullptr && value->isString() ? value->asString() : std::string("<absent>");
}

}  // namespace nuvrel::app::test

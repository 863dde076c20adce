/*
 * Tests the decoding of host lifecycle events, the strict reading of preferences, and the holder's
 * queue, saves and shutdown. The fixture joins the real platform class and LifecycleCubit to a
 * fake host through an in-process messenger, so an emitted event travels the channel before it
 * reaches the holder. The bound actions append their names to calls_, and the tests compare that
 * list to prove order and coalescing. Time and scheduling are manual: nothing queued advances
 * until the scheduler is run, and a Completer keeps a step open for as long as a test needs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client/lifecycle/app_lifecycle_platform.h"
#include "client/lifecycle/lifecycle_cubit.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using test::ScriptedReply;

constexpr const char* kChannel = MethodChannelAppLifecyclePlatform::kChannelName;
constexpr const char* kEvents = MethodChannelAppLifecyclePlatform::kEventChannelName;

Value message(std::initializer_list<ValueMap::Entry> entries) { return Value(ValueMap(entries)); }

TEST(DecodeAppLifecycleEventTest, AcceptsOnlyTheExactFormat) {
  struct Case {
    Value message;
    std::optional<AppLifecycleEvent> event;
  };
  // Matching is exact in key, type and letter case. networkKind may be absent, but when present it
  // must be a known string on a network event: "wired" passes, while "ethernet", a null value and
  // a kind on appResumed are refused.
  const std::vector<Case> cases = {
      {message({{"event", "appResumed"}}), AppLifecycleEvent::appResumed},
      {message({{"event", "statusBarDisconnectRequested"}}),
       AppLifecycleEvent::statusBarDisconnectRequested},
      {message({{"event", "networkChanged"}}), AppLifecycleEvent::networkChanged},
      {message({{"event", "networkObserved"}, {"networkKind", "wired"}}),
       AppLifecycleEvent::networkObserved},
      {message({{"event", "appResumed"}, {"networkKind", "wifi"}}), std::nullopt},
      {message({{"event", "networkChanged"}, {"networkKind", Value()}}), std::nullopt},
      {message({{"event", "networkChanged"}, {"networkKind", "ethernet"}}), std::nullopt},
      {message({{"event", "appresumed"}}), std::nullopt},
      {message({{"event", "appResumed"}, {"extra", 1}}), std::nullopt},
      {message({{"event", 1}}), std::nullopt},
      {Value("appResumed"), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.event) {
      EXPECT_EQ(decodeAppLifecycleEvent(c.message), *c.event);
    } else {
      EXPECT_THROW(decodeAppLifecycleEvent(c.message), StateError);
    }
  }
}

class LifecycleTest : public test::ManualTimeTest {
 protected:
  // Answers the event channel's listen and cancel calls in every test, so that a test scripts only
  // the replies it is about.
  LifecycleTest() {
    host_.handle(kEvents);
    host_.fallback(kEvents, "listen", ScriptedReply::success());
    host_.fallback(kEvents, "cancel", ScriptedReply::success());
  }

  void makeCubit() {
    LifecycleActions actions;
    // The actions read connectResult_ and resume_ when they are called, not when they are bound,
    // so a test can replace either one after makeCubit().
    actions.connect = [this] {
      calls_.push_back("connect");
      return connectResult_;
    };
    actions.disconnect = [this](bool manual) {
      calls_.push_back(manual ? "disconnect:manual" : "disconnect");
      return Future<void>::ready();
    };
    actions.systemEvent = [this](TunnelSystemEvent event) {
      calls_.push_back("system:" + nameOf(event).toStdString());
      return Future<void>::ready();
    };
    actions.resume = [this] {
      calls_.push_back("resume");
      return resume_.future();
    };
    actions.networkChanged = [this] { calls_.push_back("dropPools"); };
    actions.closeTransports = [this] { calls_.push_back("closeTransports"); };
    cubit_ = std::make_unique<LifecycleCubit>(platform_, std::move(actions), log_);
    // Lets the work started by construction finish, so that events emitted afterwards find the
    // holder listening.
    scheduler_.runUntilIdle();
  }

  // Runs everything that can run before returning, so a test can assert right away; a step that
  // waits on an incomplete resume_ stays pending.
  void emit(std::initializer_list<ValueMap::Entry> entries) {
    host_.emitEvent(kEvents, message(entries));
    scheduler_.runUntilIdle();
  }

  std::vector<ValueMap> eventsOf(std::string_view stage) const {
    std::vector<ValueMap> out;
    for (const ValueMap& event : log_.events()) {
      if (event.at("stage").asString() == stage) out.push_back(event);
    }
    return out;
  }

  // Declaration order matters: the host and the platform are built from messenger_, and cubit_
  // comes last so that it is destroyed first, while the platform and the log it refers to still
  // exist.
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {kChannel}};
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1}; }};
  MethodChannelAppLifecyclePlatform platform_{messenger_.app(), log_};
  std::vector<std::string> calls_;
  Future<void> connectResult_ = Future<void>::ready();
  Completer<void> resume_;
  std::unique_ptr<LifecycleCubit> cubit_;
};

TEST_F(LifecycleTest, ReadsThePreferencesStrictly) {
  host_.script(kChannel, "readPreferences",
               ScriptedReply::success(ValueMap{
                   {"launchAtLogin", true}, {"autoConnect", false}, {"statusBarTraffic", true}}));
  // autoConnect is left out of the expected value, so the comparison also relies on its default
  // being false.
  EXPECT_EQ(run(platform_.readPreferences()),
            (AppLifecyclePreferences{.launchAtLogin = true, .statusBarTraffic = true}));
  // The first map has the string "true" where a bool belongs, the second one key too many; each
  // must fail the whole read instead of yielding the entries that are valid.
  for (const ValueMap& bad :
       {ValueMap{{"launchAtLogin", true}, {"autoConnect", false}, {"statusBarTraffic", "true"}},
        ValueMap{{"launchAtLogin", true},
                 {"autoConnect", false},
                 {"statusBarTraffic", true},
                 {"extra", true}}}) {
    host_.script(kChannel, "readPreferences", ScriptedReply::success(bad));
    try {
      run(platform_.readPreferences());
      // Reached only when the bad map was accepted; without it the test would pass although
      // nothing was thrown.
      ADD_FAILURE() << "accepted";
    } catch (const StateError& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Lifecycle preferences are unavailable."));
    }
  }
}

TEST_F(LifecycleTest, RecordsANetworkKindOnlyWhenItChanges) {
  makeCubit();
  emit({{"event", "networkChanged"}});
  EXPECT_TRUE(eventsOf("network").empty());
  emit({{"event", "networkChanged"}, {"networkKind", "wifi"}});
  emit({{"event", "networkChanged"}, {"networkKind", "wifi"}});
  emit({{"event", "networkObserved"}, {"networkKind", "wired"}});
  // Four events leave two records: the first has no kind, the third repeats "wifi", and "wired"
  // counts although it arrives as an observation.
  const auto network = eventsOf("network");
  ASSERT_EQ(network.size(), 2U);
  EXPECT_EQ(network[0].at("networkKind"), Value("wifi"));
  EXPECT_EQ(network[1].at("networkKind"), Value("wired"));
}

TEST_F(LifecycleTest, CoalescesResumesAndHandlesOneAtATime) {
  makeCubit();
  emit({{"event", "appResumed"}});
  emit({{"event", "appResumed"}});
  emit({{"event", "appResumed"}});
  emit({{"event", "systemSleep"}});
  // The first resume is still waiting on resume_, so the two later ones merge into it and the
  // sleep event waits its turn in the queue.
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume"}));
  resume_.complete();
  scheduler_.runUntilIdle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume", "system:sleep"}));
  // A fresh completer, completed in advance, lets the next resume finish within its own emit. The
  // count of 2 below shows that coalescing ends once the earlier resume is done.
  resume_ = Completer<void>();
  resume_.complete();
  emit({{"event", "appResumed"}});
  EXPECT_EQ(calls_.back(), "resume");
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "resume"), 2);
}

TEST_F(LifecycleTest, NetworkEventsDropPoolsAtOnceAndObservationsAreNotRecorded) {
  makeCubit();
  emit({{"event", "networkObserved"}});
  emit({{"event", "appBackground"}});
  // An observation drops the pools but runs no system action and leaves no lifecycle record, so
  // the single record below belongs to appBackground, which in turn calls no action.
  EXPECT_EQ(calls_, (std::vector<std::string>{"dropPools"}));
  const auto lifecycle = eventsOf("lifecycle");
  ASSERT_EQ(lifecycle.size(), 1U);
  EXPECT_EQ(lifecycle[0].at("reason"), Value("appBackground"));
  EXPECT_EQ(lifecycle[0].at("outcome"), Value("observed"));
  emit({{"event", "networkChanged"}});
  // The pools are dropped before the system event is handled, so that work does not start on
  // connections of the old network.
  EXPECT_EQ(calls_, (std::vector<std::string>{"dropPools", "dropPools", "system:networkChange"}));
}

TEST_F(LifecycleTest, AFailedMenuBarConnectIsReportedAndTheQueueGoesOn) {
  // Set before the event is emitted, because the connect action hands out whatever future is
  // stored when it runs.
  connectResult_ = Future<void>::failed(StateError(QStringLiteral("no")));
  makeCubit();
  emit({{"event", "statusBarConnectRequested"}});
  EXPECT_EQ(cubit_->state().errorKey, QStringLiteral("networkRecoveryFailed"));
  emit({{"event", "statusBarDisconnectRequested"}});
  // The disconnect that follows still runs, so a failed step does not break the queue; a request
  // from the menu bar passes manual as true.
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "disconnect:manual"}));
  emit({{"event", "bogus"}});
  EXPECT_EQ(cubit_->state().errorKey, QStringLiteral("networkRecoveryFailed"));
}

TEST_F(LifecycleTest, ResumeRunsTheAuthorizedRecoveryAfterTheHandler) {
  makeCubit();
  cubit_->setAuthorizedResumeRecovery([this] {
    calls_.push_back("recovery");
    return Future<void>::ready();
  });
  // Completed before the event, so that the handler and the recovery both run within one emit and
  // the list shows their order.
  resume_.complete();
  emit({{"event", "appResumed"}});
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume", "recovery"}));
}

TEST_F(LifecycleTest, RestoreOnceAndSavesIgnoredWhileBusy) {
  // Holds the host's reply back, which keeps the restore in flight while the test checks the busy
  // state.
  Completer<MethodReply> read;
  host_.script(kChannel, "readPreferences", ScriptedReply::late(read.future()));
  makeCubit();
  const Future<void> restoring = cubit_->restore();
  // Equal futures show that the second call joined the first flight instead of starting another
  // read.
  EXPECT_EQ(cubit_->restore(), restoring);
  scheduler_.runUntilIdle();
  EXPECT_TRUE(cubit_->state().busy);
  // The save completes without an error and without a host call. The final state confirms that it
  // left no trace: statusBarTraffic keeps the false that the host reports.
  run(cubit_->setStatusBarTraffic(true));
  EXPECT_TRUE(host_.callsTo(kChannel, "setStatusBarTraffic").empty());
  read.complete(MethodReply::success(
      ValueMap{{"launchAtLogin", false}, {"autoConnect", true}, {"statusBarTraffic", false}}));
  run(restoring);
  EXPECT_EQ(cubit_->state(),
            (LifecycleState{.preferences = {.autoConnect = true}, .restored = true}));
}

TEST_F(LifecycleTest, ASaveBeforeRestorePublishesRestored) {
  host_.script(kChannel, "setStatusBarTraffic", ScriptedReply::success());
  makeCubit();
  run(cubit_->setStatusBarTraffic(true));
  EXPECT_EQ(host_.callsTo(kChannel, "setStatusBarTraffic").at(0).arguments, Value(true));
  // No read has taken place, yet a successful save marks the state as restored.
  EXPECT_EQ(cubit_->state(),
            (LifecycleState{.preferences = {.statusBarTraffic = true}, .restored = true}));
  host_.script(kChannel, "setStatusBarTraffic", ScriptedReply::error("x"));
  run(cubit_->setStatusBarTraffic(false));
  EXPECT_EQ(cubit_->state().errorKey, QStringLiteral("lifecycleSaveFailed"));
  // The failed save of false leaves the earlier true in place, so the state keeps showing what the
  // host last accepted.
  EXPECT_TRUE(cubit_->state().preferences.statusBarTraffic);
}

TEST_F(LifecycleTest, AFailedReadIsRestoredWithTheInitialPreferences) {
  host_.script(kChannel, "readPreferences", ScriptedReply::error("x"));
  makeCubit();
  run(cubit_->restore());
  // A failed read still counts as restored, with default preferences. Equality of states compares
  // errorMessage(), so the error is matched by its English text rather than by its key.
  EXPECT_EQ(cubit_->state(),
            (LifecycleState{.restored = true, .errorKey = QStringLiteral("lifecycleUnavailable")}));
}

TEST_F(LifecycleTest, CloseWaitsForTheQueueThenClosesTransports) {
  makeCubit();
  emit({{"event", "appResumed"}});
  const Future<void> closing = cubit_->shutdown();
  scheduler_.runUntilIdle();
  // The resume in progress holds the shutdown open; closing the transports now would take them
  // away from a step still running.
  EXPECT_FALSE(closing.isReady());
  resume_.complete();
  run(closing);
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume", "closeTransports"}));
  EXPECT_TRUE(cubit_->isClosed());
  emit({{"event", "systemWake"}});
  // The wake event comes after the close, so the list keeps its two entries, "resume" and
  // "closeTransports".
  EXPECT_EQ(calls_.size(), 2U);
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Drives the secure sign-out cubit and the startup cubit on a manual scheduler, so long waits pass
 * without real delay. A sign-out blocks, stops the tunnel, revokes the device, polls if needed,
 * logs out, cleans up, completes and allows. The phase reached is kept in an intent at the fake
 * host: a restore continues from it, and a finished run removes it. The hooks log into one list,
 * which shows the order of steps. The startup tests hold a restore open by hand and watch status,
 * long-wait flag and timers.
 */
#include "client/auth/secure_sign_out_cubit.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <deque>

#include "client/auth/startup_safety_cubit.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

const QString kSignOutKey = QStringLiteral("signout-0123456789abcdef0123456789abcdef");

class SecureSignOutTest : public test::ManualTimeTest {
 protected:
  // The closures read the fixture's flags when they are called, so a test can change an answer
  // after the cubit has been built.
  SecureSignOutHooks hooks() {
    return {
        .block = [this] { return note("block"); },
        .allow = [this] { return note("allow"); },
        .stopTunnel =
            [this] {
              note("stop");
              return Future<bool>::ready(tunnelStops_);
            },
        .revokeDevice =
            [this](QString key) {
              // The key is logged with the call, which lets a test see whether a resumed run used
              // the same one.
              note("revoke:" + key.toStdString());
              return Future<bool>::ready(revokedAtOnce_);
            },
        .pollDeviceRevocation =
            [this] {
              polls_.push_back(scheduler_.now());
              note("poll");
              // With no answer queued the revocation counts as unconfirmed, so an empty queue
              // stands for a device that never confirms.
              if (pollAnswers_.empty()) return Future<bool>::ready(false);
              const bool answer = pollAnswers_.front();
              pollAnswers_.pop_front();
              return Future<bool>::ready(answer);
            },
        .logout = [this] { return note("logout"); },
        .localCleanup = [this] { return note("cleanup"); },
        .complete = [this] { calls_.push_back("complete"); },
    };
  }
  // Logs at the moment of the call and returns a finished future, so the hooks themselves add no
  // waiting.
  Future<void> note(std::string call) {
    calls_.push_back(std::move(call));
    return Future<void>::ready();
  }
  // Reads the phase from the host's raw value, independently of the store under test.
  std::optional<std::string> intentPhase() const {
    if (!host_.signOutIntent) return std::nullopt;
    return host_.signOutIntent->asMap().find("phase")->asString();
  }
  // The phase must be a known name, because the result of the lookup is dereferenced without a
  // check.
  void storeIntent(const char* phase) {
    host_.signOutIntent =
        SecureSignOutIntent{kSignOutKey, *secureSignOutPhaseFromName(QString::fromLatin1(phase))}
            .toMap();
  }

  InProcessMessenger messenger_{scheduler_};
  test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{
      MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel)};
  std::vector<std::string> calls_;
  bool tunnelStops_ = true;
  bool revokedAtOnce_ = true;
  std::deque<bool> pollAnswers_;
  std::vector<Scheduler::Clock::time_point> polls_;
  // Counts the generated keys. Zero after a run means that it went on under the key of a stored
  // intent.
  int keys_ = 0;
  SecureSignOutCubit cubit_{store_, hooks(), scheduler_, [this] {
                              ++keys_;
                              return kSignOutKey;
                            }};
};

TEST_F(SecureSignOutTest, ARevocationAnsweredAtOnceCompletesWithoutAPoll) {
  run(cubit_.start());
  EXPECT_EQ(cubit_.state(), (SecureSignOutState{SecureSignOutStatus::complete}));
  // The key reaches the revocation hook, no poll is logged, and allow comes last.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"block", "stop", "revoke:" + kSignOutKey.toStdString(),
                                      "logout", "cleanup", "complete", "allow"}));
  EXPECT_FALSE(host_.signOutIntent);
}

TEST_F(SecureSignOutTest, ARevocationNeverConfirmedEndsPendingAfterTheBudget) {
  // With no queued poll answers either, the device never confirms and the run has to give up by
  // itself.
  revokedAtOnce_ = false;
  const auto begun = scheduler_.now();
  run(cubit_.start());
  EXPECT_EQ(cubit_.state(), SecureSignOutState::pending());
  // The phase stays short of deviceRevoked, so the revocation is still recorded as outstanding.
  EXPECT_EQ(intentPhase(), "tunnelStopped");
  EXPECT_EQ(scheduler_.now() - begun, SecureSignOutCubit::kRevocationBudget);
  // Without a minimum count the loop below would also pass with no polls at all. The loop then
  // limits the wait before each poll to five seconds.
  ASSERT_GE(polls_.size(), 14u);
  auto previous = begun;
  for (const auto poll : polls_) {
    EXPECT_LE(poll - previous, 5s);
    previous = poll;
  }
  // The account must not be logged out while the device is still unconfirmed.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "logout"), 0);
}

TEST_F(SecureSignOutTest, ResumesFromTheRecordedPhase) {
  // Stopping the tunnel and revoking the device already lie behind this phase and are skipped.
  // block is repeated all the same.
  storeIntent("deviceRevoked");
  run(cubit_.restore());
  EXPECT_EQ(calls_, (std::vector<std::string>{"block", "logout", "cleanup", "complete", "allow"}));
  EXPECT_EQ(cubit_.state().status, SecureSignOutStatus::complete);
  EXPECT_EQ(keys_, 0);
}

TEST_F(SecureSignOutTest, RestoreWithoutAnIntentAllows) {
  run(cubit_.restore());
  // With no sign-out to finish, the restore calls allow alone and the state stays idle.
  EXPECT_EQ(calls_, (std::vector<std::string>{"allow"}));
  EXPECT_EQ(cubit_.state(), (SecureSignOutState{SecureSignOutStatus::idle}));
}

TEST_F(SecureSignOutTest, StartWhileRunningJoinsWithoutHooks) {
  revokedAtOnce_ = false;
  // The first answer is false and a later poll says true, which keeps the run open long enough for
  // a second start.
  pollAnswers_ = {true};
  const auto first = cubit_.start();
  scheduler_.runUntilIdle();
  const auto second = cubit_.start();
  // Both calls return the same future, and block is logged once, so no second run was begun.
  EXPECT_EQ(first, second);
  run(second);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "block"), 1);
  EXPECT_EQ(cubit_.state().status, SecureSignOutStatus::complete);
}

TEST_F(SecureSignOutTest, ACrashAfterTheIntentWriteResumesWithTheSameKey) {
  // A tunnel that will not stop ends the run right after the intent is written, with the phase
  // still at "started". A crash at that point would leave the same record.
  tunnelStops_ = false;
  run(cubit_.start());
  EXPECT_EQ(cubit_.state(), SecureSignOutState::pending());
  EXPECT_EQ(intentPhase(), "started");
  // A new process: another holder over the same host.
  calls_.clear();
  tunnelStops_ = true;
  // This generator returns a different key, so a resumed run that made its own would show up in
  // the comparison below.
  SecureSignOutCubit restarted(store_, hooks(), scheduler_, [] { return QStringLiteral("x"); });
  run(restarted.restore());
  EXPECT_EQ(restarted.state().status, SecureSignOutStatus::complete);
  // block and stop take places 0 and 1, so the revocation is at 2.
  EXPECT_EQ(calls_[2], "revoke:" + kSignOutKey.toStdString());
}

// The host sets a damaged intent aside and fails that one read: the restore asks the user to
// sign out again, and that sign-out starts afresh under a new intent and finishes.
TEST_F(SecureSignOutTest, ADamagedIntentAsksForTheSignOutAgainWhichStartsAfresh) {
  // The fault covers a single read. The later start therefore finds no intent and makes a key of
  // its own, which keys_ confirms.
  host_.failNext("readSignOutIntent", "auth.secure_storage_invalid");
  run(cubit_.restore());
  EXPECT_EQ(cubit_.state(), SecureSignOutState::stillPending());
  EXPECT_TRUE(calls_.empty()) << "nothing runs until the user asks";
  run(cubit_.start());
  EXPECT_EQ(cubit_.state().status, SecureSignOutStatus::complete);
  EXPECT_EQ(keys_, 1);
  EXPECT_FALSE(host_.signOutIntent.has_value());
  // A keychain that cannot be opened still names the keychain.
  SecureSignOutCubit other(store_, hooks(), scheduler_, [] { return kSignOutKey; });
  // The same read fails with another code, and this time the state carries a message key for the
  // keychain.
  host_.failNext("readSignOutIntent", "auth.secure_storage_unavailable");
  run(other.restore());
  EXPECT_EQ(other.state().messageKey, QStringLiteral("keychainUnavailable"));
}

TEST_F(SecureSignOutTest, FailuresEndPending) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The first case arranges nothing, because its fault lies in the key generator chosen in the
  // loop.
  const std::vector<Case> cases = {
      {"invalid key", [] {}},
      {"unreadable intent",
       [this] {
         host_.signOutIntent = Value(ValueMap{{"version", 2}});
       }},
      {"store write refused", [this] { host_.failNext("writeSignOutIntent", "auth.unavailable"); }},
  };
  for (const auto& c : cases) {
    // A case can leave its intent at the host, and the next one would resume from it.
    host_.signOutIntent.reset();
    c.arrange();
    const bool invalidKey = std::string(c.name) == "invalid key";
    // signout-XYZ does not have the form that the store accepts, so the intent cannot be written
    // and the run ends pending.
    SecureSignOutCubit cubit(store_, hooks(), scheduler_, [invalidKey] {
      return invalidKey ? QStringLiteral("signout-XYZ") : kSignOutKey;
    });
    run(cubit.start());
    // An intent that does not read asks for the sign-out again, since it starts afresh.
    EXPECT_EQ(cubit.state(), std::string(c.name) == "unreadable intent"
                                 ? SecureSignOutState::stillPending()
                                 : SecureSignOutState::pending())
        << c.name;
  }
}

TEST_F(SecureSignOutTest, CloseWaitsAtMostTenSeconds) {
  // Completed only after the shutdown, so the logout hook hangs for as long as the test needs.
  Completer<void> logout;
  SecureSignOutHooks slow = hooks();
  slow.logout = [logout] { return logout.future(); };
  storeIntent("deviceRevoked");
  SecureSignOutCubit cubit(store_, slow, scheduler_);
  cubit.restore();
  // Brings the restored run as far as the hanging logout before the time is taken.
  scheduler_.runUntilIdle();
  const auto begun = scheduler_.now();
  run(cubit.shutdown());
  EXPECT_EQ(scheduler_.now() - begun, SecureSignOutCubit::kCloseWait);
  EXPECT_TRUE(cubit.isClosed());
  // A logout that finishes after closing must not move the intent on. It stays at deviceRevoked,
  // from where a later start can resume.
  logout.complete();
  scheduler_.runUntilIdle();
  EXPECT_EQ(intentPhase(), "deviceRevoked");
  // The anchors demand a match of the whole text: the prefix and exactly 32 lower-case hex digits.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Asignout-[0-9a-f]{32}\\z"))
                  .match(SecureSignOutCubit::newSignOutKey())
                  .hasMatch());
}

// While restore_ is empty a restore finishes at once; when it is set, the test decides how and
// when it ends. The closure looks at it on each call, so emplacing a new completer prepares a new
// run.
class StartupSafetyTest : public test::ManualTimeTest {
 protected:
  int stops_ = 0;
  std::optional<Completer<void>> restore_;
  StartupSafetyCubit cubit_{
      [this] { return restore_ ? restore_->future() : Future<void>::ready(); },
      [this] {
        ++stops_;
        return Future<void>::ready();
      },
      scheduler_};
};

TEST_F(StartupSafetyTest, LongWaitAfterFifteenSecondsThenReady) {
  restore_.emplace();
  const auto first = cubit_.restore();
  // A second call during the restore joins the running one.
  EXPECT_EQ(cubit_.restore(), first);
  // 14999 ms are just short of the limit, and one more makes 15000. The flag then changes while
  // the status stays checking.
  scheduler_.advance(14999ms);
  EXPECT_FALSE(cubit_.state().waitingTooLong);
  scheduler_.advance(1ms);
  EXPECT_EQ(cubit_.state(), (StartupSafetyState{StartupSafetyStatus::checking,
                                                StartupSafetyPhase::restoringSession, true}));
  restore_->complete();
  run(first);
  // The flag is back to false, its default in this state, once the restore has finished.
  EXPECT_EQ(cubit_.state(),
            (StartupSafetyState{StartupSafetyStatus::ready, StartupSafetyPhase::restoringSession}));
  EXPECT_EQ(stops_, 0);
}

// A restore that ends early leaves no long-wait timer to wake the idle app fifteen seconds on.
TEST_F(StartupSafetyTest, AnEndedRestoreLeavesNoTimerArmed) {
  enum class End { restored, failed, signedOut };
  for (const End end : {End::restored, End::failed, End::signedOut}) {
    SCOPED_TRACE(static_cast<int>(end));
    restore_.emplace();
    cubit_.restore();
    scheduler_.runUntilIdle();
    // One timer is armed while the restore is open. This shows that the later count of zero comes
    // from a cancelled timer and not from one that was never set.
    EXPECT_EQ(scheduler_.pendingTimers(), 1u);
    if (end == End::restored) restore_->complete();
    if (end == End::failed)
      restore_->fail(std::make_exception_ptr(StateError(QStringLiteral("x"))));
    // Ends the checking state although the restore itself is still open.
    if (end == End::signedOut) cubit_.confirmShutdownForSecureSignOut();
    scheduler_.runUntilIdle();
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);
    EXPECT_NE(cubit_.state().status, StartupSafetyStatus::checking);
    EXPECT_FALSE(cubit_.state().waitingTooLong);
    // Finishes the restore that this case left open, before the next round replaces the completer.
    if (end == End::signedOut) restore_->complete();
    scheduler_.runUntilIdle();
  }
}

TEST_F(StartupSafetyTest, FailureAndSecureSignOutShutdown) {
  restore_.emplace();
  cubit_.restore();
  restore_->fail(std::make_exception_ptr(StateError(QStringLiteral("x"))));
  scheduler_.runUntilIdle();
  // The state carries a fixed code and not the text of the error.
  EXPECT_EQ(cubit_.state().errorCode, QStringLiteral("startup.restore_failed"));
  EXPECT_EQ(cubit_.state().status, StartupSafetyStatus::startupFailed);

  restore_.emplace();
  const auto running = cubit_.restore();
  scheduler_.runUntilIdle();
  // From here the state belongs to the secure sign-out, and the outcome of the running restore
  // must no longer change it.
  cubit_.confirmShutdownForSecureSignOut();
  const StartupSafetyState silenced = cubit_.state();
  EXPECT_EQ(silenced.status, StartupSafetyStatus::ready);
  restore_->fail(std::make_exception_ptr(StateError(QStringLiteral("x"))));
  // Twenty seconds go past the fifteen-second limit, so neither the late failure nor a long-wait
  // timer can have altered the state.
  scheduler_.advance(20s);
  EXPECT_EQ(cubit_.state(), silenced);
  EXPECT_EQ(stops_, 0);
}

}  // namespace
}  // namespace nuvrel::app

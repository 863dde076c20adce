/*
 * Checks how a request to quit is answered: at once, or later through the hand-off installed on
 * the main window. A scripted hand-off supplies the three conditions and stores the reply
 * callbacks, so a test decides when and how a deferred quit ends. Requests come in as direct
 * calls, as Qt quit events and as Unix signals, and terminations_ counts how often the delegate
 * really ends the application.
 */
#include "host/shell/app_delegate.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <csignal>

#include "host/shell/main_app_window.h"
#include "host/shell/termination_hand_off.h"
#include "host/shell/tests/shell_test_support.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

// The update controller's side of the gate, scripted.
class FakeHandOff final : public TerminationHandOff {
 public:
  bool pendingInstallation() const override { return pending; }
  bool preparingInstallation() const override { return preparing; }
  bool hasDeferredInstallation() const override { return deferred; }
  // Keeps the callback instead of answering, which leaves the quit deferred until the test calls
  // it.
  void prepareForTermination(std::function<void(Reply)> reply) override {
    ++handOffs;
    replies.push_back(std::move(reply));
  }

  bool pending = false;
  bool preparing = false;
  bool deferred = false;
  int handOffs = 0;
  std::vector<std::function<void(Reply)>> replies;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() { window_->setTerminationHandOffForTesting(handOff_); }

  ShellFakes fakes_;
  std::unique_ptr<MainAppWindow> window_ = std::make_unique<MainAppWindow>(fakes_.options());
  std::shared_ptr<FakeHandOff> handOff_ = std::make_shared<FakeHandOff>();
  // Declared before delegate_, whose callback increments it, so the counter outlives the delegate.
  int terminations_ = 0;
  AppDelegate delegate_{[this] { ++terminations_; }};
};

// Three ways of having nothing to wait for: a hand-off with all its conditions false, no hand-off,
// and no window. Each request terminates directly, which makes three terminations and no hand-off.
TEST_F(AppDelegateTest, TerminatesNowWithNothingToWaitFor) {
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateNow);
  EXPECT_EQ(terminations_, 1);

  window_->setTerminationHandOffForTesting(nullptr);
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateNow);
  window_.reset();
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateNow);
  EXPECT_EQ(terminations_, 3);
  EXPECT_EQ(handOff_->handOffs, 0);
}

// The session manager's end of session arrives as the toolkit's own quit event: it passes the
// gate instead of ending the loop behind the update controller's back.
TEST_F(AppDelegateTest, TheToolkitsQuitPassesTheGate) {
  handOff_->pending = true;
  QEvent quit(QEvent::Quit);
  // A true result means the quit event was handled, although nothing has terminated yet.
  EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
  EXPECT_EQ(terminations_, 0) << "the pending installation holds it back";
  // The hand-off is started from the event loop, so it needs this turn before it can be counted.
  QCoreApplication::processEvents();
  ASSERT_EQ(handOff_->handOffs, 1);
  handOff_->replies.front()(TerminationHandOff::Reply::kTerminate);
  EXPECT_EQ(terminations_, 1);

  handOff_->pending = false;
  QEvent again(QEvent::Quit);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &again);
  EXPECT_EQ(terminations_, 2) << "nothing pending: it terminates at once";
}

TEST_F(AppDelegateTest, HiddenWindowStillHoldsTheQuitBack) {
  window_->hide();
  handOff_->pending = true;
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateLater);
}

// Each case sets one of the three conditions, and any one of them is enough to defer the quit. The
// reply alone then decides: kTerminate ends the application once, kCancel leaves it running.
TEST_F(AppDelegateTest, DeferredQuitEndsAsTheHandOffAnswers) {
  struct Case {
    const char* name;
    bool pending, preparing, deferred;
    TerminationHandOff::Reply reply;
    int terminations;
  };
  using Reply = TerminationHandOff::Reply;
  for (const Case& c : {Case{"preparing, cancelled", false, true, false, Reply::kCancel, 0},
                        Case{"pending, gate passed", true, false, false, Reply::kTerminate, 1},
                        Case{"pending, gate failed", true, false, false, Reply::kCancel, 0},
                        Case{"deferred, gate passed", false, false, true, Reply::kTerminate, 1}}) {
    terminations_ = 0;
    handOff_->pending = c.pending;
    handOff_->preparing = c.preparing;
    handOff_->deferred = c.deferred;
    // Without this, front() would return the answered callback of the previous case, and the wait
    // below would end at once.
    handOff_->replies.clear();
    EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateLater) << c.name;
    // The hand-off runs from the loop, after the answer.
    EXPECT_TRUE(handOff_->replies.empty()) << c.name;
    test::runQtLoopUntil([&] { return !handOff_->replies.empty(); });
    handOff_->replies.front()(c.reply);
    EXPECT_EQ(terminations_, c.terminations) << c.name;
  }
}

TEST_F(AppDelegateTest, SecondQuitJoinsTheDeferredOne) {
  handOff_->deferred = true;
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateLater);
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateLater);
  test::runQtLoopUntil([&] { return !handOff_->replies.empty(); });
  // Gives a wrongly queued second hand-off the chance to run before the count is checked.
  test::drainMainLoop();
  EXPECT_EQ(handOff_->handOffs, 1);
  handOff_->replies.front()(TerminationHandOff::Reply::kCancel);
  // Once answered, a new quit asks again.
  EXPECT_EQ(delegate_.requestTermination(), AppDelegate::Answer::kTerminateLater);
  test::runQtLoopUntil([&] { return handOff_->handOffs == 2; });
}

TEST_F(AppDelegateTest, TerminationSignalsPassTheGate) {
  // Has to come before raise: by default each of these signals would end the test process.
  delegate_.installSignalHandlers();
  handOff_->pending = true;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const int before = handOff_->handOffs;
    ASSERT_EQ(::raise(signal), 0);
    // Still alive: the handler only woke the loop, which runs the gate.
    test::runQtLoopUntil([&] { return handOff_->handOffs == before + 1; });
    // The replies pile up over the loop, so back() is the one for this signal. Answering it
    // matters too: an open quit would absorb the next signal, and the count would not reach before
    // + 1.
    handOff_->replies.back()(TerminationHandOff::Reply::kCancel);
  }
  EXPECT_EQ(terminations_, 0);
}

}  // namespace
}  // namespace nuvrel::host

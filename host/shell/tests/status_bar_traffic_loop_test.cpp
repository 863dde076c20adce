/*
 * Runs the lifecycle controller's traffic sampling loop on virtual time and checks what reaches
 * the tray icon, the rate column and the tooltip. The controller asks the reader for a sample, the
 * fixture parks the completion in pending_, and the test decides when and with what to answer it.
 * Time moves through scheduler_.advance, so each tick falls where the test puts it. Samples are a
 * second apart while the tunnel is connecting or connected; once disconnected, the loop sleeps
 * until statusChanged_ is called. Every test calls build first, since the controller does not
 * exist before it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <thread>

#include "host/shell/app_lifecycle_controller.h"
#include "host/shell/tests/shell_test_support.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;
using State = StatusBarConnectionState;

constexpr const char* kMethods = "com.nuvrel.client/lifecycle";

// Download comes first here, while the status struct takes upload first; the body swaps them.
// connected(999, 0) therefore means 999 bytes received.
StatusBarTrafficSample connected(std::uint64_t down, std::uint64_t up,
                                 std::uint64_t generation = 1) {
  return {{true, up, down, std::nullopt}, generation, State::kConnected};
}

// Carries default counters and generation 0, so only the state says anything.
StatusBarTrafficSample inState(State state) { return {{}, 0, state}; }

// The sampling loop on virtual time, with a reader that holds each completion until the test
// answers it.
class StatusBarTrafficLoopTest : public ::testing::Test {
 protected:
  void build(bool withReader = true, bool trafficSetting = true,
             QString displayName = QStringLiteral("Nuvrel")) {
    // Written before the controller is constructed, so that it finds the setting in place at
    // startup.
    fakes_.defaults->setValue(QLatin1String(AppLifecycleController::kStatusBarTrafficKey),
                              trafficSetting);
    AppLifecycleController::Services services;
    services.loginItems = fakes_.loginItems;
    services.displayName = std::move(displayName);
    services.requestTermination = [this] {
      // The icon is recorded inside the termination callback, which shows what the tray displayed
      // at the moment of quitting and not afterwards.
      iconAtQuit_ = controller_->statusBarColumn()->imageView().variant();
      ++fakes_.terminationRequests;
    };
    services.statusItem = fakes_.statusItem;
    services.systemLog = fakes_.systemLog;
    services.scheduler = &scheduler_;
    // Keeps the controller's callback so that a test can report a status change. Ending the
    // subscription clears it, which is how teardown becomes visible.
    services.observeTunnelStatus = [this](std::function<void()> changed) {
      statusChanged_ = std::move(changed);
      return Subscription([this] { statusChanged_ = nullptr; });
    };
    if (withReader) {
      services.trafficReader = [this](std::function<void(StatusBarTrafficSample)> completion) {
        pending_.push_back(std::move(completion));
      };
    }
    controller_ =
        std::make_shared<AppLifecycleController>(nullptr, fakes_.defaults, std::move(services));
    MethodChannel(messenger_.host(), kMethods)
        .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
          controller_->handle(call, result);
        });
  }

  // Answers the oldest request. The completion is moved out and erased before it is called,
  // because it may ask for another sample and so append to pending_ while running.
  void answer(const StatusBarTrafficSample& sample) {
    ASSERT_FALSE(pending_.empty());
    auto completion = std::move(pending_.front());
    pending_.erase(pending_.begin());
    completion(sample);
  }

  // Goes through the app end of the channel and waits for the reply, so the setting has been
  // applied on return.
  void setTraffic(bool on) {
    test::runToCompletion(
        MethodChannel(messenger_.app(), kMethods).invoke("setStatusBarTraffic", Value(on)));
  }

  StatusBarTrafficColumnView& column() { return *controller_->statusBarColumn(); }

  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  ShellFakes fakes_;
  InProcessMessenger messenger_;
  std::vector<std::function<void(StatusBarTrafficSample)>> pending_;
  std::function<void()> statusChanged_;
  std::optional<StatusBarIconVariant> iconAtQuit_;
  // Declared last and therefore destroyed first. Its services hold this, the scheduler and the
  // fakes, and ending its subscription writes to statusChanged_, so all of them must still be
  // alive at that point.
  std::shared_ptr<AppLifecycleController> controller_;
};

TEST_F(StatusBarTrafficLoopTest, RatesFollowTheSecondSampleOfARun) {
  build();
  // The first request goes out during construction, without waiting for a tick.
  ASSERT_EQ(pending_.size(), 1u);
  answer(connected(0, 0));
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kConnected);
  EXPECT_FALSE(column().showsRates());
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel"));

  scheduler_.advance(1000ms);
  // 999 bytes more over 1000 ms give 999 B/s. The sample before it was only the baseline, so it
  // changed the icon but showed no rates.
  answer(connected(999, 0));
  EXPECT_TRUE(column().showsRates());
  EXPECT_EQ(column().downloadLabel().stringValue(), QStringLiteral("999 B/s"));
  EXPECT_EQ(fakes_.statusItem->toolTip(),
            QStringLiteral("Nuvrel. Download 999 B/s. Upload 0 B/s."));
  // The tray icon is as wide as the column, so it widens when rates appear.
  EXPECT_EQ(fakes_.statusItem->icon().availableSizes().value(0).width(), column().fittingWidth());

  // Connecting drops the baseline: the next connected sample gives none.
  scheduler_.advance(1000ms);
  answer(inState(State::kConnecting));
  EXPECT_FALSE(column().showsRates());
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kDisconnected);
  scheduler_.advance(1000ms);
  // Had the earlier baseline of 999 bytes survived, this sample would show a rate.
  answer(connected(5000, 0));
  EXPECT_FALSE(column().showsRates());
}

TEST_F(StatusBarTrafficLoopTest, StagingTooltipCarriesItsName) {
  build(true, true, QStringLiteral("Nuvrel Staging"));
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel Staging"));
  answer(connected(0, 0));
  scheduler_.advance(1000ms);
  // Over one second from zero, 1,234,000 bytes read as 1.2 MB/s and 35,000 as 35.0 kB/s.
  answer(connected(1'234'000, 35'000));
  EXPECT_EQ(fakes_.statusItem->toolTip(),
            QStringLiteral("Nuvrel Staging. Download 1.2 MB/s. Upload 35.0 kB/s."));
}

TEST_F(StatusBarTrafficLoopTest, RequestsNeverOverlapAndARefreshIsFoldedIn) {
  build();
  ASSERT_EQ(pending_.size(), 1u);
  answer(inState(State::kConnecting));
  // The tick at one second sends a request that stays unanswered, so the ticks at two and three
  // seconds must not add others.
  scheduler_.advance(3000ms);
  ASSERT_EQ(pending_.size(), 1u);
  // Opening the popover asks for a fresh sample. With a request already out, the wish is
  // remembered and sent after the completion.
  controller_->statusBarPopover().onWillOpen();
  EXPECT_EQ(pending_.size(), 1u);
  answer(inState(State::kConnecting));
  // Exactly one extra request follows the completion.
  EXPECT_EQ(pending_.size(), 1u);
  // Answering the extra request does not trigger yet another; the next one comes from the timer a
  // second later.
  answer(inState(State::kConnecting));
  EXPECT_TRUE(pending_.empty());
  scheduler_.advance(1000ms);
  EXPECT_EQ(pending_.size(), 1u);
}

TEST_F(StatusBarTrafficLoopTest, WithoutATunnelNoTimerIsArmedUntilAStatusChange) {
  build();
  ASSERT_EQ(pending_.size(), 1u);
  answer(inState(State::kDisconnected));
  EXPECT_FALSE(controller_->trafficTimerRunning());
  // The timer is gone altogether, so an idle controller causes no wakeups.
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  scheduler_.advance(60'000ms);
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel"));
  EXPECT_FALSE(column().showsRates());

  // The tunnel starts: sampled at once, then every second, rates from the second sample.
  ASSERT_TRUE(statusChanged_);
  statusChanged_();
  ASSERT_EQ(pending_.size(), 1u);
  answer(inState(State::kConnecting));
  EXPECT_TRUE(controller_->trafficTimerRunning());
  // With the timer already running, a status change still samples at once; the answer below
  // arrives without any advance.
  statusChanged_();
  answer(connected(0, 0));
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kConnected);
  scheduler_.advance(1000ms);
  answer(connected(999, 0));
  EXPECT_EQ(column().downloadLabel().stringValue(), QStringLiteral("999 B/s"));
  EXPECT_EQ(fakes_.statusItem->toolTip(),
            QStringLiteral("Nuvrel. Download 999 B/s. Upload 0 B/s."));

  // It stops: the zeros come back and the loop sleeps again.
  statusChanged_();
  answer(inState(State::kDisconnected));
  EXPECT_FALSE(column().showsRates());
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kDisconnected);
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel"));
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  scheduler_.advance(10'000ms);
  EXPECT_TRUE(pending_.empty());
}

TEST_F(StatusBarTrafficLoopTest, TeardownEndsTheStatusObservation) {
  build();
  answer(connected(0, 0));
  EXPECT_EQ(scheduler_.pendingTimers(), 1u);
  // Destroying the controller must end the subscription, which clears statusChanged_, and cancel
  // the timer counted above.
  controller_.reset();
  EXPECT_FALSE(statusChanged_);
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
}

TEST_F(StatusBarTrafficLoopTest, SamplesFromAnotherThreadApplyOnTheMainThread) {
  build();
  auto completion = std::move(pending_.front());
  pending_.clear();
  std::thread worker([&completion] { completion(connected(1, 1)); });
  worker.join();
  // The worker has finished, yet the state is unchanged: the sample has only been queued for the
  // main thread. It is applied once the Qt loop runs below.
  EXPECT_EQ(controller_->statusBarPopover().presentation().nativeState(), State::kUnavailable);
  test::runQtLoopUntil([&] {
    return controller_->statusBarPopover().presentation().nativeState() == State::kConnected;
  });
  EXPECT_FALSE(controller_->trafficRequestInFlight());
}

TEST_F(StatusBarTrafficLoopTest, SettingOffWhileARequestIsOutStaysReset) {
  build();
  answer(connected(0, 0));
  scheduler_.advance(1000ms);
  answer(connected(2000, 2000));
  ASSERT_TRUE(column().showsRates());
  // This tick sends the request that is still out when the setting is switched off.
  scheduler_.advance(1000ms);
  ASSERT_EQ(pending_.size(), 1u);
  setTraffic(false);
  EXPECT_FALSE(column().showsRates());
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel"));
  // The late sample still updates the icon and the popover's native state, but must not bring the
  // rates back.
  answer(connected(4000, 4000));
  EXPECT_FALSE(column().showsRates());
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kConnected);
  EXPECT_EQ(controller_->statusBarPopover().presentation().nativeState(), State::kConnected);
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel"));

  // On again: a sample at once, the baseline, then rates.
  setTraffic(true);
  ASSERT_EQ(pending_.size(), 1u);
  // The previous sample held 4000 bytes, so a kept baseline would give a rate here. Switching off
  // has dropped it.
  answer(connected(5000, 5000));
  EXPECT_FALSE(column().showsRates());
}

TEST_F(StatusBarTrafficLoopTest, TeardownDropsTheSampleOnItsWay) {
  build();
  auto completion = std::move(pending_.front());
  pending_.clear();
  controller_.reset();
  EXPECT_TRUE(fakes_.statusItem->removed());
  // The reader may answer after the controller is gone. The completion must then do nothing: touch
  // no freed object and start no new request.
  completion(connected(1, 1));
  scheduler_.advance(5000ms);
  EXPECT_TRUE(pending_.empty());
}

TEST_F(StatusBarTrafficLoopTest, NoReaderMeansNoTimerAndADisconnectedIcon) {
  build(/*withReader=*/false);
  EXPECT_FALSE(controller_->trafficTimerRunning());
  scheduler_.advance(5000ms);
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kDisconnected);
  EXPECT_EQ(fakes_.statusItem->toolTip(), QStringLiteral("Nuvrel"));
  // The icon is set exactly once, even though no sample ever arrives.
  EXPECT_EQ(fakes_.statusItem->iconChanges(), 1);
}

TEST_F(StatusBarTrafficLoopTest, TheTrayIsGivenOnlyWhatChanged) {
  build();
  answer(connected(0, 0));
  // Counted after the baseline, so the icon and tooltip changes made by connecting are left out.
  const int icons = fakes_.statusItem->iconChanges();
  const int tips = fakes_.statusItem->toolTipChanges();
  for (int i = 0; i < 3; ++i) {
    scheduler_.advance(1000ms);
    answer(connected(0, 0));
  }
  // The same "0 B/s" rates every second: one change for the rates, none after.
  EXPECT_EQ(fakes_.statusItem->iconChanges(), icons + 1);
  EXPECT_EQ(fakes_.statusItem->toolTipChanges(), tips + 1);
}

TEST_F(StatusBarTrafficLoopTest, QuitShowsTheDisconnectedIconFirst) {
  build();
  // The icon must be the connected one before quitting; otherwise the disconnected icon recorded
  // at quit would prove nothing.
  answer(connected(0, 0));
  controller_->statusBarPopover().contextMenu();
  controller_->statusBarPopover().quitItem().trigger();
  EXPECT_EQ(fakes_.terminationRequests, 1);
  EXPECT_EQ(iconAtQuit_, StatusBarIconVariant::kDisconnected);
}

TEST_F(StatusBarTrafficLoopTest, UnavailableTrayIsLoggedOnceAndTheItemIsStillFed) {
  // Must come before build, since the log line is expected as soon as the controller exists.
  fakes_.statusItem->setAvailable(false);
  build();
  EXPECT_EQ(fakes_.systemLog->lines(),
            std::vector<QString>{QLatin1String(AppLifecycleController::kStatusItemUnavailable)});
  answer(connected(0, 0));
  EXPECT_EQ(column().imageView().variant(), StatusBarIconVariant::kConnected);
  // The item still gets its menu, although the tray reports itself unavailable.
  EXPECT_EQ(fakes_.statusItem->contextMenu(), &controller_->statusBarPopover().contextMenu());
}

// The column reserves a fixed width for rates, so the tray icon does not jump as the numbers
// change. "0 B/s" takes as much room as "999.9 MB/s"; without rates it shrinks to kThickness.
TEST(StatusBarTrafficColumnViewTest, WidthIsTheSameWhateverTheDigits) {
  StatusBarTrafficColumnView view(std::nullopt, std::nullopt);
  EXPECT_EQ(view.fittingWidth(), StatusBarTrafficColumnView::kThickness);
  view.setRates(QStringLiteral("0 B/s"), QStringLiteral("0 B/s"));
  const int narrow = view.fittingWidth();
  view.setRates(QStringLiteral("999.9 MB/s"), QStringLiteral("99.9 GB/s"));
  EXPECT_EQ(view.fittingWidth(), narrow);
  EXPECT_GT(narrow, StatusBarTrafficColumnView::kThickness);
  const QPixmap pixmap = view.renderPixmap(2);
  // The scale multiplies both sides: at 2 the width doubles and the height is 44, so it is 22 at
  // scale 1.
  EXPECT_EQ(pixmap.size(), QSize(narrow * 2, 44));
  view.setRates(std::nullopt, std::nullopt);
  EXPECT_EQ(view.fittingWidth(), StatusBarTrafficColumnView::kThickness);
}

}  // namespace
}  // namespace nuvrel::host

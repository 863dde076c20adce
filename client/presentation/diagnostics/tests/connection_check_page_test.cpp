/*
 * Tests the connection check page from the outside: scripts the network, the operating system
 * status, the path probe and the rebuild operations, opens the page on the sheet host and looks up
 * its widgets by object name. Time is virtual, so a test opens the page, advances the scheduler
 * and pumps before it looks at the outcome. A check reads the scripted values while it runs, so a
 * test sets those it changes before it opens the page.
 */
#include "client/presentation/diagnostics/connection_check_page.h"

#include <QLabel>

#include "client/diagnostics/connection_events.h"
#include "client/diagnostics/manual_connection_check.h"
#include "client/diagnostics/tests/check_fakes.h"
#include "client/presentation/tests/screen_fixture.h"

namespace nuvrel::app::test {
namespace {

using namespace std::chrono_literals;

// A connection holder's rebuild operations, scripted.
class FakeRebuilds final : public ConnectionCheckRebuilds {
 public:
  // Answers at once with a context that holds a value, since an empty one stands for none.
  Future<Context> captureRebuildContext() override {
    ++captures;
    return Future<Context>::ready(Context(std::string("ctx")));
  }
  bool isRebuildContextCurrent(const Context&) const override { return current; }
  // Stays pending until rebuildAnswer completes, which keeps the page in its rebuilding state for
  // a test to look at.
  Future<bool> rebuildConnection(Context) override {
    ++rebuilds;
    return rebuildAnswer.future();
  }
  Future<Context> retryRebuildContext(Context) override {
    return Future<Context>::ready(Context());
  }
  // Ends the pending rebuild with a plain false, so the answer alone does not tell the page that
  // it was cancelled.
  void cancelConnectionRebuild() override {
    ++cancels;
    rebuildAnswer.complete(false);
  }
  // Keeps one listener, the latest. The subscription captures this object, so the fake must
  // outlive it.
  Subscription stream(std::function<void()> onChange) override {
    listener = std::move(onChange);
    return Subscription([this] { listener = nullptr; });
  }

  bool current = true;
  int captures = 0;
  int rebuilds = 0;
  int cancels = 0;
  // Completes once, so a test gets a single rebuild outcome from its fixture.
  Completer<bool> rebuildAnswer;
  std::function<void()> listener;
};

class CheckPageTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    events_ = std::make_unique<ConnectionEvents>(scheduler_, [] { return 1767225600000; });
    // The defaults give the three services different answers, 200, 401 and 403, and put the AI
    // traces in another region than the general one. Tests replace single steps as they need.
    network_.steps[QStringLiteral("/v1/health/live")] = FakeStep::answer(200);
    network_.steps[QStringLiteral("/ai")] = FakeStep::answer(401);
    network_.steps[QStringLiteral("/claude")] = FakeStep::answer(403);
    network_.steps[QStringLiteral("/ai-trace")] = FakeStep::trace("loc=US\n");
    network_.steps[QStringLiteral("/claude-trace")] = FakeStep::trace("loc=US\n");
    network_.steps[QStringLiteral("/general-trace")] = FakeStep::trace("loc=HK\n");
    // The enum value of a site is the index, so the table needs an entry for each site. The first
    // values lie around 1000 ms, where the page changes its wording.
    const int latencies[] = {999, 1000, 1234, 20, 30, 40, 50, 60};
    for (ConnectionSite s : kConnectionSites) {
      network_.steps[QStringLiteral("/site/") + connectionSiteName(s)] =
          FakeStep::answer(204, latencies[static_cast<int>(s)]);
    }
  }

  void TearDown() override {
    ScreenTest::TearDown();
    // The check holds a bare pointer to the event log, so it goes first.
    check_.reset();
    events_.reset();
  }

  // Builds the check at first use and then returns the same one, also across the cases of a loop.
  // The status and probe lambdas read os_ and path_ at each call, so a case can change them
  // without a new check.
  ManualConnectionCheck* check() {
    if (check_) return check_.get();
    ManualConnectionCheckSettings settings;
    settings.controlPlaneOrigin = QUrl(QStringLiteral("https://127.0.0.1"));
    ConnectionCheckSnapshotInputs inputs;
    inputs.events = events_.get();
    inputs.osStatus = [this] { return Future<ConnectionCheckStatus>::ready(os_); };
    settings.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(inputs);
    settings.vpnPathProbe = [this] {
      return Future<std::optional<VpnProbeReply>>::ready(
          VpnProbeReply{Value(pathProbeReply(path_)), QStringLiteral("Los Angeles")});
    };
    settings.transportFactory = [this] { return network_.open(); };
    settings.traceTransportFactory = [this] { return network_.open(); };
    settings.targets = loopbackCheckTargets();
    settings.events = events_.get();
    check_ = std::make_unique<ManualConnectionCheck>(std::move(settings));
    return check_.get();
  }

  // With a check given, the page is already running it on return. The launcher hands out
  // openAnswer_ as it is at the click, not as it was when the page opened.
  ConnectionCheckPage* openPage(bool withCheck = true, bool withRebuilds = true) {
    show();
    ConnectionCheckPageInputs inputs{.check = withCheck ? check() : nullptr,
                                     .rebuilds = withRebuilds ? &rebuilds_ : nullptr,
                                     .openWebsite = [this](QUrl url) {
                                       opened_.push_back(url);
                                       return openAnswer_;
                                     }};
    ConnectionCheckPage* page = ConnectionCheckPage::open(*scope_, inputs);
    pump();
    return page;
  }

  void finishCheck() {
    // 30 s are well beyond the largest scripted latency of 1234 ms, so answers that are due have
    // arrived.
    scheduler_.advance(30s);
    pump();
  }

  // A missing label reads as "<absent>", so a table of cases can expect absence like any other
  // text.
  QString labelText(const QString& key) const {
    auto* label = find<QLabel>(key);
    return label != nullptr ? label->text() : QStringLiteral("<absent>");
  }

  // Compares whole texts, not parts of them. The widget passed in must exist.
  bool hasText(QWidget* in, const QString& text) const {
    for (QLabel* label : in->findChildren<QLabel*>()) {
      if (label->text() == text) return true;
    }
    return false;
  }

  std::unique_ptr<ConnectionEvents> events_;
  std::unique_ptr<ManualConnectionCheck> check_;
  FakeCheckNetwork network_{scheduler_};
  FakeRebuilds rebuilds_;
  ConnectionCheckStatus os_ = ConnectionCheckStatus::kConnected;
  const char* path_ = "confirmed";
  Future<bool> openAnswer_ = Future<bool>::ready(true);
  std::vector<QUrl> opened_;
};

TEST_F(CheckPageTest, WithoutACheckThePageSaysSoAndCannotRun) {
  openPage(false, false);
  EXPECT_EQ(labelText(QStringLiteral("connection-check-unavailable")),
            u"Connection checks are unavailable. Please retry.");
  // The button stays on the page but disabled, with the caption of a first run instead of "Check
  // again".
  auto* run = find<QPushButton>(QStringLiteral("confirm-connection-check"));
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->isEnabled());
  EXPECT_EQ(run->text(), u"Check connection");
}

TEST_F(CheckPageTest, ResultRowsSayWhatTheServicesAnswered) {
  ConnectionCheckPage* page = openPage();
  // Nothing was clicked: opening the page is what started the check.
  EXPECT_TRUE(page->busy());
  EXPECT_NE(find<QPushButton>(QStringLiteral("cancel-connection-check")), nullptr);
  finishCheck();
  EXPECT_FALSE(page->busy());
  QWidget* control = find(QStringLiteral("connection-check-result-controlPlane"));
  QWidget* ai = find(QStringLiteral("connection-check-result-ai"));
  QWidget* claude = find(QStringLiteral("connection-check-result-claude"));
  ASSERT_TRUE(control && ai && claude);
  EXPECT_TRUE(hasText(control, QStringLiteral("Connected.")));
  EXPECT_NE(find(QStringLiteral("connection-check-ok-controlPlane")), nullptr);
  // A 401 proves that the server was reached but earns no ok marker, unlike the 200 of the control
  // plane.
  EXPECT_TRUE(hasText(ai, QStringLiteral("Server reached. Sign-in and chat were not tested.")));
  EXPECT_EQ(find(QStringLiteral("connection-check-ok-ai")), nullptr);
  EXPECT_TRUE(hasText(
      claude,
      QStringLiteral("The service refused access. AI feature access has not been verified.")));
  EXPECT_NE(find(QStringLiteral("vpn-path-ok")), nullptr);
  // The city comes from the scripted probe reply.
  EXPECT_TRUE(hasText(find(QStringLiteral("vpn-path-result")),
                      QStringLiteral("VPN path verified through Los Angeles.")));
  EXPECT_EQ(find<QPushButton>(QStringLiteral("confirm-connection-check"))->text(), u"Check again");
  EXPECT_EQ(find<QPushButton>(QStringLiteral("rebuild-connection")), nullptr);
  // A whole run makes at least two announcements.
  EXPECT_GT(announcer_->announcementCount(), 1);
}

TEST_F(CheckPageTest, SiteTimesAndMarkers) {
  openPage();
  finishCheck();
  // 999 stays in milliseconds, while 1000 becomes 1.0 s and already counts as slow. 1234 is 1.234
  // s, shown with one decimal as 1.2 s.
  EXPECT_EQ(labelText(QStringLiteral("connection-site-time-google")), u"999 ms");
  EXPECT_EQ(labelText(QStringLiteral("connection-site-time-youtube")), u"1.0 s (slow)");
  EXPECT_EQ(labelText(QStringLiteral("connection-site-time-instagram")), u"1.2 s (slow)");
  EXPECT_EQ(find(QStringLiteral("connection-site-marker-google"))->property("markerColor"),
            QStringLiteral("#1E8E3E"));
  EXPECT_EQ(find(QStringLiteral("connection-site-marker-instagram"))->property("markerColor"),
            QStringLiteral("#E37400"));
}

TEST_F(CheckPageTest, LocationNotesCompareTheRegions) {
  struct Case {
    ConnectionCheckStatus os;
    const char* general;
    const char* note;
  };
  // The AI traces stay at US in all five cases, so HK makes the regions differ and US makes them
  // equal, and the system status picks the wording for each. For XX no note is expected at all.
  for (const Case& c :
       {Case{ConnectionCheckStatus::kConnected, "loc=HK\n",
             "AI services connect through Nuvrel; other websites connect directly."},
        Case{ConnectionCheckStatus::kConnected, "loc=US\n",
             "AI services and other websites connect from the same region."},
        Case{ConnectionCheckStatus::kDisconnected, "loc=HK\n",
             "AI services are not using Nuvrel right now. Another VPN or proxy may be on."},
        Case{ConnectionCheckStatus::kDisconnected, "loc=US\n",
             "Not using Nuvrel: all websites connect directly."},
        Case{ConnectionCheckStatus::kConnected, "loc=XX\n", "<absent>"}}) {
    SCOPED_TRACE(c.note);
    os_ = c.os;
    network_.steps[QStringLiteral("/general-trace")] = FakeStep::trace(c.general);
    openPage();
    finishCheck();
    EXPECT_EQ(labelText(QStringLiteral("connection-location-note")), QString::fromUtf8(c.note));
    // Closes the page so that the next case looks at one of its own.
    host_->close(host_->top());
    pump();
  }
}

TEST_F(CheckPageTest, TheRebuildIsOfferedOnlyForABrokenCurrentPath) {
  struct Case {
    ConnectionCheckStatus os;
    const char* path;
    bool current;
    bool offered;
  };
  // The first case meets all three conditions: connected, path failed, context current. Each of
  // the others breaks exactly one of them, so a condition dropped from the page fails its own
  // case.
  for (const Case& c : {Case{ConnectionCheckStatus::kConnected, "failed", true, true},
                        Case{ConnectionCheckStatus::kConnected, "failed", false, false},
                        Case{ConnectionCheckStatus::kConnected, "confirmed", true, false},
                        Case{ConnectionCheckStatus::kDisconnected, "failed", true, false}}) {
    SCOPED_TRACE(std::string(c.path) + (c.current ? " current" : " stale"));
    os_ = c.os;
    path_ = c.path;
    rebuilds_.current = c.current;
    ConnectionCheckPage* page = openPage();
    finishCheck();
    EXPECT_EQ(page->rebuildOffered(), c.offered);
    EXPECT_EQ(find<QPushButton>(QStringLiteral("rebuild-connection")) != nullptr, c.offered);
    EXPECT_EQ(find(QStringLiteral("rebuild-connection-explanation")) != nullptr, c.offered);
    host_->close(host_->top());
    pump();
  }
}

TEST_F(CheckPageTest, RebuildThenCancelShowsNoFailureAndNoNewCheck) {
  path_ = "failed";
  openPage();
  finishCheck();
  // The count after the first check is the baseline for showing that no transport is opened later.
  const int before = network_.opened;
  QTest::mouseClick(find<QPushButton>(QStringLiteral("rebuild-connection")), Qt::LeftButton);
  pump();
  EXPECT_EQ(rebuilds_.rebuilds, 1);
  EXPECT_EQ(labelText(QStringLiteral("connection-check-status")), u"Rebuilding connection…");
  QTest::mouseClick(find<QPushButton>(QStringLiteral("cancel-connection-check")), Qt::LeftButton);
  pump();
  // Lets 30 s pass after the cancel, so a check started by it would show in the count below.
  finishCheck();
  EXPECT_EQ(rebuilds_.cancels, 1);
  EXPECT_EQ(find(QStringLiteral("rebuild-connection-error")), nullptr);
  EXPECT_EQ(find(QStringLiteral("connection-check-results")), nullptr);
  EXPECT_EQ(network_.opened, before) << "no new check";
}

TEST_F(CheckPageTest, AWebsiteThatDoesNotOpenIsReportedUnderItsRow) {
  // Its future stays pending for the whole test, so just the page's own limit can end a launch.
  Completer<bool> never;
  openAnswer_ = never.future();
  openPage();
  finishCheck();
  QTest::mouseClick(find<QPushButton>(QStringLiteral("open-connection-check-ai")), Qt::LeftButton);
  pump();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl(QStringLiteral("https://chatgpt.com/")));
  // While one website is opening, the button of the other is locked.
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("open-connection-check-claude"))->isEnabled());
  // Exactly kOpenLimit, the moment at which the page gives up on the launch.
  scheduler_.advance(5000ms);
  pump();
  EXPECT_EQ(labelText(QStringLiteral("connection-check-launch-error-ai")),
            u"Could not open the website. Try again.");
  // A new report replaces the one the website was opened from: no failure under it.
  QTest::mouseClick(find<QPushButton>(QStringLiteral("open-connection-check-claude")),
                    Qt::LeftButton);
  pump();
  QTest::mouseClick(find<QPushButton>(QStringLiteral("confirm-connection-check")), Qt::LeftButton);
  pump();
  // The 30 s also outlast the 5000 ms limit of the second launch, so its failure has had time to
  // appear if the page did not drop it.
  finishCheck();
  EXPECT_EQ(find(QStringLiteral("connection-check-launch-error-claude")), nullptr);
  EXPECT_EQ(find(QStringLiteral("connection-check-launch-error-ai")), nullptr);
}

TEST_F(CheckPageTest, ClosingThePageCancelsTheCheck) {
  // The unanswered request keeps the check running, and with it the page busy, until the page is
  // destroyed.
  network_.steps[QStringLiteral("/v1/health/live")] = FakeStep::never();
  ConnectionCheckPage* page = openPage();
  ASSERT_TRUE(check()->running());
  QTest::keyClick(page, Qt::Key_Escape);
  pump();
  EXPECT_EQ(host_->top(), page) << "a busy page cannot be dismissed";
  // Destroying the page goes past the rule for busy pages. The fixture owns the check, so it can
  // still be asked afterwards whether it runs.
  delete page;
  pump();
  scheduler_.runUntilIdle();
  EXPECT_FALSE(check()->running());
}

}  // namespace
}  // namespace nuvrel::app::test

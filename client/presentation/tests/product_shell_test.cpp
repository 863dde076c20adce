/*
 * Drives the shell widget with fake state holders and checks what a user would see, focus or hear.
 * A test sets up holder state, builds the shell with makeShell, acts through clicks, keys or
 * section changes, and calls pump so that deferred work settles before widgets are looked up by
 * object name. Login requests open a sheet on the shared host; flipping the signed-in flag closes
 * it, completes the waiting futures and starts the follow-up for the first purpose. The
 * continuation tests then read the tunnel and customer call logs, using the fake scheduler where
 * the wait itself matters.
 */
#include "client/presentation/shell/product_shell.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "client/presentation/shell/login_sheet.h"
#include "client/presentation/tests/screen_fixture.h"

namespace nuvrel::app::test {
namespace {

class ProductShellTest : public ScreenTest {
 protected:
  // Adds the shell to the fixture's layout and keeps a plain pointer for the helpers. State that
  // the first build must already see, such as a signed-in user, has to be pushed before this call,
  // because it shows and pumps the shell before returning.
  ProductShell* makeShell(ProductShellInputs inputs = {}) {
    shell_ = new ProductShell(*scope_, std::move(inputs));
    layout_->addWidget(shell_);
    show();
    pump();
    return shell_;
  }

  // Searches below the shell and dereferences shell_, so makeShell must have run. A missing name
  // gives null. Hidden widgets are found too, so a non-null result says nothing about visibility.
  template <class T = QWidget>
  T* inShell(const QString& name) const {
    return shell_->findChild<T*>(name);
  }
  // Goes through the fixture's find rather than inShell, and is null while no login sheet is open.
  QWidget* loginSheet() const { return find(QString::fromLatin1(LoginBottomSheet::kObjectName)); }
  // Sets just the holder flag and touches no sheet control. Closing the sheet and completing the
  // login futures is the shell's reaction, which the pump lets happen.
  void signIn() {
    activation_.update([](view::ActivationState& s) { s.signedIn = true; });
    pump();
  }
  // isVisibleTo checks the hidden flags between the widget and root_, so the answer doesn't depend
  // on the window being on screen. A missing widget counts as not visible: EXPECT_FALSE therefore
  // passes for both an absent and a hidden one.
  bool visible(const QString& name) const {
    QWidget* widget = find(name);
    return widget && widget->isVisibleTo(root_.get());
  }

  ProductShell* shell_ = nullptr;
};

TEST_F(ProductShellTest, SidebarFrom720DrawerBelow) {
  makeShell();
  // The two widths straddle the boundary: 720 is still wide, 719 is already narrow. The height
  // stays the same, so width alone decides.
  root_->resize(720, 680);
  pump();
  EXPECT_TRUE(shell_->isWide());
  EXPECT_TRUE(visible("desktop-navigation"));
  EXPECT_FALSE(visible("open-navigation-drawer"));

  root_->resize(719, 680);
  pump();
  EXPECT_FALSE(shell_->isWide());
  EXPECT_FALSE(visible("desktop-navigation"));
  ASSERT_TRUE(visible("open-navigation-drawer"));
  QTest::mouseClick(find<QToolButton>("open-navigation-drawer"), Qt::LeftButton);
  pump();
  ASSERT_TRUE(shell_->isDrawerOpen());
  QWidget* drawer = find("navigation-drawer");
  EXPECT_NE(drawer->findChild<QWidget*>("drawer-app-icon"), nullptr);
  EXPECT_EQ(drawer->findChild<QWidget*>("drawer-app-icon")->accessibleName(), u"Nuvrel");
  // The tagline is recognised by its text, so this also pins the wording; a changed text leaves
  // the pointer null and fails the check below.
  QLabel* tagline = nullptr;
  for (QLabel* label : drawer->findChildren<QLabel*>()) {
    if (label->text() == u"Connect simply. Stay focused.") tagline = label;
  }
  EXPECT_NE(tagline, nullptr);
  // Settings from the drawer closes it, then opens the settings sheet after this frame.
  QTest::mouseClick(drawer->findChild<QPushButton*>("navigation-settings"), Qt::LeftButton);
  // Checked before the pump, so the drawer has to close within the click itself, while the sheet
  // is counted after the pump.
  EXPECT_FALSE(shell_->isDrawerOpen());
  pump();
  EXPECT_EQ(pages_.settingsSheetsOpened(), 1);
}

TEST_F(ProductShellTest, FocusedAccountModeHidesNavigation) {
  // All the conditions are in place before the shell exists, so it comes up in focused mode
  // instead of switching to it later.
  activation_.push({.signedIn = true});
  customer_.update([](view::CustomerState& s) { s.canShowStagingTrialClaim = true; });
  ProductShellInputs inputs;
  // The page is created with the parent it is handed, which then owns it under Qt's parent rules.
  inputs.coldStartAccountPage = [](QWidget* parent) {
    auto* page = new QLabel(QStringLiteral("blocking page"), parent);
    page->setObjectName(QStringLiteral("cold-start-account-page"));
    return page;
  };
  makeShell(std::move(inputs));
  EXPECT_TRUE(shell_->isFocusedAccountMode());
  // The window is never resized in this test, yet the sidebar appears at the end. It is the mode
  // that makes isWide false here, not a lack of width.
  EXPECT_FALSE(shell_->isWide());
  EXPECT_FALSE(visible("desktop-navigation"));
  EXPECT_FALSE(visible("back-to-connection"));
  EXPECT_FALSE(visible("open-navigation-drawer"));
  // In this mode the shortcut opens a separate settings sheet and leaves the section on
  // connection. Outside it, the same keys select the settings section and open no such sheet, as
  // the next test shows. On macOS, Qt reports the Command key as ControlModifier.
  QTest::keyClick(root_.get(), Qt::Key_Comma, Qt::ControlModifier);
  pump();
  EXPECT_EQ(pages_.settingsSheetsOpened(), 1);
  EXPECT_EQ(section_.state(), ProductSection::connection);

  // A connected tunnel leaves the mode on the connection section.
  tunnel_.update([](view::TunnelControlState& s) { s.status = TunnelStatus::connected; });
  pump();
  EXPECT_FALSE(shell_->isFocusedAccountMode());
  EXPECT_TRUE(visible("desktop-navigation"));
}

TEST_F(ProductShellTest, CommandCommaOpensSettingsAndEscapeReturns) {
  makeShell();
  QTest::keyClick(root_.get(), Qt::Key_Comma, Qt::ControlModifier);
  pump();
  EXPECT_EQ(section_.state(), ProductSection::settings);
  EXPECT_TRUE(visible("back-to-connection"));
  // Settings are shown inside the shell here, so the close button is one of its descendants and
  // the count of separately opened sheets stays at 0.
  EXPECT_NE(inShell("close-settings-sheet"), nullptr);
  EXPECT_EQ(inShell<QLabel>("product-top-bar-title")->text(), u"Settings");
  QTest::keyClick(root_.get(), Qt::Key_Escape);
  pump();
  EXPECT_EQ(section_.state(), ProductSection::connection);
  EXPECT_EQ(pages_.settingsSheetsOpened(), 0);
}

TEST_F(ProductShellTest, AccountWhileSignedOutSignsInThenOpensTheAccount) {
  makeShell();
  EXPECT_TRUE(visible("top-account-action"));
  auto* account = inShell<QPushButton>("navigation-account");
  account->setFocus();
  QTest::mouseClick(account, Qt::LeftButton);
  pump();
  ASSERT_NE(loginSheet(), nullptr);
  // The request is held back until sign-in: the section must not move, and the sidebar entry must
  // not look selected while the sheet is up.
  EXPECT_EQ(section_.state(), ProductSection::connection);
  EXPECT_FALSE(account->isChecked());
  auto* title = loginSheet()->findChild<QLabel*>("product-sheet-title");
  EXPECT_EQ(title->text(), u"Sign in or create an account");
  EXPECT_NE(loginSheet()->findChild<QWidget*>("language-selector"), nullptr);
  EXPECT_EQ(loginSheet()->findChild<QWidget*>("product-sheet-drag-handle"), nullptr);
  // Sign-in closes the sheet and then carries out what the click asked for, so depth 0 and the
  // account section are both expected after one pump.
  signIn();
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_EQ(section_.state(), ProductSection::account);
  EXPECT_FALSE(visible("top-account-action"));

  // Signed in, Account selects at once.
  section_.select(ProductSection::connection);
  pump();
  QTest::mouseClick(account, Qt::LeftButton);
  pump();
  EXPECT_EQ(section_.state(), ProductSection::account);
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(ProductShellTest, ConcurrentRequestsShareOneSheetAndOnlyTheFirstPurposeRuns) {
  makeShell();
  // Both requests are made before any pump, so the second arrives while the first is still
  // unresolved. It joins the same sheet, giving depth 1 rather than 2.
  Future<ProductLoginResult> first = shell_->requestLogin(ProductLoginPurpose::account);
  Future<ProductLoginResult> second = shell_->requestLogin(ProductLoginPurpose::connect);
  pump();
  EXPECT_EQ(host_->depth(), 1);
  signIn();
  ASSERT_TRUE(first.isReady());
  ASSERT_TRUE(second.isReady());
  // Both callers learn that sign-in succeeded, but just the first purpose is acted on: the account
  // section opens, and the second request's connect never reaches the tunnel.
  EXPECT_EQ(first.result(), ProductLoginResult::success);
  EXPECT_EQ(second.result(), ProductLoginResult::success);
  EXPECT_EQ(section_.state(), ProductSection::account);
  EXPECT_EQ(tunnel_.calls.count("connect"), 0);
}

TEST_F(ProductShellTest, EscapeOrCloseCancelsAndRestoresFocus) {
  makeShell();
  // Both ways of closing run on the same shell, so the second pass also shows that a cancelled
  // login can be started again.
  for (bool viaEscape : {true, false}) {
    SCOPED_TRACE(viaEscape ? "escape" : "close button");
    auto* opener = inShell<QPushButton>("top-account-action");
    opener->setFocus();
    // Opened by keyboard with the focus on the button, so there is a definite widget for the focus
    // to return to.
    QTest::keyClick(opener, Qt::Key_Space);
    pump();
    ASSERT_NE(loginSheet(), nullptr);
    EXPECT_FALSE(opener->hasFocus());
    // The key press gave the test no future to inspect. This request joins the sheet that is
    // already open and so reports how that sheet ends.
    Future<ProductLoginResult> result = shell_->requestLogin(ProductLoginPurpose::signInOnly);
    if (viaEscape) {
      // The key goes to whatever holds the focus now, since the opener has just lost it to the
      // sheet.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    } else {
      QTest::mouseClick(loginSheet()->findChild<QToolButton*>("close-login-sheet"), Qt::LeftButton);
    }
    pump();
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.result(), ProductLoginResult::cancelled);
    EXPECT_EQ(host_->depth(), 0);
    EXPECT_TRUE(opener->hasFocus());
    EXPECT_EQ(section_.state(), ProductSection::connection);
  }
}

TEST_F(ProductShellTest, ReturningToConnectionRefreshesUsageOnlyAfterBootstrap) {
  activation_.push({.signedIn = true});
  makeShell(ProductShellInputs{.coldStartGated = true, .accountBootstrapPending = true});
  // Leaving connection and coming back would normally refresh usage; while the bootstrap is
  // pending, the return must be silent.
  section_.select(ProductSection::account);
  section_.select(ProductSection::connection);
  pump();
  EXPECT_EQ(customer_.calls.count("refreshUsage"), 0);
  shell_->setAccountBootstrapPending(false);
  section_.select(ProductSection::settings);
  section_.select(ProductSection::connection);
  pump();
  // The total is 1 for two returns: the one made while pending is skipped for good. If it were
  // made up later, the count would be 2.
  EXPECT_EQ(customer_.calls.count("refreshUsage"), 1);
}

TEST_F(ProductShellTest, TabReachesSidebarThenTopBarInOrder) {
  makeShell();
  // The settings section brings up the back button in the top bar, which the expected order
  // includes.
  section_.select(ProductSection::settings);
  pump();
  const QStringList expected = {"navigation-connection", "navigation-account",
                                "navigation-settings", "back-to-connection", "top-account-action"};
  inShell<QWidget>("navigation-connection")->setFocus(Qt::TabFocusReason);
  QStringList reached;
  for (int i = 0; i < expected.size(); ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    // The name is recorded before Tab is sent, so the starting widget counts as the first of the
    // five. Where the fifth Tab leads is not checked.
    reached << focused->objectName();
    EXPECT_FALSE(focused->accessibleName().isEmpty()) << focused->objectName().toStdString();
    QTest::keyClick(focused, Qt::Key_Tab);
  }
  EXPECT_EQ(reached, expected);
}

class PostLoginContinuationTest : public ProductShellTest {
 protected:
  // Signs in through the sheet with the connect purpose.
  Future<ProductLoginResult> signInToConnect(ProductShellInputs inputs = {}) {
    // Anything the continuation should find must be arranged before this helper is called, since
    // signIn already pumps it. The returned future may still be pending: callers either run it to
    // the end or advance the scheduler themselves.
    makeShell(std::move(inputs));
    Future<ProductLoginResult> result = shell_->requestLogin(ProductLoginPurpose::connect);
    pump();
    signIn();
    return result;
  }
};

TEST_F(PostLoginContinuationTest, ConnectsWhenClearDisconnectedAndAllowed) {
  int bootstraps = 0;
  ProductShellInputs inputs;
  inputs.retryBootstrap = [&bootstraps] {
    ++bootstraps;
    return Future<void>::ready();
  };
  Future<ProductLoginResult> result = signInToConnect(std::move(inputs));
  pump();
  EXPECT_EQ(run(result), ProductLoginResult::success);
  EXPECT_EQ(bootstraps, 1);
  EXPECT_EQ(customer_.calls.count("refreshUsage"), 1);
  // Comparing the whole list of names, not a count, also rules out any other tunnel call before or
  // after the connect.
  EXPECT_EQ(tunnel_.calls.names, (std::vector<std::string>{"connect"}));
}

TEST_F(PostLoginContinuationTest, StopsUnlessClearDisconnectedAndAllowed) {
  // Each row spoils one condition and leaves the rest as the fixture has them, either through the
  // access decision or by changing a holder before the shell is built.
  const struct {
    const char* name;
    std::function<void(ScreenTest&)> arrange;
    ColdStartAccessDecision decision;
  } rows[] = {
      {"notice", [](ScreenTest&) {}, {.hasNoticeText = true}},
      {"access pending", [](ScreenTest&) {}, {.accessPending = true}},
      {"connected",
       [](ScreenTest& t) {
         t.tunnel_.update([](view::TunnelControlState& s) { s.status = TunnelStatus::connected; });
       },
       {}},
      {"trial upgrade",
       [](ScreenTest& t) {
         t.customer_.update([](view::CustomerState& s) { s.requiresTrialUpgrade = true; });
       },
       {}},
      {"usage exhausted",
       [](ScreenTest& t) {
         t.customer_.update(
             [](view::CustomerState& s) { s.usage->state = view::CustomerUsageState::exhausted; });
       },
       {}},
      {"device limit",
       [](ScreenTest& t) {
         t.device_.update([](view::DeviceState& s) { s.deviceLimitReached = true; });
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The test framework has already run SetUp before the body and runs TearDown after it.
    // Starting each pass with TearDown keeps the two paired while every row gets a newly set up
    // fixture.
    TearDown();
    SetUp();
    row.arrange(*this);
    ProductShellInputs inputs;
    inputs.accessDecision = [decision = row.decision] { return decision; };
    Future<ProductLoginResult> result = signInToConnect(std::move(inputs));
    // The result reports the sign-in and not the connect, so it is success even though the connect
    // was held back.
    EXPECT_EQ(run(result), ProductLoginResult::success);
    EXPECT_TRUE(tunnel_.calls.names.empty());
  }
}

TEST_F(PostLoginContinuationTest, ApprovalPendingContinuesTheSetupInstead) {
  tunnel_.update([](view::TunnelControlState& s) {
    // With approval outstanding, the same login purpose leads to the setup step, and a plain
    // connect must not be issued beside it.
    s.extensionStatus = SystemExtensionStatus::awaitingApproval;
  });
  Future<ProductLoginResult> result = signInToConnect();
  run(result);
  EXPECT_EQ(tunnel_.calls.names, (std::vector<std::string>{"continueExtensionSetup"}));
}

TEST_F(PostLoginContinuationTest, TheWaitEndsAfterOneHundredChecksOfFiftyMilliseconds) {
  device_.update([](view::DeviceState& s) { s.isLoading = true; });  // never settles
  Future<ProductLoginResult> result = signInToConnect();
  // 99 checks of 50 ms make 4950 ms, one short of the limit. The next 50 ms reach 5000 ms and end
  // the wait.
  scheduler_.advance(std::chrono::milliseconds(4950));
  pump();
  EXPECT_FALSE(result.isReady());
  EXPECT_EQ(customer_.calls.count("refreshUsage"), 0);
  scheduler_.advance(std::chrono::milliseconds(50));
  pump();
  ASSERT_TRUE(result.isReady());
  // Running out of time does not cancel the follow-up: usage is refreshed and the connect goes
  // ahead although the device state still says loading.
  EXPECT_EQ(customer_.calls.count("refreshUsage"), 1);
  EXPECT_EQ(tunnel_.calls.count("connect"), 1);
}

TEST_F(PostLoginContinuationTest, AShellGoneDuringTheWaitTouchesNothing) {
  device_.update([](view::DeviceState& s) { s.isLoading = true; });
  Future<ProductLoginResult> result = signInToConnect();
  // Four 50 ms checks in, so the shell is destroyed in the middle of the wait.
  scheduler_.advance(std::chrono::milliseconds(200));
  delete shell_;
  shell_ = nullptr;
  pump();
  // Ten seconds is well past the 5-second limit, so a check left behind by the deleted shell would
  // have run by now. The future must still complete, or its caller would wait forever.
  scheduler_.advance(std::chrono::seconds(10));
  pump();
  EXPECT_TRUE(result.isReady());
  EXPECT_TRUE(tunnel_.calls.names.empty());
  EXPECT_EQ(customer_.calls.count("refreshUsage"), 0);
}

TEST_F(ProductShellTest, TextsFollowTheLanguage) {
  makeShell();
  // The locale changes on the live scope, so these texts must be updated in the existing shell
  // without building a new one.
  scope_->setLocale(AppLocale::traditionalChinese);
  pump();
  EXPECT_EQ(inShell<QPushButton>("navigation-connection")->text(), u"連線");
  // Index 1 is the second family in the list, so the Chinese font sits behind the first one as a
  // fallback. value() gives an empty string if the list is shorter, which fails the check instead
  // of crashing.
  EXPECT_EQ(root_->font().families().value(1), u"Noto Sans CJK TC");
  EXPECT_EQ(inShell<QPushButton>("top-account-action")->text(), u"登入");
  scope_->setLocale(AppLocale::simplifiedChinese);
  pump();
  EXPECT_EQ(inShell<QPushButton>("navigation-account")->text(), u"账户");
  EXPECT_EQ(root_->font().families().value(1), u"Noto Sans CJK SC");
  EXPECT_EQ(inShell<QPushButton>("top-account-action")->text(), u"登录");
  EXPECT_EQ(inShell<QToolButton>("open-navigation-drawer")->toolTip(), u"打开导航菜单");
}

TEST_F(ProductShellTest, LanguageAndSignInChangesAreSpokenOnce) {
  makeShell();
  pump();
  // Taken after the shell has settled, so anything announced while it was being built is left out
  // of the differences below.
  const int before = announcer_->announcementCount();
  scope_->setLocale(AppLocale::traditionalChinese);
  pump();
  EXPECT_EQ(announcer_->announcementCount(), before + 1);
  EXPECT_EQ(announcer_->lastAnnouncement(), QString::fromUtf8("語言: 繁體中文"));
  // Later repaints of the shell repeat nothing.
  section_.select(ProductSection::settings);
  section_.select(ProductSection::connection);
  pump();
  EXPECT_EQ(announcer_->announcementCount(), before + 1);

  activation_.update([](view::ActivationState& s) { s.signedIn = true; });
  pump();
  EXPECT_EQ(announcer_->lastAnnouncement(), QString::fromUtf8("已登入"));
  activation_.update([](view::ActivationState& s) { s.signedIn = false; });
  pump();
  EXPECT_EQ(announcer_->lastAnnouncement(), QString::fromUtf8("已登出"));
  // Three in all since the baseline: the language, the sign-in and the sign-out. The section
  // changes added none.
  EXPECT_EQ(announcer_->announcementCount(), before + 3);
}

}  // namespace
}  // namespace nuvrel::app::test

/*
 * Runs the connection section on a test screen and checks how it switches between its page, the
 * access notice, login and sign-out. The section reads account context, facts and access issue
 * through callbacks that return fixture members, so a test edits those members and then triggers a
 * rebuild. Tunnel and sign-out states reach it through the shared fixture. Dependencies must be
 * filled in before place() creates the section, and pump() runs before results that depend on a
 * rebuild or a dialog are checked.
 */
#include "client/presentation/connection/connection_section.h"

#include <QPushButton>

#include "client/presentation/connection/tunnel_page.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "testing/screens/fake_connection_holders.h"

namespace nuvrel::app {
namespace {

// Holds the values that the section's callbacks read and the records of what it asked for, such as
// logins and bootstrap retries.
class ConnectionSectionTest : public test::ScreenTest {
 protected:
  void SetUp() override {
    // Runs first because the inherited scope_ is used on the next line.
    ScreenTest::SetUp();
    scope_->setLoginRequester([this](ProductLoginPurpose purpose) {
      logins_.push_back(purpose);
      // The login ends at once as cancelled, so a test sees the request itself and the account
      // state does not change.
      return Future<ProductLoginResult>::ready(ProductLoginResult::cancelled);
    });
    deps_.tunnelPage = &control_;
    // The callbacks capture this and return the current member, so edits made after place() are
    // seen at the next rebuild.
    deps_.accessContext = [this] { return context_; };
    deps_.facts = [this] { return facts_; };
    deps_.accessIssue = [this] { return issue_; };
    deps_.retryBootstrap = [this] { ++bootstraps_; };
    // The section hands in its rebuild function and gets a subscription to changes_ back. The
    // emitted number carries no meaning and is ignored.
    deps_.watch.push_back([this](std::function<void()> rebuild) {
      return changes_.subscribe([rebuild](const int&) { rebuild(); });
    });
  }
  void place() {
    factory_ = std::make_unique<ConnectionPageFactory>(pages_, deps_);
    // static_cast does not check the type at run time, so this relies on the factory making a
    // ConnectionSection for ProductSection::connection.
    connection_ = static_cast<ConnectionSection*>(factory_->createSection(
        ProductSection::connection, *scope_, {.coldStartGated = true}, root_.get()));
    layout_->addWidget(connection_);
    show();
    pump();
  }
  // Editing context_, facts_ or issue_ notifies nobody. Call this afterwards to make the section
  // read them again.
  void changed() {
    changes_.emit(0);
    pump();
  }

  AccessContext context_{.signedIn = true, .hasDeviceId = true, .hasUsage = true};
  // One server is assigned by default, so an empty server list on the page means that it was
  // withheld.
  ConnectionSectionFacts facts_{.assignedServers = {{"n1", "sg"}}};
  std::optional<std::pair<ConnectionAccessIssue, ConnectionAccessNoticeState>> issue_;
  BroadcastStream<int> changes_;
  testing::FakeTunnelPageControl control_;
  ConnectionSectionDependencies deps_;
  std::unique_ptr<ConnectionPageFactory> factory_;
  ConnectionSection* connection_ = nullptr;
  std::vector<ProductLoginPurpose> logins_;
  int bootstraps_ = 0;
};

TEST_F(ConnectionSectionTest, SignedOutWithoutGuestCatalogOffersLogin) {
  context_.signedIn = false;
  place();
  auto* fallback = find<QPushButton>("guest-node-picker-login-fallback");
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->text(), "Log in to choose a server");
  fallback->click();
  // ASSERT stops the test here if no login was requested, since the next line reads the first
  // element.
  ASSERT_EQ(logins_.size(), 1u);
  EXPECT_EQ(logins_[0], ProductLoginPurpose::account);
  EXPECT_TRUE(connection_->page()->inputs().signedOut);
  EXPECT_TRUE(connection_->page()->inputs().showUsage);
  EXPECT_FALSE(connection_->page()->prompt());
}

TEST_F(ConnectionSectionTest, NoticeReplacesThePageOnlyOnceTheTunnelIsIdle) {
  // The issue is present from the start, so only the tunnel state decides when the notice appears.
  issue_ = {{ConnectionAccessIssue::trialExhausted, {}}};
  tunnel_.update([](auto& s) { s.status = TunnelStatus::connected; });
  context_.engaged = true;
  place();
  EXPECT_TRUE(connection_->page()->isVisible());
  EXPECT_EQ(find("connection-access-notice"), nullptr);

  // Disconnected but busy is the step in between: the tunnel has not settled yet, so the page must
  // stay.
  tunnel_.update([](auto& s) {
    s.status = TunnelStatus::disconnected;
    s.isBusy = true;
  });
  context_.engaged = false;
  pump();
  EXPECT_EQ(find("connection-access-notice"), nullptr) << "still busy";

  tunnel_.update([](auto& s) { s.isBusy = false; });
  pump();
  ASSERT_NE(find("connection-access-notice"), nullptr);
  // The page is hidden, not destroyed, which is why it can still be asked here.
  EXPECT_FALSE(connection_->page()->isVisible());
  find<QPushButton>("connection-access-refresh")->click();
  EXPECT_EQ(bootstraps_, 1);
  // The account button goes through the login requester, so the press is recorded in logins_.
  find<QPushButton>("connection-access-account")->click();
  EXPECT_EQ(logins_.back(), ProductLoginPurpose::account);
}

TEST_F(ConnectionSectionTest, ARefusedSessionOffersTheSignOutAfterAConfirmation) {
  int signOuts = 0;
  // Set before place(), because the factory is given the dependencies there.
  deps_.startSecureSignOut = [&signOuts] {
    ++signOuts;
    return Future<void>::ready();
  };
  // This error key is what brings up the sign-out button used below.
  tunnel_.update([](auto& s) { s.errorMessageKey = QStringLiteral("signInAgainDevice"); });
  place();
  find<QPushButton>("connection-sign-out")->click();
  pump();
  EXPECT_EQ(signOuts, 0) << "asked first";
  find<QPushButton>(ConfirmDialog::kCancelName)->click();
  pump();
  EXPECT_EQ(signOuts, 0);
  find<QPushButton>("connection-sign-out")->click();
  pump();
  // A sign-out that began meanwhile is not started twice.
  signOut_.update([](auto& s) { s.status = view::SecureSignOutStatus::running; });
  // The dialog was opened while no sign-out was running. The count stays at 0, so the state is
  // looked at again on confirmation and not only when the dialog opens.
  find<QPushButton>(ConfirmDialog::kConfirmName)->click();
  pump();
  EXPECT_EQ(signOuts, 0);
  signOut_.update([](auto& s) { s.status = view::SecureSignOutStatus::idle; });
  find<QPushButton>("connection-sign-out")->click();
  pump();
  find<QPushButton>(ConfirmDialog::kConfirmName)->click();
  pump();
  EXPECT_EQ(signOuts, 1);
  // The sign-out path must not ask for a login along the way.
  EXPECT_TRUE(logins_.empty());
}

TEST_F(ConnectionSectionTest, DeviceLimitOpensYourDevices) {
  context_.deviceLimitReached = true;
  place();
  auto* action = find<QPushButton>("connection-notice-action");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text(), "Your devices");
  action->click();
  EXPECT_EQ(section_.state(), ProductSection::account);
  // The default facts hold one server, so the empty list comes from the device limit and not from
  // missing data.
  EXPECT_TRUE(connection_->page()->inputs().assignedServers.empty()) << "account data withheld";
}

TEST_F(ConnectionSectionTest, FactsFeedThePage) {
  facts_.hasUsableProvision = true;
  facts_.fullEnabled = true;
  facts_.usage = view::CustomerUsage{.usedBytes = 1, .limitBytes = 2};
  facts_.deviceLoading = true;
  place();
  // FactsFeedThePage reads several inputs through this reference, but asks the page again after
  // the rebuild at the end.
  const TunnelPageInputs& inputs = connection_->page()->inputs();
  EXPECT_TRUE(inputs.fullModeAllowed);
  EXPECT_TRUE(inputs.usageKnown);
  EXPECT_TRUE(inputs.detailsSyncing);
  EXPECT_EQ(inputs.assignedServers.size(), 1u);
  EXPECT_TRUE(connection_->page()->prompt() == nullptr);

  // Only the fact changes here; the page learns of it through changed().
  facts_.deviceLoading = false;
  changed();
  EXPECT_FALSE(connection_->page()->inputs().detailsSyncing);
}

TEST(ShellAccessDecision, MirrorsTheDecision) {
  // The reader is built from two suppliers and takes no arguments, so context and language are
  // fetched through them. Being signed out is enough to withhold account data and to make the
  // decision not clear.
  const auto reader = shellAccessDecisionReader([] { return AccessContext{.signedIn = false}; },
                                                [] { return AppLocalizationsEn(); });
  const ColdStartAccessDecision decision = reader();
  EXPECT_TRUE(decision.signedOut);
  EXPECT_TRUE(decision.withholdsAccountData);
  EXPECT_FALSE(decision.isClear());
}

}  // namespace
}  // namespace nuvrel::app

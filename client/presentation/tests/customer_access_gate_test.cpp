/*
 * Covers the screen shown when a customer's access is blocked, failed or still being set up. The
 * first three tests call pure functions that turn a CustomerAccessView into a cold start page, a
 * layout or an explanation. The fixture then mounts the real widget with recording callbacks, to
 * check which buttons are enabled and what a click calls. Access state reaches the widget in two
 * ways: the view passed at construction, and a callback that reads the live value later.
 */
#include <QLabel>
#include <QPushButton>

#include "client/presentation/root/customer_access_gate.h"
#include "client/presentation/tests/screen_fixture.h"

namespace nuvrel::app::test {
namespace {

using Status = view::CustomerAccessStatus;

// An empty reason is a valid case of its own: blocked without knowing why, which leads to the
// generic explanation and a bootstrap retry.
CustomerAccessView blocked(std::optional<CustomerBlockReason> reason) {
  return CustomerAccessView{.status = Status::blocked, .blockReason = reason};
}

TEST(CustomerAccessPageTest, ChoosesThePageAndItsRetry) {
  // A paid entitlement still awaiting its credential gets the upgrade page even though the status
  // is ready; the plain ready row below gets no page.
  CustomerAccessView paid{.status = Status::ready,
                          .checkout = CheckoutPhase::awaitingCredential,
                          .entitlementPaid = true};
  CustomerAccessView withIssue = blocked(CustomerBlockReason::entitlement);
  withIssue.hasConnectionAccessIssue = true;
  const std::vector<std::pair<CustomerAccessView, ColdStartPage>> cases = {
      {paid, ColdStartPage::continueUpgrade},
      {blocked(std::nullopt), ColdStartPage::retryBootstrap},
      {withIssue, ColdStartPage::none},
      {CustomerAccessView{.status = Status::failed}, ColdStartPage::retryBootstrap},
      {CustomerAccessView{.status = Status::ready}, ColdStartPage::none},
      {CustomerAccessView{.status = Status::loading}, ColdStartPage::none},
  };
  for (const auto& [customer, page] : cases) EXPECT_EQ(coldStartAccountPage(customer), page);

  // With both offers available the status decides: a blocked customer gets the trial upgrade, a
  // ready one the staging claim. With neither offer the layout falls back to the explanation.
  EXPECT_EQ(customerAccessLayout(CustomerAccessView{.status = Status::blocked,
                                                    .canStartTrialUpgrade = true,
                                                    .canShowStagingTrialClaim = true}),
            CustomerAccessLayout::trialUpgrade);
  EXPECT_EQ(
      customerAccessLayout(CustomerAccessView{
          .status = Status::ready, .canStartTrialUpgrade = true, .canShowStagingTrialClaim = true}),
      CustomerAccessLayout::stagingTrialClaim);
  EXPECT_EQ(customerAccessLayout(blocked(std::nullopt)), CustomerAccessLayout::explanation);
}

// Row numbers are priorities. The paid and stop cases both carry the maintenance reason, yet land
// on rows 1 and 2 instead of 4, so a paid checkout and an unconfirmed tunnel stop must be tested
// before the block reason. The ineligible code likewise wins over the missing reason that would
// give row 7.
TEST(CustomerAccessPageTest, TheSevenExplanationRows) {
  CustomerAccessView paid = blocked(CustomerBlockReason::maintenance);
  paid.checkout = CheckoutPhase::awaitingCredential;
  paid.entitlementPaid = true;
  CustomerAccessView stop = blocked(CustomerBlockReason::maintenance);
  stop.errorCode = QStringLiteral("tunnel.stop_unconfirmed");
  CustomerAccessView ineligible = blocked(std::nullopt);
  ineligible.errorCode = QStringLiteral("free_access.ineligible");
  CustomerAccessView maintenance = blocked(CustomerBlockReason::maintenance);
  maintenance.maintenanceMessage = QStringLiteral("Back at 10:00.");
  const AppLocalizations en = AppLocalizationsEn();
  const std::vector<std::tuple<CustomerAccessView, int, QString>> cases = {
      {paid, 1, QStringLiteral("Finishing paid access")},
      {stop, 2, QStringLiteral("Tunnel shutdown needs attention")},
      {ineligible, 3, QStringLiteral("Trial unavailable")},
      {maintenance, 4, QStringLiteral("Nuvrel is temporarily unavailable")},
      {blocked(CustomerBlockReason::upgradeRequired), 5,
       QStringLiteral("Update Nuvrel to continue")},
      {blocked(CustomerBlockReason::entitlement), 6,
       QStringLiteral("Subscription access is paused")},
      {blocked(std::nullopt), 7, QStringLiteral("Unable to verify access")},
  };
  for (const auto& [customer, row, title] : cases) {
    const CustomerAccessExplanation explanation = customerAccessExplanation(customer, en);
    EXPECT_EQ(explanation.row, row);
    EXPECT_EQ(explanation.title, title);
  }
  // The maintenance message supplied with the view becomes the body, while the title stays fixed.
  EXPECT_EQ(customerAccessExplanation(maintenance, en).body, QStringLiteral("Back at 10:00."));
}

TEST(CustomerAccessPageTest, TextCWithAndWithoutAVersionInThreeLanguages) {
  CustomerAccessView upgrade = blocked(CustomerBlockReason::upgradeRequired);
  // Captures by reference, so the version set halfway through the test is seen by the later calls.
  // Without one, the sentence must close with no stray space before its full stop.
  const auto body = [&upgrade](const AppLocalizations& strings) {
    return customerAccessExplanation(upgrade, strings).body;
  };
  EXPECT_EQ(body(AppLocalizationsEn()),
            QStringLiteral("This build is below the minimum supported version."));
  EXPECT_EQ(body(AppLocalizationsZhHant()), QStringLiteral("此版本低於最低支援版本。"));
  EXPECT_EQ(body(AppLocalizationsZhHans()), QStringLiteral("此版本低于最低支持版本。"));
  upgrade.minimumVersion = QStringLiteral("1.2.0");
  EXPECT_EQ(body(AppLocalizationsEn()),
            QStringLiteral("This build is below the minimum supported version 1.2.0."));
  EXPECT_EQ(body(AppLocalizationsZhHant()), QStringLiteral("此版本低於最低支援版本 1.2.0。"));
  EXPECT_EQ(body(AppLocalizationsZhHans()), QStringLiteral("此版本低于最低支持版本 1.2.0。"));
}

class CustomerAccessGateTest : public ScreenTest {
 protected:
  // May be called several times in a test: earlier gates stay alive under root_, while current_ is
  // overwritten and shared by them all. The actions read it through this, so a test can change the
  // account state after mounting without rebuilding the gate.
  CustomerAccessGate* mount(CustomerAccessView customer) {
    current_ = customer;
    CustomerAccessActions actions;
    actions.retry = [this] { return calls_.add("retry"); };
    actions.signOut = [this] { return calls_.add("signOut"); };
    actions.claimStagingFreeAccess = [this] { return calls_.add("claim"); };
    actions.current = [this] { return current_; };
    // The "made" property marks the label as coming from this factory. Its object name is not set
    // here, yet the test finds it as trialUpgradeCard, so the gate has to name the widget it
    // receives.
    actions.trialUpgradeCard = [](QWidget* parent) {
      auto* card = new QLabel(QStringLiteral("subscription"), parent);
      card->setProperty("made", true);
      return card;
    };
    auto* gate = new CustomerAccessGate(*scope_, customer, std::move(actions), root_.get());
    layout_->addWidget(gate);
    show();
    return gate;
  }

  // Searches below one gate only, because buttons of other mounted gates have the same names.
  QPushButton* button(QWidget* gate, const char* key) {
    return gate->findChild<QPushButton*>(QStringLiteral("customerAccessGate.") +
                                         QString::fromLatin1(key));
  }

  testing::PendingCalls calls_;
  CustomerAccessView current_;
};

TEST_F(CustomerAccessGateTest, ButtonsAreDisabledWhileBusyOrLaunching) {
  CustomerAccessView loading = blocked(std::nullopt);
  loading.isUsageRefreshing = true;
  auto* gate = mount(loading);
  EXPECT_FALSE(button(gate, "tryAgain")->isEnabled());
  EXPECT_FALSE(button(gate, "signOut")->isEnabled());
  EXPECT_LE(gate->findChild<QLabel*>(QStringLiteral("customerAccessGate.title"))->width(),
            CustomerAccessGate::kMaxWidth);

  // Only the foreground confirmation locks the retry button. The same checkout confirmed in the
  // background leaves it usable, so the customer is not stuck waiting.
  CustomerAccessView confirming{.status = Status::blocked,
                                .checkout = CheckoutPhase::confirmingForeground,
                                .canStartTrialUpgrade = true};
  auto* trial = mount(confirming);
  EXPECT_EQ(trial->layoutKind(), CustomerAccessLayout::trialUpgrade);
  EXPECT_TRUE(
      trial->findChild<QLabel*>(QStringLiteral("trialUpgradeCard"))->property("made").toBool());
  EXPECT_FALSE(button(trial, "tryAgain")->isEnabled());
  confirming.checkout = CheckoutPhase::confirmingBackground;
  auto* background = mount(confirming);
  EXPECT_TRUE(button(background, "tryAgain")->isEnabled());
  QTest::mouseClick(button(background, "signOut"), Qt::LeftButton);
  EXPECT_EQ(calls_.names, (std::vector<std::string>{"signOut"}));
}

TEST_F(CustomerAccessGateTest, TheClaimButtonRetriesOnlyWhenTheAccountIsReady) {
  CustomerAccessView claimable{.status = Status::blocked, .canShowStagingTrialClaim = true};
  claimable.trialClaiming = true;
  auto* claiming = mount(claimable);
  EXPECT_FALSE(button(claiming, "startTrial")->isEnabled());
  EXPECT_EQ(button(claiming, "startTrial")->text(), QStringLiteral("Starting trial…"));

  claimable.trialClaiming = false;
  // Claims finish at once from here on, and pump() lets the gate's follow-up run before the calls
  // are compared.
  calls_.autoComplete = true;
  auto* gate = mount(claimable);
  ASSERT_TRUE(button(gate, "startTrial")->isEnabled());
  QTest::mouseClick(button(gate, "startTrial"), Qt::LeftButton);
  pump();
  EXPECT_EQ(calls_.names, (std::vector<std::string>{"claim"}));
  // The gate was built from a blocked view, so the retry after the second claim proves that it
  // asks current() once the claim is done. The first claim left the account blocked and therefore
  // caused no retry.
  current_.status = Status::ready;
  QTest::mouseClick(button(gate, "startTrial"), Qt::LeftButton);
  pump();
  EXPECT_EQ(calls_.names, (std::vector<std::string>{"claim", "claim", "retry"}));
}

}  // namespace
}  // namespace nuvrel::app::test

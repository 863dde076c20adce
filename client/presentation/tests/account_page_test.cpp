/*
 * Runs the account page over fake holders and checks which of its faces it shows, what the usage
 * card says and which calls reach the account holder. A test pushes a state into a holder, lets
 * pump() deliver it, then reads the widgets by object name. State pushed before makePage() is what
 * the page starts from; state pushed later tests how a living page reacts. The last tests go
 * through the page factory, as the login sheet does.
 */
#include <QLineEdit>
#include <QPushButton>

#include "client/localization/formatting.h"
#include "client/presentation/account/account_page.h"
#include "client/presentation/account/account_page_factory.h"
#include "client/presentation/account/info_card.h"
#include "client/presentation/shell/login_sheet.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/controls.h"
#include "testing/screens/fake_account.h"
#include "testing/screens/fake_sign_in.h"

namespace nuvrel::app::test {
namespace {

using Shown = AccountPage::Shown;
using view::AccountState;
using view::ActivationState;

// Sizes are decimal: 88 * kGb must read as "88 GB", while division by 2^30 would give about 82.
constexpr std::int64_t kGb = 1'000'000'000;

class AccountPageTest : public ScreenTest {
 protected:
  // The inputs carry the addresses of this fixture's fakes, so a page built from them must not
  // outlive the fixture.
  AccountInputs inputs() {
    AccountInputs in;
    in.account = &account_;
    in.signIn.signIn = &signIn_;
    in.signIn.registration = &registration_;
    in.signIn.emailRules = testing::emailInputRules();
    return in;
  }
  // root_ owns the page, and page_ is only a shortcut for the tests. Opening the page already has
  // effects, such as the first refresh calls, and later counts have to include them.
  AccountPage* makePage(ShellSectionContext context = {.coldStartGated = true}) {
    page_ = new AccountPage(*scope_, inputs(), context, root_.get());
    layout_->addWidget(page_);
    show();
    pump();
    return page_;
  }
  // The card is looked up on each call, so the helper does not depend on the page keeping the same
  // card between states.
  QString usageValue() { return find<InfoCard>("account-usage-card")->value()->text(); }
  QString usageBody() { return find<InfoCard>("account-usage-card")->body()->text(); }

  // The customer status starts as ready, so a test gets the content by pushing signedIn alone.
  testing::FakeAccount account_{AccountState{.status = view::CustomerAccessStatus::ready}};
  testing::FakeSignIn signIn_;
  testing::FakeRegistration registration_{view::RegistrationState{view::RegistrationStatus::open}};
  AccountPage* page_ = nullptr;
};

// One combination of what the page decides on. bootstrapPending travels in the page's context, the
// other inputs through the holders.
struct DecisionRow {
  const char* name;
  ActivationState activation;
  view::StartupSafetyStatus startup;
  view::SecureSignOutStatus signOut;
  view::CustomerAccessStatus customer;
  bool bootstrapPending;
  Shown expected;
};

TEST_F(AccountPageTest, ChoosesPlaceholderSignInOrContent) {
  using SS = view::StartupSafetyStatus;
  using SO = view::SecureSignOutStatus;
  using CS = view::CustomerAccessStatus;
  // The rows "signed out" and "content" are the two base cases, and the others each change one
  // input of one of them. A failing row thus points at the input that was misjudged.
  const DecisionRow rows[] = {
      {"signed out", {}, SS::ready, SO::idle, CS::ready, false, Shown::signIn},
      {"starting up", {}, SS::checking, SO::idle, CS::ready, false, Shown::placeholder},
      {"signing out",
       {.signedIn = true},
       SS::ready,
       SO::running,
       CS::ready,
       false,
       Shown::placeholder},
      {"restore failed",
       {.restoreSessionFailed = true},
       SS::ready,
       SO::idle,
       CS::ready,
       false,
       Shown::placeholder},
      {"bootstrap", {.signedIn = true}, SS::ready, SO::idle, CS::ready, true, Shown::placeholder},
      {"busy with an account",
       {.signedIn = true, .busy = true},
       SS::ready,
       SO::idle,
       CS::ready,
       false,
       Shown::placeholder},
      {"loading customer",
       {.signedIn = true},
       SS::ready,
       SO::idle,
       CS::loading,
       false,
       Shown::placeholder},
      {"content", {.signedIn = true}, SS::ready, SO::idle, CS::ready, false, Shown::content},
  };
  // All four holders are pushed for each row, so nothing carries over from the row before.
  for (const DecisionRow& row : rows) {
    activation_.push(row.activation);
    startup_.push({row.startup});
    signOut_.push({row.signOut});
    account_.push(AccountState{.status = row.customer});
    // A new page is made per row because the choice may depend on what a page showed earlier, as
    // the next test shows for busy. The choice has to stand right after construction, without
    // pump().
    AccountPage page(*scope_, inputs(),
                     {.coldStartGated = true, .accountBootstrapPending = row.bootstrapPending});
    EXPECT_EQ(page.shown(), row.expected) << row.name;
  }
}

TEST_F(AccountPageTest, ABusyHolderKeepsTheSignInPageUntilAnAccountExists) {
  makePage();
  ASSERT_EQ(page_->shown(), Shown::signIn);
  // The widget is remembered to show that busy keeps this very page; a rebuilt one would lose what
  // the user had typed.
  QWidget* signIn = find<QWidget>("activation-page");
  activation_.update([](ActivationState& s) { s.busy = true; });
  pump();
  EXPECT_EQ(page_->shown(), Shown::signIn);
  EXPECT_EQ(find<QWidget>("activation-page"), signIn);
  // Busy alone changed nothing, but busy with an account gives the placeholder, and the content
  // follows once busy ends.
  activation_.update([](ActivationState& s) { s.signedIn = true; });
  pump();
  EXPECT_EQ(page_->shown(), Shown::placeholder);
  activation_.update([](ActivationState& s) { s.busy = false; });
  pump();
  EXPECT_EQ(page_->shown(), Shown::content);
}

TEST_F(AccountPageTest, BillingPhasesReachTheHolderItStartedWith) {
  activation_.push({.signedIn = true});
  makePage();
  EXPECT_EQ(account_.phases, QStringList{"accountOpened"});
  EXPECT_EQ(account_.calls.count("refreshUsage"), 1);
  EXPECT_EQ(account_.calls.count("refreshBilling"), 1);
  // Leaving is reported from the page's destruction, so the account holder must still be alive
  // then. page_ is not used after this.
  delete page_;
  EXPECT_EQ(account_.phases, (QStringList{"accountOpened", "accountLeft"}));
}

TEST_F(AccountPageTest, UsageCardTexts) {
  activation_.push({.signedIn = true});
  const QDateTime end(QDate(2024, 4, 1), QTime(0, 0), QTimeZone::utc());
  // The numbers agree with each other: 12 used and 88 remaining make the limit of 100, with the
  // warning mark at 80.
  const view::AccountUsage usage{.periodEnd = end,
                                 .measuredAt = end.addDays(-3),
                                 .usedBytes = 12 * kGb,
                                 .remainingBytes = 88 * kGb,
                                 .limitBytes = 100 * kGb,
                                 .warningAtBytes = 80 * kGb};
  // The expected date goes through the same formatter as the page, so the test holds in any time
  // zone of the machine.
  const QString endText = formatLocalTimestamp(end);
  struct Row {
    const char* name;
    AccountState state;
    QString value;
    QString bodyStart;
    bool positive;
  };
  // Starts from a ready state with the usage above and applies one change, so a row names only
  // what makes it special.
  auto with = [&](auto change) {
    AccountState s{.status = view::CustomerAccessStatus::ready, .usage = usage};
    change(s);
    return s;
  };
  // bodyStart is only the beginning of the body, because some states add sentences after it. The
  // first two rows are used again by index below, so they must keep their places.
  const Row rows[] = {
      {"normal", with([](AccountState&) {}), "88 GB remaining",
       "12 GB of 100 GB used. Usage resets " + endText + ".", true},
      {"warning", with([](AccountState& s) { s.usage->state = view::CustomerUsageState::warning; }),
       "88 GB remaining", "12 GB of 100 GB used.", true},
      {"exhausted",
       with([](AccountState& s) { s.usage->state = view::CustomerUsageState::exhausted; }),
       "Usage limit reached", "12 GB of 100 GB used.", false},
      {"ended", with([](AccountState& s) {
         // Once the period has ended, the value no longer speaks of what remains but gives used
         // and limit.
         s.entitlement = view::AccountEntitlement{.source = view::EntitlementSource::paid,
                                                  .state = view::EntitlementState::ended};
       }),
       "12 GB / 100 GB", "This period has ended.", false},
      {"pending trial", with([](AccountState& s) {
         s.entitlement = view::AccountEntitlement{.source = view::EntitlementSource::trial,
                                                  .state = view::EntitlementState::enabled,
                                                  .isPendingTrial = true};
       }),
       "88 GB remaining", "Starts with your first VPN traffic", true},
      {"trial", with([](AccountState& s) {
         s.entitlement = view::AccountEntitlement{.source = view::EntitlementSource::trial,
                                                  .state = view::EntitlementState::enabled};
       }),
       "88 GB remaining", "Used 12 GB / 100 GB Trial ends on " + endText + ".", true},
      {"error",
       AccountState{.status = view::CustomerAccessStatus::ready,
                    .usageErrorCode = QStringLiteral("usage.unavailable")},
       "Usage unavailable", "Nuvrel cannot verify your current usage.", false},
  };
  makePage();
  // One page goes through all the states, so texts left over from the previous row would show up
  // as failures.
  for (const Row& row : rows) {
    account_.push(row.state);
    pump();
    EXPECT_EQ(usageValue(), row.value) << row.name;
    EXPECT_TRUE(usageBody().startsWith(row.bodyStart))
        << row.name << ": " << usageBody().toStdString();
    EXPECT_EQ(find<InfoCard>("account-usage-card")->positive(), row.positive) << row.name;
  }
  account_.push(rows[1].state);
  pump();
  // The threshold sentence comes after the compared beginning, so it is checked here; its 80 GB is
  // warningAtBytes.
  EXPECT_TRUE(usageBody().contains("You have reached the 80 GB warning threshold."));

  // The locale changes on the living page, and the next state must come out in the new language.
  scope_->setLocale(AppLocale::traditionalChinese);
  account_.push(rows[0].state);
  pump();
  EXPECT_EQ(usageValue(), QStringLiteral("剩餘 88 GB"));
}

TEST_F(AccountPageTest, RefreshShowsTheRingAndIsDisabledWhileRunning) {
  activation_.push({.signedIn = true});
  makePage();
  account_.update([](AccountState& s) { s.isUsageRefreshing = true; });
  pump();
  auto* refresh = find<QPushButton>("account-refresh-usage");
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_TRUE(refresh->findChild<Spinner*>()->isVisible());
  account_.update([](AccountState& s) { s.isUsageRefreshing = false; });
  pump();
  // click() does nothing on a disabled button, so the running refresh has to end first.
  refresh->click();
  // One call came from opening the page, the second from the click.
  EXPECT_EQ(account_.calls.count("refreshUsage"), 2);
}

TEST_F(AccountPageTest, FreeAccessIneligibleHidesTheDeviceListLine) {
  activation_.push({.signedIn = true});
  makePage();
  // Both steps set the same errorCode; its value decides whether the line shows. The label stays
  // in the page and is only hidden.
  account_.update([](AccountState& s) { s.errorCode = QStringLiteral("free_access.ineligible"); });
  pump();
  EXPECT_FALSE(find<QLabel>("account-device-list-error")->isVisible());
  account_.update([](AccountState& s) { s.errorCode = QStringLiteral("devices.unavailable"); });
  pump();
  EXPECT_TRUE(find<QLabel>("account-device-list-error")->isVisible());
}

TEST_F(AccountPageTest, TheFactoryPlugsTheSignInPageIntoTheLoginSheet) {
  AccountPageFactory factory(inputs(), SettingsInputs{}, pages_);
  // Made without a parent, so the test owns the page and frees it.
  std::unique_ptr<QWidget> page(factory.createSignInPage(*scope_, nullptr));
  EXPECT_NE(dynamic_cast<ActivationPage*>(page.get()), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("activation-title"), nullptr);  // the sheet shows it
}

TEST_F(AccountPageTest, TheLoginSheetOpensWithTheFocusInTheAddressField) {
  AccountPageFactory factory(inputs(), SettingsInputs{}, pages_);
  scope_->setPageFactory(&factory);
  show();
  host_->present(new LoginBottomSheet(*scope_));
  pump();
  // The language selector is on screen too, so the focus check shows that it went past this
  // control to the address field.
  ASSERT_TRUE(find<QWidget>("language-selector"));
  EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("activation-email"));
}

}  // namespace
}  // namespace nuvrel::app::test

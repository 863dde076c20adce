/*
 * Feeds subscription states to the trial upgrade card and checks which buttons, prices and
 * messages result. A test adjusts openBilling(), hands it to make(), and later pushes further
 * states through holder_, to which the live card reacts. Clicks travel the other way: the fake
 * subscription notes the calls in its log, and the link opener notes addresses in opened_. Object
 * names built from plan codes are how the tests find the card's rows.
 */
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "client/presentation/account/trial_upgrade_card.h"
#include "client/presentation/tests/screen_fixture.h"
#include "testing/screens/fake_account.h"

namespace nuvrel::app::test {
namespace {

using view::CheckoutPlan;
using view::CheckoutStatus;
using view::EntitlementSource;
using view::EntitlementState;

// The two plan codes the card is expected to show. They also form the end of the object names of
// its labels and buttons.
const QString kMonthly = QStringLiteral("personal_monthly_hkd");
const QString kAnnual = QStringLiteral("personal_annual_hkd");

// A trial account that may check out and manage billing. The plan list holds an unrelated team
// plan between the two known ones, so filtering and order can both be tested.
view::SubscriptionState openBilling() {
  view::SubscriptionState s;
  s.entitlement = view::SubscriptionEntitlement{.source = EntitlementSource::trial,
                                                .state = EntitlementState::enabled,
                                                .planCode = QStringLiteral("bounded_trial")};
  s.billingPlatformAllowed = true;
  s.billingSummary = view::BillingSummary{
      .environment = QStringLiteral("live"),
      .canCheckout = true,
      .canManage = true,
      .plans = {
          {kMonthly, QStringLiteral("HKD"), 12345, QStringLiteral("month")},
          {QStringLiteral("team_monthly_usd"), QStringLiteral("USD"), 900, QStringLiteral("month")},
          {kAnnual, QStringLiteral("HKD"), 999'999'999, QStringLiteral("year")}}};
  return s;
}

class TrialUpgradeCardTest : public ScreenTest {
 protected:
  // Takes the state by value, so a test can go on changing its own copy and push it later. The
  // state is pushed before the card is built, so the card's first layout already reflects it.
  TrialUpgradeCard* make(view::SubscriptionState state) {
    holder_.push(std::move(state));
    SubscriptionInputs in;
    in.holder = &holder_;
    in.usableDeviceId = [] { return std::optional<QString>(QStringLiteral("dev-1")); };
    // The links are taken over at this point, so a test that needs other links must change links_
    // before calling make().
    in.billingLegal = links_;
    // Reads legalAnswer_ at the time of the click, and answers with a future that is already
    // complete.
    in.openBillingLegal = [this](QUrl url) {
      opened_ << url.toString();
      return Future<bool>::ready(legalAnswer_);
    };
    auto* card = new TrialUpgradeCard(*scope_, in, root_.get());
    layout_->addWidget(card);
    show();
    pump();
    return card;
  }
  QPushButton* button(const QString& key) { return find<QPushButton>(key); }
  // Shown means that a lookup finds the button; an absent one yields null.
  bool shown(const QString& key) { return button(key) != nullptr; }
  // The null check makes an absent button count as not enabled, so a false result may mean either
  // missing or greyed out.
  bool enabled(const QString& key) { return button(key) && button(key)->isEnabled(); }

  testing::FakeSubscription holder_;
  LegalLinks links_{QStringLiteral("https://nuvrel.example/terms"),
                    QStringLiteral("https://nuvrel.example/privacy")};
  bool legalAnswer_ = true;
  QStringList opened_;
};

// Amounts are in hundredths: 12345 splits into 123 and 45, and 5 needs a padded fraction to give
// 0.05. The amount 999,999,999 guards against float arithmetic, which would turn 9999999.99 into
// 10000000. The period word is used as passed in.
TEST(SubscriptionPriceTest, SplitsMinorUnitsWithoutRounding) {
  EXPECT_EQ(subscriptionPriceText(12345, "HKD", "month"), u"123.45 HKD / month");
  EXPECT_EQ(subscriptionPriceText(999'999'999, "HKD", "year"), u"9999999.99 HKD / year");
  EXPECT_EQ(subscriptionPriceText(5, "HKD", "month"), u"0.05 HKD / month");
  EXPECT_EQ(subscriptionPriceText(100, "HKD", "年"), u"1.00 HKD / 年");
}

struct ButtonRow {
  const char* name;
  // Changes a fresh openBilling() state in place, so a row lists only what differs from the idle
  // case.
  std::function<void(view::SubscriptionState&)> arrange;
  // Covers the cancel button as well, because continue and cancel appear together.
  bool continueShown;
  bool checkShown;
  bool plansEnabled;
  bool refreshEnabled;
};

TEST_F(TrialUpgradeCardTest, DerivedValuesDecideTheButtons) {
  // Shared by three rows, to show that the same pending checkout is hidden only while a
  // confirmation runs in the foreground.
  const auto pending = [](view::SubscriptionState& s) {
    s.billingSummary->pendingCheckout = view::BillingPendingCheckout{CheckoutPlan::annual};
  };
  // A foreground confirmation locks plans and refresh and offers only the payment check; in the
  // background the same status locks nothing. A failed checkout offers the check only if one is
  // still tracked. Unavailable recovery and a billing error block the plans but leave refresh as
  // the way out, while a busy portal blocks both.
  const ButtonRow rows[] = {
      {"idle", [](auto&) {}, false, false, true, true},
      {"pending checkout", pending, true, false, true, true},
      {"foreground confirming hides the pending block",
       [&](auto& s) {
         pending(s);
         s.checkoutStatus = CheckoutStatus::confirming;
       },
       false, true, false, false},
      {"background confirming returns it",
       [&](auto& s) {
         pending(s);
         s.checkoutStatus = CheckoutStatus::confirming;
         s.checkoutInBackground = true;
       },
       true, false, true, true},
      {"failed without a tracked checkout",
       [](auto& s) { s.checkoutStatus = CheckoutStatus::failed; }, false, false, true, true},
      {"failed with a tracked checkout",
       [](auto& s) {
         s.checkoutStatus = CheckoutStatus::failed;
         s.hasPendingCheckout = true;
       },
       false, true, true, true},
      {"recovery unavailable",
       [](auto& s) { s.checkoutErrorCode = QStringLiteral("billing.recovery_unavailable"); }, false,
       false, false, true},
      {"portal busy", [](auto& s) { s.portalBusy = true; }, false, false, false, false},
      {"billing error", [](auto& s) { s.billingError = true; }, false, false, false, true},
  };
  for (const ButtonRow& row : rows) {
    SCOPED_TRACE(row.name);
    view::SubscriptionState s = openBilling();
    row.arrange(s);
    TrialUpgradeCard* card = make(s);
    EXPECT_EQ(shown("checkout-continue"), row.continueShown);
    EXPECT_EQ(shown("checkout-cancel"), row.continueShown);
    EXPECT_EQ(shown("subscription-check-payment"), row.checkShown);
    EXPECT_EQ(enabled("subscription-plan-" + kMonthly), row.plansEnabled);
    EXPECT_EQ(enabled("subscription-refresh"), row.refreshEnabled);
    EXPECT_EQ(shown("subscription-manage"), !s.billingError);
    // Comparing two booleans with NE says that exactly one holds: the error label exists if and
    // only if the status is failed.
    EXPECT_NE(find<QLabel>("subscription-checkout-error") != nullptr,
              s.checkoutStatus != CheckoutStatus::failed);
    // The old card has to go before the next row, or a lookup by name could find its buttons
    // instead of the new ones.
    delete card;
    pump();
  }
}

TEST_F(TrialUpgradeCardTest, PlanRowsKeepKnownCodesInOrder) {
  make(openBilling());
  // Switching the locale on a live card must rewrite its prices: the period word changes to
  // Chinese and back, while amount and currency stay.
  scope_->setLocale(AppLocale::traditionalChinese);
  pump();
  EXPECT_EQ(find<QLabel>("subscription-price-" + kMonthly)->text(), u"123.45 HKD / 月");
  scope_->setLocale(AppLocale::english);
  pump();
  EXPECT_EQ(find<QLabel>("subscription-price-" + kMonthly)->text(), u"123.45 HKD / month");
  EXPECT_EQ(find<QLabel>("subscription-price-" + kAnnual)->text(), u"9999999.99 HKD / year");
  // A plan code the card does not know gets no row at all, even though its data is complete.
  EXPECT_EQ(find<QLabel>("subscription-price-team_monthly_usd"), nullptr);
  EXPECT_EQ(button("subscription-plan-" + kMonthly)->text(), u"Upgrade monthly");
  // The labels may have different parents, so both positions are mapped to the root before they
  // are compared. Annual must be below monthly.
  EXPECT_GT(find<QLabel>("subscription-price-" + kAnnual)->mapTo(root_.get(), QPoint()).y(),
            find<QLabel>("subscription-price-" + kMonthly)->mapTo(root_.get(), QPoint()).y());
}

TEST_F(TrialUpgradeCardTest, PaidEndedOffersResubscribeAndMergesEqualDates) {
  view::SubscriptionState s = openBilling();
  // One moment serves as both period end and expiry. Equal dates must collapse into a single
  // combined label, with no separate expiry label.
  const QDateTime end(QDate(2024, 4, 1), QTime(0, 0), QTimeZone::utc());
  s.entitlement = view::SubscriptionEntitlement{.source = EntitlementSource::paid,
                                                .state = EntitlementState::grace,
                                                .planCode = kMonthly,
                                                .currentPeriodEnd = end,
                                                .expiresAt = end};
  s.billingSummary->status = QStringLiteral("not_a_known_word");
  make(s);
  QStringList labels;
  for (QLabel* l : root_->findChildren<QLabel*>()) labels << l->text();
  EXPECT_EQ(labels.count(u"Period / access ends"_qs), 1);
  EXPECT_FALSE(labels.contains(u"Access expires"_qs));
  // An unknown provider status leaves the label in place but empty, so the raw word never reaches
  // the user.
  EXPECT_TRUE(find<QLabel>("subscription-provider-status")->text().isEmpty());

  // Only the entitlement state changes, and the existing card is updated by a push. Once paid
  // access has ended, the buttons offer to subscribe.
  s.entitlement->state = EntitlementState::ended;
  holder_.push(s);
  pump();
  EXPECT_EQ(button("subscription-plan-" + kMonthly)->text(), u"Subscribe monthly");
  EXPECT_EQ(button("subscription-plan-" + kAnnual)->text(), u"Subscribe annually");
}

TEST_F(TrialUpgradeCardTest, ActionsPassTheUsableDeviceId) {
  view::SubscriptionState s = openBilling();
  s.billingSummary->pendingCheckout = view::BillingPendingCheckout{CheckoutPlan::annual};
  make(s);
  QTest::mouseClick(button("checkout-continue"), Qt::LeftButton);
  QTest::mouseClick(button("checkout-cancel"), Qt::LeftButton);
  // The plan in the start call comes from the pending checkout, since no plan button was clicked.
  // The device id in both calls comes from the usableDeviceId callback.
  EXPECT_EQ(holder_.log, (QStringList{"start dev-1 annual", "cancel dev-1"}));

  holder_.log.clear();
  // Holds the check open until completeAll(), so the log can show that the refresh follows the
  // check's completion and not the click.
  holder_.checks.autoComplete = false;
  // Without a pending checkout in the summary, the pending status alone must bring up the payment
  // check button.
  s.billingSummary->pendingCheckout.reset();
  s.checkoutStatus = CheckoutStatus::pending;
  holder_.push(s);
  pump();
  QTest::mouseClick(button("subscription-check-payment"), Qt::LeftButton);
  EXPECT_EQ(holder_.log, (QStringList{"check dev-1"}));
  holder_.checks.completeAll();
  pump();
  EXPECT_EQ(holder_.log, (QStringList{"check dev-1", "refresh"}));
}

TEST_F(TrialUpgradeCardTest, LegalLinksOpenOrToast) {
  legalAnswer_ = false;
  // A plain http link is not accepted. It disables the privacy button and the plan buttons too,
  // since buying depends on both documents, while the valid terms link still works.
  links_.privacyPolicy = QStringLiteral("http://nuvrel.example/privacy");
  make(openBilling());
  EXPECT_FALSE(enabled("subscription-privacy"));
  EXPECT_FALSE(enabled("subscription-plan-" + kMonthly));
  QTest::mouseClick(button("subscription-terms"), Qt::LeftButton);
  pump();
  // The opener was called once and answered false, and it is that answer which leads to the toast.
  EXPECT_EQ(opened_, QStringList{"https://nuvrel.example/terms"});
  EXPECT_EQ(toasts_->text(),
            u"Subscription legal documents are unavailable. Please contact "
            u"support before starting a new payment.");
}

}  // namespace
}  // namespace nuvrel::app::test

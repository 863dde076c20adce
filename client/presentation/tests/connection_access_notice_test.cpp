/*
 * Places an account notice on a test screen and checks its wording, its two buttons and its usage
 * lines for different issues and billing states. The fixture builds a notice with English texts,
 * and counting callbacks stand in for the account and refresh handlers. The tests then look up
 * labels and buttons by name and compare them with table rows. Those names are the same for each
 * notice, so a loop deletes one notice before it places the next.
 */
#include "client/presentation/connection/connection_access_notice.h"

#include <QLabel>
#include <QPushButton>

#include "client/presentation/tests/screen_fixture.h"

namespace nuvrel::app {
namespace {

using Issue = ConnectionAccessIssue;

// Adds notice placement, lookup by widget name and two click counters to the shared screen
// fixture. The counters are members, so the callbacks can still reach them after place() has
// returned.
class ConnectionAccessNoticeTest : public test::ScreenTest {
 protected:
  ConnectionAccessNotice* place(Issue issue, ConnectionAccessNoticeState state) {
    // The first callback counts account presses and the second counts refresh presses. Swapping
    // them would still compile, and only the click checks in RefreshDisabledWhileWorkRuns would
    // notice. The UTC zone keeps formatted dates independent of the machine that runs the test.
    auto* notice = new ConnectionAccessNotice(
        AppLocalizationsEn(), issue, state, [this] { ++accounts_; }, [this] { ++refreshes_; },
        QTimeZone::utc());
    layout_->addWidget(notice);
    show();
    return notice;
  }
  // The found label is dereferenced at once, so the key must name a label that is on screen.
  QString text(const char* key) { return find<QLabel>(QString::fromLatin1(key))->text(); }
  QPushButton* button(const char* key) { return find<QPushButton>(QString::fromLatin1(key)); }
  int accounts_ = 0;
  int refreshes_ = 0;
};

TEST_F(ConnectionAccessNoticeTest, IssuesWithBillingOpenOrClosed) {
  // The closed column covers billing being closed on the platform. It drops the invitation to
  // upgrade or subscribe from the body of the trialEnded, trialExhausted and paidEnded rows, while
  // title and button stay the same. For paidExhausted it changes nothing.
  const struct {
    Issue issue;
    bool closed;
    const char* title;
    const char* body;
    const char* button;
  } rows[] = {
      {Issue::trialIneligible, false, "Trial unavailable",
       "This account or installation is not eligible for a free trial. No VPN access has been "
       "granted.",
       "View upgrade plans"},
      {Issue::trialEnded, false, "Trial ended",
       "Your trial has ended. Upgrade to resume protected access.", "View upgrade plans"},
      {Issue::trialEnded, true, "Trial ended",
       "Your trial has ended. You can still view your account, usage and settings.",
       "View upgrade plans"},
      {Issue::trialExhausted, false, "Trial data used up",
       "Your trial data is used up. Upgrade to continue using VPN.", "View upgrade plans"},
      {Issue::trialExhausted, true, "Trial data used up",
       "Your trial data is used up. You can still view your account, usage and settings.",
       "View upgrade plans"},
      {Issue::paidEnded, false, "Subscription ended",
       "Your subscription has ended. Subscribe again to use VPN. You can still view your "
       "account, usage and settings.",
       "Subscribe again"},
      {Issue::paidEnded, true, "Subscription ended",
       "Your subscription has ended. You can still view your account, usage and settings.",
       "Subscribe again"},
      {Issue::paidExhausted, false, "This period’s data is used up",
       "VPN is unavailable until your data allowance renews. You can still view your account and "
       "usage.",
       "View usage"},
      {Issue::paidExhausted, true, "This period’s data is used up",
       "VPN is unavailable until your data allowance renews. You can still view your account and "
       "usage.",
       "View usage"},
  };
  for (const auto& row : rows) {
    auto* notice = place(row.issue, {.billingPlatformClosed = row.closed});
    // The expected text is decoded as UTF-8 because the paidExhausted title holds a curly
    // apostrophe. That is three bytes, which Latin-1 decoding would turn into three separate
    // characters.
    EXPECT_EQ(text("connection-access-title"), QString::fromUtf8(row.title));
    EXPECT_EQ(text("connection-access-body"), QString::fromUtf8(row.body));
    EXPECT_EQ(button("connection-access-account")->text(), QString::fromUtf8(row.button));
    // Without this the old labels would still be on screen under the same names when the next row
    // looks them up.
    delete notice;
  }
}

TEST_F(ConnectionAccessNoticeTest, AccountWhenNoPurchaseCanBeOffered) {
  const struct {
    const char* name;
    ConnectionAccessNoticeState state;
  } rows[] = {
      {"billing error", {.hasBillingError = true}},
      {"not allowed here", {.hasBillingSummary = true, .billingAllowedOnPlatform = false}},
      {"neither checkout nor management",
       {.hasBillingSummary = true,
        .summaryAllowsCheckout = false,
        .summaryAllowsManagement = false}},
  };
  // Each state is tried with two issues: trialEnded falls back to the neutral "Account" label,
  // while paidExhausted keeps "View usage", which offers no purchase.
  for (const auto& row : rows) {
    auto* notice = place(Issue::trialEnded, row.state);
    EXPECT_EQ(button("connection-access-account")->text(), "Account") << row.name;
    delete notice;
    notice = place(Issue::paidExhausted, row.state);
    EXPECT_EQ(button("connection-access-account")->text(), "View usage") << row.name;
    delete notice;
  }
  // Differs from the last row only in leaving summaryAllowsManagement at its default. Ruling out
  // checkout alone is therefore not enough to lose the upgrade label.
  place(Issue::trialEnded, {.hasBillingSummary = true, .summaryAllowsCheckout = false});
  EXPECT_EQ(button("connection-access-account")->text(), "View upgrade plans");
}

TEST_F(ConnectionAccessNoticeTest, RefreshDisabledWhileWorkRuns) {
  // One flag is set per row, so each must disable the refresh button by itself.
  const ConnectionAccessNoticeState rows[] = {
      {.customerLoading = true},   {.usageRefreshing = true},
      {.revokingDevice = true},    {.trialClaiming = true},
      {.checkoutLaunching = true}, {.checkoutConfirmingInForeground = true},
  };
  for (const auto& state : rows) {
    auto* notice = place(Issue::trialEnded, state);
    EXPECT_FALSE(button("connection-access-refresh")->isEnabled());
    delete notice;
  }
  place(Issue::trialEnded, {});
  EXPECT_TRUE(button("connection-access-refresh")->isEnabled());
  // click() does nothing on a disabled button, so the counts below also show that both buttons
  // react when no work is running.
  button("connection-access-refresh")->click();
  button("connection-access-account")->click();
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(accounts_, 1);
  EXPECT_EQ(button("connection-access-refresh")->text(), "Update status");
}

TEST_F(ConnectionAccessNoticeTest, PaidExhaustedShowsAmountsAndPeriodEnd) {
  const QDateTime end(QDate(2024, 4, 1), QTime(0, 0), QTimeZone::utc());
  // Amounts use decimal units: 50,000,000,000 bytes divided by 1,000,000,000 gives 50 GB, where
  // binary units would give about 46.6.
  place(Issue::paidExhausted,
        {.usedBytes = 50'000'000'000, .limitBytes = 50'000'000'000, .usagePeriodEnd = end});
  EXPECT_EQ(text("connection-access-line-0"), "Used 50 GB / 50 GB");
  EXPECT_TRUE(
      text("connection-access-line-1").startsWith("Current usage period ends on 2024-04-01"));
  EXPECT_LE(find("connection-access-column")->maximumWidth(), 560);
}

}  // namespace
}  // namespace nuvrel::app

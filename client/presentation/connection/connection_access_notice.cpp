/*
 * Builds a full-page notice once, in the constructor, from an issue and a snapshot of customer
 * state. The issue selects the texts and which detail lines may appear, while the state decides
 * whether each line has its values, what the account button says and whether refreshing is
 * enabled. The class has no way to take in a later state, so a change needs a new notice. Clicks
 * go straight to the two callbacks.
 */
#include "client/presentation/connection/connection_access_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/localization/formatting.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"

namespace nuvrel::app {
namespace {

// The button text is a proposal: the constructor replaces it when no purchase can be offered.
struct Texts {
  QString title;
  QString body;
  QString button;
};

// A closed billing platform changes only the body, and only for an ended or exhausted trial and an
// ended subscription; titles and button texts stay the same.
Texts textsFor(const AppLocalizations& c, ConnectionAccessIssue issue, bool closed) {
  const QString upgrade = c.pick(InlineText::viewUpgradePlans);
  switch (issue) {
    case ConnectionAccessIssue::trialIneligible:
      return {c.pick(InlineText::trialUnavailable), c.pick(InlineText::trialIneligibleBody),
              upgrade};
    case ConnectionAccessIssue::trialEnded:
      return {c.ui(MessageId::trialEnded),
              c.ui(closed ? MessageId::trialEndedNoPurchase : MessageId::trialEndedUpgrade),
              upgrade};
    case ConnectionAccessIssue::trialExhausted:
      return {c.pick(InlineText::trialDataUsedUp),
              closed ? c.ui(MessageId::trialDataUsedUpNoPurchase)
                     : c.pick(InlineText::trialDataUsedUpBody),
              upgrade};
    case ConnectionAccessIssue::paidEnded:
      return {
          c.ui(MessageId::subscriptionEnded),
          c.ui(closed ? MessageId::subscriptionEndedNoPurchase : MessageId::subscriptionEndedBody),
          c.ui(MessageId::resubscribe)};
    case ConnectionAccessIssue::paidExhausted:
      return {c.pick(InlineText::accessPeriodDataUsedUp), c.pick(InlineText::paidExhaustedBody),
              c.pick(InlineText::accessViewUsage)};
  }
  // Reached only when the issue holds none of the listed values; the notice then has empty texts.
  // Without a default label, compilers can warn when a new issue is not handled.
  return {};
}

}  // namespace

// A missing summary does not count against the offer unless there is a billing error. With a
// summary, the platform must allow billing and either checkout or management is enough: checkout
// refused but management allowed still gives true.
bool ConnectionAccessNotice::purchaseOfferable(ConnectionAccessIssue issue,
                                               const ConnectionAccessNoticeState& s) {
  if (issue == ConnectionAccessIssue::paidExhausted) return false;
  if (s.hasBillingError) return false;
  if (s.hasBillingSummary &&
      (!s.billingAllowedOnPlatform || (!s.summaryAllowsCheckout && !s.summaryAllowsManagement))) {
    return false;
  }
  return true;
}

// One running operation is enough to block refreshing.
bool ConnectionAccessNotice::refreshDisabled(const ConnectionAccessNoticeState& s) {
  return s.customerLoading || s.usageRefreshing || s.revokingDevice || s.trialClaiming ||
         s.checkoutLaunching || s.checkoutConfirmingInForeground;
}

ConnectionAccessNotice::ConnectionAccessNotice(const AppLocalizations& catalogue,
                                               ConnectionAccessIssue issue,
                                               const ConnectionAccessNoticeState& state,
                                               std::function<void()> onAccount,
                                               std::function<void()> onRefresh,
                                               const QTimeZone& zone, QWidget* parent)
    : QScrollArea(parent) {
  setObjectName(QStringLiteral("connection-access-notice"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::NoFocus);
  // Has no parent until setWidget at the end hands it to the scroll area.
  auto* page = new QWidget;
  page->setProperty("surface", QStringLiteral("page"));
  // Lets this plain widget paint a background that a style sheet gives it.
  page->setAttribute(Qt::WA_StyledBackground);
  auto* centre = new QHBoxLayout(page);
  centre->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(page);
  column->setObjectName(QStringLiteral("connection-access-column"));
  column->setMaximumWidth(kMaxWidth);
  centre->addStretch(0);
  // The column takes the width first, up to kMaxWidth, and the two stretches share what is left: a
  // page 1000 wide has 952 inside its margins, so 392 remain, 196 on each side.
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  centre->addWidget(column, 1, Qt::AlignTop);
  centre->addStretch(0);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 32, 0, 0);
  layout->setSpacing(12);
  const Theme theme = appleLightTheme();

  auto* icon = new QLabel(column);
  icon->setPixmap(themedIcon(IconName::info, theme.primary).pixmap(48, 48));
  icon->setAlignment(Qt::AlignHCenter);
  layout->addWidget(icon);

  const Texts texts = textsFor(catalogue, issue, state.billingPlatformClosed);
  auto* title = new HeadingLabel(QStringLiteral("headline"), column);
  title->setObjectName(QStringLiteral("connection-access-title"));
  title->setHeading(texts.title);
  title->setAlignment(Qt::AlignHCenter);
  title->setWordWrap(true);
  layout->addWidget(title);
  auto* body = new QLabel(texts.body, column);
  body->setObjectName(QStringLiteral("connection-access-body"));
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignHCenter);
  body->setStyleSheet(QStringLiteral("font-size: 10.5pt; color: %1;").arg(cssColor(theme.muted)));
  layout->addWidget(body);

  QStringList lines;
  // No issue is both ended and exhausted, so an ended one gets at most the date line, an exhausted
  // trial at most the usage line, and an exhausted paid period up to two lines.
  const bool ended =
      issue == ConnectionAccessIssue::trialEnded || issue == ConnectionAccessIssue::paidEnded;
  const bool exhausted = issue == ConnectionAccessIssue::trialExhausted ||
                         issue == ConnectionAccessIssue::paidExhausted;
  if (ended && state.entitlementEnd) {
    lines << catalogue.pick(InlineText::accessEndedOn,
                            {formatLocalTimestamp(*state.entitlementEnd, zone)});
  }
  // Both amounts must be known, as the line names them together. The test asks for presence, not
  // size, so 0 used bytes still give a line.
  if (exhausted && state.usedBytes && state.limitBytes) {
    lines << catalogue.pick(InlineText::usedOfLimit, {formatUsageBytes(*state.usedBytes),
                                                      formatGigabytes(*state.limitBytes)});
  }
  if (issue == ConnectionAccessIssue::paidExhausted && state.usagePeriodEnd) {
    lines << catalogue.pick(InlineText::usagePeriodEndsOn,
                            {formatLocalTimestamp(*state.usagePeriodEnd, zone)});
  }
  for (int i = 0; i < lines.size(); ++i) {
    auto* line = new QLabel(lines[i], column);
    line->setObjectName(QStringLiteral("connection-access-line-%1").arg(i));
    line->setAlignment(Qt::AlignHCenter);
    line->setWordWrap(true);
    line->setProperty("role", QStringLiteral("muted"));
    layout->addWidget(line);
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch(1);
  auto* account =
      makeButton(ButtonVariant::filled, QStringLiteral("connection-access-account"), column);
  // paidExhausted is exempt because purchaseOfferable is false for it by definition, yet its own
  // text leads to the usage view rather than a purchase. For the other issues the plain account
  // label replaces an offer that could not be taken up. The click runs the same callback whatever
  // the label.
  account->setText(!purchaseOfferable(issue, state) && issue != ConnectionAccessIssue::paidExhausted
                       ? catalogue.ui(MessageId::account)
                       : texts.button);
  auto* refresh =
      makeButton(ButtonVariant::outlined, QStringLiteral("connection-access-refresh"), column);
  refresh->setText(catalogue.ui(MessageId::refreshSubscription));
  refresh->setEnabled(!refreshDisabled(state));
  // The callbacks are moved into the connections, so the parameters are not to be used after this.
  // The check makes a click without a callback do nothing, where calling an empty std::function
  // would throw.
  connect(account, &QPushButton::clicked, this, [onAccount = std::move(onAccount)] {
    if (onAccount) onAccount();
  });
  connect(refresh, &QPushButton::clicked, this, [onRefresh = std::move(onRefresh)] {
    if (onRefresh) onRefresh();
  });
  buttons->addWidget(account);
  buttons->addWidget(refresh);
  buttons->addStretch(1);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  layout->addStretch(1);
  // Comes last because QScrollArea expects the widget's layout to be in place when it is set; this
  // also passes ownership of the page.
  setWidget(page);
}

}  // namespace nuvrel::app

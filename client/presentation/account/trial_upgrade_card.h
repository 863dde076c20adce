#pragma once

#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

#include "base/async/subscription.h"
#include "client/presentation/account/subscription_views.h"
#include "client/presentation/activation/legal_links.h"

namespace nuvrel::app {

class ViewScope;

struct SubscriptionInputs {
  view::SubscriptionHolder* holder = nullptr;
  // This computer's device id while its provision is usable; every checkout call passes it.
  std::function<std::optional<QString>()> usableDeviceId{};
  LegalLinks billingLegal{};
  // Opens a billing legal document in the browser; false when it could not.
  std::function<Future<bool>(QUrl)> openBillingLegal{};
};

// "123.45 HKD / month" (`unit` is the interval's word): integer division keeps every amount
// exact.
QString subscriptionPriceText(std::int64_t amountMinor, const QString& currency,
                              const QString& unit);

// The subscription card: the plan, the subscription state and every payment action, rebuilt
// from the holder's state on each change.
class TrialUpgradeCard final : public QWidget {
  Q_OBJECT

 public:
  TrialUpgradeCard(ViewScope& scope, SubscriptionInputs inputs, QWidget* parent = nullptr);

 private:
  void rebuild(const view::SubscriptionState& state);
  void openLegal(const QString& link);

  ViewScope& scope_;
  SubscriptionInputs inputs_;
  QWidget* body_ = nullptr;
  Subscription subscription_;
};

}  // namespace nuvrel::app

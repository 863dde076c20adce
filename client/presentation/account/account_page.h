#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "base/async/subscription.h"
#include "client/presentation/account/account_views.h"
#include "client/presentation/account/trial_upgrade_card.h"
#include "client/presentation/activation/activation_page.h"
#include "client/presentation/scope/page_factory.h"

namespace nuvrel::app {

class ViewScope;
class InfoCard;
class PageFrame;
class Spinner;

// What the account page works with beyond the scope's holders.
struct AccountInputs {
  view::AccountHolder* account = nullptr;
  SignInInputs signIn{};
  SubscriptionInputs subscription{};
  view::DeviceListHolder* devices = nullptr;
  // The secure sign-out of this computer (the sign-out holder's start).
  std::function<Future<void>()> startSecureSignOut{};
  // The root gate's blocking account screen, or none.
  std::function<QWidget*(QWidget*)> coldStartAccountPage{};
};

// The usage card of the account page (an information card keyed "account-usage-card").
class UsageCard final : public QWidget {
  Q_OBJECT

 public:
  UsageCard(ViewScope& scope, view::AccountHolder* account, QWidget* parent = nullptr);
  void show(const view::AccountState& state);
  InfoCard* card() const { return card_; }

 private:
  ViewScope& scope_;
  view::AccountHolder* account_;
  QPushButton* refresh_;
  Spinner* spinner_;
  InfoCard* card_;
};

// The account section: a placeholder while the account is being prepared, the sign-in page
// while no account is signed in, the root gate's blocking screen, or the account content.
class AccountPage final : public QWidget {
  Q_OBJECT

 public:
  enum class Shown { none, placeholder, signIn, coldStart, content };

  AccountPage(ViewScope& scope, AccountInputs inputs, ShellSectionContext context,
              QWidget* parent = nullptr);
  ~AccountPage() override;

  Shown shown() const { return shown_; }

 private:
  Shown decide() const;
  void rebuild();
  void showContent(const view::AccountState& state);
  void retranslate();

  ViewScope& scope_;
  AccountInputs inputs_;
  ShellSectionContext context_;
  // The holder the page started with records both billing phases.
  view::AccountHolder* billingObserver_;
  Shown shown_ = Shown::none;
  bool signInShown_ = false;
  QWidget* body_ = nullptr;
  PageFrame* frame_ = nullptr;
  UsageCard* usage_ = nullptr;
  QLabel* deviceError_ = nullptr;
  std::vector<Subscription> subscriptions_;
};

}  // namespace nuvrel::app

#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "client/customer/customer_access.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

class ViewScope;

enum class CheckoutPhase {
  idle,
  launching,
  confirmingForeground,
  confirmingBackground,
  awaitingCredential,
  confirmed,
  other
};

// What the blocking account page reads of the customer state.
struct CustomerAccessView {
  view::CustomerAccessStatus status = view::CustomerAccessStatus::initial;
  CheckoutPhase checkout = CheckoutPhase::idle;
  bool entitlementPaid = false;
  bool hasConnectionAccessIssue = false;
  std::optional<QString> errorCode{};
  std::optional<CustomerBlockReason> blockReason{};
  std::optional<QString> maintenanceMessage{};
  // The minimum supported version of the release controls; none without release controls.
  std::optional<QString> minimumVersion{};
  bool canStartTrialUpgrade = false;
  bool canShowStagingTrialClaim = false;
  bool trialClaiming = false;
  std::optional<QString> trialClaimErrorCode{};
  bool isUsageRefreshing = false;
  bool revokingDevice = false;
  std::int64_t usageLimitBytes = 0;

  // Loading, refreshing usage, revoking a device or claiming a trial.
  bool busy() const {
    return status == view::CustomerAccessStatus::loading || isUsageRefreshing || revokingDevice ||
           trialClaiming;
  }
  bool operator==(const CustomerAccessView&) const = default;
};

// Which blocking page the gate hands the shell, and what its retry does.
enum class ColdStartPage { none, continueUpgrade, retryBootstrap };
ColdStartPage coldStartAccountPage(const CustomerAccessView& customer);

enum class CustomerAccessLayout { trialUpgrade, stagingTrialClaim, explanation };
CustomerAccessLayout customerAccessLayout(const CustomerAccessView& customer);

// The explanation of layout 3: catalogue key of the title, the body text in `strings`.
struct CustomerAccessExplanation {
  int row = 7;
  QString title;
  QString body;
};
class AppLocalizations;
CustomerAccessExplanation customerAccessExplanation(const CustomerAccessView& customer,
                                                    const AppLocalizations& strings);

struct CustomerAccessActions {
  std::function<Future<void>()> retry;
  std::function<Future<void>()> signOut;
  std::function<Future<void>()> claimStagingFreeAccess;
  // The customer state after a claim, read when it completes.
  std::function<CustomerAccessView()> current;
  // The account screens' subscription card for the trial-upgrade layout, made in `parent`.
  std::function<QWidget*(QWidget* parent)> trialUpgradeCard;
};

// The blocking account page: centred, at most 480 wide, one of three layouts.
class CustomerAccessGate final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "customerAccessGate";
  static constexpr int kMaxWidth = 480;

  CustomerAccessGate(ViewScope& scope, CustomerAccessView customer, CustomerAccessActions actions,
                     QWidget* parent = nullptr);

  CustomerAccessLayout layoutKind() const { return layout_; }

 private:
  void retranslate();
  Future<void> claim();

  ViewScope& scope_;
  CustomerAccessView customer_;
  CustomerAccessActions actions_;
  CustomerAccessLayout layout_;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* primary_ = nullptr;
  QPushButton* signOut_ = nullptr;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

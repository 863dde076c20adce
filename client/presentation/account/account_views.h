#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>

#include "client/presentation/scope/holders.h"

// What the account page reads of the customer holder beyond the screen foundation's
// `CustomerState`: the entitlement, the whole usage record, the failure codes and the billing
// diagnostics. The composition binds an adapter over the customer holder.
namespace nuvrel::app::view {

enum class EntitlementSource { none, paid, trial, beta, temporaryAccess };
enum class EntitlementState { none, enabled, grace, suspended, ended };

struct AccountEntitlement {
  EntitlementSource source = EntitlementSource::none;
  EntitlementState state = EntitlementState::none;
  bool isPendingTrial = false;
  bool operator==(const AccountEntitlement&) const = default;
};

struct AccountUsage {
  QDateTime periodEnd{};
  QDateTime measuredAt{};
  std::int64_t usedBytes = 0;
  std::int64_t remainingBytes = 0;
  std::int64_t limitBytes = 0;
  std::int64_t warningAtBytes = 0;
  CustomerUsageState state = CustomerUsageState::normal;
  bool operator==(const AccountUsage&) const = default;
};

struct AccountState {
  CustomerAccessStatus status = CustomerAccessStatus::initial;
  std::optional<AccountEntitlement> entitlement{};
  std::optional<AccountUsage> usage{};
  std::optional<QString> usageErrorCode{};
  bool isUsageRefreshing = false;
  std::optional<QString> errorCode{};
  bool operator==(const AccountState&) const = default;
};

class AccountHolder : public Holder<AccountState> {
 public:
  // None is awaited by the page: progress and failures arrive as states.
  virtual void refreshUsage() = 0;
  virtual void refreshBilling() = 0;
  // The billing diagnostic recorder ("accountOpened", "accountLeft", ...).
  virtual void recordBilling(const QString& phase) = 0;
};

}  // namespace nuvrel::app::view

#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/async/future.h"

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

namespace nuvrel::app::view {

enum class CredentialOperation { none, ensure, remove };
enum class CredentialCommandStatus {
  none,
  pending,
  processing,
  acknowledged,
  deadLetter,
  superseded
};

// A device linked to the account, as the customer holder reports it.
struct AccountDevice {
  QString deviceId{};
  QString displayName{};
  QString platform{};  // "macos", "ios" or "android"
  std::optional<QString> model{};
  std::optional<QString> osVersion{};
  std::optional<QString> appVersion{};
  std::optional<QDateTime> lastSeenAt{};
  std::optional<QDateTime> revokedAt{};
  CredentialOperation operation = CredentialOperation::none;
  CredentialCommandStatus status = CredentialCommandStatus::none;
  bool isCurrent = false;
  bool canRevoke = false;

  bool isRevoked() const { return revokedAt.has_value(); }
  bool removalPending() const {
    return operation == CredentialOperation::remove &&
           (status == CredentialCommandStatus::pending ||
            status == CredentialCommandStatus::processing);
  }
  bool removalFailed() const {
    return operation == CredentialOperation::remove &&
           (status == CredentialCommandStatus::deadLetter ||
            status == CredentialCommandStatus::superseded);
  }
  bool operator==(const AccountDevice&) const = default;
};

struct DeviceListState {
  std::vector<AccountDevice> devices{};
  bool isDevicesRefreshing = false;
  std::optional<QString> devicesErrorCode{};
  std::optional<QString> revokingDeviceId{};
  std::map<QString, QString> deviceRemovalErrorCodes{};
  // The device holder's id of this computer.
  std::optional<QString> thisDeviceId{};
  bool operator==(const DeviceListState&) const = default;
};

// The customer holder's device side. Removals run there, one at a time, with their own time
// limit; a second call while one runs answers false.
class DeviceListHolder : public Holder<DeviceListState> {
 public:
  virtual void reconcileDeviceRemovals() = 0;
  virtual void refreshDevices() = 0;
  virtual Future<bool> revokeDevice(const QString& deviceId) = 0;
  virtual Future<bool> reconcileDeviceRemoval(const QString& deviceId) = 0;
  virtual Future<bool> submitOwnDeviceRemoval(const QString& deviceId) = 0;
};

}  // namespace nuvrel::app::view

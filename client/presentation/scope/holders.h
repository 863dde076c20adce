#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "packages/tunnel_domain/tunnel_enums.h"

// What the screens read of the state holders, and the operations they call. Each holder is
// seen through one small interface; the composition binds an adapter over the real holder, the
// screen tests a fake. The states here hold only the fields the screens read, under the
// holders' own field names.
namespace nuvrel::app::view {

// The state and the stream of later states of one holder.
template <class State>
class Holder {
 public:
  using StateCallback = std::function<void(const State&)>;
  virtual ~Holder() = default;
  virtual State state() const = 0;
  [[nodiscard]] virtual Subscription stream(StateCallback onState) = 0;
};

struct TunnelControlState {
  TunnelStatus status = TunnelStatus::disconnected;
  TunnelRoutingMode routingMode = TunnelRoutingMode::ai;
  bool isBusy = false;
  bool accessAvailable = false;
  bool accessResolved = false;
  std::optional<QString> installedNodeId{};
  bool isObservingExistingConnection = false;
  SystemExtensionStatus extensionStatus = SystemExtensionStatus::checking;
  std::optional<QString> extensionMessageKey{};
  std::optional<QString> errorMessageKey{};
  std::optional<QString> errorMessageParameter{};

  bool operator==(const TunnelControlState&) const = default;
};

class TunnelControlHolder : public Holder<TunnelControlState> {
 public:
  virtual Future<void> connect() = 0;
  virtual Future<void> disconnect(bool manual = true) = 0;
  virtual Future<void> continueExtensionSetup() = 0;
  virtual Future<void> refreshExtensionStatus(bool pollInstalling = false) = 0;
};

struct ActivationState {
  bool signedIn = false;  // an account is signed in
  bool busy = false;
  bool restoreSessionFailed = false;  // the message is restoreSessionFailed
  // The registration status is open or unconfigured: the sign-in sheet also offers sign-up.
  bool registrationOpen = true;

  bool operator==(const ActivationState&) const = default;
};

using ActivationHolder = Holder<ActivationState>;

enum class StartupSafetyStatus { checking, ready, shutdownBlocked, startupFailed };
struct StartupSafetyState {
  StartupSafetyStatus status = StartupSafetyStatus::checking;
  bool operator==(const StartupSafetyState&) const = default;
};
using StartupSafetyHolder = Holder<StartupSafetyState>;

enum class SecureSignOutStatus { checking, idle, running, pending, complete };
struct SecureSignOutState {
  SecureSignOutStatus status = SecureSignOutStatus::checking;
  // Pending because the keychain cannot be read, not because a sign-out is known unfinished.
  bool keychainUnavailable = false;
  // Pending because the recorded sign-out was damaged: the user is asked to sign out again.
  bool stillPending = false;
  // checking, running or pending: the sign-out decides what the shell offers.
  bool isBlocking() const {
    return status == SecureSignOutStatus::checking || status == SecureSignOutStatus::running ||
           status == SecureSignOutStatus::pending;
  }
  bool operator==(const SecureSignOutState&) const = default;
};
using SecureSignOutHolder = Holder<SecureSignOutState>;

enum class CustomerAccessStatus { initial, loading, ready, blocked, failed };
enum class CustomerUsageState { normal, warning, exhausted };

struct CustomerUsage {
  std::int64_t usedBytes = 0;
  std::int64_t remainingBytes = 0;
  std::int64_t limitBytes = 1;
  CustomerUsageState state = CustomerUsageState::normal;
  bool operator==(const CustomerUsage&) const = default;
};

struct CustomerState {
  CustomerAccessStatus status = CustomerAccessStatus::initial;
  std::optional<CustomerUsage> usage{};
  bool isUsageRefreshing = false;
  std::optional<QString> revokingDeviceId{};
  bool trialClaiming = false;  // trialClaimStatus is claiming
  // The entitlement is paid and ended.
  bool paidEntitlementEnded = false;
  bool requiresTrialUpgrade = false;
  bool canShowStagingTrialClaim = false;

  bool operator==(const CustomerState&) const = default;
};

class CustomerHolder : public Holder<CustomerState> {
 public:
  virtual Future<void> refreshUsage(bool refreshEntitlement = false) = 0;
};

struct DeviceState {
  bool isLoading = false;
  bool hasDeviceId = false;
  std::optional<QString> errorCode{};
  std::optional<QString> leaseFailureCode{};
  bool deviceLimitReached = false;
  // A requested node choice is recorded (being applied, or failed and kept).
  bool nodeSelectionPending = false;
  bool hasUsableProvision = false;
  // The device's connection summary allows mode full.
  bool fullModeAllowed = false;

  bool operator==(const DeviceState&) const = default;
};

using DeviceHolder = Holder<DeviceState>;

struct RoutingCatalogState {
  bool hasCatalog = false;
  bool isBusy = false;
  bool loadFailed = false;
  std::optional<QString> messageKey{};

  bool operator==(const RoutingCatalogState&) const = default;
};

using RoutingCatalogHolder = Holder<RoutingCatalogState>;

}  // namespace nuvrel::app::view

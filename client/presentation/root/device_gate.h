#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "client/presentation/root/customer_access_gate.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

struct GateAccount {
  QString userId;
  QString email;
  bool operator==(const GateAccount&) const = default;
};

// What the gate reads of the customer state.
struct GateCustomer {
  CustomerAccessView access{};
  bool allowsProtectedConnection = false;
  bool requiresTrialUpgrade = false;
  std::optional<QString> checkoutErrorCode{};
  bool usagePresent = false;
  bool usageExhausted = false;
  bool usageErrorOrRefreshing = false;
  int activeDevices = 0;
  bool operator==(const GateCustomer&) const = default;
};

// What the gate reads of the device state.
struct GateDevice {
  bool deviceLimitReached = false;
  std::optional<QString> deviceId{};
  // The device id of the stored provision, or none without one.
  std::optional<QString> provisionDeviceId{};
  bool hasUsableProvision = false;
  std::optional<QString> offlineFailureCode{};
  bool operator==(const GateDevice&) const = default;
};

// The holders the gate reads and drives; the composition binds them.
struct DeviceGateCollaborators {
  std::function<std::optional<GateAccount>()> account;
  std::function<view::SecureSignOutStatus()> signOutStatus;
  std::function<view::StartupSafetyStatus()> startupStatus;
  std::function<GateCustomer()> customer;
  std::function<GateDevice()> device;
  // The customer holder.
  std::function<Future<void>()> refreshCustomer;
  std::function<Future<void>()> refreshBilling;
  std::function<Future<void>()> recoverTrialUpgradeAfterRestart;
  std::function<Future<bool>(QString deviceId)> reconcileProtectedConnection;
  std::function<void()> invalidateBillingAccount;
  // Turns a confirmed checkout back to awaitingCredential with "billing.credential_pending".
  std::function<void()> requireCredentialRecovery;
  // Asks the billing side whether the checkout for this device has been paid.
  std::function<Future<void>(QString deviceId)> checkPaymentConfirmation;
  // Turns the customer state to failed with "tunnel.stop_unconfirmed".
  std::function<void()> requireTunnelRecovery;
  bool nativeRuntimeInUse = false;
  // The device holder.
  std::function<Future<void>()> restoreLocalProvision;
  std::function<Future<void>()> bootstrapDevice;
  // Carries a node chosen while signed out into the enrollment.
  std::function<Future<void>()> reconcileGuestNodeSelection;
  // The routing catalog's load; absent without a routing catalog holder.
  std::function<Future<void>()> loadRoutingCatalog;
  // Whether the routing catalog holder has a catalog already.
  std::function<bool()> routingCatalogLoaded;
  // Tunnel control.
  std::function<void()> holdConnectionsUntilAuthorized;
  std::function<void()> blockConnectionsForSecureSignOut;
  std::function<void()> allowConnectionsAfterAuthentication;
  // Absent when the product runtime is not configured.
  std::function<Future<void>()> restoreExistingConnection;
  // Whether the tunnel was active or starting, so it is to be resumed after a profile change.
  std::function<bool()> shouldResumeAfterProfileMutation;
  // Stops the tunnel; false when the stop could not be confirmed.
  std::function<Future<bool>()> disconnectAndConfirm;
  // Reconnects after a confirmed profile change when `resume` is set.
  std::function<Future<void>(bool resume)> resumeAfterConfirmedProfileMutation;
  // The lifecycle holder's authorized resume recovery.
  std::function<void(std::function<Future<void>()>)> setAuthorizedResumeRecovery;
  // The bootstrap-pending flag changed: the shell rebuilds.
  std::function<void(bool)> bootstrapPendingChanged;
};

// The sign-in bootstrap gate: keeps the account-bound work in step with the account. Every
// piece of work carries the account scope it began under and gives up once that scope is gone.
class DeviceGate {
 public:
  explicit DeviceGate(DeviceGateCollaborators collaborators);
  ~DeviceGate();
  DeviceGate(const DeviceGate&) = delete;
  DeviceGate& operator=(const DeviceGate&) = delete;

  // Gate start.
  void start();
  // Gate end: no more work, no resume recovery.
  void dispose();

  Future<void> bootstrap();
  Future<void> recoverAfterResume();
  Future<void> recoverAuthorizedTunnel();
  // The paid-upgrade continuation, single flight: the blocking page's paid retry and the
  // checkout's confirmation call it.
  Future<void> continueVerifiedUpgrade();

  // The reactions to state changes.
  void startupChanged(view::StartupSafetyStatus previous, view::StartupSafetyStatus next);
  void accountChanged(const std::optional<GateAccount>& previous,
                      const std::optional<GateAccount>& next);
  void signOutChanged(view::SecureSignOutStatus previous, view::SecureSignOutStatus next);
  void customerChanged(const GateCustomer& previous, const GateCustomer& next);
  void deviceChanged(const GateDevice& previous, const GateDevice& next);

  bool accountBootstrapPending() const { return accountBootstrapPending_; }
  std::int64_t accountGeneration() const { return accountGeneration_; }
  bool isBootstrapping() const { return pendingBootstrap_.has_value(); }
  bool isContinuingUpgrade() const { return pendingUpgrade_.has_value(); }
  bool resumeAfterUpgrade() const { return resumeAfterUpgrade_; }

 private:
  struct Scope {
    std::int64_t generation;
    QString userId;
  };

  bool signOutBusy() const;
  bool canBootstrap() const;
  std::optional<Scope> currentScope() const;
  bool isCurrent(const Scope& scope) const;
  bool deviceLimitBlocksRegistration() const;
  static bool accessConfirmedUnavailable(const GateCustomer& customer);
  void setAccountBootstrapPending(bool pending);
  void invalidateAccountWork(bool rerun);
  Future<void> runBootstrap(Scope scope);
  Future<void> bootstrapAndSettle(Scope scope);
  Future<void> runTunnelRecovery(std::uint64_t generation);
  Future<void> upgradeAndSettle(Scope scope);
  Future<void> runVerifiedUpgradeRecovery(Scope scope);
  Future<void> runVerifiedUpgradeWithRuntime(Scope scope);
  Future<void> runVerifiedUpgradeWithoutRuntime(Scope scope);
  void holdUpgradeForCredentialRetry();

  DeviceGateCollaborators c_;
  bool mounted_ = false;
  std::int64_t accountGeneration_ = 0;
  std::optional<QString> accountUserId_;
  std::optional<Future<void>> pendingBootstrap_;
  std::uint64_t bootstrapRun_ = 0;
  bool bootstrapAgain_ = false;
  bool accountBootstrapPending_ = false;
  std::optional<std::int64_t> bootstrappedGeneration_;
  std::optional<Future<void>> pendingRecovery_;
  std::uint64_t recoveryGeneration_ = 0;
  std::optional<Future<void>> pendingUpgrade_;
  std::uint64_t upgradeRun_ = 0;
  // The tunnel the continuation stopped is to be resumed at its end.
  bool resumeAfterUpgrade_ = false;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

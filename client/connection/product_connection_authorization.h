#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/async/subscription.h"

namespace nuvrel::app {

// What the five holders say about connecting, mapped by the composition root (this folder
// builds before the account folders, so it cannot read their states itself).
struct ConnectionAuthorizationFacts {
  enum class StartupSafety { checking, clear, shutdownBlocked, startupFailed };
  enum class SignOut { checking, idle, running, pending };
  enum class Customer { initial, loading, failed, ready, blocked };
  enum class DeviceAccess { unknown, available, readError, confirmedUnavailable };

  StartupSafety startupSafety = StartupSafety::checking;
  SignOut signOut = SignOut::checking;
  bool signedIn = false;
  bool activationBusy = false;
  Customer customer = Customer::initial;
  // With a ready customer: whether the usage is exhausted; none while it is unknown.
  std::optional<bool> usageExhausted;
  bool checkoutAwaitingCredential = false;
  DeviceAccess deviceAccess = DeviceAccess::unknown;
  bool hasUsableProvision = false;

  friend bool operator==(const ConnectionAuthorizationFacts&,
                         const ConnectionAuthorizationFacts&) = default;
};

// False only for a confirmed denial, none while anything is unknown, else true: a customer
// refresh that failed offline must not stop a tunnel that still runs.
std::optional<bool> productConnectionAuthorization(const ConnectionAuthorizationFacts& facts);

// One holder's part of the facts: writes its fields and signals its changes.
struct AuthorizationFactSource {
  std::function<void(ConnectionAuthorizationFacts&)> apply;
  std::function<Subscription(std::function<void()> onChange)> listen;
};

using AuthorizationListener = std::function<void(std::optional<bool>)>;
using AuthorizationStream = std::function<Subscription(AuthorizationListener onValue)>;

// The value now on listen, then one value per change of any source.
AuthorizationStream watchProductConnectionAuthorization(
    std::vector<AuthorizationFactSource> sources);

}  // namespace nuvrel::app

/*
 * Reduces the connection facts to one answer: false for a known denial, none while something is
 * undecided, true otherwise. The watcher works that answer out again from all sources whenever one
 * reports a change.
 */
#include "client/connection/product_connection_authorization.h"

#include <memory>

namespace nuvrel::app {

std::optional<bool> productConnectionAuthorization(const ConnectionAuthorizationFacts& facts) {
  using F = ConnectionAuthorizationFacts;
  const bool customerReady = facts.customer == F::Customer::ready;
  // 1. Confirmed denials.
  if (facts.startupSafety == F::StartupSafety::shutdownBlocked ||
      facts.startupSafety == F::StartupSafety::startupFailed ||
      facts.signOut == F::SignOut::running || facts.signOut == F::SignOut::pending ||
      (!facts.signedIn && !facts.activationBusy) || facts.customer == F::Customer::blocked ||
      (customerReady && facts.usageExhausted == true) || facts.checkoutAwaitingCredential ||
      facts.deviceAccess == F::DeviceAccess::confirmedUnavailable) {
    // Being signed out denies only while no activation is busy; during one, the answer falls
    // through to none.
    return false;
  }
  // 2. Anything not known yet.
  if (facts.startupSafety == F::StartupSafety::checking || facts.signOut == F::SignOut::checking ||
      !facts.signedIn || !customerReady || !facts.usageExhausted.has_value() ||
      !facts.hasUsableProvision) {
    return std::nullopt;
  }
  return true;
}

AuthorizationStream watchProductConnectionAuthorization(
    std::vector<AuthorizationFactSource> sources) {
  return [sources = std::move(sources)](AuthorizationListener onValue) {
    // Starts from fresh facts each time and applies the sources in order, so a later one can
    // overwrite an earlier.
    auto compute = [sources, onValue] {
      ConnectionAuthorizationFacts facts;
      for (const auto& source : sources) source.apply(facts);
      onValue(productConnectionAuthorization(facts));
    };
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    // Listening starts before the first compute, so no change is missed in between; onValue runs
    // before the Subscription is returned.
    for (const auto& source : sources) subscriptions->push_back(source.listen(compute));
    compute();
    return Subscription([subscriptions] { subscriptions->clear(); });
  };
}

}  // namespace nuvrel::app

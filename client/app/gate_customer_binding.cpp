#include "client/app/gate_customer_binding.h"

#include "client/app/composition_context.h"

namespace nuvrel::app {

void bindGateCustomer(DeviceGateCollaborators& c, CompositionContext& context) {
  // Seam: these read the screens' customer and sign-out holders and ask nothing of the
  // customer side; the customer holder's refreshes, billing, trial upgrade and protected
  // connection reconciliation bind here once it is composed.
  ViewScopeHolders* holders = &context.holders;
  c.customer = [holders] {
    const view::CustomerState state = holders->customer->state();
    GateCustomer customer;
    customer.usagePresent = state.usage.has_value();
    customer.usageExhausted =
        state.usage && state.usage->state == view::CustomerUsageState::exhausted;
    customer.usageErrorOrRefreshing = state.isUsageRefreshing;
    customer.requiresTrialUpgrade = state.requiresTrialUpgrade;
    customer.allowsProtectedConnection = state.status == view::CustomerAccessStatus::ready;
    return customer;
  };
  c.signOutStatus = [holders] { return holders->secureSignOut->state().status; };
  c.refreshCustomer = [] { return Future<void>::ready(); };
  c.refreshBilling = [] { return Future<void>::ready(); };
  c.recoverTrialUpgradeAfterRestart = [] { return Future<void>::ready(); };
  c.reconcileProtectedConnection = [](QString) { return Future<bool>::ready(false); };
  c.invalidateBillingAccount = [] {};
  c.continueVerifiedUpgrade = [] { return Future<void>::ready(); };
}

}  // namespace nuvrel::app

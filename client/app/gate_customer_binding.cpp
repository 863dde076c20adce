/*
 * Fills the device gate's customer and sign-out callbacks with small closures over raw pointers,
 * so the holders behind them must outlive the gate. State is read again on each call, and nothing
 * is cached here. The customer holder itself is looked up once, at binding time, and its presence
 * decides which set of callbacks is installed.
 */
#include "client/app/gate_customer_binding.h"

#include "client/app/composition_context.h"
#include "client/app/customer_views.h"

namespace nuvrel::app {

void bindGateCustomer(DeviceGateCollaborators& c, CompositionContext& context) {
  ViewScopeHolders* holders = &context.views.holders;
  c.signOutStatus = [holders] { return holders->secureSignOut->state().status; };
  CustomerCubit* customer = context.account.customer.get();
  if (customer == nullptr) {
    // Without a customer holder these callbacks are inert: reads give a default GateCustomer,
    // refreshes complete at once and the reconciliation answers false, so a waiting caller is not
    // held up.
    c.customer = [] { return GateCustomer{}; };
    c.refreshCustomer = [] { return Future<void>::ready(); };
    c.refreshBilling = [] { return Future<void>::ready(); };
    c.recoverTrialUpgradeAfterRestart = [] { return Future<void>::ready(); };
    c.reconcileProtectedConnection = [](QString) { return Future<bool>::ready(false); };
    c.invalidateBillingAccount = [] {};
    return;
  }
  c.customer = [customer] { return gateCustomer(customer->state()); };
  c.refreshCustomer = [customer] { return customer->refresh(); };
  c.refreshBilling = [customer] { return customer->refreshBilling(); };
  c.recoverTrialUpgradeAfterRestart = [customer] {
    return customer->recoverTrialUpgradeAfterRestart();
  };
  c.reconcileProtectedConnection = [customer](QString deviceId) {
    return customer->reconcileProtectedConnection(std::move(deviceId));
  };
  c.invalidateBillingAccount = [customer] { customer->invalidateBillingAccount(); };
  c.requireCredentialRecovery = [customer] { customer->requireCredentialRecovery(); };
  c.checkPaymentConfirmation = [customer](QString deviceId) {
    return customer->checkPaymentConfirmation(std::move(deviceId));
  };
  c.requireTunnelRecovery = [customer] { customer->requireTunnelRecovery(); };
}

}  // namespace nuvrel::app

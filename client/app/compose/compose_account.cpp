// The account step: the customer holder, start-up safety and the secure sign-out over the
// runtime and the connection holders, and the runtime restore order that runs over them.
#include "client/app/compose/compose.h"

#include "client/app/composition_hooks.h"
#include "client/app/runtime_repositories.h"
#include "client/connection/product_runtime.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {
namespace {

// Adapts a yes-or-no future to one without a result: false completes just as true does. The future
// is taken by value so that the coroutine owns it while it is suspended.
Future<void> discardResult(Future<bool> work) { co_await work; }

// The customer holder over the bundle's customer repository: the account's, or the
// placeholder's that fails every request.
void buildCustomer(CompositionContext& context) {
  // The repositories must already be composed, as the bundle is dereferenced without a check.
  RuntimeRepositories& bundle = *context.runtime.repositories;
  // Both callbacks copy the launcher, because this local is gone by the time a checkout or portal
  // is opened.
  const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
  CustomerCubit::Options options{
      .openCheckout = [launcher](QUrl url) { return launcher.openStripeCheckout(std::move(url)); },
      .openPortal = [launcher](QUrl url) { return launcher.openStripePortal(std::move(url)); }};
  const bool usesNativeRuntime = bundle.hasRuntime();
  context.account.customer = std::make_unique<CustomerCubit>(
      *bundle.secureStore, *bundle.customer,
      StagingTrialClaimEligibility::forCustomerTrial(context.manifest), usesNativeRuntime,
      std::move(options), context.scheduler, context.events);
}

// The secure sign-out over the account, the customer, tunnel control and start-up safety.
void buildSecureSignOut(CompositionContext& context) {
  // Without an activation holder there is no account to sign out. secureSignOut then stays
  // unassigned, and the restore steps below test isAssigned() before they use it.
  if (!context.runtime.activation || !context.account.customer) return;
  // The callbacks below copy these raw pointers, so the holders must outlive the sign-out cubit
  // and must not be replaced after this point. A holder composed later would be captured as null.
  ActivationCubit* activation = context.runtime.activation;
  AuthRepositoryContract* auth = context.runtime.repositories->auth;
  CustomerCubit* customer = context.account.customer.get();
  TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
  StartupSafetyCubit* startup = context.account.startupSafety.get();
  // The sign-out uses the account composition's own store where there is one, and otherwise the
  // store the bundle carries.
  SecureAuthStore* store = context.runtime.accountComposition
                               ? &context.runtime.accountComposition->store()
                               : context.runtime.repositories->secureStore;
  RuntimeRepositories* bundle = context.runtime.repositories.get();
  SignOutDeviceRepository* device = bundle->device;
  DeviceCubit* deviceHolder = context.connection.device.get();
  RoutingCatalogCubit* routing = context.connection.routingCatalog.get();
  // The hooks are filled in two passes: four steps are set directly, and the rest go through
  // targets, which bindSignOutHooks() joins to them.
  SecureSignOutHooks hooks;
  hooks.stopTunnel = [tunnel] { return tunnel->disconnectAndConfirm(); };
  hooks.revokeDevice = [device](const QString& key) { return device->revokeForSignOut(key); };
  hooks.pollDeviceRevocation = [device] { return device->pollSignOutRevocation(); };
  hooks.logout = [auth] { return auth->logout(); };
  SignOutHookTargets targets;
  targets.invalidateBillingAccount = [customer] { customer->invalidateBillingAccount(); };
  targets.blockConnections = [tunnel] { tunnel->blockConnectionsForSecureSignOut(); };
  // The bundle blocks synchronously, so the callback returns a finished future: the block is
  // already in force when the caller gets it. allowPersistence has the same shape.
  targets.blockRuntime = [bundle] {
    bundle->blockForSecureSignOut();
    return Future<void>::ready();
  };
  targets.allowPersistence = [bundle] {
    bundle->allowAfterSecureSignOut();
    return Future<void>::ready();
  };
  targets.allowConnections = [tunnel] { tunnel->allowConnectionsAfterSecureSignOut(); };
  targets.clearLocalDevice = [device] { return device->clearLocalDevice(); };
  targets.installation = context.runtime.installation.get();
  // The routing catalog is composed only with a runtime, so it alone is checked for null; the
  // other holders are used as they are.
  targets.complete = {[routing] {
                        if (routing != nullptr) routing->clear();
                      },
                      [activation] { activation->completeSecureSignOut(); },
                      [deviceHolder] { deviceHolder->completeSecureSignOut(); },
                      [customer] { customer->completeSecureSignOut(); },
                      [startup] { startup->confirmShutdownForSecureSignOut(); }};
  // Has to run before the hooks are moved into the cubit on the next statement, since nothing
  // binds them afterwards.
  bindSignOutHooks(hooks, std::move(targets));
  context.account.ownedSecureSignOut = std::make_unique<SecureSignOutCubit>(
      *store, std::move(hooks), context.scheduler, newSignOutKey);
  // Ownership stays with ownedSecureSignOut; the assigned slot only receives the raw pointer.
  context.account.secureSignOut.assign(context.account.ownedSecureSignOut.get());
}

}  // namespace

// The order matters: the secure sign-out takes raw pointers to the customer and start-up safety
// holders, so both are created first. Tunnel control must exist before this step, because its
// pointer is captured here.
void composeAccount(CompositionContext& context) {
  buildCustomer(context);
  TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
  CompositionContext* composed = &context;
  // The restore steps are built when the restore runs, not here, so they see the secure sign-out
  // that is assigned only after this statement.
  context.account.startupSafety = std::make_unique<StartupSafetyCubit>(
      [composed] { return restoreSession(sessionRestoreSteps(*composed)); },
      [tunnel]() -> Future<void> { return discardResult(tunnel->disconnectAndConfirm()); },
      context.scheduler);
  buildSecureSignOut(context);
}

// The restore-session step over whichever account holders are composed.
SessionRestoreSteps sessionRestoreSteps(CompositionContext& context) {
  // The callbacks keep a pointer to the context and look the holders up when called, so the
  // context must outlive the steps. The installation pointer is the exception: it is read right
  // away.
  CompositionContext* c = &context;
  SessionRestoreSteps steps;
  steps.installation = context.runtime.installation.get();
  steps.startSignOut = [c] {
    return c->account.secureSignOut.isAssigned() ? c->account.secureSignOut.get().start()
                                                 : Future<void>::ready();
  };
  // With no sign-out composed the status reads idle and startSignOut completes at once, so the
  // restore needs no separate path for that case.
  steps.signOutStatus = [c] {
    return c->account.secureSignOut.isAssigned() ? c->account.secureSignOut.get().state().status
                                                 : SecureSignOutStatus::idle;
  };
  steps.restoreActivation = [c] {
    return c->runtime.activation ? c->runtime.activation->restore() : Future<void>::ready();
  };
  // Unlike the activation, the lifecycle holder is not optional here: composeLifecycle() must have
  // run before the restore does.
  steps.restoreLifecycle = [c] { return c->support.lifecycle->restore(); };
  return steps;
}

// Each call builds a new launcher over the same channel name and returns it by value, so callers
// can keep their own copy.
MethodChannelExternalUrlLauncher externalUrls(CompositionContext& context) {
  return MethodChannelExternalUrlLauncher(
      MethodChannel(context.messenger, MethodChannelExternalUrlLauncher::kChannelName));
}

// The runtime restore order: the installation preparation, the secure sign-out restore, and
// the start-up safety restore unless the sign-out is still busy.
Future<void> restoreInOrder(CompositionContext* context) {
  // Each stage is passed as a callback, so no stage starts merely because this call is being put
  // together. The callbacks hold the context pointer, which must stay valid until the returned
  // future completes.
  return restoreRuntime([context] { return context->runtime.installation->prepare(); },
                        [context] {
                          return context->account.secureSignOut.isAssigned()
                                     ? context->account.secureSignOut.get().restore()
                                     : Future<void>::ready();
                        },
                        [context] { return context->account.startupSafety->restore(); },
                        [context] {
                          // Asked as a question and not passed as a value, so the answer can
                          // reflect the status that the sign-out restore has left behind. Without
                          // a sign-out it is false, and start-up safety is not held back.
                          return context->account.secureSignOut.isAssigned() &&
                                 signOutBusy(context->account.secureSignOut.get().state().status);
                        });
}

}  // namespace nuvrel::app

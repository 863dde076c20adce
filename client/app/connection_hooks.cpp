/*
 * Translates the states of the account, device and tunnel holders into the facts a connection is
 * authorized on, and picks how tunnel system events are handled. Each source pairs a function that
 * writes its own fields of a shared facts object with one that subscribes to changes of the holder
 * behind them. The sources and handlers keep plain pointers into the composition, so the context
 * must outlive them.
 */
#include "client/app/connection_hooks.h"

#include "client/app/composition_context.h"

namespace nuvrel::app {
namespace {

using Facts = ConnectionAuthorizationFacts;

// The switch has no default, so a compiler can warn when a new status is left out. A value outside
// the enum comes out as startupFailed, not as clear.
Facts::StartupSafety startupFact(view::StartupSafetyStatus status) {
  switch (status) {
    case view::StartupSafetyStatus::checking:
      return Facts::StartupSafety::checking;
    case view::StartupSafetyStatus::ready:
      return Facts::StartupSafety::clear;
    case view::StartupSafetyStatus::shutdownBlocked:
      return Facts::StartupSafety::shutdownBlocked;
    case view::StartupSafetyStatus::startupFailed:
      break;
  }
  return Facts::StartupSafety::startupFailed;
}

// A completed sign-out counts as idle: for authorization it matters only whether one is under way.
Facts::SignOut signOutFact(view::SecureSignOutStatus status) {
  switch (status) {
    case view::SecureSignOutStatus::checking:
      return Facts::SignOut::checking;
    case view::SecureSignOutStatus::running:
      return Facts::SignOut::running;
    case view::SecureSignOutStatus::pending:
      return Facts::SignOut::pending;
    case view::SecureSignOutStatus::idle:
    case view::SecureSignOutStatus::complete:
      break;
  }
  return Facts::SignOut::idle;
}

Facts::Customer customerFact(view::CustomerAccessStatus status) {
  switch (status) {
    case view::CustomerAccessStatus::initial:
      return Facts::Customer::initial;
    case view::CustomerAccessStatus::loading:
      return Facts::Customer::loading;
    case view::CustomerAccessStatus::ready:
      return Facts::Customer::ready;
    case view::CustomerAccessStatus::blocked:
      return Facts::Customer::blocked;
    case view::CustomerAccessStatus::failed:
      break;
  }
  return Facts::Customer::failed;
}

Facts::DeviceAccess deviceFact(DeviceAccessStatus status) {
  switch (status) {
    case DeviceAccessStatus::available:
      return Facts::DeviceAccess::available;
    case DeviceAccessStatus::readError:
      return Facts::DeviceAccess::readError;
    case DeviceAccessStatus::confirmedUnavailable:
      return Facts::DeviceAccess::confirmedUnavailable;
    // Not having read the access yet is kept apart from a confirmed absence and from a read error,
    // so a device still loading is reported as unknown.
    case DeviceAccessStatus::uninitialized:
    case DeviceAccessStatus::loading:
      break;
  }
  return Facts::DeviceAccess::unknown;
}

}  // namespace

// Both conditions are needed, as the status alone does not tell whether an operation is in
// progress.
bool routingEditAllowed(const TunnelControlState& state) {
  return state.status == TunnelStatus::disconnected && !state.isBusy;
}

std::function<Future<void>(TunnelSystemEvent)> systemEventHandler(TunnelControlCubit& tunnel,
                                                                  MacOsSingBoxTunnelEngine& engine,
                                                                  bool hasRuntime) {
  TunnelControlCubit* control = &tunnel;
  // With a runtime the event's content is ignored: any event leads to restoring the existing
  // connection, and the engine is not involved.
  if (hasRuntime) {
    return [control](TunnelSystemEvent) { return control->restoreExistingConnection(); };
  }
  MacOsSingBoxTunnelEngine* owner = &engine;
  // Without a runtime, tunnel control gets the event together with a callback to the engine's own
  // handler, so it is tunnel control that decides on the call.
  return [control, owner](TunnelSystemEvent event) {
    return control->handleSystemEvent(
        event, [owner](TunnelSystemEvent e) { return owner->handleSystemEvent(e); });
  };
}

std::vector<AuthorizationFactSource> authorizationSources(CompositionContext& context) {
  // Only the address of the holders is taken here; their members are looked up when a source is
  // read or subscribed to, so they may be filled in later. The device and customer pointers are
  // copied now, so the device holder must already exist.
  ViewScopeHolders* holders = &context.views.holders;
  DeviceCubit* device = context.connection.device.get();
  std::vector<AuthorizationFactSource> sources;
  sources.push_back({[holders](Facts& facts) {
                       const view::ActivationState state = holders->activation->state();
                       facts.signedIn = state.signedIn;
                       facts.activationBusy = state.busy;
                     },
                     [holders](std::function<void()> onChange) {
                       return changesOf(holders->activation)(std::move(onChange));
                     }});
  // The customer holder as the screens see it, and the checkout's wait for this Mac's
  // credential, which only the holder itself knows.
  CustomerCubit* customer = context.account.customer.get();
  sources.push_back({[holders, customer](Facts& facts) {
                       const view::CustomerState state = holders->customer->state();
                       facts.customer = customerFact(state.status);
                       // Usage is judged only for a ready customer with usage data. Otherwise
                       // usageExhausted keeps the value the caller's facts came with.
                       if (state.status == view::CustomerAccessStatus::ready && state.usage) {
                         facts.usageExhausted =
                             state.usage->state == view::CustomerUsageState::exhausted;
                       }
                       facts.checkoutAwaitingCredential =
                           customer != nullptr && customer->state().checkoutStatus ==
                                                      CustomerCheckoutStatus::awaitingCredential;
                     },
                     [holders, customer](std::function<void()> onChange) {
                       // Listening to the customer holder itself also covers changes of its
                       // checkout status, which the reader above takes from there. The view holder
                       // is the fallback when there is none, and the checkout fact is then false.
                       if (customer != nullptr) return changesOf(customer)(std::move(onChange));
                       return changesOf(holders->customer)(std::move(onChange));
                     }});
  sources.push_back({[device](Facts& facts) {
                       const DeviceState state = device->state();
                       facts.deviceAccess = deviceFact(state.accessStatus());
                       facts.hasUsableProvision = state.hasUsableProvision();
                     },
                     changesOf(device)});
  sources.push_back({[holders](Facts& facts) {
                       facts.signOut = signOutFact(holders->secureSignOut->state().status);
                     },
                     [holders](std::function<void()> onChange) {
                       return changesOf(holders->secureSignOut)(std::move(onChange));
                     }});
  sources.push_back({[holders](Facts& facts) {
                       facts.startupSafety = startupFact(holders->startupSafety->state().status);
                     },
                     [holders](std::function<void()> onChange) {
                       return changesOf(holders->startupSafety)(std::move(onChange));
                     }});
  return sources;
}

}  // namespace nuvrel::app

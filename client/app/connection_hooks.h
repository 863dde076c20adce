#pragma once

#include <functional>

#include "base/async/future.h"
#include "client/app/composition_hooks.h"
#include "client/connection/macos_sing_box_tunnel_engine.h"
#include "client/connection/product_connection_authorization.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

struct CompositionContext;

// Listens to one holder's state changes, whatever the state.
template <class Holder>
ChangeSource changesOf(Holder* holder) {
  return [holder](std::function<void()> onChange) {
    return holder->stream([onChange](const auto&) { onChange(); });
  };
}

// Whether the routing choices may change now: only while disconnected and not busy.
bool routingEditAllowed(const TunnelControlState& state);

// Sleep, wake and network changes: with a runtime the existing connection is restored
// whatever the event; without one the engine handles it.
std::function<Future<void>(TunnelSystemEvent)> systemEventHandler(TunnelControlCubit& tunnel,
                                                                  MacOsSingBoxTunnelEngine& engine,
                                                                  bool hasRuntime);

// The authorization facts of the screens' holders in the composition, read at each change.
std::vector<AuthorizationFactSource> authorizationSources(CompositionContext& context);

}  // namespace nuvrel::app

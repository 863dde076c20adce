/*
 * Admission compares the id in the gate's shared state with the id a lease carries, so releasing
 * twice, or after a newer lease was admitted, leaves the current holder alone.
 */
#include "host/native_runtime/native_tunnel_mutation_gate.h"

namespace nuvrel::host {

NativeTunnelMutationGate& NativeTunnelMutationGate::shared() {
  static NativeTunnelMutationGate gate;
  return gate;
}

std::optional<NativeTunnelMutationGate::Lease> NativeTunnelMutationGate::tryAcquire() {
  if (state_->activeId) return std::nullopt;
  const QUuid id = QUuid::createUuid();
  state_->activeId = id;
  return Lease(state_, id);
}

void NativeTunnelMutationGate::release(const Lease& lease) {
  if (lease.gate_ != state_) return;
  if (state_->activeId == lease.id_) state_->activeId.reset();
}

}  // namespace nuvrel::host

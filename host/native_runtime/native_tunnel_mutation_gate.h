#pragma once

#include <QUuid>
#include <memory>
#include <optional>

namespace nuvrel::host {

// Admits one native tunnel mutation at a time and refuses the others at once; it never queues.
// Main thread only: a check-and-set there is never interleaved with another task.
class NativeTunnelMutationGate {
 private:
  struct State {
    std::optional<QUuid> activeId;
  };

 public:
  // One admission. A copy names the same admission; dropping one frees nothing, only
  // release() does. It keeps its gate's state alive, so a lease never dangles.
  class Lease {
   public:
    const QUuid& id() const noexcept { return id_; }
    // True from tryAcquire() until its release(), and never again after that.
    bool isCurrent() const { return gate_->activeId == id_; }

   private:
    friend class NativeTunnelMutationGate;
    Lease(std::shared_ptr<State> gate, QUuid id) : gate_(std::move(gate)), id_(id) {}

    std::shared_ptr<State> gate_;
    QUuid id_;
  };

  NativeTunnelMutationGate() = default;
  NativeTunnelMutationGate(const NativeTunnelMutationGate&) = delete;
  NativeTunnelMutationGate& operator=(const NativeTunnelMutationGate&) = delete;

  // The one gate of the process, made on first use and kept until the process ends.
  static NativeTunnelMutationGate& shared();

  // A new lease with a fresh random id, or none while another lease is held.
  std::optional<Lease> tryAcquire();
  // Frees the gate when `lease` is its current lease; a stale lease or one of another gate
  // changes nothing.
  void release(const Lease& lease);

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Gives a lease back on every way out of the scope that took it.
class NativeTunnelLeaseGuard {
 public:
  NativeTunnelLeaseGuard(NativeTunnelMutationGate& gate, NativeTunnelMutationGate::Lease lease)
      : gate_(gate), lease_(std::move(lease)) {}
  ~NativeTunnelLeaseGuard() { gate_.release(lease_); }
  NativeTunnelLeaseGuard(const NativeTunnelLeaseGuard&) = delete;
  NativeTunnelLeaseGuard& operator=(const NativeTunnelLeaseGuard&) = delete;

  const NativeTunnelMutationGate::Lease& lease() const noexcept { return lease_; }

 private:
  NativeTunnelMutationGate& gate_;
  NativeTunnelMutationGate::Lease lease_;
};

}  // namespace nuvrel::host

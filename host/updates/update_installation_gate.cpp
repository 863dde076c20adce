#include "host/updates/update_installation_gate.h"

#include <cstdlib>
#include <limits>

#include "base/async/scheduler.h"

namespace nuvrel::host {

UpdateInstallationGate::UpdateInstallationGate(Scheduler& scheduler, Prepare prepare,
                                               Action cancelPreparation)
    : scheduler_(scheduler),
      prepare_(std::move(prepare)),
      cancelPreparation_(std::move(cancelPreparation)) {}

std::int64_t UpdateInstallationGate::nextRequestID() {
  // Reaching the end of the range would let an old answer act again; stop instead.
  if (requestID_ == std::numeric_limits<std::int64_t>::max()) std::abort();
  return ++requestID_;
}

void UpdateInstallationGate::begin(Action install, Action cancel) {
  if (installationPending_) return;
  installationPending_ = true;
  const std::int64_t id = nextRequestID();
  const std::weak_ptr<UpdateInstallationGate> weak = weak_from_this();
  scheduler_.delay(kTimeout).then([weak, id, cancel](const Future<void>&) {
    if (const auto gate = weak.lock()) gate->timeoutFired(id, cancel);
  });
  if (!prepare_) {
    preparationFinished(false, id, install, cancel);
    return;
  }
  prepare_([weak, id, install, cancel](bool ready) {
    if (const auto gate = weak.lock()) gate->preparationFinished(ready, id, install, cancel);
  });
}

void UpdateInstallationGate::cancel() {
  nextRequestID();
  if (!installationPending_) return;
  installationPending_ = false;
  if (cancelPreparation_) cancelPreparation_();
}

void UpdateInstallationGate::timeoutFired(std::int64_t id, const Action& cancel) {
  if (!installationPending_ || requestID_ != id) return;
  installationPending_ = false;
  if (cancelPreparation_) cancelPreparation_();
  if (cancel) cancel();
}

void UpdateInstallationGate::preparationFinished(bool ready, std::int64_t id, const Action& install,
                                                 const Action& cancel) {
  if (!installationPending_ || requestID_ != id) return;
  installationPending_ = false;
  if (ready) {
    if (install) install();
    return;
  }
  if (cancelPreparation_) cancelPreparation_();
  if (cancel) cancel();
}

}  // namespace nuvrel::host

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::host {

// One decision with a time limit before anything is replaced: ask the tunnel platform to
// prepare (stop the tunnel), then run install when it answers ready within 30 s, else undo
// the preparation and run cancel. Late answers find another request number and do nothing.
// Main thread.
class UpdateInstallationGate : public std::enable_shared_from_this<UpdateInstallationGate> {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};
  using Action = std::function<void()>;
  using Prepare = std::function<void(std::function<void(bool ready)>)>;

  UpdateInstallationGate(Scheduler& scheduler, Prepare prepare, Action cancelPreparation);

  // Ignored while a request is pending.
  void begin(Action install, Action cancel);
  // Abandons the pending request (its actions never run) and undoes its preparation.
  void cancel();

  bool installationPending() const { return installationPending_; }
  std::int64_t requestID() const { return requestID_; }

 private:
  void timeoutFired(std::int64_t id, const Action& cancel);
  void preparationFinished(bool ready, std::int64_t id, const Action& install,
                           const Action& cancel);
  std::int64_t nextRequestID();

  Scheduler& scheduler_;
  Prepare prepare_;
  Action cancelPreparation_;
  bool installationPending_ = false;
  std::int64_t requestID_ = 0;
};

}  // namespace nuvrel::host

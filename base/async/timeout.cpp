#include "base/async/timeout.h"

#include <memory>

namespace nuvrel::detail {

std::function<void()> armTimeout(Scheduler& scheduler, std::chrono::milliseconds budget,
                                 std::function<void()> expire) {
  auto deadline = std::make_shared<CancellableDelay>(scheduler.cancellableDelay(budget));
  // A delay called off fails as abandoned; one whose scheduler went away too, and that one
  // still ends the wait.
  auto calledOff = std::make_shared<bool>(false);
  deadline->elapsed().then([expire = std::move(expire), calledOff](const Future<void>&) {
    if (!*calledOff) expire();
  });
  return [deadline, calledOff] {
    *calledOff = true;
    deadline->cancel();
  };
}

}  // namespace nuvrel::detail

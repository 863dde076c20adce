/*
 * Turns a chosen action into one method call whose reply serves just to trigger the completion.
 */
#include "host/shell/status_bar_action_sender.h"

namespace nuvrel::host {

void StatusBarActionSender::send(ValueMap arguments, std::function<void()> completion) const {
  // Holding the locked pointer keeps the channel alive during the call.
  const std::shared_ptr<const MethodChannel> channel = channel_.lock();
  if (!channel) {
    if (completion) completion();
    return;
  }
  ExecutorScope onMain(Executor::main());
  channel->invoke(kMethod, Value(std::move(arguments)))
      .then([completion = std::move(completion)](const Future<Value>&) {
        if (completion) completion();
      });
}

}  // namespace nuvrel::host

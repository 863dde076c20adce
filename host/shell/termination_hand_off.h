#pragma once

#include <functional>

namespace nuvrel::host {

// What the termination gate asks of the update controller: whether an installation holds the
// quit back, and the hand-off that answers a quit once it was deferred.
class TerminationHandOff {
 public:
  enum class Reply { kTerminate, kCancel };

  virtual ~TerminationHandOff() = default;
  // An installation waits for the application to quit.
  virtual bool pendingInstallation() const = 0;
  // The installation gate is running.
  virtual bool preparingInstallation() const = 0;
  virtual bool hasDeferredInstallation() const = 0;
  // Answers the deferred quit exactly once, on the main thread.
  virtual void prepareForTermination(std::function<void(Reply)> reply) = 0;
};

}  // namespace nuvrel::host

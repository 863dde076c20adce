#pragma once

#include <QLoggingCategory>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "base/async/subscription.h"

#include "base/async/scheduler.h"
#include "client/diagnostics/connection_events.h"

Q_DECLARE_LOGGING_CATEGORY(nuvrelDiagnostics)

namespace nuvrel::app {

// Prints the fixed-form diagnostic lines (codes only) to the debug category, at most `burst`
// lines per `window`; the rest of a window is dropped and counted in the next line.
class ThrottledDebugPrint {
 public:
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr int kBurst = 5;

  explicit ThrottledDebugPrint(Scheduler& scheduler,
                               std::function<void(const QString&)> sink = defaultSink);

  void print(const QString& line);

  static void defaultSink(const QString& line);

 private:
  Scheduler& scheduler_;
  std::function<void(const QString&)> sink_;
  Scheduler::Clock::time_point windowStart_{};
  int printed_ = 0;
  int dropped_ = 0;
};

// Listens to one holder's state changes.
using ChangeSource = std::function<Subscription(std::function<void()> onChange)>;

// One empty event for every state change of any of `sources`, for a single listener; the
// listener's cancel ends every subscription to the holders.
std::function<Subscription(std::function<void()>)> updateRecoveryChanges(
    std::vector<ChangeSource> sources);

// The connection stages of a failed connect, as tunnel control reports them.
enum class ConnectFailureStage { installedStart, prepare, profile, tunnelStart };

// Records a failed connect in the event log and, while diagnostics are visible, prints its
// allow-listed code.
class ConnectFailureReporter {
 public:
  ConnectFailureReporter(ConnectionEvents& events, ThrottledDebugPrint& print,
                         std::function<bool()> diagnosticsVisible);

  void report(ConnectFailureStage stage, const std::exception_ptr& failure);

 private:
  ConnectionEvents& events_;
  ThrottledDebugPrint& print_;
  std::function<bool()> diagnosticsVisible_;
};

}  // namespace nuvrel::app

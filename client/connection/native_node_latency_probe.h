#pragma once

#include <QHostAddress>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "client/connection/connection_records.h"

namespace nuvrel::app {

// How long a TCP connect to a node's probe endpoint takes, in whole milliseconds.
class NativeNodeLatencyProbe {
 public:
  using Lookup = std::function<Future<std::vector<QHostAddress>>(QString host)>;
  // Connects and closes at once; gives up (and aborts) after `budget`.
  using Connect =
      std::function<Future<void>(QHostAddress address, int port, std::chrono::milliseconds budget)>;

  static constexpr std::chrono::milliseconds kDefaultBudget{3000};
  static constexpr std::size_t kMaxDials = 2;

  NativeNodeLatencyProbe(std::chrono::milliseconds budget, Lookup lookup, Connect connect,
                         Scheduler& scheduler = Scheduler::defaultScheduler());

  // 1 to the budget in milliseconds, or none: lookup and connect failures are never errors.
  Future<std::optional<int>> measure(NativeLatencyEndpoint endpoint);

  // Not loopback, link-local, multicast, private or reserved; an IPv4-mapped address is judged
  // as its IPv4 address, and NAT64 addresses are refused.
  static bool isPublicAddress(const QHostAddress& address);
  // A connect time rounded up to whole milliseconds, or none when it used the whole budget.
  static std::optional<int> roundedMilliseconds(std::chrono::nanoseconds elapsed,
                                                std::chrono::milliseconds budget);

  // The product's functions: a system lookup and a QTcpSocket connect, each as a Future.
  static Lookup systemLookup(Scheduler& scheduler = Scheduler::defaultScheduler());
  static Connect systemConnect(Scheduler& scheduler = Scheduler::defaultScheduler());

 private:
  std::chrono::milliseconds budget_;
  Lookup lookup_;
  Connect connect_;
  Scheduler& scheduler_;
};

}  // namespace nuvrel::app

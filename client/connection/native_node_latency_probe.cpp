/*
 * Times a TCP connect to a node and answers none when any step fails. measure resolves the host,
 * drops addresses outside public space and dials the rest one after another until one connects.
 * Lookup and dials share one deadline, but only the successful dial's own time is reported. The
 * lookup and connect steps are passed in as functions; systemLookup and systemConnect build the Qt
 * ones.
 */
#include "client/connection/native_node_latency_probe.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>

#include "base/async/timeout.h"

namespace nuvrel::app {

namespace {

using namespace std::chrono_literals;

// A subnet string that does not parse matches nothing, so a mistyped entry would silently drop its
// range from the check.
bool inAny(const QHostAddress& address, std::initializer_list<const char*> subnets) {
  for (const char* subnet : subnets) {
    if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(subnet)))) return true;
  }
  return false;
}

bool isPublicIpv4(const QHostAddress& address) {
  return !inAny(address, {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                          "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24",
                          "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                          "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32"});
}

// Truncates to whole milliseconds: 0.4 ms left becomes 0, which measure treats as no time left.
std::chrono::milliseconds left(Scheduler& scheduler, Scheduler::Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - scheduler.now());
}

}  // namespace

NativeNodeLatencyProbe::NativeNodeLatencyProbe(std::chrono::milliseconds budget, Lookup lookup,
                                               Connect connect, Scheduler& scheduler)
    : budget_(budget),
      lookup_(std::move(lookup)),
      connect_(std::move(connect)),
      scheduler_(scheduler) {}

bool NativeNodeLatencyProbe::isPublicAddress(const QHostAddress& address) {
  if (address.protocol() == QAbstractSocket::IPv4Protocol) return isPublicIpv4(address);
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  if (inAny(address, {"::ffff:0:0/96"})) {
    return isPublicIpv4(QHostAddress(address.toIPv4Address()));
  }
  return !inAny(address, {"::/128", "::1/128", "64:ff9b::/96", "100::/64", "2001:db8::/32",
                          "fc00::/7", "fe80::/10", "ff00::/8"});
}

std::optional<int> NativeNodeLatencyProbe::roundedMilliseconds(std::chrono::nanoseconds elapsed,
                                                               std::chrono::milliseconds budget) {
  // With a 3000 ms budget, 40.2 ms gives 41, 0 gives 1 and 2999.5 ms gives 3000, while 3000 ms
  // gives none.
  if (elapsed >= budget) return std::nullopt;
  const auto whole = std::chrono::ceil<std::chrono::milliseconds>(elapsed).count();
  return static_cast<int>(std::clamp<std::int64_t>(whole, 1, budget.count()));
}

// Members are used after each wait, so the probe must outlive the returned future.
Future<std::optional<int>> NativeNodeLatencyProbe::measure(NativeLatencyEndpoint endpoint) {
  const auto started = scheduler_.now();
  const auto deadline = started + budget_;
  std::vector<QHostAddress> addresses;
  try {
    addresses = co_await withTimeout(scheduler_, lookup_(endpoint.host), budget_);
  } catch (...) {
    co_return std::nullopt;
  }
  std::size_t dials = 0;
  for (const QHostAddress& address : addresses) {
    if (dials == kMaxDials) break;
    if (!isPublicAddress(address)) continue;
    ++dials;
    // With a 3000 ms budget, an 800 ms lookup leaves 2200 ms for the first dial; if that fails
    // after 500 ms, the second gets 1700 ms.
    const auto remaining = left(scheduler_, deadline);
    if (remaining <= 0ms) break;
    const auto dialled = scheduler_.now();
    try {
      co_await withTimeout(scheduler_, connect_(address, endpoint.port, remaining), remaining);
    } catch (...) {
      continue;
    }
    // A dial can end past the shared deadline with its own time still under the budget: a 2900 ms
    // lookup and a 150 ms dial would otherwise report 150.
    if (scheduler_.now() >= deadline) co_return std::nullopt;
    co_return roundedMilliseconds(scheduler_.now() - dialled, budget_);
  }
  co_return std::nullopt;
}

NativeNodeLatencyProbe::Lookup NativeNodeLatencyProbe::systemLookup(Scheduler&) {
  return [](QString host) {
    Completer<std::vector<QHostAddress>> completer;
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [completer](const QHostInfo& info) {
      if (info.error() != QHostInfo::NoError) {
        completer.fail(std::make_exception_ptr(Failure("probe.lookup_failed")));
        return;
      }
      const QList<QHostAddress> found = info.addresses();
      completer.complete(std::vector<QHostAddress>(found.begin(), found.end()));
    });
    return completer.future();
  };
}

NativeNodeLatencyProbe::Connect NativeNodeLatencyProbe::systemConnect(Scheduler& scheduler) {
  return [&scheduler](QHostAddress address, int port, std::chrono::milliseconds budget) {
    Completer<void> completer;
    QPointer<QTcpSocket> socket = new QTcpSocket();
    // Connect, error and timer all end here, but only the first call acts. The flag covers the
    // time until deleteLater takes effect; after that the QPointer is null.
    auto finish = [socket](bool abort) {
      if (!socket || socket->property("finished").toBool()) return;
      socket->setProperty("finished", true);
      // Only the two signals used here: the socket's own connections stay.
      QObject::disconnect(socket, &QTcpSocket::connected, nullptr, nullptr);
      QObject::disconnect(socket, &QTcpSocket::errorOccurred, nullptr, nullptr);
      if (abort) {
        socket->abort();
      } else {
        socket->disconnectFromHost();
      }
      socket->deleteLater();
    };
    QObject::connect(socket, &QTcpSocket::connected, socket, [completer, finish] {
      finish(false);
      completer.complete();
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [completer, finish] {
      finish(true);
      completer.fail(std::make_exception_ptr(Failure("probe.connect_failed")));
    });
    // The withTimeout in measure is given only the future; this timer holds the socket, so it can
    // abort a dial that hangs.
    scheduler.delay(budget).then([completer, finish](const Future<void>&) {
      finish(true);
      completer.fail(std::make_exception_ptr(TimeoutError()));
    });
    socket->connectToHost(address, static_cast<quint16>(port));
    return completer.future();
  };
}

}  // namespace nuvrel::app

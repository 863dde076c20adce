/*
 * Checks how a node's connect latency is measured: which resolved addresses may be dialled, how
 * elapsed time becomes whole milliseconds, and how one 3000 ms budget covers the lookup and the
 * dials together. The fixture builds a probe from a scripted lookup and scripted connects that
 * wait on the manual scheduler, so the measured times are exact and need no network. The system
 * test at the end uses a real loopback socket instead.
 */
#include "client/connection/native_node_latency_probe.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include "client/connection/tests/connection_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

QHostAddress address(const char* text) { return QHostAddress(QString::fromLatin1(text)); }

TEST(NativeNodeLatencyProbeFilterTest, PublicAddresses) {
  for (const char* refused : {"0.1.2.3",     "10.0.0.1",    "100.64.0.1",      "127.0.0.1",
                              "169.254.1.1", "172.16.0.1",  "172.31.255.255",  "192.0.0.1",
                              "192.0.2.1",   "192.168.1.1", "198.18.0.1",      "198.51.100.1",
                              "203.0.113.1", "224.0.0.1",   "240.0.0.1",       "255.255.255.255",
                              "::",          "::1",         "::ffff:10.0.0.1", "64:ff9b::808:808",
                              "100::1",      "2001:db8::1", "fc00::1",         "fd12::1",
                              "fe80::1",     "ff02::1"}) {
    EXPECT_FALSE(NativeNodeLatencyProbe::isPublicAddress(address(refused))) << refused;
  }
  for (const char* allowed : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "::ffff:8.8.8.8",
                              "2606:4700::1111", "2001:4860::8888"}) {
    EXPECT_TRUE(NativeNodeLatencyProbe::isPublicAddress(address(allowed))) << allowed;
  }
}

TEST(NativeNodeLatencyProbeFilterTest, RoundsUpToWholeMilliseconds) {
  using namespace std::chrono;
  // The limit applies to the elapsed time, not to the rounded result: 2999100us rounds up to 3000
  // and is reported, while exactly 3000ms has no value. The lowest result is 1, even for 0ns.
  const struct {
    nanoseconds elapsed;
    std::optional<int> expected;
  } cases[] = {{200us, 1}, {0ns, 1}, {2999100us, 3000}, {3000ms, std::nullopt}, {42ms, 42}};
  for (const auto& c : cases) {
    EXPECT_EQ(NativeNodeLatencyProbe::roundedMilliseconds(c.elapsed, 3000ms), c.expected)
        << c.elapsed.count();
  }
}

class NativeNodeLatencyProbeTest : public nuvrel::test::ManualTimeTest {
 protected:
  struct Dial {
    QString address;
    std::chrono::milliseconds budget;
  };

  // Entries of connects are used up one per dial, in order, and an empty entry makes that dial
  // fail. The position is dials_.size(), so clear dials_ before a further probe if earlier dials
  // were recorded; at() throws when the probe dials more often than the script allows.
  NativeNodeLatencyProbe probe(std::vector<const char*> addresses,
                               std::chrono::milliseconds lookupTime,
                               std::vector<std::optional<std::chrono::milliseconds>> connects) {
    return NativeNodeLatencyProbe(
        3000ms,
        [this, addresses, lookupTime](QString) -> Future<std::vector<QHostAddress>> {
          std::vector<QHostAddress> found;
          for (const char* a : addresses) found.push_back(address(a));
          co_await scheduler_.delay(lookupTime);
          co_return found;
        },
        [this, connects](QHostAddress to, int, std::chrono::milliseconds budget) -> Future<void> {
          // Read the entry before recording the dial, because push_back moves the position on to
          // the next one.
          const auto outcome = connects.at(dials_.size());
          dials_.push_back({to.toString(), budget});
          // A value is the time a successful connect takes; none fails after 2.5 s.
          co_await scheduler_.delay(outcome.value_or(2500ms));
          if (!outcome) throw Failure("probe.connect_failed");
        },
        scheduler_);
  }

  std::vector<Dial> dials_;
};

TEST_F(NativeNodeLatencyProbeTest, DialsOnlyPublicAddressesAtMostTwice) {
  auto onePublic = probe({"10.0.0.1", "8.8.8.8"}, 0ms, {40ms});
  EXPECT_EQ(run(onePublic.measure({QStringLiteral("probe.example.net"), 443})), 40);
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].address, QStringLiteral("8.8.8.8"));

  dials_.clear();
  // The third address would connect in 10 ms, so a missing result shows that it is not tried after
  // two failures.
  auto threePublic =
      probe({"8.8.8.8", "8.8.4.4", "1.1.1.1"}, 0ms, {std::nullopt, std::nullopt, 10ms});
  EXPECT_EQ(run(threePublic.measure({QStringLiteral("probe.example.net"), 443})), std::nullopt);
  EXPECT_EQ(dials_.size(), 2u);
}

TEST_F(NativeNodeLatencyProbeTest, BudgetIsSharedAcrossLookupAndDials) {
  // The lookup alone takes 3100 ms of the 3000 ms budget, so no dial may start.
  auto slowLookup = probe({"8.8.8.8"}, 3100ms, {10ms});
  EXPECT_EQ(run(slowLookup.measure({QStringLiteral("probe.example.net"), 443})), std::nullopt);
  EXPECT_TRUE(dials_.empty());

  // The first connect fails after 2500 ms, which leaves 3000 - 2500 = 500 ms for the second. The
  // result is 400, the time of the successful connect alone, not 2900.
  auto secondGetsTheRest = probe({"8.8.8.8", "8.8.4.4"}, 0ms, {std::nullopt, 400ms});
  EXPECT_EQ(run(secondGetsTheRest.measure({QStringLiteral("probe.example.net"), 443})), 400);
  ASSERT_EQ(dials_.size(), 2u);
  EXPECT_EQ(dials_[1].budget, 500ms);

  dials_.clear();
  // A connect that takes the whole budget counts as too late, in line with the rounding rule
  // above.
  auto exactlyTheBudget = probe({"8.8.8.8"}, 0ms, {3000ms});
  EXPECT_EQ(run(exactlyTheBudget.measure({QStringLiteral("probe.example.net"), 443})),
            std::nullopt);
}

TEST(NativeNodeLatencyProbeSystemTest, ConnectsAndClosesOrFails) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  auto connect = NativeNodeLatencyProbe::systemConnect();
  nuvrel::test::runToCompletion(connect(QHostAddress::LocalHost, server.serverPort(), 2000ms));
  // Read the port before close(), since a server that no longer listens reports port 0.
  const quint16 closedPort = server.serverPort();
  server.close();
  EXPECT_THROW(nuvrel::test::runToCompletion(connect(QHostAddress::LocalHost, closedPort, 2000ms)),
               Failure);
}

}  // namespace
}  // namespace nuvrel::app

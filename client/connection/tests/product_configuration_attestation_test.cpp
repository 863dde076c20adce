/*
 * Checks two duties of the attestation object: running exclusive bodies one after another in call
 * order, and deciding whether a tunnel status snapshot shows the configuration expected last. The
 * two are tested apart, and the manual scheduler makes the queue visible while a body is still
 * pending.
 */
#include "client/connection/product_configuration_attestation.h"

#include <gtest/gtest.h>

#include "client/connection/tests/connection_test_support.h"

namespace nuvrel::app {
namespace {

class ProductConfigurationAttestationTest : public nuvrel::test::ManualTimeTest {
 protected:
  ProductConfigurationAttestation attestation_;
};

TEST_F(ProductConfigurationAttestationTest, ExclusiveBodiesRunInOrderAndAFailureBlocksNothing) {
  std::vector<int> order;
  // Keeps the first body unfinished until the test completes it, so the other two have something
  // to wait for.
  Completer<void> first;
  const auto a = attestation_.exclusive([&] {
    order.push_back(1);
    return first.future();
  });
  const auto b = attestation_.exclusive([&]() -> Future<void> {
    order.push_back(2);
    return Future<void>::failed(StateError(QStringLiteral("body failed")));
  });
  const auto c = attestation_.exclusive([&] {
    order.push_back(3);
    return Future<int>::ready(7);
  });
  // Body 1 has started but its future is open, so bodies 2 and 3 stay queued even when the
  // scheduler has nothing left to do.
  scheduler_.runUntilIdle();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(attestation_.isExclusiveRunning());
  first.complete();
  // Waiting for c drains the queue through b. The failure of b reaches the future of b and does
  // not stop c from giving 7.
  EXPECT_EQ(run(c), 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_THROW(run(b), StateError);
  EXPECT_FALSE(attestation_.isExclusiveRunning());
}

TEST_F(ProductConfigurationAttestationTest, MatchesOnlyTheExpectedAttestedConfiguration) {
  const QString digest(64, QLatin1Char('d'));
  TunnelStatusSnapshot snapshot;
  snapshot.status = TunnelStatus::connected;
  snapshot.engineId = QStringLiteral("sing-box");
  snapshot.configurationDigest = digest;
  snapshot.routingMode = TunnelRoutingMode::full;
  EXPECT_FALSE(attestation_.matches(snapshot));  // nothing expected
  EXPECT_EQ(attestation_.generation(), 0);
  attestation_.expect(digest, TunnelRoutingMode::full);
  EXPECT_EQ(attestation_.generation(), 1);
  EXPECT_TRUE(attestation_.matches(snapshot));
  // Each edit spoils one field of a snapshot that otherwise matches, so every one of these fields
  // is shown to matter by itself.
  for (const auto& change : std::vector<std::function<void(TunnelStatusSnapshot&)>>{
           [](TunnelStatusSnapshot& s) { s.status = TunnelStatus::reconnecting; },
           [](TunnelStatusSnapshot& s) { s.engineId = QStringLiteral("xray"); },
           [](TunnelStatusSnapshot& s) { s.routingMode = TunnelRoutingMode::ai; },
           [](TunnelStatusSnapshot& s) { s.configurationDigest.reset(); }}) {
    TunnelStatusSnapshot other = snapshot;
    change(other);
    EXPECT_FALSE(attestation_.matches(other));
  }
  // Clearing raises the generation as well, from 1 to 2, so it can be told apart from the state
  // before expect.
  attestation_.clear();
  EXPECT_EQ(attestation_.generation(), 2);
  EXPECT_FALSE(attestation_.matches(snapshot));
}

}  // namespace
}  // namespace nuvrel::app

// The restore, the following of the tunnel and the rebuilds of the tunnel control cubit.
#include <gtest/gtest.h>

#include "client/connection/tests/tunnel_control_test_support.h"
#include "client/connection/tunnel_control_cubit.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST_F(TunnelControlTest, RestoreOutcomes) {
  // The adoption's answer and whether a tunnel is active, with the status, error and installed
  // node that must follow.
  struct Case {
    NativeRestoreOutcome outcome;
    bool active;
    TunnelStatus status;
    std::optional<QString> error;
    std::optional<QString> installed;
  };
  // The second and third rows differ only in the active tunnel. With none running, a refused
  // adoption is quiet and node A stays installed; with one running, it is an error and the node is
  // cleared. An unknown outcome shows no error even over an active tunnel.
  const std::vector<Case> cases = {
      {NativeRestoreOutcome::adopted(kNodeB), true, TunnelStatus::connected, std::nullopt, kNodeB},
      {NativeRestoreOutcome::notAdopted(true), false, TunnelStatus::disconnected, std::nullopt,
       kNodeA},
      {NativeRestoreOutcome::notAdopted(true), true, TunnelStatus::disconnected,
       QStringLiteral("activeTunnelRestoreFailed"), std::nullopt},
      {NativeRestoreOutcome::notAdopted(false), true, TunnelStatus::disconnected,
       QStringLiteral("activeModeUnknown"), std::nullopt},
      {NativeRestoreOutcome::unknown(), true, TunnelStatus::disconnected, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The fake tunnel is reset and a new cubit built for each row, so no error or installed node
    // carries over.
    tunnel_.reset();
    tunnel_.active = c.active;
    adoptOutcome = c.outcome;
    build(true);
    ready();
    run(cubit_->restoreExistingConnection());
    EXPECT_EQ(state().status, c.status);
    EXPECT_EQ(state().errorMessageKey, c.error);
    EXPECT_EQ(state().installedNodeId, c.installed);
    EXPECT_FALSE(state().isObservingExistingConnection);
  }
  // Single flight.
  adoptions = 0;
  // Holds the adoption open so that the second restore arrives while the first still runs. Both
  // futures must finish, yet the host is asked once.
  adoptHold.emplace();
  auto first = cubit_->restoreExistingConnection();
  auto second = cubit_->restoreExistingConnection();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(state().isObservingExistingConnection);
  adoptHold->complete(NativeRestoreOutcome::unknown());
  run(first);
  run(second);
  EXPECT_EQ(adoptions, 1);
}

TEST_F(TunnelControlTest, NetworkChangeReverifiesWithoutADrop) {
  ready();
  connect();
  scheduler_.advance(5s);
  // Drops the states of the connect, so the loop below judges only those emitted by the
  // re-verification.
  states_.clear();
  adoptHold.emplace();
  auto restore = cubit_->restoreExistingConnection();
  scheduler_.advance(2s);
  adoptHold->complete(NativeRestoreOutcome::adopted(kNodeA));
  run(restore);
  for (const auto& s : states_) EXPECT_NE(s.status, TunnelStatus::disconnected);
  EXPECT_EQ(state().status, TunnelStatus::connected);
  // 5 s before the restore plus 2 s while it was held: the duration runs on instead of starting
  // again.
  EXPECT_EQ(state().connectionDuration, 7s);

  // A failed re-verification stops it, fail closed.
  adoptHold.reset();
  // The hold is gone, so this outcome is answered at once.
  adoptOutcome = NativeRestoreOutcome::notAdopted(true);
  run(cubit_->restoreExistingConnection());
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("activeTunnelRestoreFailed"));
}

TEST_F(TunnelControlTest, ReachabilityAfterAReuse) {
  struct Case {
    std::deque<std::optional<bool>> answers;
    int probes;
    int rebuilds;
  };
  // Only two unreachable answers in a row cause a rebuild. A first false is asked again, and a
  // true then ends the matter; an empty answer counts as neither and ends the probing after one.
  const std::vector<Case> cases = {
      {{false, false}, 2, 1}, {{false, true}, 2, 0}, {{std::nullopt}, 1, 0}, {{true}, 1, 0}};
  for (const Case& c : cases) {
    tunnel_.reset();
    build(true);
    ready();
    // With a digest of an installed configuration present, connect verifies the running tunnel,
    // which the fake counts in verified.
    installedDigest = QString(64, QLatin1Char('a'));
    reachability = c.answers;
    probes = 0;
    rebuilds = 0;
    connect();
    // Long enough for the second probe, and for a further one to show up in the count if it were
    // made.
    scheduler_.advance(3s);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(rebuilds, c.rebuilds);
    EXPECT_EQ(tunnel_.verified.size(), 1u);
  }
}

TEST_F(TunnelControlTest, RebuildContextsGoStale) {
  ready();
  connect();
  const auto context = cubit_->captureRebuildContext();
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(cubit_->isRebuildContextCurrent(*context));
  run(cubit_->disconnect());
  connect();
  const auto fresh = cubit_->captureRebuildContext();
  // The context belongs to the connection it was captured in. The status is connected again, so
  // comparing statuses alone would wrongly accept it.
  EXPECT_FALSE(cubit_->isRebuildContextCurrent(*context));  // another connection
  ASSERT_TRUE(fresh.has_value());
  // Cancelling does two things: it makes the captured context stale and takes the tunnel down.
  run(cubit_->cancelConnectionRebuild());
  EXPECT_FALSE(cubit_->isRebuildContextCurrent(*fresh));
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
}

TEST_F(TunnelControlTest, FollowingTheTunnel) {
  ready();
  connect();
  tunnel_.emitChange(TunnelStatus::reconnecting);
  EXPECT_EQ(state().status, TunnelStatus::reconnecting);
  EXPECT_TRUE(state().connectionDuration.has_value());
  tunnel_.emitChange(TunnelStatus::connected);
  EXPECT_EQ(state().status, TunnelStatus::connected);
  tunnel_.emitChange(TunnelStatus::disconnected);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().installedNodeId, kNodeA);  // still startable
  EXPECT_EQ(state().errorMessageKey, std::nullopt);
  // A late report must not bring the state back to connected when no connect was asked for.
  tunnel_.emitChange(TunnelStatus::connected);  // nothing while disconnected
  EXPECT_EQ(state().status, TunnelStatus::disconnected);

  tunnel_.reset();
  connect();
  tunnel_.emitChange(TunnelStatus::failed);
  EXPECT_EQ(state().status, TunnelStatus::failed);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("tunnelReportedError"));
  run(cubit_->disconnect());
  connect();
  // The same status as the plain drop above, but with a reason: now it is an error and the
  // installed node is cleared, so the configuration can't be started again as it stands.
  tunnel_.emitChange(TunnelStatus::disconnected, QStringLiteral("native.configuration_unverified"));
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("tunnelReportedError"));
  EXPECT_EQ(state().installedNodeId, std::nullopt);
}

}  // namespace
}  // namespace nuvrel::app

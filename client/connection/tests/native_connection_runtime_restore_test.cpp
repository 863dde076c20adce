// The reuse and adoption of an installed connection and the node choice of the native
// connection runtime.
#include <gtest/gtest.h>

#include "client/connection/native_connection_runtime.h"
#include "client/connection/tests/native_connection_runtime_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Step = nuvrel::test::FakeNativeHost::Step;

// startInstalled answers the digest of the install it brings up again, or nullopt when it leaves
// it alone. The refusals below differ from the accepted call in one thing each: the mode, the
// routing selection, the node's revision or the stored record.
TEST_F(NativeConnectionRuntimeTest, StartInstalledReusesOnlyAMatchingInstall) {
  connect();
  const QString digest = QString::fromStdString(*host_.installedDigest());
  // Stopping with true takes the tunnel down but keeps the install, without which the next call
  // would have nothing to restart.
  run(runtime_.stopLocally(true));
  EXPECT_FALSE(host_.tunnelUp());
  EXPECT_EQ(run(runtime_.startInstalled(TunnelRoutingMode::ai)), digest);
  EXPECT_TRUE(host_.tunnelUp());
  EXPECT_EQ(run(runtime_.startInstalled(TunnelRoutingMode::full)), std::nullopt);

  // The selection is part of the match: one added pack is enough for nullopt, and clearing it
  // makes the install usable again.
  selection_ = {QStringLiteral("netflix")};
  EXPECT_EQ(run(runtime_.startInstalled(TunnelRoutingMode::ai)), std::nullopt);
  selection_ = {};

  // After a restart: a new runtime finds the install through the client's record.
  auto restarted = [&] {
    return std::make_unique<NativeConnectionRuntime>(
        bootstrap_, platform_, kResolver, catalogLoad(), selection(), seams(), scheduler_);
  };
  EXPECT_EQ(run(restarted()->startInstalled(TunnelRoutingMode::ai)), digest);
  // A rotated node configuration is never restarted.
  transport_.nodes = {{kNodeA, true, 4}, {kNodeB}};
  // The install was made with revision 3 of node A and the list now shows 4.
  EXPECT_EQ(run(restarted()->startInstalled(TunnelRoutingMode::ai)), std::nullopt);
  transport_.nodes = {{kNodeA}, {kNodeB}};
  store_.remove(QString::fromLatin1(NativeConnectionRuntime::kRecordKey));
  // The node list matches again, so only the removed record explains the nullopt.
  EXPECT_EQ(run(restarted()->startInstalled(TunnelRoutingMode::ai)), std::nullopt);
}

TEST_F(NativeConnectionRuntimeTest, RestoreOutcomes) {
  auto adopt = [](std::optional<bool> answer) {
    return
        [answer](TunnelRoutingMode, QString) { return Future<std::optional<bool>>::ready(answer); };
  };
  // With nothing installed even a willing callback adopts nothing; the flag turns true below, once
  // an install exists but is not taken over.
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::ai, adopt(true))),
            NativeRestoreOutcome::notAdopted(false));
  connect();
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::full, adopt(true))),
            NativeRestoreOutcome::notAdopted(true));
  // No answer is kept apart from a refusal: nullopt gives unknown, false gives notAdopted(true).
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::ai, adopt(std::nullopt))),
            NativeRestoreOutcome::unknown());
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::ai, adopt(false))),
            NativeRestoreOutcome::notAdopted(true));
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::ai, adopt(true))),
            NativeRestoreOutcome::adopted(kNodeA));
  ASSERT_TRUE(runtime_.captureRebuildContext().has_value());
  EXPECT_EQ(runtime_.captureRebuildContext()->nodeId, kNodeA);
}

TEST_F(NativeConnectionRuntimeTest, SelectingAnotherNodeGivesTheInstallUp) {
  connect();
  EXPECT_EQ(failureCodeOf(runtime_.selectNode(kNodeC)), "connection.node_unavailable");
  // The future completes only after the old install is retired and settled, so the following
  // connect meets no pending stop and uses node B.
  const SharedEnrollment enrollment = run(runtime_.selectNode(kNodeB));
  EXPECT_EQ(enrollment->selectedNode->nodeId, kNodeB);
  EXPECT_TRUE(host_.journal()->retired);
  EXPECT_EQ(runtime_.installedNode(), std::nullopt);
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  connect();
  EXPECT_EQ(journalIntent()->nodeId, kNodeB);
}

}  // namespace
}  // namespace nuvrel::app

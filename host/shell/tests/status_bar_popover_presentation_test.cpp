/*
 * Feeds snapshots and host connection states into one presentation object and checks which updates
 * it takes and which actions it then permits. A snapshot enters through update, which judges it by
 * session, epoch and revision; the host's own state enters separately through setNativeState, and
 * tunnel actions are weighed against both. The fixture begins session s1 before each test, because
 * updates are refused until a session has begun. Taking an action payload leaves an action
 * pending, and this blocks further ones until finishAction gets the matching generation.
 */
#include "host/shell/status_bar_popover_presentation.h"

#include <gtest/gtest.h>

namespace nuvrel::host {
namespace {

using State = StatusBarConnectionState;

// Holds just the keys a snapshot needs in order to parse. Entries in extra are set last, so
// passing tunnelStatus "unknown" replaces the default "disconnected".
ValueMap snapshotMap(std::int64_t epoch, std::int64_t revision, ValueMap extra = {},
                     std::string session = "s1") {
  ValueMap map{{"session", session},
               {"epoch", epoch},
               {"revision", revision},
               {"tunnelStatus", "disconnected"}};
  for (const auto& [key, value] : extra) map.set(key, value);
  return map;
}

class StatusBarPopoverPresentationTest : public ::testing::Test {
 protected:
  StatusBarPopoverPresentationTest() { presentation_.begin("s1"); }

  // Accepted snapshot with every permission on, disconnected on both sides.
  void publish(ValueMap extra = {}) {
    // One enabled and one disabled node let selectNode be tested both ways from the same snapshot.
    ValueMap all{{"primaryEnabled", true},
                 {"modeEnabled", true},
                 {"fullEnabled", true},
                 {"nodeEnabled", true},
                 {"showManage", true},
                 {"showUsage", true},
                 {"nodes", ValueList{ValueMap{{"id", "n1"}, {"enabled", true}},
                                     ValueMap{{"id", "n2"}, {"enabled", false}}}}};
    for (const auto& [key, value] : extra) all.set(key, value);
    // The epoch stays at 1 and the revision rises first, so the calls send (1, 1), (1, 2) and so
    // on, each newer than the last. A test that had already stored epoch 2 would fail here.
    ASSERT_TRUE(presentation_.update(Value(snapshotMap(1, ++revision_, std::move(all)))));
  }

  StatusBarPopoverPresentation presentation_;
  // Last revision published; action payloads are expected to echo it.
  std::int64_t revision_ = 0;
};

// The epoch is compared before the revision: (3, 1) beats (2, 9) although its revision is lower,
// and (2, 10) then loses to (3, 1). An equal pair is not newer, so repeating (3, 1) is refused.
TEST_F(StatusBarPopoverPresentationTest, NewerEpochOrRevisionReplacesTheSnapshot) {
  ASSERT_TRUE(presentation_.update(Value(snapshotMap(2, 9))));
  EXPECT_TRUE(presentation_.update(Value(snapshotMap(3, 1))));
  EXPECT_FALSE(presentation_.update(Value(snapshotMap(3, 1))));
  EXPECT_FALSE(presentation_.update(Value(snapshotMap(2, 10))));
  EXPECT_TRUE(presentation_.update(Value(snapshotMap(3, 2))));
  EXPECT_EQ(presentation_.snapshot()->epoch(), 3);
  EXPECT_EQ(presentation_.snapshot()->revision(), 2);
}

TEST_F(StatusBarPopoverPresentationTest, SessionRulesDecideWhichUpdatesCount) {
  StatusBarPopoverPresentation fresh;
  // The map is well formed; it is refused because begin was never called on this object.
  EXPECT_FALSE(fresh.update(Value(snapshotMap(0, 0))));
  EXPECT_FALSE(presentation_.update(Value(snapshotMap(0, 0, {}, "other"))));

  publish();
  EXPECT_TRUE(presentation_.allows("manage"));
  // Beginning again drops the snapshot even when the session name is unchanged, and the
  // permissions it carried go with it.
  presentation_.begin("s1");
  EXPECT_FALSE(presentation_.snapshot().has_value());
  EXPECT_FALSE(presentation_.allows("manage"));

  // A late end of an older session leaves the current one.
  presentation_.end("old");
  EXPECT_EQ(presentation_.session(), std::optional<std::string>("s1"));
  presentation_.end("s1");
  EXPECT_FALSE(presentation_.session().has_value());
}

TEST_F(StatusBarPopoverPresentationTest, ParseRefusesBadOrderingKeysAndStatus) {
  ValueMap noStatus = snapshotMap(0, 0);
  noStatus.remove("tunnelStatus");
  // Epoch and revision must be integers by type, so 3.0 and 1.0 are refused although they are
  // whole numbers. Each case goes through the parser and through update, which must not let in
  // what the parser refuses.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"negative epoch", Value(snapshotMap(-1, 0))},
      {"double epoch",
       Value(ValueMap{
           {"session", "s1"}, {"epoch", 3.0}, {"revision", 0}, {"tunnelStatus", "connected"}})},
      {"double revision",
       Value(ValueMap{
           {"session", "s1"}, {"epoch", 0}, {"revision", 1.0}, {"tunnelStatus", "connected"}})},
      {"no tunnelStatus", Value(noStatus)},
      {"unknown tunnelStatus", Value(snapshotMap(0, 0, {{"tunnelStatus", "unknown"}}))},
      {"empty session", Value(snapshotMap(0, 0, {}, ""))},
      {"not a map", Value(ValueList{})},
  };
  for (const auto& [name, arguments] : cases) {
    EXPECT_FALSE(StatusBarPopoverSnapshot::fromArguments(arguments).has_value()) << name;
    EXPECT_FALSE(presentation_.update(arguments)) << name;
  }
  // Control case: the shared base map parses, so the cases built from it fail because of the one
  // field they alter.
  EXPECT_TRUE(StatusBarPopoverSnapshot::fromArguments(Value(snapshotMap(0, 0))).has_value());
}

TEST_F(StatusBarPopoverPresentationTest, UnavailableNativeStateRefusesTunnelActionsOnly) {
  publish({{"primaryAction", "cancelUpdateRecovery"}, {"updateRecoveryPending", true}});
  // The native state outlives later snapshots, so it still applies to every publish below.
  presentation_.setNativeState(State::kUnavailable);
  EXPECT_FALSE(presentation_.allows("selectMode", QStringLiteral("ai")));
  EXPECT_FALSE(presentation_.allows("selectNode", QStringLiteral("n1")));
  EXPECT_TRUE(presentation_.allows("manage"));
  EXPECT_TRUE(presentation_.allows("usage"));
  EXPECT_TRUE(presentation_.allows("cancelUpdateRecovery"));

  // The snapshot itself reads disconnected and offers connect, so the unavailable host state is
  // what refuses it.
  publish({{"primaryAction", "connect"}});
  EXPECT_FALSE(presentation_.allows("connect"));
  publish({{"primaryAction", "disconnect"}, {"tunnelStatus", "failed"}});
  EXPECT_FALSE(presentation_.allows("disconnect"));
  // Manage and usage follow their show flags, not the tunnel.
  publish({{"showManage", false}, {"showUsage", false}});
  EXPECT_FALSE(presentation_.allows("manage"));
  EXPECT_FALSE(presentation_.allows("usage"));
}

TEST_F(StatusBarPopoverPresentationTest, TunnelActionsNeedTheSnapshotAndTheHostToAgree) {
  presentation_.setNativeState(State::kDisconnected);
  // The two sides contradict each other here: the snapshot says connected, the host disconnected.
  // Neither connect nor disconnect may pass.
  publish({{"tunnelStatus", "connected"}, {"primaryAction", "connect"}});
  EXPECT_FALSE(presentation_.allows("connect"));
  publish({{"tunnelStatus", "connected"}, {"primaryAction", "disconnect"}});
  EXPECT_FALSE(presentation_.allows("disconnect"));

  // With no tunnelStatus given, the map falls back to "disconnected" and now matches the host.
  publish({{"primaryAction", "connect"}});
  EXPECT_TRUE(presentation_.allows("connect"));
  EXPECT_TRUE(presentation_.allows("selectMode", QStringLiteral("full")));
  EXPECT_FALSE(presentation_.allows("selectMode", QStringLiteral("other")));
  EXPECT_TRUE(presentation_.allows("selectNode", QStringLiteral("n1")));
  // n2 is listed but disabled. The next two checks cover a missing node value and an action name
  // that is not known.
  EXPECT_FALSE(presentation_.allows("selectNode", QStringLiteral("n2")));
  EXPECT_FALSE(presentation_.allows("selectNode"));
  EXPECT_FALSE(presentation_.allows("reboot"));

  presentation_.setNativeState(State::kConnecting);
  // With the host connecting, a snapshot that says "connecting" does not permit disconnect, while
  // "reconnecting" does.
  publish({{"tunnelStatus", "connecting"}, {"primaryAction", "disconnect"}});
  EXPECT_FALSE(presentation_.allows("disconnect"));
  publish({{"tunnelStatus", "reconnecting"}, {"primaryAction", "disconnect"}});
  EXPECT_TRUE(presentation_.allows("disconnect"));
}

TEST_F(StatusBarPopoverPresentationTest, PrimaryActionFallsBackOnTheNativeState) {
  // Neither a snapshot nor a native state has been set yet, and the answer is still connect.
  EXPECT_EQ(presentation_.primaryAction(), "connect");
  // This snapshot names no primaryAction, so the native state decides until one that names it
  // arrives.
  publish();
  presentation_.setNativeState(State::kConnected);
  EXPECT_EQ(presentation_.primaryAction(), "disconnect");
  presentation_.setNativeState(State::kDisconnected);
  EXPECT_EQ(presentation_.primaryAction(), "connect");
  publish({{"primaryAction", "cancelUpdateRecovery"}});
  EXPECT_EQ(presentation_.primaryAction(), "cancelUpdateRecovery");
}

TEST_F(StatusBarPopoverPresentationTest, PendingActionRefusesEverythingUntilItsCompletion) {
  publish();
  presentation_.setNativeState(State::kDisconnected);
  // Read beforehand so that the test depends on the step of one, not on the starting number.
  const std::int64_t before = presentation_.actionGeneration();
  const std::optional<ValueMap> payload =
      presentation_.actionPayload("selectMode", QStringLiteral("full"));
  ASSERT_TRUE(payload.has_value());
  // The payload carries the session, epoch and revision of the snapshot the action was taken from.
  EXPECT_EQ(*payload, (ValueMap{{"session", "s1"},
                                {"epoch", 1},
                                {"revision", revision_},
                                {"action", "selectMode"},
                                {"value", "full"}}));
  EXPECT_TRUE(presentation_.actionPending());
  EXPECT_EQ(presentation_.actionGeneration(), before + 1);
  for (const char* action : {"manage", "usage", "connect", "selectMode"})
    EXPECT_FALSE(presentation_.allows(action, QStringLiteral("ai"))) << action;
  // A second payload is refused while the first is pending, even for an action the snapshot
  // permits.
  EXPECT_FALSE(presentation_.actionPayload("manage").has_value());

  // A completion with an outdated generation is refused and leaves the action pending; only before
  // + 1 ends it.
  EXPECT_FALSE(presentation_.finishAction(before));
  EXPECT_TRUE(presentation_.finishAction(before + 1));
  EXPECT_FALSE(presentation_.actionPending());
  // Without a value argument the key is left out altogether, not sent as null.
  EXPECT_EQ(presentation_.actionPayload("manage")->find("value"), nullptr);
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Checks how the status bar's inputs become an ordered key-value map, and how a requested action
 * is then judged against that map. Each case starts from ready(), a disconnected but usable setup,
 * changes the few inputs it is about and calls read(), which builds the map with English texts.
 * checkStatusBarAction() receives both the map and the inputs, so a test that changes the inputs
 * reads a new map before it asks again. No widgets or event loop are involved.
 */
#include "client/presentation/status_bar/status_bar_presentation.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvrel::app {
namespace {

// The id doubles as the display name, so a test can name a node by one short string.
view::NativeNodeSummary node(const char* id, bool selectable = true) {
  return {.nodeId = QString::fromLatin1(id),
          .displayName = QString::fromLatin1(id),
          .modes = {"ai", "full"},
          .selectable = selectable};
}

// Baseline in which connecting is allowed: access is resolved, the extension is enabled and a
// provision exists. Changing a value here shifts the expected results of nearly every case below.
StatusBarInputs ready() {
  StatusBarInputs in;
  in.tunnel = view::TunnelControlState{.status = TunnelStatus::disconnected,
                                       .accessAvailable = true,
                                       .accessResolved = true,
                                       .extensionStatus = SystemExtensionStatus::enabled};
  // Node b is assigned but not selectable, which the action table uses to tell a forbidden node
  // from an unknown one.
  in.enrollment = view::NativeDeviceEnrollment{.selectedNodeId = QStringLiteral("a"),
                                               .nodes = {node("a"), node("b", false)}};
  in.hasUsableProvision = true;
  in.summaryAllowsFull = true;
  // Usage is counted in decimal gigabytes: 12,000,000,000 of 100,000,000,000 bytes reads as "12 /
  // 100 GB" and gives a progress of 0.12.
  in.usage = view::CustomerUsage{.usedBytes = 12'000'000'000, .limitBytes = 100'000'000'000};
  in.routing = view::RoutingCatalogState{.hasCatalog = true};
  return in;
}

StatusBarProductState read(const StatusBarInputs& in) {
  return readStatusBar(in, AppLocalizationsEn());
}
// Meant for keys that are present. Optional ones such as usageProgress and selectedNodeId are
// tested with contains() when they may be missing.
std::string str(const StatusBarProductState& s, const char* key) {
  return s.map.at(key).asString();
}
bool flag(const StatusBarProductState& s, const char* key) { return s.map.at(key).asBool(); }

TEST(StatusBarPresentation, KeysInTheTableOrder) {
  const StatusBarProductState state = read(ready());
  std::vector<std::string> keys;
  // Walks the map in its own order. The expected list is not alphabetical, so a container that
  // sorts its keys would fail here, and a new key has to be added at its right place.
  for (const auto& entry : state.map) keys.push_back(entry.first);
  const std::vector<std::string> expected = {"tunnelStatus",
                                             "primaryEnabled",
                                             "primaryLabel",
                                             "primaryAction",
                                             "updateRecoveryPending",
                                             "primaryOpensWindow",
                                             "disconnectLabel",
                                             "statusLabels",
                                             "mode",
                                             "modeEnabled",
                                             "fullEnabled",
                                             "selectedServicesLabel",
                                             "allTrafficLabel",
                                             "nodeEnabled",
                                             "nodeLabel",
                                             "selectedNodeId",
                                             "nodes",
                                             "showManage",
                                             "manageLabel",
                                             "showUsage",
                                             "usageTitle",
                                             "usageValue",
                                             "usageProgress",
                                             "notice",
                                             "brandName",
                                             "openLabel",
                                             "quitLabel",
                                             "moreOptionsLabel"};
  EXPECT_EQ(keys, expected);
  const std::string json = writeJson(Value(state.map));
  // The order must also survive writing to JSON: inside the status labels the entry for
  // unavailable comes before the one for disconnected.
  EXPECT_LT(json.find("\"unavailable\""), json.find("\"disconnected\":\"Disconnected\""));
  EXPECT_EQ(str(state, "usageValue"), "12 / 100 GB");
  EXPECT_DOUBLE_EQ(state.map.at("usageProgress").asDouble(), 0.12);
  EXPECT_EQ(str(state, "selectedNodeId"), "a");
  EXPECT_EQ(str(state, "openLabel"), "Open Nuvrel");
}

TEST(StatusBarPresentation, EdgeRows) {
  {
    StatusBarInputs in = ready();
    // During recovery the primary button turns into a cancel button that acts without opening the
    // window. Mode and node are locked, and the mode shown is the one held in the receipt.
    in.recovery = view::UpdateRecoveryState{.status = view::UpdateRecoveryStatus::recovering,
                                            .receiptMode = TunnelRoutingMode::full};
    const auto s = read(in);
    EXPECT_EQ(str(s, "primaryAction"), "cancelUpdateRecovery");
    EXPECT_TRUE(flag(s, "primaryEnabled"));
    EXPECT_FALSE(flag(s, "primaryOpensWindow"));
    EXPECT_FALSE(flag(s, "modeEnabled"));
    EXPECT_FALSE(flag(s, "nodeEnabled"));
    EXPECT_EQ(str(s, "mode"), "full");
    EXPECT_EQ(str(s, "primaryLabel"), "Cancel reconnection");
  }
  {
    StatusBarInputs in = ready();
    // An access issue blocks a new connection but must not trap the user in an existing one: after
    // the tunnel is connected, the same flag leaves the primary button enabled as disconnect.
    in.hasConnectionAccessIssue = true;
    EXPECT_FALSE(flag(read(in), "primaryEnabled"));
    in.tunnel.status = TunnelStatus::connected;
    in.tunnel.installedNodeId = QStringLiteral("a");
    const auto s = read(in);
    EXPECT_TRUE(flag(s, "primaryEnabled"));
    EXPECT_EQ(str(s, "primaryAction"), "disconnect");
  }
  {
    StatusBarInputs in = ready();
    // Withheld account data empties the node list and hides usage, although ready() supplied both.
    // Note the two ways of being empty: usageValue stays in the map as "", while usageProgress is
    // left out.
    in.access.withholdsAccountData = true;
    in.access.noticeText = QStringLiteral("Busy");
    const auto s = read(in);
    EXPECT_FALSE(flag(s, "showUsage"));
    EXPECT_EQ(str(s, "usageValue"), "");
    EXPECT_TRUE(s.map.at("nodes").asList().empty());
    EXPECT_FALSE(flag(s, "nodeEnabled"));
    EXPECT_FALSE(s.map.contains("usageProgress"));
    EXPECT_EQ(str(s, "notice"), "Busy");
  }
  // Whole gigabytes print without decimals and others with one: 12.34 becomes "12.3", while 5
  // bytes become "0.0". A limit of 0 yields no progress, which avoids dividing by zero. 200 of 100
  // GB keeps its true text, but progress stops at 1.0.
  const struct {
    std::int64_t used;
    std::int64_t limit;
    const char* value;
    std::optional<double> progress;
  } usageRows[] = {
      {12'340'000'000, 100'000'000'000, "12.3 / 100 GB", 0.1234},
      {5, 0, "0.0 / 0 GB", std::nullopt},
      {200'000'000'000, 100'000'000'000, "200 / 100 GB", 1.0},
  };
  for (const auto& row : usageRows) {
    StatusBarInputs in = ready();
    in.usage = view::CustomerUsage{.usedBytes = row.used, .limitBytes = row.limit};
    const auto s = read(in);
    EXPECT_EQ(str(s, "usageValue"), row.value);
    // Whether the key exists is checked before its value is read, since a row without progress has
    // no key at all.
    EXPECT_EQ(s.map.contains("usageProgress"), row.progress.has_value());
    if (row.progress) {
      EXPECT_DOUBLE_EQ(s.map.at("usageProgress").asDouble(), *row.progress);
    }
  }
  {
    StatusBarInputs in = ready();
    in.tunnel.status = TunnelStatus::connected;
    // "gone" matches neither a nor b. While connected, the installed node counts and not the
    // enrolled choice, so selectedNodeId is dropped instead of falling back to "a", and the label
    // explains the situation.
    in.tunnel.installedNodeId = QStringLiteral("gone");
    const auto s = read(in);
    EXPECT_FALSE(s.map.contains("selectedNodeId"));
    EXPECT_EQ(str(s, "nodeLabel"),
              "The connected server is no longer assigned. Your current connection remains "
              "active.");
  }
  {
    StatusBarInputs in = ready();
    // The staging flag changes the brand name, and the open and quit labels must follow it.
    in.stagingBuild = true;
    const auto s = read(in);
    EXPECT_EQ(str(s, "brandName"), "Nuvrel Staging");
    EXPECT_EQ(str(s, "openLabel"), "Open Nuvrel Staging");
    EXPECT_EQ(str(s, "quitLabel"), "Quit Nuvrel Staging");
  }
  {
    StatusBarInputs in = ready();
    // Signing out suppresses the tunnel's error notice. Clearing only that flag on the same inputs
    // brings it back, so the error was hidden and not lost.
    in.access.signedOut = true;
    in.tunnel.errorMessageKey = QStringLiteral("signedDeviceAccessUnavailable");
    EXPECT_EQ(str(read(in), "notice"), "");
    in.access.signedOut = false;
    EXPECT_EQ(str(read(in), "notice"), "Signed device access is unavailable.");
  }
  {
    StatusBarInputs in = ready();
    // A catalogue that is present but failed to load still raises a notice: hasCatalog does not
    // cancel loadFailed.
    in.routing = view::RoutingCatalogState{.hasCatalog = true, .loadFailed = true};
    EXPECT_EQ(str(read(in), "notice"), "Website settings need attention");
  }
}

TEST(StatusBarPresentation, ActionsAreCheckedAgainstAFreshMap) {
  using E = StatusBarEffect;
  StatusBarInputs in = ready();
  const auto s = read(in);
  // Each row is an action, its optional argument, whether routing is already being managed, and
  // the effect. From the disconnected baseline, disconnect and cancelUpdateRecovery have nothing
  // to act on, b is not selectable, zz is not assigned and launch is not a known action, so all
  // five are refused.
  const struct {
    const char* action;
    std::optional<QString> value;
    bool managing;
    E effect;
  } rows[] = {
      {"connect", std::nullopt, false, E::connect},
      {"disconnect", std::nullopt, false, E::refused},
      {"selectMode", QStringLiteral("full"), false, E::selectModeFull},
      {"selectMode", QStringLiteral("ai"), false, E::selectModeAi},
      {"selectNode", QStringLiteral("a"), false, E::selectNode},
      {"selectNode", QStringLiteral("b"), false, E::refused},
      {"selectNode", QStringLiteral("zz"), false, E::refused},
      {"usage", std::nullopt, false, E::openUsage},
      {"manage", std::nullopt, false, E::manageRouting},
      {"manage", std::nullopt, true, E::refused},
      {"cancelUpdateRecovery", std::nullopt, false, E::refused},
      {"launch", std::nullopt, false, E::refused},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(checkStatusBarAction(s, in, QString::fromLatin1(row.action), row.value, row.managing),
              row.effect)
        << row.action;
  }
  in.tunnel.status = TunnelStatus::connected;
  in.tunnel.installedNodeId = QStringLiteral("a");
  // The map is read again after the change, so the map and the inputs passed below describe the
  // same state.
  const auto connected = read(in);
  // Node a and mode ai were both accepted while disconnected; once connected they are refused, and
  // only disconnect goes through.
  EXPECT_EQ(checkStatusBarAction(connected, in, "selectNode", QStringLiteral("a"), false),
            E::refused);
  EXPECT_EQ(checkStatusBarAction(connected, in, "disconnect", std::nullopt, false), E::disconnect);
  EXPECT_EQ(checkStatusBarAction(connected, in, "selectMode", QStringLiteral("ai"), false),
            E::refused);

  StatusBarInputs signedOut = ready();
  signedOut.access.signedOut = true;
  signedOut.access.withholdsAccountData = true;
  // When signed out, connect is not refused but redirected to signing in.
  EXPECT_EQ(checkStatusBarAction(read(signedOut), signedOut, "connect", std::nullopt, false),
            E::signInToConnect);
  StatusBarInputs approval = ready();
  approval.tunnel.extensionStatus = SystemExtensionStatus::awaitingApproval;
  // While the system extension awaits approval, the same connect request leads to continuing the
  // setup instead of starting the tunnel.
  EXPECT_EQ(checkStatusBarAction(read(approval), approval, "connect", std::nullopt, false),
            E::continueExtensionSetup);
}

}  // namespace
}  // namespace nuvrel::app

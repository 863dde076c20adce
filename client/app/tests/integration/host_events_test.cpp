/*
 * Plays the host to the composed application and checks how far its messages travel. Two paths
 * lead in: lifecycle events pushed on the event channel, and menu-bar actions invoked on the
 * lifecycle channel, which answer true or false. An action quotes the identifiers of a
 * presentation the application has drawn, so the tests read them back from the fake host's
 * recorded calls. Reactions show up as changed holder state, or as growth in request counts and
 * log entries. Those counts run on through a test, so growth is measured against a figure taken
 * beforehand.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>

#include "client/app/tests/integration/composed_app.h"
#include "client/presentation/scope/page_factory.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

// The host's lifecycle events and menu-bar actions sent to the composed application, and the
// reactions they must reach: the device transports, the tunnel, the account and the pages.
class HostEventsTest : public ComposedAppTest {
 protected:
  // Running totals since the fixture was built. Only the difference between two snapshots says
  // what an event caused, because composing and signing in make requests of their own.
  struct Counts {
    std::size_t journalReads = 0;
    std::size_t entitlementReads = 0;
    std::size_t nodeReads = 0;
    std::size_t tunnelStops = 0;
  };

  // Takes a fresh snapshot from three sources: the auth host's journal reads, the control plane's
  // request log and the fake host's tunnel calls. Wait conditions call it again on each check, so
  // they see requests that arrive meanwhile.
  Counts counts() {
    return Counts{authHost_.countOf("readNativeConnectionJournal"),
                  served(fake::Endpoint::entitlement), served(fake::Endpoint::deviceNodes),
                  host_.callsTo(kTunnel, "stop").size()};
  }

  // The events of `stage` in the log whose `key` is `value`.
  std::size_t logged(const std::string& stage, const std::string& key,
                     const std::string& value) const {
    std::size_t n = 0;
    for (const ValueMap& event : log_.events()) {
      const Value* s = event.find("stage");
      const Value* v = event.find(key);
      // An event that lacks either key, or holds a value that is not a string there, is passed
      // over and not counted as a mismatch. The type is tested before asString is called.
      if (s != nullptr && s->isString() && s->asString() == stage && v != nullptr &&
          v->isString() && v->asString() == value) {
        ++n;
      }
    }
    return n;
  }

  // Sends one host event and lets the queued handling run out.
  void send(const ValueMap& event) {
    // The drain matters to callers that check straight after the call. Events meant to overlap
    // have to be emitted directly, since this one lets the first be handled before the next is
    // sent.
    host_.emitEvent(kLifecycleEvents, Value(event));
    test::drainMainLoop(50);
  }

  // Whether the presentation the host drew last has `key` true.
  bool shows(const char* key) const {
    const auto drawn = host_.callsTo(kLifecycle, "updateStatusBarPresentation");
    // Nothing drawn yet counts as false, as does a missing key or a value that is not a bool, so a
    // wait on this can start before the first presentation.
    if (drawn.empty()) return false;
    const Value* flag = drawn.back().arguments.get(key);
    return flag != nullptr && flag->isBool() && flag->asBool();
  }

  // The host's click on the presentation it drew last, as the menu bar sends it.
  Value act(const std::string& action, std::optional<std::string> value = std::nullopt) {
    // The identifiers can only come from a drawn presentation, so the first one is awaited; back()
    // on an empty list would be undefined.
    test::runQtLoopUntil(
        [this] { return !host_.callsTo(kLifecycle, "updateStatusBarPresentation").empty(); }, 10s);
    // Kept as a local value because get returns pointers into it. The three identifiers are
    // dereferenced directly, so the presentation has to carry session, epoch and revision.
    const Value shown = host_.callsTo(kLifecycle, "updateStatusBarPresentation").back().arguments;
    ValueMap arguments{{"session", *shown.get("session")},
                       {"epoch", *shown.get("epoch")},
                       {"revision", *shown.get("revision")},
                       {"action", action}};
    // Actions such as usage send no value key at all; selectMode and selectNode carry the choice
    // in it.
    if (value) arguments.set("value", *value);
    const MethodChannel lifecycle(messenger_.host(), kLifecycle);
    return test::runToCompletion(lifecycle.invoke("statusBarAction", Value(arguments)), 10s);
  }

  // Called before compose in these tests, so that the replies are in place when the application
  // first begins or updates a presentation. The recorded updates are also what shows and act read.
  void acceptThePresentations() {
    host_.fallback(kLifecycle, "beginStatusBarPresentation", test::ScriptedReply::success());
    host_.fallback(kLifecycle, "updateStatusBarPresentation", test::ScriptedReply::success());
  }
};

TEST_F(HostEventsTest, ResumeWakeSleepAndNetworkChangesReachTheirReactionsWhileSignedIn) {
  acceptThePresentations();
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  signIn(context);
  ASSERT_NE(context->connection.device->state().enrollment, nullptr);
  // Lets work left over from the sign-in run out, so that it is not counted as the first event's
  // reaction.
  test::drainMainLoop(50);

  struct Row {
    const char* event;
    const char* networkKind;
    // The resume refreshes the subscription and the enrolment as well.
    bool refreshesAccount;
  };
  // Only the resume has to reach the control plane's entitlement and node endpoints. For
  // systemWake, for example, journalReads must rise while entitlementReads and nodeReads stay at
  // the figures in before.
  const Row rows[] = {{"appResumed", nullptr, true},
                      {"systemWake", nullptr, false},
                      {"systemSleep", nullptr, false},
                      {"networkChanged", "wifi", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    ValueMap event{{"event", row.event}};
    if (row.networkKind != nullptr) event.set("networkKind", row.networkKind);
    // Taken anew for each row, since the requests of the rows before it are already in the totals.
    const Counts before = counts();
    send(event);
    test::runQtLoopUntil([&] { return counts().journalReads > before.journalReads; }, 10s);
    const Counts after = counts();
    // With a runtime each of them looks at the installed connection again.
    EXPECT_GT(after.journalReads, before.journalReads);
    // The account requests may come later than the journal read, so the resume row waits for both
    // of them. The other rows have no request to wait for.
    if (row.refreshesAccount) {
      test::runQtLoopUntil(
          [&] {
            return counts().entitlementReads > before.entitlementReads &&
                   counts().nodeReads > before.nodeReads;
          },
          10s);
    }
    // Compares two bools, so one line covers both directions: growth is required where the row
    // says true and forbidden where it says false.
    EXPECT_EQ(counts().entitlementReads > before.entitlementReads, row.refreshesAccount);
    EXPECT_EQ(counts().nodeReads > before.nodeReads, row.refreshesAccount);
    // One entry is the exact total, because each event name is sent once in this test and the log
    // is not cleared between rows.
    EXPECT_EQ(logged("lifecycle", "reason", row.event), 1U);
    EXPECT_FALSE(context->support.lifecycle->state().errorKey.has_value());
  }
  // The network kind the change reported is recorded once.
  EXPECT_EQ(logged("network", "networkKind", "wifi"), 1U);
  // The account and the connection are as they were.
  EXPECT_TRUE(context->views.holders.activation->state().signedIn);
  EXPECT_TRUE(context->connection.tunnelControl->state().accessAvailable);
  EXPECT_EQ(context->connection.tunnelControl->state().status, TunnelStatus::disconnected);
}

TEST_F(HostEventsTest, RepeatedResumesWhileOneRunsAreHandledOnce) {
  acceptThePresentations();
  CompositionContext* context = compose();
  signIn(context);
  test::drainMainLoop(50);
  const Counts before = counts();
  // Emitted back to back without send, whose drain would let the first resume finish before the
  // second arrives.
  for (int i = 0; i < 3; ++i)
    host_.emitEvent(kLifecycleEvents, Value(ValueMap{{"event", "appResumed"}}));
  test::runQtLoopUntil([&] { return counts().nodeReads > before.nodeReads; }, 10s);
  // The wait above ends at the first new read; this extra time gives a second one the chance to
  // appear and fail the exact count below.
  test::drainMainLoop(50);
  // Three resumes give one node read but three log entries: the recording happens per event, while
  // the refresh is shared.
  EXPECT_EQ(counts().nodeReads, before.nodeReads + 1);
  EXPECT_EQ(logged("lifecycle", "reason", "appResumed"), 3U) << "each one is recorded";
}

TEST_F(HostEventsTest, TheMenuBarsConnectAndDisconnectEventsDriveTheTunnel) {
  acceptThePresentations();
  CompositionContext* context = compose();
  signIn(context);
  test::drainMainLoop(50);
  // The baseline is taken just before the event, so an attempt logged earlier cannot satisfy the
  // wait.
  const std::size_t connects = logged("action", "action", "connect");
  send(ValueMap{{"event", "statusBarConnectRequested"}});
  test::runQtLoopUntil([&] { return logged("action", "action", "connect") > connects; }, 10s);
  EXPECT_GT(logged("action", "action", "connect"), connects) << "a connect attempt ran";

  const std::size_t disconnects = logged("action", "action", "disconnect");
  send(ValueMap{{"event", "statusBarDisconnectRequested"}});
  test::runQtLoopUntil([&] { return logged("action", "action", "disconnect") > disconnects; }, 10s);
  EXPECT_GT(logged("action", "action", "disconnect"), disconnects);
  // The fixture's host confirms a stop at once and reports the tunnel as disconnected, so that is
  // the state to end in.
  EXPECT_EQ(context->connection.tunnelControl->state().status, TunnelStatus::disconnected);
}

TEST_F(HostEventsTest, TheMenuBarsActionsReachThePagesAndTheTunnel) {
  acceptThePresentations();
  CompositionContext* context = compose();
  signIn(context);
  test::drainMainLoop(50);

  // Usage opens the account section once the signed-in presentation is drawn.
  test::runQtLoopUntil([this] { return shows("showUsage") && shows("fullEnabled"); }, 10s);
  // True is the channel's answer that the action was accepted. What it did is checked separately,
  // after the loop has run.
  EXPECT_EQ(act("usage"), Value(true));
  test::drainMainLoop(20);
  EXPECT_EQ(context->views.productShell->state(), ProductSection::account);

  // A mode chosen in the menu bar becomes tunnel control's.
  ASSERT_EQ(context->connection.tunnelControl->state().routingMode, TunnelRoutingMode::ai);
  EXPECT_EQ(act("selectMode", "full"), Value(true));
  test::runQtLoopUntil(
      [&] {
        return context->connection.tunnelControl->state().routingMode == TunnelRoutingMode::full;
      },
      10s);
  EXPECT_EQ(context->connection.tunnelControl->state().routingMode, TunnelRoutingMode::full);

  // A node chosen in the menu bar becomes the enrolment's.
  const QString other = QStringLiteral("8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b");
  ASSERT_TRUE(context->connection.device->state().enrollment->selectedNode.has_value());
  // The enrolment must start on a different node, or the wait below would pass without the action
  // having done anything.
  ASSERT_NE(context->connection.device->state().enrollment->selectedNode->nodeId, other);
  // Selecting a mode may have led to a new presentation, so the flag is read from the latest one
  // before a node is picked from it.
  test::runQtLoopUntil([this] { return shows("nodeEnabled"); }, 10s);
  EXPECT_EQ(act("selectNode", other.toStdString()), Value(true));
  test::runQtLoopUntil(
      [&] {
        // The enrolment and its selected node can each be absent while the change is under way, so
        // both are tested before nodeId is read.
        const SharedEnrollment& enrollment = context->connection.device->state().enrollment;
        return enrollment && enrollment->selectedNode && enrollment->selectedNode->nodeId == other;
      },
      10s);
  EXPECT_EQ(context->connection.device->state().enrollment->selectedNode->nodeId, other);

  // An action on a presentation the host no longer shows is refused.
  const Value stale = host_.callsTo(kLifecycle, "updateStatusBarPresentation").front().arguments;
  const MethodChannel lifecycle(messenger_.host(), kLifecycle);
  const Value refused = test::runToCompletion(
      lifecycle.invoke("statusBarAction", Value(ValueMap{{"session", *stale.get("session")},
                                                         {"epoch", *stale.get("epoch")},
                                                         {"revision", *stale.get("revision")},
                                                         {"action", "usage"}})),
      10s);
  EXPECT_EQ(refused, Value(false));
}

TEST_F(HostEventsTest, TheMenuBarsManageOpensTheRoutingSheetOnTheConnection) {
  acceptThePresentations();
  CompositionContext* context = compose();
  signIn(context);
  test::drainMainLoop(50);
  // Leaves the connection section first, so that ending up there again is the work of the action.
  context->views.productShell->select(ProductSection::settings);
  test::runQtLoopUntil([this] { return shows("showManage") && shows("fullEnabled"); }, 10s);
  EXPECT_EQ(act("manage"), Value(true));
  test::drainMainLoop(20);
  EXPECT_EQ(context->views.productShell->state(), ProductSection::connection);
  EXPECT_GT(context->views.scope->sheetHost()->depth(), 0) << "the routing sheet is open";
}

TEST_F(HostEventsTest, TheMenuBarsConnectWhileSignedOutAsksForTheSignIn) {
  acceptThePresentations();
  CompositionContext* context = compose();
  // There is no signIn here; only the restore is awaited, so that signed out is its settled
  // result.
  test::runQtLoopUntil([&] { return context->account.runtimeRestore.isReady(); }, 10s);
  test::drainMainLoop(50);
  ASSERT_FALSE(context->views.holders.activation->state().signedIn);
  EXPECT_EQ(act("connect"), Value(true));
  test::runQtLoopUntil(
      [&] {
        return content_->findChild<QWidget*>(QStringLiteral("login-bottom-sheet")) != nullptr;
      },
      10s);
  EXPECT_NE(content_->findChild<QWidget*>(QStringLiteral("login-bottom-sheet")), nullptr);
  // The connect stopped at the sign-in sheet: the control plane was not asked to prepare a
  // connection.
  EXPECT_EQ(served(fake::Endpoint::connectionPrepare), 0U);
}

}  // namespace
}  // namespace nuvrel::app

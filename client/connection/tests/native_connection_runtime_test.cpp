#include "client/connection/native_connection_runtime.h"

#include <gtest/gtest.h>

#include "client/connection/tests/runtime_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Step = nuvrel::test::FakeNativeHost::Step;

class NativeConnectionRuntimeTest : public RuntimeFixture {
 protected:
  template <class T>
  std::string outcomeOf(const Future<T>& future, std::chrono::milliseconds budget = 24h) {
    nuvrel::test::detail::runManualUntil(
        scheduler_, [&] { return future.isReady(); }, budget);
    if (!future.isReady()) return "pending";
    return future.hasFailure() ? failureCodeOf(future) : "ok";
  }

  // Runs the background give-up to its end.
  void settle() {
    while (runtime_.hasOutstandingSettlement() && scheduler_.advanceToNextTimer()) {
    }
    scheduler_.runUntilIdle();
  }
};

TEST_F(NativeConnectionRuntimeTest, PreparesPolledAndOpaqueConnections) {
  selection_ = {QStringLiteral("netflix")};
  run(runtime_.prepare(TunnelRoutingMode::full));
  const TunnelProfile profile = run(runtime_.profile());
  EXPECT_EQ(profile.mode, TunnelRoutingMode::full);
  EXPECT_EQ(profile.endpoints.front().server, QStringLiteral("edge.example.net"));
  EXPECT_EQ(profile.dns.dohServer, QStringLiteral("dns.nuvrel.com"));
  EXPECT_TRUE(profile.routing.selectedPackIds.contains(QStringLiteral("netflix")));
  EXPECT_EQ(run(runtime_.credentials()).uuid(), kCredential);
  EXPECT_EQ(transport_.sentTo("POST", "/v2/connections/prepare").size(), 1u);
  EXPECT_EQ(transport_.sentTo("GET", "/v2/operations/").size(), 2u);
  EXPECT_TRUE(transport_.sentTo("POST", "/v3/").empty());
  const auto prepared = transport_.sentTo("POST", "/v2/connections/prepare").front();
  const Value body = parseJson(prepared.body.toStdString());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$"))
                  .match(QString::fromStdString(body.get("requestId")->asString()))
                  .hasMatch());
  EXPECT_TRUE(prepared.header(QStringLiteral("idempotency-key"))
                  ->startsWith(QStringLiteral("connection-prepare-")));

  session_ = opaqueSession();
  hostAccepts(session_);
  transport_.sent.clear();
  run(runtime_.prepare(TunnelRoutingMode::ai));
  EXPECT_EQ(transport_.sentTo("POST", "/v3/vpn/connect").size(), 1u);
  EXPECT_TRUE(transport_.sentTo("GET", "/v2/operations/").empty());
}

TEST_F(NativeConnectionRuntimeTest, PrepareFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"node unselectable",
       [this] {
         transport_.nodes = {{kNodeA, false}};
       },
       "connection.node_unavailable"},
      {"mode unsupported",
       [this] {
         transport_.nodes = {{kNodeA, true, 3, QStringLiteral(R"(["ai"])")}};
       },
       "connection.node_unavailable"},
      {"hidden sub-pack",
       [this] {
         selection_ = {QStringLiteral("google"), QStringLiteral("gmail")};
       },
       "routing.selection_unavailable"},
      {"no keyed token", [this] { session_.refreshToken = QStringLiteral("plain"); },
       "connection.login_required"},
      {"deadline", [this] { transport_.neverSucceeds = true; }, "connection.prepare_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_.nodes = {{kNodeA}, {kNodeB}};
    transport_.neverSucceeds = false;
    session_ = nativeSession();
    selection_ = {};
    c.arrange();
    runtime_.invalidate();
    NativeConnectionRuntime fresh{bootstrap_,  platform_, kResolver, catalogLoad(),
                                  selection(), seams(),   scheduler_};
    const auto started = scheduler_.now();
    EXPECT_EQ(outcomeOf(fresh.prepare(TunnelRoutingMode::full)), c.expected);
    EXPECT_LE(scheduler_.now() - started, 30s);
  }
  // A rebuild of a node that left the list.
  transport_.nodes = {{kNodeA}};
  transport_.neverSucceeds = false;
  NativeRebuildContext context;
  context.nodeId = kNodeC;
  EXPECT_EQ(outcomeOf(runtime_.prepare(TunnelRoutingMode::ai, context, [] { return true; })),
            "connection.node_unavailable");
  // Material the validator refuses.
  NativeConnectionRuntime badResolver{
      bootstrap_, platform_, QStringLiteral("https://localhost/"), catalogLoad(), selection(),
      seams(),    scheduler_};
  EXPECT_EQ(outcomeOf(badResolver.prepare(TunnelRoutingMode::ai)), "connection.material_invalid");
}

TEST_F(NativeConnectionRuntimeTest, InvalidatedOrReownedPreparationGivesUp) {
  transport_.pendingReads = 5;
  auto cancelled = runtime_.prepare(TunnelRoutingMode::ai);
  scheduler_.advance(1500ms);
  runtime_.invalidate();
  EXPECT_EQ(outcomeOf(cancelled), "connection.cancelled");

  auto reowned = runtime_.prepare(TunnelRoutingMode::ai);
  scheduler_.advance(1500ms);
  session_ = nativeSession(QStringLiteral("99999999-9999-4999-8999-000000000001"));
  EXPECT_EQ(outcomeOf(reowned), "connection.owner_changed");
  EXPECT_EQ(failureCodeOf(runtime_.profile()), "connection.not_prepared");
}

TEST_F(NativeConnectionRuntimeTest, InstallsWithTheExactIntentAndRepeatsFalseAnswers) {
  host_.scriptAnswers("installNativeConnection", {false, false, false});
  connect();
  const auto installs = host_.callsTo("installNativeConnection");
  ASSERT_EQ(installs.size(), 4u);
  const auto intent = NativeConnectionIntent::fromChannel(*installs.back().arguments.get("intent"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->tenantId, kTenantId);
  EXPECT_EQ(intent->sessionId, kSessionId);
  EXPECT_EQ(intent->userId, QStringLiteral("user-1"));
  EXPECT_EQ(intent->deviceId, kDeviceId);
  EXPECT_EQ(intent->nodeId, kNodeA);
  EXPECT_EQ(intent->configurationRevision, 3);
  EXPECT_EQ(installs.front().arguments, installs.back().arguments);
  EXPECT_EQ(runtime_.installedNode(), kNodeA);
  EXPECT_TRUE(host_.tunnelUp());
  const auto record = InstalledConnectionRecord::fromJson(
      std::get<QString>(store_.entries().at(NativeConnectionRuntime::kRecordKey)));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->operationId, intent->operationId);
  EXPECT_EQ(record->nodeId, kNodeA);
}

TEST_F(NativeConnectionRuntimeTest, InstallAndStartWindows) {
  host_.fallback("installNativeConnection", Step{{}, Value(false), {}, false});
  run(runtime_.prepare(TunnelRoutingMode::ai));
  const auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.start(startRequest())), "connection.install_failed");
  EXPECT_LE(scheduler_.now() - started, 30s);
  EXPECT_GE(host_.countOf("installNativeConnection"), 29u);

  host_.fallback("installNativeConnection", Step{});
  host_.scriptAnswers("startNativeConnection", {false, false});
  connect();
  EXPECT_EQ(host_.countOf("repairNativeConnection"), 1u);
  EXPECT_EQ(host_.countOf("startNativeConnection"), 3u);

  run(runtime_.prepare(TunnelRoutingMode::ai));
  EXPECT_EQ(failureCodeOf(runtime_.start(startRequest(TunnelRoutingMode::full))),
            "connection.not_prepared");
  auto tampered = startRequest();
  tampered.configJson += " ";
  EXPECT_EQ(failureCodeOf(runtime_.start(tampered)), "connection.not_prepared");
}

// An install the host cannot store (a full disk) and one it keeps refusing: the connection
// prepared for it is stopped at the service, so repeated tries leave nothing prepared there.
TEST_F(NativeConnectionRuntimeTest, AFailedInstallStopsItsPreparedConnectionAtTheService) {
  struct Case {
    const char* name;
    Step install;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"disk full", Step{{}, {}, std::string("storage.full"), false},
       "connection.native_unavailable"},
      {"refused", Step{{}, Value(false), {}, false}, "connection.install_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.fallback("installNativeConnection", c.install);
    QStringList operations;
    for (int attempt = 0; attempt < 2; ++attempt) {
      host_.clearCalls();
      run(runtime_.prepare(TunnelRoutingMode::ai));
      EXPECT_EQ(outcomeOf(runtime_.start(startRequest())), c.expected);
      const auto installs = host_.callsTo("installNativeConnection");
      ASSERT_FALSE(installs.empty());
      const auto intent =
          NativeConnectionIntent::fromChannel(*installs.back().arguments.get("intent"));
      ASSERT_TRUE(intent.has_value());
      operations.push_back(intent->operationId);
      EXPECT_EQ(failureCodeOf(runtime_.profile()), "connection.not_prepared");
    }
    settle();
    for (const QString& operation : operations) {
      EXPECT_EQ(transport_.sentTo("POST", operation + "/stop").size(), 1u)
          << operation.toStdString();
    }
    // Nothing of it was queued on the host, so nothing is completed there.
    EXPECT_EQ(host_.countOf("completeNativeRetirement"), 0u);
    EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  }
  host_.fallback("installNativeConnection", Step{});
  connect();
  EXPECT_TRUE(host_.tunnelUp());
}

TEST_F(NativeConnectionRuntimeTest, ChangedRoutingGivesTheOldInstallUpBeforeInstalling) {
  connect();
  const auto old = *journalIntent();
  run(runtime_.prepare(TunnelRoutingMode::ai));
  selection_ = {QStringLiteral("netflix")};
  EXPECT_EQ(outcomeOf(runtime_.start(startRequest())), "routing.selection_changed");

  run(runtime_.prepare(TunnelRoutingMode::ai));
  host_.clearCalls();
  transport_.sent.clear();
  run(runtime_.start(startRequest()));
  std::vector<std::string> order;
  for (const auto& call : host_.calls()) order.push_back(call.method);
  const std::vector<std::string> expected = {
      "readNativeConnectionJournal", "persistNativeConnectionStop", "stopNativeConnection",
      "readNativeRetirements",       "retireNativeConnection",      "completeNativeRetirement",
      "installNativeConnection",     "startNativeConnection"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(transport_.sentTo("POST", old.operationId + "/stop").size(), 1u);
  EXPECT_NE(journalIntent()->operationId, old.operationId);
  EXPECT_TRUE(host_.retirements().empty());
}

TEST_F(NativeConnectionRuntimeTest, StartInstalledReusesOnlyAMatchingInstall) {
  connect();
  const QString digest = QString::fromStdString(*host_.installedDigest());
  run(runtime_.stopLocally(true));
  EXPECT_FALSE(host_.tunnelUp());
  EXPECT_EQ(run(runtime_.startInstalled(TunnelRoutingMode::ai)), digest);
  EXPECT_TRUE(host_.tunnelUp());
  EXPECT_EQ(run(runtime_.startInstalled(TunnelRoutingMode::full)), std::nullopt);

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
  EXPECT_EQ(run(restarted()->startInstalled(TunnelRoutingMode::ai)), std::nullopt);
  transport_.nodes = {{kNodeA}, {kNodeB}};
  store_.remove(QString::fromLatin1(NativeConnectionRuntime::kRecordKey));
  EXPECT_EQ(run(restarted()->startInstalled(TunnelRoutingMode::ai)), std::nullopt);
}

TEST_F(NativeConnectionRuntimeTest, LocalStopsRepeatWithinTheirWindow) {
  EXPECT_EQ(run(runtime_.stopLocally(false)),
            NativeConnectionRuntime::LocalStopResult::noNativeConnection);
  connect();
  host_.scriptAnswers("stopNativeConnection", {false, false, false, false});
  EXPECT_EQ(run(runtime_.stopLocally(false)), NativeConnectionRuntime::LocalStopResult::stopped);
  EXPECT_EQ(host_.countOf("stopNativeConnection"), 5u);
  settle();
  EXPECT_EQ(host_.journal()->retired, true);
  EXPECT_FALSE(store_.entries().contains(NativeConnectionRuntime::kRecordKey));
  EXPECT_EQ(runtime_.installedNode(), std::nullopt);

  connect();
  host_.fallback("pauseNativeConnection", Step{{}, Value(false), {}, false});
  const auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(true)), "connection.local_stop_required");
  EXPECT_LE(scheduler_.now() - started, 75s);
  EXPECT_GE(host_.countOf("pauseNativeConnection"), 70u);
}

// A safety stop (the secure sign-out's) right after a disconnect: the disconnect's give-up
// retires the install on the host, before or while the pause runs, and the service's stop is
// still settling. The host refuses to pause a retired install; the tunnel is down all the same.
TEST_F(NativeConnectionRuntimeTest, APauseWhileTheStopSettlesWithTheServiceFindsTheTunnelDown) {
  connect();
  transport_.stoppingReads = -1;
  run(runtime_.stopLocally(false));
  scheduler_.runUntilIdle();
  ASSERT_TRUE(runtime_.hasOutstandingSettlement());
  ASSERT_TRUE(host_.journal()->retired);
  host_.clearCalls();
  auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(true)), "ok");
  EXPECT_EQ(scheduler_.now(), started) << "no retries of a pause the host must refuse";
  EXPECT_EQ(host_.countOf("pauseNativeConnection"), 0u);
  transport_.stoppingReads = 0;
  settle();

  // The host retires while the pause already runs, and refuses the pauses until then.
  connect();
  host_.script("retireNativeConnection", {3s, {}, {}, false});
  host_.fallback("pauseNativeConnection", {{}, Value(false), {}, false});
  run(runtime_.stopLocally(false));
  started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(true)), "ok");
  EXPECT_LE(scheduler_.now() - started, 5s);
  EXPECT_FALSE(host_.tunnelUp());
  settle();
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
}

TEST_F(NativeConnectionRuntimeTest, FailedGiveUpIsRestartedByTheNextPrepare) {
  connect();
  transport_.down = true;
  run(runtime_.stopLocally(false));
  settle();
  EXPECT_TRUE(runtime_.hasOutstandingSettlement());
  // Restarted and failing again.
  EXPECT_EQ(outcomeOf(runtime_.prepare(TunnelRoutingMode::ai)), "connection.stop_pending");

  // Still stopping at the deadline: "stop_pending", never the preparation deadline.
  transport_.down = false;
  transport_.stoppingReads = -1;
  const auto waiting = runtime_.prepare(TunnelRoutingMode::ai);
  EXPECT_EQ(outcomeOf(waiting), "connection.stop_pending");

  transport_.stoppingReads = 0;
  host_.clearCalls();
  run(runtime_.prepare(TunnelRoutingMode::ai));
  // The host part is not repeated; the control-plane stop is re-sent with its stop key.
  EXPECT_EQ(host_.countOf("retireNativeConnection"), 0u);
  EXPECT_EQ(host_.countOf("completeNativeRetirement"), 1u);
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  const auto stops = transport_.sentTo("POST", "/stop");
  ASSERT_GE(stops.size(), 2u);
  EXPECT_EQ(stops.front().header(QStringLiteral("idempotency-key")),
            stops.back().header(QStringLiteral("idempotency-key")));
  run(runtime_.start(startRequest()));
  EXPECT_TRUE(host_.tunnelUp());
}

TEST_F(NativeConnectionRuntimeTest, FullRetirementQueueIsDrainedFirst) {
  connect();
  std::vector<nuvrel::test::FakeNativeHost::Record> queue;
  for (int i = 0; i < 32; ++i) {
    NativeConnectionIntent old = *journalIntent();
    old.operationId =
        QStringLiteral("55555555-5555-4555-8555-9999999999%1").arg(i, 2, 10, QLatin1Char('0'));
    old.generation = 1;
    queue.push_back({old.toChannel(), true, true, true});
  }
  host_.setRetirements(queue);
  run(runtime_.stopLocally(false));
  settle();
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_EQ(host_.countOf("completeNativeRetirement"), 33u);
}

TEST_F(NativeConnectionRuntimeTest, AnotherSessionsInstallIsRetiredOnTheHostOnly) {
  connect();
  const auto old = *journalIntent();
  session_ = nativeSession(QStringLiteral("99999999-9999-4999-8999-000000000002"));
  hostAccepts(session_);
  NativeConnectionRuntime fresh{bootstrap_,  platform_, kResolver, catalogLoad(),
                                selection(), seams(),   scheduler_};
  transport_.sent.clear();
  run(fresh.prepare(TunnelRoutingMode::ai));
  run(fresh.start(startRequest()));
  EXPECT_TRUE(transport_.sentTo("POST", old.operationId + "/stop").empty());
  ASSERT_EQ(host_.retirements().size(), 1u);
  EXPECT_EQ(NativeConnectionIntent::fromChannel(host_.retirements().front().intent), old);
  EXPECT_EQ(fresh.installedNode(), kNodeA);
}

TEST_F(NativeConnectionRuntimeTest, RetireForSignOutIsBoundedAndTrueOnlyWhenNothingIsLeft) {
  EXPECT_TRUE(run(runtime_.retireForSignOut()));
  connect();
  host_.script("stopNativeConnection", Step{12s, {}, {}, false});
  auto started = scheduler_.now();
  EXPECT_FALSE(run(runtime_.retireForSignOut()));
  EXPECT_LE(scheduler_.now() - started, 5s);
  started = scheduler_.now();
  EXPECT_FALSE(run(runtime_.retireForSignOut()));
  EXPECT_LE(scheduler_.now() - started, 5s);
  EXPECT_EQ(host_.countOf("stopNativeConnection"), 1u);  // joined, not restarted
  scheduler_.advance(5s);
  EXPECT_TRUE(run(runtime_.retireForSignOut()));
  EXPECT_EQ(host_.retirements().size(), 1u);  // the queue is the drain's work
  EXPECT_TRUE(transport_.sentTo("POST", "/stop").empty());
}

TEST_F(NativeConnectionRuntimeTest, DrainRetirements) {
  connect();
  const auto own = *journalIntent();
  NativeConnectionIntent foreign = own;
  foreign.sessionId = QStringLiteral("99999999-9999-4999-8999-000000000003");
  foreign.operationId = QStringLiteral("55555555-5555-4555-8555-777777777777");
  host_.setRetirements(
      {{own.toChannel(), true, true, true}, {foreign.toChannel(), true, true, true}});

  // Not stopped within 10 s.
  transport_.stoppingReads = -1;
  EXPECT_EQ(outcomeOf(runtime_.drainRetirements(session_)), "connection.stop_pending");
  EXPECT_EQ(host_.retirements().size(), 2u);

  transport_.stoppingReads = 0;
  transport_.sent.clear();
  ConnectionSession candidate = session_;
  candidate.idToken = QStringLiteral("candidate.id.token");
  run(runtime_.drainRetirements(candidate));
  ASSERT_EQ(host_.retirements().size(), 1u);
  EXPECT_EQ(NativeConnectionIntent::fromChannel(host_.retirements().front().intent), foreign);
  const auto stops = transport_.sentTo("POST", own.operationId + "/stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops.front().header(QStringLiteral("authorization")),
            QStringLiteral("Bearer candidate.id.token"));

  // Opaque: completed on the host with no control-plane call.
  ConnectionSession opaque = opaqueSession();
  opaque.refreshToken.clear();
  host_.setRetirements({{own.toChannel(), true, true, true}});
  transport_.sent.clear();
  run(runtime_.drainRetirements(opaque));
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_TRUE(transport_.sent.empty());
}

// The service forgot the session while a connection was installed: its stop is refused with
// 401 on every try. The give-up ends instead of failing every later connect as
// "stop_pending"; the next preparation meets the refusal itself and asks for a sign-in; the
// sign-out's drain completes the queued retirement instead of keeping it (and the cleanup
// candidate holding the tokens) for ever.
TEST_F(NativeConnectionRuntimeTest, AStopRefusedAsUnauthenticatedIsNotRetriedForEver) {
  connect();
  const auto own = *journalIntent();
  transport_.sessionForgotten = true;
  run(runtime_.stopLocally(false));
  settle();
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  EXPECT_EQ(runtime_.installedNode(), std::nullopt);
  EXPECT_FALSE(store_.entries().contains(NativeConnectionRuntime::kRecordKey));
  EXPECT_EQ(transport_.sentTo("POST", own.operationId + "/stop").size(), 1u) << "sent once";
  ASSERT_EQ(host_.retirements().size(), 1u) << "left queued for the drain of the sign-out";
  EXPECT_EQ(outcomeOf(runtime_.prepare(TunnelRoutingMode::ai)), "connection.login_required");

  transport_.sent.clear();
  run(runtime_.drainRetirements(session_));
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_EQ(transport_.sentTo("POST", own.operationId + "/stop").size(), 1u);

  // Any other refusal still keeps the entry for a later drain.
  transport_.sessionForgotten = false;
  transport_.down = true;
  host_.setRetirements({{own.toChannel(), true, true, true}});
  EXPECT_EQ(outcomeOf(runtime_.drainRetirements(session_)), "connection.stop_pending");
  EXPECT_EQ(host_.retirements().size(), 1u);
}

TEST_F(NativeConnectionRuntimeTest, RestoreOutcomes) {
  auto adopt = [](std::optional<bool> answer) {
    return
        [answer](TunnelRoutingMode, QString) { return Future<std::optional<bool>>::ready(answer); };
  };
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::ai, adopt(true))),
            NativeRestoreOutcome::notAdopted(false));
  connect();
  EXPECT_EQ(run(runtime_.restoreExisting(TunnelRoutingMode::full, adopt(true))),
            NativeRestoreOutcome::notAdopted(true));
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
  const SharedEnrollment enrollment = run(runtime_.selectNode(kNodeB));
  EXPECT_EQ(enrollment->selectedNode->nodeId, kNodeB);
  EXPECT_TRUE(host_.journal()->retired);
  EXPECT_EQ(runtime_.installedNode(), std::nullopt);
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  connect();
  EXPECT_EQ(journalIntent()->nodeId, kNodeB);
}

// The device holder enrolls through the runtime, so a preparation uses the enrollment the
// holder shows; after a sign-out neither it nor the node choice survives for the next account.
TEST_F(NativeConnectionRuntimeTest, PreparationsUseTheLastEnrollmentAndASignOutForgetsIt) {
  const SharedEnrollment first = run(runtime_.loadEnrollment());
  ASSERT_NE(first, nullptr);
  const std::size_t registrations = transport_.sentTo("POST", "/v2/devices/register").size();
  run(runtime_.prepare(TunnelRoutingMode::ai));
  EXPECT_EQ(transport_.sentTo("POST", "/v2/devices/register").size(), registrations)
      << "the loaded enrollment is used";
  ASSERT_EQ(run(runtime_.selectNode(kNodeB))->selectedNode->nodeId, kNodeB);

  runtime_.forgetEnrollment();
  EXPECT_EQ(failureCodeOf(runtime_.profile()), "connection.not_prepared");
  const SharedEnrollment next = run(runtime_.loadEnrollment());
  EXPECT_GT(transport_.sentTo("POST", "/v2/devices/register").size(), registrations + 1)
      << "the next account registers again";
  ASSERT_TRUE(next->selectedNode.has_value());
  EXPECT_EQ(next->selectedNode->nodeId, kNodeA) << "the node choice went with the sign-out";
}

// A full stop, e.g. a secure sign-out's, while a disconnect's give-up has retired the install
// on the host: the host refuses to stop a retired install, which is down all the same.
TEST_F(NativeConnectionRuntimeTest, AStopOfAnInstallTheGiveUpRetiredFindsItDown) {
  connect();
  transport_.stoppingReads = -1;
  run(runtime_.stopLocally(false));
  scheduler_.runUntilIdle();
  ASSERT_TRUE(runtime_.hasOutstandingSettlement());
  ASSERT_TRUE(host_.journal()->retired);
  host_.clearCalls();
  host_.fallback("stopNativeConnection", Step{{}, Value(false), {}, false});
  const auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(false)), "ok");
  EXPECT_EQ(scheduler_.now(), started) << "no retries of a stop the host must refuse";
  EXPECT_EQ(host_.countOf("stopNativeConnection"), 0u);
  transport_.stoppingReads = 0;
  settle();
}

TEST_F(NativeConnectionRuntimeTest, InstalledRecordIsReadStrictly) {
  const InstalledConnectionRecord record{kOperationId, TunnelRoutingMode::full, kNodeA,
                                         QString(64, QLatin1Char('a'))};
  EXPECT_EQ(InstalledConnectionRecord::fromJson(record.toJson()), record);
  const QString good = record.toJson();
  const QString key = QString(64, QLatin1Char('a'));
  for (const QString& bad :
       {QString(good).replace(kOperationId, QStringLiteral("x")),
        QString(good).replace(QStringLiteral(R"("full")"), QStringLiteral(R"("both")")),
        QString(good).replace(QStringLiteral("}"), QStringLiteral(R"(,"x":1})")),
        QString(good).replace(key, key.toUpper()), QString(good).remove(QStringLiteral("{")),
        QStringLiteral("{}")}) {
    EXPECT_EQ(InstalledConnectionRecord::fromJson(bad), std::nullopt) << bad.toStdString();
  }
  EXPECT_EQ(routingKeyOf(3, {QStringLiteral("b"), QStringLiteral("a")}),
            QString::fromStdString(sha256Hex(R"({"catalogRevision":3,"packIds":["a","b"]})")));
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Drives the connection runtime from preparation through installation to start, against a fake
 * host, transport and scheduler that the fixture shares with it. A preparation gets its material
 * from the service, and start hands it to the host only if mode, configuration and routing
 * selection still match. The tests set the answers of the fakes first, run the returned futures on
 * fake time, then read the recorded calls and requests. Those recordings accumulate, so a test
 * clears them before counting a later phase. Failures are compared by their code, and several
 * tests also check that nothing prepared is left behind.
 */
#include "client/connection/native_connection_runtime.h"

#include <gtest/gtest.h>

#include "client/connection/tests/native_connection_runtime_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Step = nuvrel::test::FakeNativeHost::Step;

// The session decides the route: the first one prepares over v2 and polls the operation until it
// is done, the opaque one gets its connection from a single v3 request without polling.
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
  // The host has to accept the changed session too, and the requests of the first half are cleared
  // so that the counts below cover only the opaque preparation.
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
  // Each arrange changes one condition on top of the defaults the loop restores, so a failure code
  // can be traced to that condition alone.
  const std::vector<Case> cases = {
      {"node unselectable",
       [this] {
         // Node B is dropped as well, which leaves no selectable node to fall back on.
         transport_.nodes = {{kNodeA, false}};
       },
       "connection.node_unavailable"},
      {"mode unsupported",
       [this] {
         // The node offers only ai while the loop prepares full.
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
    // The arrangement must follow the resets, which would otherwise undo it, and precede the
    // preparation that reads it.
    c.arrange();
    runtime_.invalidate();
    // A runtime goes on using its last enrollment, so a new one per case keeps the nodes of an
    // earlier case out of this one.
    NativeConnectionRuntime fresh{bootstrap_,  platform_, kResolver, catalogLoad(),
                                  selection(), seams(),   scheduler_};
    const auto started = scheduler_.now();
    EXPECT_EQ(outcomeOf(fresh.prepare(TunnelRoutingMode::full)), c.expected);
    // The bound is in fake time and holds for the quick refusals as well as for the operation that
    // never succeeds.
    EXPECT_LE(scheduler_.now() - started, 30s);
  }
  // A rebuild of a node that left the list.
  transport_.nodes = {{kNodeA}};
  transport_.neverSucceeds = false;
  NativeRebuildContext context;
  // The context pins node C; the preparation fails although node A is available, rather than
  // moving the rebuild to another node.
  context.nodeId = kNodeC;
  EXPECT_EQ(outcomeOf(runtime_.prepare(TunnelRoutingMode::ai, context, [] { return true; })),
            "connection.node_unavailable");
  // Material the validator refuses.
  NativeConnectionRuntime badResolver{
      bootstrap_, platform_, QStringLiteral("https://localhost/"), catalogLoad(), selection(),
      seams(),    scheduler_};
  // The resolver is given at construction, yet the refusal only appears when a preparation
  // validates its material.
  EXPECT_EQ(outcomeOf(badResolver.prepare(TunnelRoutingMode::ai)), "connection.material_invalid");
}

TEST_F(NativeConnectionRuntimeTest, InvalidatedOrReownedPreparationGivesUp) {
  // Five pending reads keep the operation unfinished, so the 1.5 s steps stop in the middle of
  // polling.
  transport_.pendingReads = 5;
  auto cancelled = runtime_.prepare(TunnelRoutingMode::ai);
  scheduler_.advance(1500ms);
  runtime_.invalidate();
  EXPECT_EQ(outcomeOf(cancelled), "connection.cancelled");

  auto reowned = runtime_.prepare(TunnelRoutingMode::ai);
  scheduler_.advance(1500ms);
  // A preparation belongs to the session it began with. The new session id is noticed while it is
  // still polling, and its result is dropped instead of being offered to the new owner.
  session_ = nativeSession(QStringLiteral("99999999-9999-4999-8999-000000000001"));
  EXPECT_EQ(outcomeOf(reowned), "connection.owner_changed");
  EXPECT_EQ(failureCodeOf(runtime_.profile()), "connection.not_prepared");
}

TEST_F(NativeConnectionRuntimeTest, InstallsWithTheExactIntentAndRepeatsFalseAnswers) {
  // Three false answers and then an accepted one make the four installs counted below.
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
  // A repeat sends the same intent and configuration again; a new operation id per try would leave
  // the host and the service with different operations.
  EXPECT_EQ(installs.front().arguments, installs.back().arguments);
  EXPECT_EQ(runtime_.installedNode(), kNodeA);
  EXPECT_TRUE(host_.tunnelUp());
  // The record in the client's store names the operation the host holds, which is how a later
  // runtime can recognise the install.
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
  // False answers are retried about once a second until the window closes: at least 29 tries
  // within 30 s.
  EXPECT_GE(host_.countOf("installNativeConnection"), 29u);

  host_.fallback("installNativeConnection", Step{});
  // Two false answers and a success give three starts, but just one repair, so the repair is not
  // repeated with every try.
  host_.scriptAnswers("startNativeConnection", {false, false});
  connect();
  EXPECT_EQ(host_.countOf("repairNativeConnection"), 1u);
  EXPECT_EQ(host_.countOf("startNativeConnection"), 3u);

  run(runtime_.prepare(TunnelRoutingMode::ai));
  // Prepared for ai, asked to start full: start refuses the request instead of preparing again.
  EXPECT_EQ(failureCodeOf(runtime_.start(startRequest(TunnelRoutingMode::full))),
            "connection.not_prepared");
  auto tampered = startRequest();
  // One trailing space leaves the JSON equivalent and is still refused, so the configuration must
  // be passed on exactly as prepared.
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
  // An error thrown by the host and a lasting false answer end in different codes, but both must
  // clean up at the service.
  const std::vector<Case> cases = {
      {"disk full", Step{{}, {}, std::string("storage.full"), false},
       "connection.native_unavailable"},
      {"refused", Step{{}, Value(false), {}, false}, "connection.install_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.fallback("installNativeConnection", c.install);
    QStringList operations;
    // Two attempts give two operations, which shows that a failed one is neither reused nor
    // forgotten when the next begins.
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
      // The failed start also drops the local preparation, so the next attempt has to prepare
      // again.
      EXPECT_EQ(failureCodeOf(runtime_.profile()), "connection.not_prepared");
    }
    settle();
    // Settling comes first because the stops are sent in the background; each operation gets
    // exactly one.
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
  // The selection changes between preparation and start, so the prepared routing is outdated and
  // start refuses it. The preparation after it picks up the new pack.
  selection_ = {QStringLiteral("netflix")};
  EXPECT_EQ(outcomeOf(runtime_.start(startRequest())), "routing.selection_changed");

  run(runtime_.prepare(TunnelRoutingMode::ai));
  host_.clearCalls();
  transport_.sent.clear();
  run(runtime_.start(startRequest()));
  std::vector<std::string> order;
  for (const auto& call : host_.calls()) order.push_back(call.method);
  // The old install is stopped, retired and completed before the new one is installed, so the host
  // never holds both as current. A change of this order breaks the test even if the end state is
  // the same.
  const std::vector<std::string> expected = {
      "readNativeConnectionJournal", "persistNativeConnectionStop", "stopNativeConnection",
      "readNativeRetirements",       "retireNativeConnection",      "completeNativeRetirement",
      "installNativeConnection",     "startNativeConnection"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(transport_.sentTo("POST", old.operationId + "/stop").size(), 1u);
  EXPECT_NE(journalIntent()->operationId, old.operationId);
  EXPECT_TRUE(host_.retirements().empty());
}

// The device holder enrolls through the runtime, so a preparation uses the enrollment the
// holder shows; after a sign-out neither it nor the node choice survives for the next account.
TEST_F(NativeConnectionRuntimeTest, PreparationsUseTheLastEnrollmentAndASignOutForgetsIt) {
  const SharedEnrollment first = run(runtime_.loadEnrollment());
  ASSERT_NE(first, nullptr);
  // Registrations are compared with this count because loading the enrollment has already sent its
  // own.
  const std::size_t registrations = transport_.sentTo("POST", "/v2/devices/register").size();
  run(runtime_.prepare(TunnelRoutingMode::ai));
  EXPECT_EQ(transport_.sentTo("POST", "/v2/devices/register").size(), registrations)
      << "the loaded enrollment is used";
  ASSERT_EQ(run(runtime_.selectNode(kNodeB))->selectedNode->nodeId, kNodeB);

  runtime_.forgetEnrollment();
  EXPECT_EQ(failureCodeOf(runtime_.profile()), "connection.not_prepared");
  const SharedEnrollment next = run(runtime_.loadEnrollment());
  // The extra one leaves room for a registration by selectNode: with 1 before, a total of 2 could
  // come from it alone, so 3 are needed to prove that the enrollment was forgotten.
  EXPECT_GT(transport_.sentTo("POST", "/v2/devices/register").size(), registrations + 1)
      << "the next account registers again";
  ASSERT_TRUE(next->selectedNode.has_value());
  EXPECT_EQ(next->selectedNode->nodeId, kNodeA) << "the node choice went with the sign-out";
}

TEST_F(NativeConnectionRuntimeTest, InstalledRecordIsReadStrictly) {
  const InstalledConnectionRecord record{kOperationId, TunnelRoutingMode::full, kNodeA,
                                         QString(64, QLatin1Char('a'))};
  EXPECT_EQ(InstalledConnectionRecord::fromJson(record.toJson()), record);
  const QString good = record.toJson();
  const QString key = QString(64, QLatin1Char('a'));
  // Every entry is the valid record with one defect, or an empty object: a malformed operation id,
  // an unknown mode, an extra member, an upper-case key, a missing brace. Each must read as no
  // record at all, not as a partly filled one.
  for (const QString& bad :
       {QString(good).replace(kOperationId, QStringLiteral("x")),
        QString(good).replace(QStringLiteral(R"("full")"), QStringLiteral(R"("both")")),
        QString(good).replace(QStringLiteral("}"), QStringLiteral(R"(,"x":1})")),
        QString(good).replace(key, key.toUpper()), QString(good).remove(QStringLiteral("{")),
        QStringLiteral("{}")}) {
    EXPECT_EQ(InstalledConnectionRecord::fromJson(bad), std::nullopt) << bad.toStdString();
  }
  // The packs are sorted before hashing: b, a gives the key of ["a","b"], so the order of
  // selection does not make an install look changed, while another catalog revision does.
  EXPECT_EQ(routingKeyOf(3, {QStringLiteral("b"), QStringLiteral("a")}),
            QString::fromStdString(sha256Hex(R"({"catalogRevision":3,"packIds":["a","b"]})")));
}

}  // namespace
}  // namespace nuvrel::app

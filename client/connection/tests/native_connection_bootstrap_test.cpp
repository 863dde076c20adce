/*
 * Checks how an installation id is created, kept and repaired in a preferences store, and how a
 * bootstrap load builds on it. A load needs a session, that id and a token, then registers the
 * device, reads the node list and picks a node; a failure names the stage where it stopped. The
 * scripted transport gives out replies in queue order, so the registration reply must be queued
 * before the node list. The fixture's session and token readers can be swapped after the bootstrap
 * is built, which is how tests bring in failures.
 */
#include "client/connection/native_connection_bootstrap.h"

#include <gtest/gtest.h>

#include "client/connection/tests/connection_test_support.h"
#include "client/platform/in_memory_preferences_store.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "testing/support/scripted_device_transport.h"

namespace nuvrel::app {
namespace {

using namespace test;

const QString kKey = QString::fromLatin1(NativeConnectionPreferences::kInstallationIdKey);

// The last value joins the tenant id, the session id and 43 filler characters with dots. A refresh
// token without this shape is refused at the session stage, as the failure table below shows.
ConnectionSession session() {
  return {QStringLiteral("user-1"), QStringLiteral("jwt.id.token"),
          QStringLiteral("n2.%1.%2.%3").arg(kTenantId, kSessionId, QString(43, QLatin1Char('x')))};
}

class NativeConnectionPreferencesTest : public nuvrel::test::ManualTimeTest {
 protected:
  InMemoryPreferencesStore store_;
  NativeConnectionPreferences preferences_{store_};
};

TEST_F(NativeConnectionPreferencesTest, CreatesOnceKeepsAndRereads) {
  const auto created = run(preferences_.installationId());
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(isLowerCaseUuidV4(*created));
  EXPECT_EQ(run(preferences_.installationId()), created);
  // One write for two reads: the first call saved the id it created, and the second only read it
  // back.
  EXPECT_EQ(store_.writeCount(), 1);
  store_.seed(kKey, kInstallationId);  // the revoked-installation recovery's replacement
  // The value changed behind the object's back is returned, so the id is read from the store each
  // time and not remembered from the first call.
  EXPECT_EQ(run(preferences_.installationId()), kInstallationId);
}

TEST_F(NativeConnectionPreferencesTest, MalformedIdIsKeptAsideAndReplacedUnstorableAnswersAbsent) {
  // The first id is well formed except that its third group starts with 1, where a version 4 id
  // has 4. The second brings in capital letters, which the lower-case rule refuses.
  for (const QString& bad : {QStringLiteral("66666666-6666-1666-8666-666666666666"),
                             kInstallationId.toUpper().replace('6', 'A'), QString()}) {
    SCOPED_TRACE(bad.toStdString());
    // Each value gets its own store, because the copies kept from earlier values would otherwise
    // be counted again below.
    InMemoryPreferencesStore store;
    store.seed(kKey, bad);
    NativeConnectionPreferences preferences(store);
    const std::optional<QString> fresh = run(preferences.installationId());
    ASSERT_TRUE(fresh.has_value()) << "a damaged id never blocks connecting for good";
    EXPECT_TRUE(isLowerCaseUuidV4(*fresh));
    EXPECT_EQ(std::get<QString>(store.entries().at(kKey)), *fresh);
    int kept = 0;
    for (const auto& [name, value] : store.entries()) {
      // The live entry's name also starts with the key, so the longer prefix is needed to count
      // the set-aside copies only.
      if (!name.startsWith(kKey + QStringLiteral(".damaged-"))) continue;
      ++kept;
      EXPECT_EQ(std::get<QString>(value), bad) << "the damaged value is kept for a later look";
    }
    EXPECT_EQ(kept, 1);
    // The second call finds a valid id and leaves it alone, so a repair happens once and the id
    // then stays stable.
    EXPECT_EQ(run(preferences.installationId()), fresh);
  }
  // The damaged value stays where it is while its copy cannot be saved.
  InMemoryPreferencesStore full;
  full.seed(kKey, QStringLiteral("not-an-id"));
  full.setWritesSaved(false);
  NativeConnectionPreferences blocked(full);
  // The copy has to be saved before the live value is replaced. When it cannot be saved, the
  // answer is absent and the store keeps its single, unchanged entry.
  EXPECT_EQ(run(blocked.installationId()), std::nullopt);
  EXPECT_EQ(std::get<QString>(full.entries().at(kKey)), QStringLiteral("not-an-id"));
  EXPECT_EQ(full.entries().size(), 1u);

  InMemoryPreferencesStore refusing;
  refusing.setWritesSaved(false);
  NativeConnectionPreferences unstorable(refusing);
  // The store is empty and saves nothing. An id that was not saved is not handed out, since the
  // next call would produce a different one.
  EXPECT_EQ(run(unstorable.installationId()), std::nullopt);
  // A store that fails outright also gives an absent id, so callers have one case to handle and no
  // exception.
  refusing.setFailure("preferences.unavailable");
  EXPECT_EQ(run(unstorable.installationId()), std::nullopt);
}

class NativeConnectionBootstrapTest : public EventLogOnManualTime {
 protected:
  // A valid id is in place from the start, so a load gets past the installation stage unless a
  // test damages the entry.
  NativeConnectionBootstrapTest() { store_.seed(kKey, kInstallationId); }

  // Queues the two replies of a successful load in the order they are used. The suggested value is
  // pasted in as raw JSON, so an id must bring its own quotes, while null goes without.
  void scriptRegisterAndNodes(const QStringList& nodes = {nodeJson(kNodeA)},
                              const QString& suggested = QStringLiteral("null")) {
    transport_.reply(200, QStringLiteral(R"({"deviceId":"%1"})").arg(kDeviceId))
        .reply(200, nodesJson(nodes, suggested));
  }

  ScriptedDeviceTransport transport_;
  NativeConnectionGateway gateway_{transport_, QUrl(QStringLiteral("https://api.example.test")),
                                   false, scheduler_, log_};
  InMemoryPreferencesStore store_;
  NativeConnectionPreferences preferences_{store_};
  // This reader and the token check below it are the success defaults; tests assign new functions
  // to them.
  std::function<Future<std::optional<ConnectionSession>>()> readSession = [] {
    return Future<std::optional<ConnectionSession>>::ready(session());
  };
  std::function<Future<QString>()> checkToken = [] { return Future<QString>::ready(kToken); };
  // The lambdas look up readSession and checkToken when they are called. Passing the functions
  // themselves would give the bootstrap copies, and later assignments in a test would have no
  // effect. The members used here are declared earlier, so they are built first.
  NativeConnectionBootstrap bootstrap_{gateway_,
                                       preferences_,
                                       [this] { return readSession(); },
                                       [this] { return checkToken(); },
                                       QStringLiteral("macos"),
                                       QStringLiteral("1.0.122"),
                                       QStringLiteral("Nuvrel Mac"),
                                       [this] { return transport_.generation(); },
                                       log_};
};

TEST_F(NativeConnectionBootstrapTest, LoadsTheEnrollmentAndMeasuresIt) {
  // The suggestion names the second node, so picking it cannot be confused with taking the first
  // one in the list.
  scriptRegisterAndNodes({nodeJson(kNodeA), nodeJson(kNodeB)}, '"' + kNodeB + '"');
  const SharedEnrollment enrollment = run(bootstrap_.load());
  EXPECT_EQ(enrollment->deviceId, kDeviceId);
  EXPECT_EQ(enrollment->selectedNode->nodeId, kNodeB);
  EXPECT_EQ(enrollment->nodes.size(), 2u);
  EXPECT_TRUE(transport_.sent[0].body.contains(QStringLiteral(R"("deviceName":"Nuvrel Mac")")));
  std::vector<std::string> stages;
  for (const auto& event : events()) stages.push_back(field(event, "stage"));
  // "bootstrap" comes last because it measures the whole load and is recorded when the steps
  // inside it are done.
  EXPECT_EQ(stages, (std::vector<std::string>{"token", "register", "inventory", "bootstrap"}));
  EXPECT_EQ(field(events().back(), "nodeCount"), "2");
  // The first load used up both queued replies, so the second needs its own pair.
  scriptRegisterAndNodes();
  EXPECT_NE(run(bootstrap_.load()), enrollment);  // a new object every load
}

TEST_F(NativeConnectionBootstrapTest, FailuresCarryTheirStage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    NativeBootstrapStage stage;
  };
  const std::vector<Case> cases = {
      {"no session",
       [&] {
         readSession = [] { return Future<std::optional<ConnectionSession>>::ready(std::nullopt); };
       },
       "connection.login_required", NativeBootstrapStage::session},
      {"token without a key",
       [&] {
         readSession = [] {
           ConnectionSession keyless = session();
           keyless.refreshToken = QStringLiteral("plain");
           return Future<std::optional<ConnectionSession>>::ready(keyless);
         };
       },
       "connection.login_required", NativeBootstrapStage::session},
      {"store failure",
       [&] {
         // A store that cannot be read is reported as auth.unavailable, apart from the
         // login_required given when there is no session.
         readSession = [] {
           return Future<std::optional<ConnectionSession>>::failed(
               Failure("auth.secure_storage_unavailable"));
         };
       },
       "auth.unavailable", NativeBootstrapStage::session},
      {"no installation id: a damaged one that cannot be kept aside",
       [&] {
         // Both steps are needed: a damaged id alone would be replaced and the load would go on,
         // but with writes refused it can be neither set aside nor replaced.
         store_.seed(kKey, QStringLiteral("bad"));
         store_.setWritesSaved(false);
       },
       "connection.unavailable", NativeBootstrapStage::installation},
      {"token failure kept",
       [&] {
         checkToken = [] { return Future<QString>::failed(Failure("authentication.required")); };
       },
       "authentication.required", NativeBootstrapStage::token},
      {"token failure not kept",
       [&] {
         // Unlike authentication.required in the case above, this code is not passed on but
         // becomes login_required.
         checkToken = [] {
           return Future<QString>::failed(Failure("auth.secure_storage_invalid"));
         };
       },
       "connection.login_required", NativeBootstrapStage::token},
      {"register 503", [&] { transport_.reply(503, QString()); }, "connection.unavailable",
       NativeBootstrapStage::registration},
      {"nodes invalid",
       [&] {
         // Registration has to succeed here, so that the failure falls on the node list, whose
         // body has none of its keys.
         transport_.reply(200, QStringLiteral(R"({"deviceId":"%1"})").arg(kDeviceId))
             .reply(200, QStringLiteral("{}"));
       },
       "connection.response_invalid", NativeBootstrapStage::nodes},
      {"nodes revoked",
       [&] {
         transport_.reply(200, QStringLiteral(R"({"deviceId":"%1"})").arg(kDeviceId))
             .reply(403, errorJson("device.revoked"));
       },
       "device.revoked", NativeBootstrapStage::nodes},
  };
  // The fixture lives through all cases, so readers, id and write setting are put back before each
  // one. Without this the damaged id case would stop every later load at the installation stage.
  // Replies left unused are drained at the end for the same reason.
  for (const Case& c : cases) {
    readSession = [] { return Future<std::optional<ConnectionSession>>::ready(session()); };
    checkToken = [] { return Future<QString>::ready(kToken); };
    store_.seed(kKey, kInstallationId);
    store_.setWritesSaved(true);
    c.arrange();
    try {
      run(bootstrap_.load());
      ADD_FAILURE() << c.name;
    } catch (const NativeConnectionFailure& failure) {
      EXPECT_EQ(failure.code(), c.code) << c.name;
      EXPECT_EQ(failure.stage(), c.stage) << c.name;
    }
    while (transport_.unused() > 0) transport_.send({}, {}, {}, {});
  }
  // Relies on the table's order: the last case fails while reading nodes, so the newest event
  // carries that stage.
  EXPECT_EQ(field(events().back(), "bootstrapStage"), "nodes");
}

TEST_F(NativeConnectionBootstrapTest, SelectionOrder) {
  NativeNodeInventory inventory;
  for (const auto& [id, selectable] :
       {std::pair{kNodeA, false}, std::pair{kNodeB, true}, std::pair{kNodeC, true}}) {
    NativeNodeSummary node;
    node.nodeId = id;
    node.selectable = selectable;
    inventory.nodes.push_back(node);
  }
  // A device id is no node in this inventory, so it stands for a node that has since gone from the
  // list.
  const QString unlisted = kDeviceId;
  struct Case {
    std::optional<QString> remembered, installed, suggested;
    std::optional<QString> expected;
  };
  // Each row lets an earlier choice win or drop out. In the second, the remembered node is not
  // listed, so installed C beats suggested B. In the fourth, the suggested A cannot be selected,
  // so B is taken as the first that can.
  const std::vector<Case> cases = {
      {kNodeA, kNodeC, kNodeC, kNodeA},              // remembered, even when not selectable
      {unlisted, kNodeC, kNodeB, kNodeC},            // installed
      {std::nullopt, unlisted, kNodeC, kNodeC},      // suggested
      {std::nullopt, std::nullopt, kNodeA, kNodeB},  // suggested not selectable: first selectable
      {std::nullopt, std::nullopt, std::nullopt, kNodeB},
  };
  for (const Case& c : cases) {
    inventory.suggestedNodeId = c.suggested;
    const auto selected =
        NativeConnectionBootstrap::selectNode(inventory, {c.remembered, c.installed});
    EXPECT_EQ(selected ? std::optional<QString>(selected->nodeId) : std::nullopt, c.expected);
  }
  for (auto& node : inventory.nodes) node.selectable = false;
  // With no context, no suggestion left from the last row and nothing selectable, the result is
  // empty rather than the first node.
  EXPECT_EQ(NativeConnectionBootstrap::selectNode(inventory, {}), std::nullopt);
}

TEST_F(NativeConnectionBootstrapTest, SelectionContextProviderIsConsulted) {
  // The provider receives the device id from the registration reply, so it runs after
  // registration. It returns B as remembered, which wins over the suggested A.
  bootstrap_.setSelectionContextProvider([](ConnectionSession, QString deviceId) {
    EXPECT_EQ(deviceId, kDeviceId);
    return Future<BootstrapSelectionContext>::ready({kNodeB, std::nullopt});
  });
  scriptRegisterAndNodes({nodeJson(kNodeA), nodeJson(kNodeB)}, '"' + kNodeA + '"');
  EXPECT_EQ(run(bootstrap_.load())->selectedNode->nodeId, kNodeB);
}

TEST_F(NativeConnectionBootstrapTest, RetriesOnceOnlyAfterANetworkChange) {
  auto loadCode = [&] {
    const auto future = bootstrap_.load();
    scheduler_.runUntilIdle();
    return failureCodeOf(future);
  };
  transport_.reply(503, QString());
  EXPECT_EQ(loadCode(), "connection.unavailable");
  EXPECT_EQ(transport_.sent.size(), 1u);  // no network change: no retry

  for (const bool secondSucceeds : {false, true}) {
    transport_.sent.clear();
    // Holds the first registration open, so the network can change while it is under way. The
    // replies queued next serve the retry.
    Completer<DeviceHttpResult> held = transport_.hold();
    if (secondSucceeds) {
      scriptRegisterAndNodes();
    } else {
      transport_.reply(503, QString());
    }
    const auto future = bootstrap_.load();
    scheduler_.runUntilIdle();
    // The order matters: the request has been sent, then the generation changes, then the 503
    // arrives. The load can thus see that the network it started on is gone.
    transport_.networkChanged();
    held.complete(DeviceHttpResult{std::nullopt, 503, QString()});
    scheduler_.runUntilIdle();
    EXPECT_EQ(failureCodeOf(future), secondSucceeds ? "none" : "connection.unavailable");
    // Three requests are the failed registration, its repeat and the node list. Two are both
    // registrations failing, which shows that the retry is not itself retried.
    EXPECT_EQ(transport_.sent.size(), secondSucceeds ? 3u : 2u);
  }
}

TEST_F(NativeConnectionBootstrapTest, ConcurrentLoadsOfOneGenerationShareOneResult) {
  std::uint64_t generation = 1;
  bootstrap_.setGenerationSource([&] { return generation; });
  // Keeps the first load unfinished, so the second has something to join.
  Completer<DeviceHttpResult> held = transport_.hold();
  const auto first = bootstrap_.load();
  const auto joined = bootstrap_.load();
  // The generation source reads this variable by reference, so the third load sees 2 and may not
  // join the load begun under 1.
  generation = 2;
  const auto fresh = bootstrap_.load();
  scheduler_.runUntilIdle();
  // The first two loads share one request and the third sends its own; without sharing there would
  // be three.
  EXPECT_EQ(transport_.sent.size(), 2u);
  (void)first;
  (void)joined;
  (void)fresh;
}

}  // namespace
}  // namespace nuvrel::app

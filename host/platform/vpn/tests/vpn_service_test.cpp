/*
 * Exercises the VPN service contract on a scripted fake: storing profiles, starting and stopping
 * tunnels, observers, provider messages, on-demand restarts and changes made by the user. A test
 * usually saves a profile through a manager, drives the tunnel through that manager's connection,
 * and then compares statuses or the fake's event log. Managers hold a snapshot of the
 * configuration, while the tunnel status is shared by the managers of one profile. Much of the
 * work finishes later, so tests wait for a status or a count and drain the main loop before
 * comparing exact histories.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <thread>

#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/platform/vpn/tests/vpn_test_support.h"
#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {
namespace {

using test::bytesOf;
using test::Captured;
using test::load;
using test::loadAll;
using test::save;
using test::waitForStatus;

const QString kProvider = QStringLiteral("com.nuvrel.client.tunnel");

// A profile the fake agrees to start. Tests break one property at a time, so that a refusal can be
// traced to that property. With onDemand it carries a single default rule, which is enough to
// bring a dropped tunnel back.
VpnProfileConfiguration providerProfile(bool onDemand = false) {
  VpnProfileConfiguration config;
  config.localizedDescription = QStringLiteral("Nuvrel");
  config.enabled = true;
  config.onDemandEnabled = onDemand;
  if (onDemand) config.onDemandRules = {VpnOnDemandRule{}};
  config.protocol =
      VpnProviderProtocol{VpnProtocolKind::kTunnelProvider, kProvider, QStringLiteral("Nuvrel"),
                          false, ValueMap{{"nuvrelEnvironment", "production"}}};
  return config;
}

class VpnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Uses EXPECT because the fatal ASSERT macros can only be used in functions that return void.
  // The manager returned already matches the stored profile, so it can start or save without
  // loading first.
  std::shared_ptr<VpnManager> savedProfile(bool onDemand = false) {
    auto manager = fake_.service()->newManager();
    manager->setConfiguration(providerProfile(onDemand));
    EXPECT_FALSE(save(manager));
    return manager;
  }

  // The folder comes before the service that stores its files there, so it is created first and
  // removed last.
  QTemporaryDir dir_;
  FakeVpnService fake_{dir_.path()};
};

TEST_F(VpnServiceTest, TypedProviderConfigurationSurvivesPersistence) {
  auto manager = fake_.service()->newManager();
  VpnProfileConfiguration config = providerProfile();
  config.onDemandRules = {
      VpnOnDemandRule{VpnOnDemandRule::Action::kConnect, VpnOnDemandRule::InterfaceType::kWiFi}};
  // The values are picked to be easily confused once written as text: true, 1, "1" and 1.0 must
  // come back as a bool, an int, a string and a double, and the bytes include 0 and 255, the ends
  // of the range.
  config.protocol->providerConfiguration =
      ValueMap{{"flag", true},
               {"count", 1},
               {"text", "1"},
               {"bytes", Bytes{0, 1, 255}},
               {"ratio", 1.0},
               {"nothing", nullptr},
               {"nested", ValueMap{{"list", ValueList{Value(2), Value("x"), Value(false)}}}}};
  manager->setConfiguration(config);
  ASSERT_FALSE(save(manager));

  // A second service over the same folder stands for the next launch.
  FakeVpnService relaunched(dir_.path());
  const auto managers = loadAll(relaunched.service());
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_EQ(managers[0]->profileId(), manager->profileId());
  EXPECT_EQ(managers[0]->configuration(), config);
  const ValueMap stored = *managers[0]->configuration().protocol->providerConfiguration;
  EXPECT_TRUE(stored.at("flag").isBool());
  EXPECT_TRUE(stored.at("count").isInt());
  EXPECT_TRUE(stored.at("text").isString());
  EXPECT_TRUE(stored.at("bytes").isBytes());
  EXPECT_TRUE(stored.at("ratio").isDouble());

  // A value the store cannot write is refused, and the save still answers.
  config.protocol->providerConfiguration->set("ratio", std::nan(""));
  // The manager's copy takes the NaN without complaint; the refusal comes from the save, as an
  // outcome and not as an exception.
  manager->setConfiguration(config);
  const test::Outcome refused = save(manager);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->vpnCode(), VpnErrorCode::kConfigurationInvalid);
}

TEST_F(VpnServiceTest, StatusIsLiveAcrossManagersWhileConfigurationIsASnapshot) {
  auto first = savedProfile();
  // A separate manager for the same profile, holding its own copy of the configuration as it was
  // at this load.
  auto second = loadAll(fake_.service()).at(0);
  ASSERT_EQ(second->profileId(), first->profileId());

  first->connection()->startTunnel(ValueMap{{"configJSON", "{}"}});
  EXPECT_TRUE(waitForStatus(second->connection(), VpnStatus::kConnected));

  first->editConfiguration([](VpnProfileConfiguration& c) { c.localizedDescription = "Edited"; });
  ASSERT_FALSE(save(first));
  // The save through the first manager does not reach this copy, which keeps the old description
  // until it is loaded again.
  EXPECT_EQ(second->configuration().localizedDescription, "Nuvrel");
  // The older snapshot may not write over the newer profile nor start it.
  EXPECT_EQ(save(second)->vpnCode(), VpnErrorCode::kConfigurationStale);
  // A stale snapshot bars a manager from saving and starting, but it can still stop the tunnel.
  // Waiting for the stop leaves staleness as the reason for the refusal that follows.
  second->connection()->stopTunnel();
  ASSERT_TRUE(waitForStatus(first->connection(), VpnStatus::kDisconnected));
  // The inner handler checks the code and throws again, because EXPECT_THROW checks the type alone
  // and needs the exception to leave the block.
  EXPECT_THROW(
      {
        try {
          second->connection()->startTunnel();
        } catch (const VpnError& e) {
          EXPECT_EQ(e.vpnCode(), VpnErrorCode::kConfigurationStale);
          throw;
        }
      },
      VpnError);
  // Loading brings the snapshot up to date, after which the same manager may start the tunnel.
  ASSERT_FALSE(load(second));
  EXPECT_EQ(second->configuration().localizedDescription, "Edited");
  EXPECT_NO_THROW(second->connection()->startTunnel());
}

TEST_F(VpnServiceTest, EveryObserverOfTheProfileHearsEveryChangeOnTheMainThread) {
  auto first = savedProfile();
  auto second = loadAll(fake_.service()).at(0);
  struct Heard {
    std::vector<VpnStatus> statuses;
    bool allOnMain = true;
  };
  // Declared before the subscriptions because the callbacks refer to these objects, which must
  // outlive them.
  Heard a, b;
  auto observe = [](Heard& heard) {
    return [&heard](VpnStatus status) {
      heard.statuses.push_back(status);
      // Once false the flag stays false, so a single call on another thread is still visible at
      // the end.
      heard.allOnMain = heard.allOnMain && test::onMainThread();
    };
  };
  Subscription sa = first->connection()->observeStatus(observe(a));
  Subscription sb = second->connection()->observeStatus(observe(b));
  first->connection()->startTunnel();
  ASSERT_TRUE(waitForStatus(first->connection(), VpnStatus::kConnected));
  second->connection()->stopTunnel();
  ASSERT_TRUE(waitForStatus(first->connection(), VpnStatus::kDisconnected));
  // The waits look at the status of one connection and do not show what the observers have been
  // handed, so pending deliveries are run before the histories are compared.
  test::drainMainLoop();
  const std::vector<VpnStatus> expected{VpnStatus::kConnecting, VpnStatus::kConnected,
                                        VpnStatus::kDisconnecting, VpnStatus::kDisconnected};
  EXPECT_EQ(a.statuses, expected);
  EXPECT_EQ(b.statuses, expected);
  EXPECT_TRUE(a.allOnMain && b.allOnMain);

  sb.cancel();
  first->connection()->startTunnel();
  ASSERT_TRUE(waitForStatus(first->connection(), VpnStatus::kConnected));
  test::drainMainLoop();
  // The cancelled observer stays at its four statuses. The other one adds connecting and connected
  // and reaches six.
  EXPECT_EQ(b.statuses.size(), expected.size());
  EXPECT_EQ(a.statuses.size(), expected.size() + 2);
}

TEST_F(VpnServiceTest, AServiceWideObserverHearsEveryProfile) {
  auto first = savedProfile();
  auto second = savedProfile();
  std::vector<std::pair<QString, VpnStatus>> heard;
  bool allOnMain = true;
  Subscription all = fake_.service()->observeAnyStatus([&](const QString& id, VpnStatus status) {
    heard.emplace_back(id, status);
    allOnMain = allOnMain && test::onMainThread();
  });
  first->connection()->startTunnel();
  // The first tunnel is up before the second starts, which fixes the order of the four expected
  // entries.
  ASSERT_TRUE(waitForStatus(first->connection(), VpnStatus::kConnected));
  second->connection()->startTunnel();
  ASSERT_TRUE(waitForStatus(second->connection(), VpnStatus::kConnected));
  test::drainMainLoop();
  const std::vector<std::pair<QString, VpnStatus>> expected{
      {first->profileId(), VpnStatus::kConnecting},
      {first->profileId(), VpnStatus::kConnected},
      {second->profileId(), VpnStatus::kConnecting},
      {second->profileId(), VpnStatus::kConnected}};
  EXPECT_EQ(heard, expected);
  EXPECT_TRUE(allOnMain);
  all.cancel();
  first->connection()->stopTunnel();
  ASSERT_TRUE(waitForStatus(first->connection(), VpnStatus::kDisconnected));
  test::drainMainLoop();
  // The stop moved the first profile to disconnected, yet the cancelled observer's list still has
  // four entries.
  EXPECT_EQ(heard.size(), expected.size());
}

TEST_F(VpnServiceTest, PreferenceCompletionsArriveOffTheMainThread) {
  auto manager = fake_.service()->newManager();
  manager->setConfiguration(providerProfile());
  auto captured = std::make_shared<Captured<int>>();
  // Passes its own completion to the manager in order to see which thread it arrives on. The
  // captured object is shared with the callback, so it lives as long as either side needs it.
  manager->saveToPreferences([captured](test::Outcome) { captured->set(1); });
  captured->wait();
  EXPECT_FALSE(captured->arrivedOnMain());
}

TEST_F(VpnServiceTest, OnDemandRestartsADroppedTunnelWithoutStartOptions) {
  auto manager = savedProfile(/*onDemand=*/true);
  auto connection = manager->connection();
  connection->startTunnel(ValueMap{{"nuvrelNativeMaterialTransfer", Bytes{1, 2}}});
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));

  fake_.providerCancels(manager->profileId(), std::nullopt);
  // Waits for the session count because the status alone could still be the connected one of the
  // dropped session. Two sessions mean the rules have started the tunnel again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.providerSessions() == 2; }, test::kWaitMs));
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));

  // A stop while the rules still say connect comes back the same way.
  connection->stopTunnel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.providerSessions() == 3; }, test::kWaitMs));
  const auto starts = fake_.events(VpnEvent::Kind::kStart);
  ASSERT_EQ(starts.size(), 3u);
  // The first start was made by hand and carried options. The two that the rules made carry none,
  // so what was passed to the first start is not replayed.
  EXPECT_FALSE(starts[0].byOnDemand);
  EXPECT_TRUE(starts[0].options.has_value());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_TRUE(starts[i].byOnDemand);
    EXPECT_FALSE(starts[i].options.has_value());
  }

  // With on-demand off a stop stays a stop.
  manager->editConfiguration([](VpnProfileConfiguration& c) {
    c.onDemandEnabled = false;
    c.onDemandRules.clear();
  });
  // The third session may still be coming up after the count reached three. It has to be connected
  // before the rules are switched off and the tunnel is stopped.
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  // The edit changed the manager's copy only; the rules stop applying once it is saved.
  ASSERT_FALSE(save(manager));
  connection->stopTunnel();
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
  test::drainMainLoop();
  // Still three sessions after the main loop has been drained, so this stop brought no fourth
  // start.
  EXPECT_EQ(fake_.providerSessions(), 3u);
  EXPECT_EQ(connection->status(), VpnStatus::kDisconnected);
}

TEST_F(VpnServiceTest, StartIsRefusedForProfilesThatCannotRun) {
  // Describes one way to spoil a profile that would otherwise run. A case with saveIt false leaves
  // the profile unsaved, so its start is refused for having nothing stored.
  struct Case {
    const char* name;
    std::function<void(VpnProfileConfiguration&)> edit;
    bool saveIt;
    VpnErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"never saved", [](auto&) {}, false, VpnErrorCode::kConfigurationInvalid},
      {"disabled", [](auto& c) { c.enabled = false; }, true, VpnErrorCode::kConfigurationDisabled},
      {"no protocol", [](auto& c) { c.protocol.reset(); }, true,
       VpnErrorCode::kConfigurationInvalid},
      {"other protocol", [](auto& c) { c.protocol->kind = VpnProtocolKind::kOther; }, true,
       VpnErrorCode::kConfigurationInvalid},
      {"unknown provider",
       [](auto& c) { c.protocol->providerBundleIdentifier = "com.example.other"; }, true,
       VpnErrorCode::kConfigurationInvalid},
  };
  // Without this list the fake has no stated reason to turn down the last case's provider;
  // kProvider, used by the other cases, is on it.
  fake_.setKnownProviders({kProvider});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = fake_.service()->newManager();
    VpnProfileConfiguration config = providerProfile();
    c.edit(config);
    manager->setConfiguration(config);
    if (c.saveIt) {
      ASSERT_FALSE(save(manager));
    }
    try {
      manager->connection()->startTunnel();
      ADD_FAILURE() << "started";
    } catch (const VpnError& error) {
      EXPECT_EQ(error.vpnCode(), c.expected);
    }
    // A refused start must leave no trace in the status, so the connection may not be left at
    // connecting.
    EXPECT_NE(manager->connection()->status(), VpnStatus::kConnecting);
  }
}

TEST_F(VpnServiceTest, ScriptedStartsAreRefusedInTurnOrLeftWithoutATrace) {
  auto manager = savedProfile();
  auto connection = manager->connection();
  // Turns a start into a value: the code it was refused with, or nothing when the call returned
  // normally. Nothing does not mean that a tunnel runs, as the ignored start below shows.
  auto refusal = [&]() -> std::optional<VpnErrorCode> {
    try {
      connection->startTunnel();
    } catch (const VpnError& error) {
      return error.vpnCode();
    }
    return std::nullopt;
  };
  // The queued refusals are used up in order before the standing one applies, so three calls give
  // stale, read-write failed and then invalid.
  fake_.refuseNextStarts({VpnError(VpnErrorCode::kConfigurationStale),
                          VpnError(VpnErrorCode::kConfigurationReadWriteFailed)});
  fake_.refuseStarts(VpnError(VpnErrorCode::kConfigurationInvalid));
  EXPECT_EQ(refusal(), VpnErrorCode::kConfigurationStale);
  EXPECT_EQ(refusal(), VpnErrorCode::kConfigurationReadWriteFailed);
  EXPECT_EQ(refusal(), VpnErrorCode::kConfigurationInvalid) << "the standing refusal follows";
  fake_.refuseStarts(std::nullopt);

  // An ignored start returns like an accepted one, but no provider session begins and the status
  // stays disconnected.
  fake_.ignoreStarts(true);
  EXPECT_EQ(refusal(), std::nullopt);
  test::drainMainLoop();
  EXPECT_EQ(connection->status(), VpnStatus::kDisconnected);
  EXPECT_EQ(fake_.providerSessions(), 0u);
  // Three refused starts and one ignored start make four: the log records attempts, whether or not
  // a session came of them.
  EXPECT_EQ(fake_.events(VpnEvent::Kind::kStart).size(), 4u);

  fake_.ignoreStarts(false);
  EXPECT_EQ(refusal(), std::nullopt);
  EXPECT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
}

TEST_F(VpnServiceTest, AFailedProviderStartIsTheLastDisconnectError) {
  ScriptedProviderBehavior behavior;
  behavior.start = ScriptedProviderBehavior::Start::kFail;
  fake_.setBehavior(behavior);
  // The on-demand rules are enabled on purpose, to show below that they do not retry a start that
  // failed.
  auto manager = savedProfile(/*onDemand=*/true);
  auto connection = manager->connection();
  std::vector<VpnStatus> statuses;
  Subscription subscription =
      connection->observeStatus([&](VpnStatus s) { statuses.push_back(s); });
  connection->startTunnel();
  // Waits for the number of statuses heard, because disconnected is also the status before the
  // start and waiting for it could end at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 3; }, test::kWaitMs));
  EXPECT_EQ(statuses, (std::vector{VpnStatus::kConnecting, VpnStatus::kDisconnecting,
                                   VpnStatus::kDisconnected}));
  auto error = std::make_shared<Captured<std::optional<VpnDisconnectError>>>();
  connection->fetchLastDisconnectError([error](auto e) { error->set(e); });
  EXPECT_EQ(error->wait(), behavior.startError);
  // A tunnel that never came up is not retried by the rules in a loop.
  test::drainMainLoop();
  EXPECT_EQ(fake_.providerSessions(), 1u);

  // Some failed starts skip the disconnecting step.
  fake_.setFailedStartShowsDisconnecting(false);
  statuses.clear();
  connection->startTunnel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 2; }, test::kWaitMs));
  // Gives a surplus status the chance to arrive, so that the exact comparison would catch it.
  test::drainMainLoop();
  EXPECT_EQ(statuses, (std::vector{VpnStatus::kConnecting, VpnStatus::kDisconnected}));

  fake_.setAnswersLastDisconnectError(false);
  // The callback shares ownership, so it stays valid even if the fake keeps it after the test has
  // moved on.
  auto unanswered = std::make_shared<Captured<int>>();
  connection->fetchLastDisconnectError([unanswered](auto) { unanswered->set(1); });
  // There is no event to wait for when an answer never comes, so the test allows a short time and
  // then checks that nothing arrived.
  QTest::qWait(50);
  EXPECT_FALSE(unanswered->ready());
}

TEST_F(VpnServiceTest, ProviderMessagesAnswerPromptlyLateFromAnotherThreadOrNever) {
  struct Case {
    ScriptedProviderBehavior::Reply mode;
    bool answered;
  };
  for (const Case& c : {Case{ScriptedProviderBehavior::Reply::kImmediate, true},
                        Case{ScriptedProviderBehavior::Reply::kFromOtherThread, true},
                        Case{ScriptedProviderBehavior::Reply::kHold, true},
                        Case{ScriptedProviderBehavior::Reply::kNever, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ScriptedProviderBehavior behavior;
    behavior.reply = c.mode;
    // Answers the status message alone; the cancel message sent later gets no reply bytes from it.
    behavior.answer = [](const Bytes& message) -> std::optional<Bytes> {
      if (message == bytesOf("status")) return bytesOf("{\"running\":true}");
      return std::nullopt;
    };
    // Set before the tunnel starts, so the session of this round begins with the reply mode under
    // test.
    fake_.setBehavior(behavior);
    auto manager = savedProfile();
    auto connection = manager->connection();
    connection->startTunnel();
    ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
    auto reply = std::make_shared<Captured<std::optional<Bytes>>>();
    connection->sendProviderMessage(bytesOf("status"), [reply](auto bytes) { reply->set(bytes); });
    if (c.mode == ScriptedProviderBehavior::Reply::kHold) {
      // The message must have reached the provider and its reply be held before the test can show
      // that the sender has no answer yet.
      ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.heldReplyCount() == 1; }, test::kWaitMs));
      EXPECT_FALSE(reply->ready());
      fake_.releaseHeldReplies();
    }
    if (c.answered) {
      EXPECT_EQ(reply->wait(), bytesOf("{\"running\":true}"));
      // A held reply is released by the test itself, on the main thread.
      if (c.mode != ScriptedProviderBehavior::Reply::kHold) {
        EXPECT_FALSE(reply->arrivedOnMain());
      }
    } else {
      QTest::qWait(50);
      EXPECT_FALSE(reply->ready());
    }
    // A message with no handler is still delivered.
    EXPECT_NO_THROW(connection->sendProviderMessage(bytesOf("vpnProbe.cancel.v1")));
    // Sending needs a running tunnel. Once the stop has completed, the same call throws instead of
    // leaving the caller waiting for a reply.
    connection->stopTunnel();
    ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
    try {
      connection->sendProviderMessage(bytesOf("status"));
      ADD_FAILURE() << "sent to a stopped tunnel";
    } catch (const VpnError& error) {
      EXPECT_EQ(error.vpnCode(), VpnErrorCode::kConnectionFailed);
    }
  }
}

TEST_F(VpnServiceTest, TheEventLogShowsWhatTheHostDidInOrder) {
  auto manager = savedProfile();
  auto connection = manager->connection();
  connection->startTunnel(ValueMap{{"diagnosticAttemptId", "x"}});
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  test::drainMainLoop();
  connection->sendProviderMessage(bytesOf("status"));
  connection->stopTunnel();
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
  ASSERT_FALSE(save(manager));
  test::drainMainLoop();

  std::vector<VpnEvent::Kind> kinds;
  for (const VpnEvent& event : fake_.events()) {
    // Status entries are left out so that the comparison covers the order of the actions and not
    // the status steps between them.
    if (event.kind != VpnEvent::Kind::kStatus) kinds.push_back(event.kind);
  }
  EXPECT_EQ(kinds,
            (std::vector{VpnEvent::Kind::kSave, VpnEvent::Kind::kStart, VpnEvent::Kind::kMessage,
                         VpnEvent::Kind::kStop, VpnEvent::Kind::kSave}));
  // An entry keeps the tunnel's status at the time of the event. The first save came before the
  // start and the second after the wait for disconnected, so neither may show an active status.
  for (const VpnEvent& event : fake_.events(VpnEvent::Kind::kSave)) {
    EXPECT_FALSE(isActiveStatus(event.status)) << "a save while the tunnel was up";
  }
  EXPECT_EQ(fake_.events(VpnEvent::Kind::kStart).at(0).options,
            (ValueMap{{"diagnosticAttemptId", "x"}}));
}

TEST_F(VpnServiceTest, TheUserEditsOrRemovesTheProfileAndSavesCanBeDenied) {
  auto manager = savedProfile();
  auto connection = manager->connection();
  connection->startTunnel();
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));

  // Disabling a running profile in the settings takes its tunnel down.
  auto edited = std::make_shared<Captured<std::optional<test::Outcome>>>();
  fake_.userEditProfile(
      manager->profileId(), [](auto& c) { c.enabled = false; },
      [edited](test::Outcome e) { edited->set(e); });
  EXPECT_TRUE(test::succeeded(edited->wait()));
  EXPECT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
  EXPECT_EQ(fake_.events(VpnEvent::Kind::kSave).back().actor, VpnActor::kUser);
  // The user's change made the stored profile newer than this manager's copy, so its save is
  // refused as stale.
  EXPECT_EQ(save(manager)->vpnCode(), VpnErrorCode::kConfigurationStale);

  // Loads first so that the next refusal comes from the denied saves and not from the stale copy.
  ASSERT_FALSE(load(manager));
  fake_.denySaves();
  manager->editConfiguration([](auto& c) { c.enabled = true; });
  EXPECT_EQ(save(manager)->vpnCode(), VpnErrorCode::kConfigurationReadWriteFailed);
  fake_.allowSaves();
  // Reads the store through a fresh manager: the denied save left the profile disabled, although
  // the manager's own copy says enabled.
  EXPECT_FALSE(loadAll(fake_.service()).at(0)->configuration().enabled);

  auto removed = std::make_shared<Captured<std::optional<test::Outcome>>>();
  fake_.userRemoveProfile(manager->profileId(), [removed](test::Outcome e) { removed->set(e); });
  EXPECT_TRUE(test::succeeded(removed->wait()));
  // Removing the profile turns the existing connection invalid. The manager object remains, but it
  // can no longer load anything.
  EXPECT_TRUE(waitForStatus(connection, VpnStatus::kInvalid));
  EXPECT_EQ(load(manager)->vpnCode(), VpnErrorCode::kConfigurationInvalid);
  EXPECT_TRUE(loadAll(fake_.service()).empty());
}

TEST_F(VpnServiceTest, ReassertingAndAnotherVpnAreReported) {
  auto manager = savedProfile();
  auto connection = manager->connection();
  connection->startTunnel();
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  fake_.providerReasserts(manager->profileId(), true);
  EXPECT_TRUE(waitForStatus(connection, VpnStatus::kReasserting));
  // Ending the reassertion returns the same tunnel to connected without another start.
  fake_.providerReasserts(manager->profileId(), false);
  EXPECT_TRUE(waitForStatus(connection, VpnStatus::kConnected));

  EXPECT_EQ(fake_.service()->primaryIpv4Interface(), QStringLiteral("eth0"));
  fake_.setPrimaryInterface(QStringLiteral("utun4"));
  EXPECT_EQ(fake_.service()->primaryIpv4Interface(), QStringLiteral("utun4"));
  // No value stands for a machine without a primary interface.
  fake_.setPrimaryInterface(std::nullopt);
  EXPECT_EQ(fake_.service()->primaryIpv4Interface(), std::nullopt);
}

TEST_F(VpnServiceTest, HeldStartsAndStopsWaitForTheTest) {
  ScriptedProviderBehavior behavior;
  behavior.start = ScriptedProviderBehavior::Start::kHold;
  // The start and the stop both stay open until the test completes them, which makes the two
  // transitional statuses steady enough to check.
  behavior.stopCompletes = false;
  fake_.setBehavior(behavior);
  auto manager = savedProfile();
  auto connection = manager->connection();
  connection->startTunnel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.heldStartCount() == 1; }, test::kWaitMs));
  // The held start has reached the provider by now; the pause gives the status time to move on if
  // holding did not work.
  QTest::qWait(20);
  EXPECT_EQ(connection->status(), VpnStatus::kConnecting);
  fake_.completeHeldStarts();
  ASSERT_TRUE(waitForStatus(connection, VpnStatus::kConnected));
  connection->stopTunnel();
  // The stop has to be held by the fake before the test can release it, so the count is awaited
  // first, as for the start.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.heldStopCount() == 1; }, test::kWaitMs));
  QTest::qWait(20);
  EXPECT_EQ(connection->status(), VpnStatus::kDisconnecting);
  fake_.completeHeldStops();
  EXPECT_TRUE(waitForStatus(connection, VpnStatus::kDisconnected));
}

}  // namespace
}  // namespace nuvrel::host

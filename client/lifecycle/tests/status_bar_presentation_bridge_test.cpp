/*
 * Tests the menu-bar bridge from both ends of an in-process channel. The fixture plays the
 * surface, with one presentation and one scope that the republish callback publishes again, and a
 * fake host records the calls it receives. Actions are sent from the host's side, so they pass
 * through the installed handler and the full check of session, epoch and revision. The tests
 * follow these numbers through duplicates, bursts, failures, actions and closing.
 */
#include "client/lifecycle/status_bar_presentation_bridge.h"

#include <gtest/gtest.h>

#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using test::ScriptedReply;

constexpr const char* kChannel = "com.nuvrel.client/lifecycle";

// A surface that publishes one presentation map in one scope, like the menu-bar surface.
class BridgeTest : public test::ManualTimeTest {
 protected:
  // Every host call succeeds unless a test scripts another reply.
  BridgeTest() {
    host_.fallback(kChannel, "beginStatusBarPresentation", ScriptedReply::success());
    host_.fallback(kChannel, "updateStatusBarPresentation", ScriptedReply::success());
    host_.fallback(kChannel, "endStatusBarPresentation", ScriptedReply::success());
    bridge_ = std::make_unique<StatusBarPresentationBridge>(
        MethodChannel(messenger_.app(), kChannel),
        [this](QString action, std::optional<QString> value) {
          acted_.push_back(action + QLatin1Char('=') + value.value_or(QStringLiteral("-")));
          return actResult_;
        },
        [this] { (void)bridge_->publish(presentation_, scope_); });
  }

  std::vector<test::RecordedCall> sent(const char* method) const {
    return host_.callsTo(kChannel, method);
  }

  // Waits for the bridge's reply: false covers a refusal as well as an action that failed, so
  // tests look at acted_ to tell the two apart.
  bool action(ValueMap arguments) {
    Future<Value> reply = MethodChannel(messenger_.host(), kChannel)
                              .invoke("statusBarAction", Value(std::move(arguments)));
    return run(reply).asBool();
  }

  // Builds a call that matches the current presentation, so that a test spoils just one part of
  // it. Without a value the key is left out, whereas Value() sends the key with null.
  ValueMap actionArguments(const char* name, std::optional<Value> value = std::nullopt) const {
    ValueMap arguments{{"session", bridge_->session().toStdString()},
                       {"epoch", bridge_->epoch()},
                       {"revision", bridge_->revision()},
                       {"action", name}};
    if (value) arguments.set("value", *value);
    return arguments;
  }

  // bridge_ is declared last and so destroyed first, while the messenger its channel uses still
  // exists.
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {kChannel}};
  ValueMap presentation_{{"title", "Connected"}, {"mode", "ai"}};
  Value scope_{"signedIn"};
  std::vector<QString> acted_;
  Future<bool> actResult_ = Future<bool>::ready(true);
  std::unique_ptr<StatusBarPresentationBridge> bridge_;
};

TEST_F(BridgeTest, BeginsThenSendsNumberedUpdatesAndSkipsDuplicates) {
  run(bridge_->publish(presentation_, scope_));
  ASSERT_EQ(host_.methods(kChannel), (std::vector<std::string>{"beginStatusBarPresentation",
                                                               "updateStatusBarPresentation"}));
  EXPECT_EQ(sent("beginStatusBarPresentation")[0].arguments,
            Value(bridge_->session().toStdString()));
  const Value first = sent("updateStatusBarPresentation")[0].arguments;
  EXPECT_EQ(*first.get("epoch"), Value(1));
  EXPECT_EQ(*first.get("revision"), Value(1));
  EXPECT_EQ(*first.get("title"), Value("Connected"));

  // The same map with its keys in another order is the same presentation.
  run(bridge_->publish(ValueMap{{"mode", "ai"}, {"title", "Connected"}}, scope_));
  EXPECT_EQ(sent("updateStatusBarPresentation").size(), 1U);

  run(bridge_->publish(presentation_, Value("signedOut")));
  const Value second = sent("updateStatusBarPresentation").at(1).arguments;
  // The new scope opens epoch 2. The revision is also 2 and not 3, because the skipped duplicate
  // took no number, and the session is not begun again.
  EXPECT_EQ(*second.get("epoch"), Value(2));
  EXPECT_EQ(*second.get("revision"), Value(2));
  EXPECT_EQ(sent("beginStatusBarPresentation").size(), 1U);
}

TEST_F(BridgeTest, ABurstSendsOnlyTheNewest) {
  (void)bridge_->publish(presentation_, scope_);
  // Both publishes are made before the scheduler runs. By the time the first send gets its turn
  // the revision is 2, so its own message with revision 1 is dropped.
  const Future<void> chain = bridge_->publish(ValueMap{{"title", "Connecting"}}, scope_);
  run(chain);
  const auto sentUpdates = sent("updateStatusBarPresentation");
  ASSERT_EQ(sentUpdates.size(), 1U);
  EXPECT_EQ(*sentUpdates[0].arguments.get("revision"), Value(2));
  EXPECT_EQ(*sentUpdates[0].arguments.get("title"), Value("Connecting"));
}

TEST_F(BridgeTest, AFailedUpdateIsSentAgainInANewEpoch) {
  host_.script(kChannel, "updateStatusBarPresentation", ScriptedReply::error("host.failed"));
  run(bridge_->publish(presentation_, scope_));
  // The failure cleared the remembered text, so the same map is no longer a duplicate and starts
  // epoch 2.
  run(bridge_->publish(presentation_, scope_));
  const auto sentUpdates = sent("updateStatusBarPresentation");
  ASSERT_EQ(sentUpdates.size(), 2U);
  EXPECT_EQ(*sentUpdates[1].arguments.get("epoch"), Value(2));
}

TEST_F(BridgeTest, RefusesActionsThatDoNotMatchTheCurrentPresentation) {
  run(bridge_->publish(presentation_, scope_));
  ValueMap stale = actionArguments("connect");
  stale.set("revision", Value(bridge_->revision() - 1));
  ValueMap extra = actionArguments("connect");
  extra.set("extra", Value(true));
  // All arguments are built once at revision 1 and stay current through the loop: each call
  // republishes an equal presentation, which is skipped and takes no new number. Each entry
  // therefore fails for its own fault, such as revision 0 in the stale one or 257 units in the
  // long node id.
  const std::vector<ValueMap> refused = {
      stale,
      extra,
      actionArguments("selectMode", Value("split")),
      actionArguments("selectMode"),
      actionArguments("selectNode", Value("")),
      actionArguments("selectNode", Value(std::string(257, 'n'))),
      actionArguments("connect", Value("now")),
      actionArguments("reboot"),
  };
  for (const ValueMap& arguments : refused) EXPECT_FALSE(action(arguments));
  EXPECT_TRUE(acted_.empty());
  EXPECT_TRUE(action(actionArguments("selectNode", Value(std::string(256, 'n')))));
  // The accepted selectNode moved the revision on, so the arguments have to be built anew here;
  // reusing the earlier ones would be refused as stale.
  EXPECT_TRUE(action(actionArguments("connect", Value())));
  EXPECT_EQ(acted_.size(), 2U);
}

TEST_F(BridgeTest, AnActionForcesARepublishWithANewRevision) {
  run(bridge_->publish(presentation_, scope_));
  EXPECT_TRUE(action(actionArguments("selectMode", Value("full"))));
  EXPECT_EQ(acted_, (std::vector<QString>{QStringLiteral("selectMode=full")}));
  // The reply does not wait for the republished update, so the scheduler has to run before the
  // update is counted.
  scheduler_.runUntilIdle();
  const auto sentUpdates = sent("updateStatusBarPresentation");
  ASSERT_EQ(sentUpdates.size(), 2U);
  EXPECT_EQ(*sentUpdates[1].arguments.get("revision"), Value(2));
  // The forced publish keeps epoch 1, because neither the scope changed nor a send failed.
  EXPECT_EQ(*sentUpdates[1].arguments.get("epoch"), Value(1));

  actResult_ = Future<bool>::failed(StateError(QStringLiteral("no")));
  EXPECT_FALSE(action(actionArguments("disconnect")));
  scheduler_.runUntilIdle();
  // A failed action answers false but still forces a republish, which makes the third update.
  EXPECT_EQ(sent("updateStatusBarPresentation").size(), 3U);
}

TEST_F(BridgeTest, CloseEndsThePresentationAndRemovesTheHandler) {
  run(bridge_->publish(presentation_, scope_));
  run(bridge_->close());
  EXPECT_EQ(sent("endStatusBarPresentation").size(), 1U);
  // A second close returns the future kept by the first, so the host gets one end call only.
  run(bridge_->close());
  EXPECT_EQ(sent("endStatusBarPresentation").size(), 1U);
  // The host's call now finds no handler at all, which differs from a refusal answered with false.
  EXPECT_THROW(action(actionArguments("connect")), MissingHandlerError);
  // Publishing after the close completes at once and sends nothing, even though the map is new.
  run(bridge_->publish(ValueMap{{"title", "x"}}, scope_));
  EXPECT_EQ(sent("updateStatusBarPresentation").size(), 1U);
}

}  // namespace
}  // namespace nuvrel::app

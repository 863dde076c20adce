/*
 * Follows method calls between the two ends of a channel and checks how each kind of answer comes
 * back. The app end encodes a call and sends it through the in-process messenger, the host's
 * handler receives it together with a result object, and the reply settles the caller's future.
 * Nothing is handed over until the manual scheduler runs, so tests can look at the state between
 * sending and handling. Some tests go below the method channel and send raw bytes, to cover
 * malformed envelopes, the count of queued deliveries, and handlers or messengers that are gone.
 */
#include "embedder/method_channel.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "embedder/standard_message_codec.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

constexpr const char* kChannel = "com.nuvrel.client/test";

class MethodChannelTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  InProcessMessenger messenger_{scheduler_};
  MethodChannel host_{messenger_.host(), kChannel};
  MethodChannel app_{messenger_.app(), kChannel};

  // Runs the future to its end and returns the failure by value, so that its fields can be
  // checked. A success or a failure of another type is reported to the test and then thrown,
  // because there is no E to return.
  template <class E>
  E failureOf(const Future<Value>& future) {
    try {
      test::runToCompletion(scheduler_, future);
    } catch (const E& e) {
      return e;
    } catch (...) {
      ADD_FAILURE() << "another failure type";
      throw;
    }
    ADD_FAILURE() << "succeeded";
    throw std::logic_error("succeeded");
  }
};

TEST_F(MethodChannelTest, DeliversCallAndSuccess) {
  std::optional<MethodCall> seen;
  host_.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    seen = call;
    result.success(ValueMap{{"ok", true}});
  });
  const Value args = ValueMap{{"mode", "ai"}, {"n", 3}};
  EXPECT_EQ(test::runToCompletion(scheduler_, app_.invoke("readStatus", args)),
            Value(ValueMap{{"ok", true}}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (MethodCall{"readStatus", args}));
}

TEST_F(MethodChannelTest, ErrorArrivesAsChannelError) {
  host_.setMethodCallHandler([](const MethodCall&, MethodResult result) {
    // The last argument holds the details, which may be any structured value: the list arrives as
    // a list, not as text.
    result.error("tunnel.start_failed", "The tunnel did not start.", ValueList{1});
  });
  const auto e = failureOf<ChannelError>(app_.invoke("start"));
  EXPECT_EQ(e.code(), "tunnel.start_failed");
  EXPECT_EQ(e.message(), QStringLiteral("The tunnel did not start."));
  EXPECT_EQ(e.details(), Value(ValueList{1}));
}

TEST_F(MethodChannelTest, UnansweredCallsArriveAsMissingHandler) {
  // Three situations that look the same to the caller. The dropped result matters most: the
  // handler returns without answering or keeping it, and the call must still settle, or its future
  // would wait for ever.
  struct Case {
    const char* name;
    MethodCallHandler handler;
  };
  const std::vector<Case> cases = {
      {"no handler", nullptr},
      {"not implemented", [](const MethodCall&, MethodResult r) { r.notImplemented(); }},
      {"result dropped", [](const MethodCall&, MethodResult) {}},
  };
  for (const auto& c : cases) {
    host_.setMethodCallHandler(c.handler);
    const auto e = failureOf<MissingHandlerError>(app_.invoke("unknownMethod"));
    EXPECT_EQ(e.code(), "channel.missing_handler") << c.name;
    EXPECT_EQ(e.method(), "unknownMethod") << c.name;
    EXPECT_EQ(e.channel(), kChannel) << c.name;
  }
}

TEST_F(MethodChannelTest, ResultKeptByTheHandlerAnswersLater) {
  // A kept copy holds the call open after the handler returns. This is what sets it apart from a
  // dropped result, which is answered as a missing handler.
  std::optional<MethodResult> kept;
  host_.setMethodCallHandler([&](const MethodCall&, MethodResult r) { kept = r; });
  auto future = app_.invoke("slow");
  scheduler_.runUntilIdle();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(future.isReady());
  kept->success(42);
  EXPECT_EQ(test::runToCompletion(scheduler_, future), Value(42));
}

TEST_F(MethodChannelTest, OnlyTheFirstAnswerCounts) {
  std::vector<bool> accepted;
  host_.setMethodCallHandler([&](const MethodCall&, MethodResult r) {
    // Copies share one answered state: once r has succeeded, the error sent through the copy is
    // turned away as well.
    MethodResult copy = r;
    accepted.push_back(r.success(1));
    accepted.push_back(copy.error("x.y"));
    accepted.push_back(r.notImplemented());
    accepted.push_back(copy.success(2));
  });
  int replies = 0;
  // Replies are counted on a raw send, since a future settles once and could not show a second
  // reply. With the invoke below, the handler runs twice, and each run adds true, false, false,
  // false to the list.
  messenger_.app().send(kChannel, MethodCodec::encodeMethodCall({"m", {}}),
                        [&](std::optional<Bytes>) { ++replies; });
  auto future = app_.invoke("m");
  EXPECT_EQ(test::runToCompletion(scheduler_, future), Value(1));
  scheduler_.runUntilIdle();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, false, true, false, false, false}));
}

TEST_F(MethodChannelTest, NothingRunsInsideTheSendingCall) {
  bool handled = false;
  host_.setMethodCallHandler([&](const MethodCall&, MethodResult r) {
    handled = true;
    r.success();
  });
  // The call is only queued here, so before the scheduler runs neither the handler nor the future
  // may have moved.
  auto future = app_.invoke("m");
  EXPECT_FALSE(handled);
  EXPECT_FALSE(future.isReady());
  // The handler answered synchronously; the reply still waits for the loop.
  scheduler_.runUntilIdle();
  EXPECT_TRUE(handled);
  EXPECT_TRUE(future.isReady());
}

TEST_F(MethodChannelTest, ThrowingHandlerAnswersWithItsFailure) {
  host_.setMethodCallHandler([](const MethodCall&, MethodResult) {
    throw StateError(QStringLiteral("busy"), "tunnel.busy");
  });
  // The code of a thrown StateError reaches the caller unchanged. The std::runtime_error further
  // down has no code to pass on and becomes channel.handler_failed.
  EXPECT_EQ(failureOf<ChannelError>(app_.invoke("m")).code(), "tunnel.busy");
  host_.setMethodCallHandler(
      [](const MethodCall&, MethodResult) { throw std::runtime_error("x"); });
  EXPECT_EQ(failureOf<ChannelError>(app_.invoke("m")).code(), "channel.handler_failed");
}

TEST_F(MethodChannelTest, MalformedEnvelopesAreRefused) {
  bool called = false;
  host_.setMethodCallHandler([&](const MethodCall&, MethodResult r) {
    called = true;
    r.success();
  });
  std::optional<Bytes> reply;
  // A plain string is a valid message for the codec but not a method call, so it passes the first
  // decoding and is refused by the second, before the handler sees it.
  messenger_.app().send(kChannel, StandardMessageCodec::encode(Value("not a call")),
                        [&](std::optional<Bytes> r) { reply = std::move(r); });
  scheduler_.runUntilIdle();
  EXPECT_FALSE(called);
  // A refused envelope is answered with an encoded error, unlike a missing handler, which gives a
  // reply without a value.
  ASSERT_TRUE(reply);
  const MethodReply decoded = MethodCodec::decodeReply(reply);
  ASSERT_TRUE(std::holds_alternative<MethodError>(decoded.outcome));
  EXPECT_EQ(std::get<MethodError>(decoded.outcome).code, "channel.call_invalid");

  // A reply of the wrong shape fails the call rather than pass as a value.
  messenger_.host().setHandler(kChannel, [](Bytes, BinaryReply r) {
    r.send(StandardMessageCodec::encode(Value(ValueList{1, 2})));
  });
  EXPECT_EQ(failureOf<FormatError>(app_.invoke("m")).code(), "channel.reply_invalid");
}

TEST_F(MethodChannelTest, UnencodableAnswersArriveAsAnError) {
  // The first handler puts the invalid byte in a success value, the second in the details of an
  // error. Both arrive as the same bare error: the second one's own code, tunnel.busy, is replaced
  // too, and nothing of the original answer is passed on.
  const std::vector<MethodCallHandler> handlers = {
      [](const MethodCall&, MethodResult r) { r.success(std::string("\xFF")); },
      [](const MethodCall&, MethodResult r) { r.error("tunnel.busy", std::nullopt, "\xFF"); },
  };
  for (const auto& handler : handlers) {
    host_.setMethodCallHandler(handler);
    const auto e = failureOf<ChannelError>(app_.invoke("m"));
    EXPECT_EQ(e.code(), "channel.reply_unencodable");
    EXPECT_TRUE(e.message().isEmpty());
    EXPECT_TRUE(e.details().isNull());
  }
}

TEST_F(MethodChannelTest, UnencodableArgumentsFailTheCall) {
  host_.setMethodCallHandler([](const MethodCall&, MethodResult r) { r.success(); });
  // Encoding fails at the sender, so the caller sees ArgumentError and not the ChannelError that a
  // host's answer would bring. The check holds whether invoke itself throws or its future fails.
  EXPECT_THROW(test::runToCompletion(scheduler_, app_.invoke("m", std::string("\xFF"))),
               ArgumentError);
}

TEST_F(MethodChannelTest, BothSidesHandleTheSameChannelIndependently) {
  host_.setMethodCallHandler([](const MethodCall&, MethodResult r) { r.success("host"); });
  app_.setMethodCallHandler([](const MethodCall&, MethodResult r) { r.success("app"); });
  // Each end keeps its own handler, and a call runs the one at the opposite end. One channel name
  // can therefore serve both directions without the second registration replacing the first.
  EXPECT_EQ(test::runToCompletion(scheduler_, app_.invoke("m")), Value("host"));
  EXPECT_EQ(test::runToCompletion(scheduler_, host_.invoke("statusBarAction")), Value("app"));
}

TEST(BinaryMessengerTest, MessageQueuedForADestroyedMessengerAnswersNoReply) {
  ManualScheduler scheduler;
  std::vector<std::optional<Bytes>> replies;
  {
    // The messenger dies with this scope while its message is still queued in the scheduler, which
    // lives on. The reply callback must still run exactly once, without a value, or the sender
    // would never learn that its message was lost.
    InProcessMessenger messenger(scheduler);
    messenger.host().setHandler("c", [](Bytes, BinaryReply r) { r.send(Bytes{1}); });
    messenger.app().send("c", Bytes{0}, [&](std::optional<Bytes> r) { replies.push_back(r); });
  }
  scheduler.runUntilIdle();
  EXPECT_EQ(replies, (std::vector<std::optional<Bytes>>{std::nullopt}));
}

// The quit waits on this count: a message and its answer count from being queued until they
// are handed over, so a reply sent in a handler keeps the count up between the two.
TEST(BinaryMessengerTest, CountsWhatIsQueuedUntilItIsHandedOver) {
  ManualScheduler scheduler;
  InProcessMessenger messenger(scheduler);
  std::vector<std::optional<Bytes>> replies;
  // The count goes from 0 to 1 when the message is queued, stands at 2 in the handler once the
  // answer is queued as well, and is back at 0 after the run.
  std::vector<int> countedAfterAnswering;
  messenger.host().setHandler("c", [&](Bytes, BinaryReply r) {
    r.send(Bytes{1});
    countedAfterAnswering.push_back(messenger.queuedDeliveries());
  });
  EXPECT_EQ(messenger.queuedDeliveries(), 0);
  messenger.app().send("c", Bytes{0}, [&](std::optional<Bytes> r) { replies.push_back(r); });
  EXPECT_EQ(messenger.queuedDeliveries(), 1);
  scheduler.runUntilIdle();
  EXPECT_EQ(messenger.queuedDeliveries(), 0);
  // The message itself, still being handed over, and its queued answer.
  EXPECT_EQ(countedAfterAnswering, std::vector<int>{2});
  EXPECT_EQ(replies, (std::vector<std::optional<Bytes>>{Bytes{1}}));
}

TEST(BinaryMessengerTest, ClearedHandlersAnswerNoReplyOnEachSide) {
  ManualScheduler scheduler;
  InProcessMessenger messenger(scheduler);
  std::vector<std::optional<Bytes>> replies;
  messenger.host().setHandler("h", [](Bytes, BinaryReply r) { r.send(Bytes{1}); });
  messenger.app().setHandler("a", [](Bytes, BinaryReply r) { r.send(Bytes{2}); });
  messenger.clearAppHandlers();
  EXPECT_FALSE(messenger.app().hasHandler("a"));
  EXPECT_TRUE(messenger.host().hasHandler("h")) << "the host keeps its own";
  messenger.host().send("a", Bytes{0}, [&](std::optional<Bytes> r) { replies.push_back(r); });
  // The message to the app is still queued at this point. Clearing the host's handlers does not
  // disturb its answer, which comes in the same run as the one for the message sent next.
  messenger.clearHostHandlers();
  EXPECT_FALSE(messenger.host().hasHandler("h"));
  messenger.app().send("h", Bytes{0}, [&](std::optional<Bytes> r) { replies.push_back(r); });
  scheduler.runUntilIdle();
  // One reply without a value for each send, where the handlers would have answered with {2} and
  // {1}.
  EXPECT_EQ(replies, (std::vector<std::optional<Bytes>>{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace nuvrel

/*
 * Runs an event stream end to end in one process: a recording handler on the host side, a
 * subscriber on the app side, and a manual scheduler that moves the messages between them. A
 * listen reaches the handler only when the scheduler runs, so the tests subscribe, run until idle,
 * and then use the sink the handler stored. What that sink sends needs another run before it lands
 * in a text log, which is compared as a whole. Streams that end, fail, are cancelled or are
 * replaced are judged by that log and by whether the sink still calls itself active.
 */
#include "embedder/event_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "embedder/channel_error.h"

namespace nuvrel {
namespace {

constexpr const char* kChannel = "com.nuvrel.client/tunnel-events";

// Keeps the arguments of each listen and cancel and the latest sink, so that a test can act as the
// host after the listen has returned. A listen can be made to fail in two ways: by returning
// refuseListen or by throwing.
class RecordingHandler : public StreamHandler {
 public:
  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override {
    listens.push_back(arguments);
    // Stored ahead of the throw and the refusal, so that tests of a failed listen can still ask
    // this sink whether it is active.
    this->sink = sink;
    if (throwOnListen) throw StateError(QStringLiteral("busy"), "lifecycle.busy");
    return refuseListen;
  }
  std::optional<MethodError> onCancel(const Value& arguments) override {
    cancels.push_back(arguments);
    return std::nullopt;
  }

  std::vector<Value> listens;
  std::vector<Value> cancels;
  // Empty until the first listen and overwritten by each later one: a test that needs an earlier
  // stream's sink must copy it before the next listen runs.
  std::optional<EventSink> sink;
  std::optional<MethodError> refuseListen;
  bool throwOnListen = false;
};

class EventChannelTest : public ::testing::Test {
 protected:
  // The channel object is a temporary, gone after this statement; the handler stays registered
  // with the messenger under the channel's name.
  EventChannelTest() { EventChannel(messenger_.host(), kChannel).setStreamHandler(handler_); }

  // The caller must hold on to the returned subscription, since destroying it cancels the stream.
  // All subscriptions of a test write to the same log, which therefore shows their callbacks in
  // the order they ran.
  Subscription subscribe(Value args = {}) {
    return EventChannel(messenger_.app(), kChannel)
        .receiveBroadcastStream(std::move(args),
                                EventCallbacks{
                                    [this](const Value& v) { log_.push_back("event:" + show(v)); },
                                    [this](std::exception_ptr e) { log_.push_back(error(e)); },
                                    [this] { log_.push_back("done"); },
                                });
  }

  static std::string show(const Value& v) {
    return v.isString() ? v.asString() : v.isInt() ? std::to_string(v.asInt()) : "?";
  }

  // Rethrowing is the way to get at the type behind an exception_ptr. Anything that is not a
  // Failure leaves this function as an exception instead of becoming a log entry.
  static std::string error(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Failure& f) {
      return "error:" + f.code();
    }
  }

  // The scope and the messenger are both built from the scheduler, so it comes first here and is
  // destroyed after them.
  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  InProcessMessenger messenger_{scheduler_};
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::vector<std::string> log_;
};

TEST_F(EventChannelTest, ListenDeliversEventsErrorsAndEnd) {
  auto subscription = subscribe("args");
  scheduler_.runUntilIdle();
  ASSERT_EQ(handler_->listens, std::vector<Value>{Value("args")});
  ASSERT_TRUE(handler_->sink);
  EventSink sink = *handler_->sink;
  EXPECT_TRUE(sink.success("connecting"));
  EXPECT_TRUE(sink.error("tunnel.status_failed", "Lost."));
  EXPECT_TRUE(sink.success(7));
  EXPECT_TRUE(sink.endOfStream());
  // An ended stream turns the value away with false, and the log has nothing after "done".
  EXPECT_FALSE(sink.success("after end"));
  EXPECT_FALSE(sink.isActive());
  scheduler_.runUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"event:connecting", "error:tunnel.status_failed",
                                            "event:7", "done"}));
}

// At the quit the host's handlers go before its controllers: a sink a controller keeps must
// no longer reach the messenger.
TEST_F(EventChannelTest, RemovingTheHandlerEndsTheStreamItServed) {
  auto subscription = subscribe();
  scheduler_.runUntilIdle();
  ASSERT_TRUE(handler_->sink);
  const EventSink sink = *handler_->sink;
  EventChannel(messenger_.host(), kChannel).setStreamHandler(nullptr);
  EXPECT_FALSE(sink.isActive());
  EXPECT_FALSE(sink.success("after the handler went"));
  scheduler_.runUntilIdle();
  // Not even "done" is logged: taking the handler away closes the sink without a callback to the
  // subscriber.
  EXPECT_TRUE(log_.empty());
}

TEST_F(EventChannelTest, UnencodableEventsArriveAsAnErrorEvent) {
  auto subscription = subscribe();
  scheduler_.runUntilIdle();
  EventSink sink = *handler_->sink;
  // The byte 0xFF occurs in no valid UTF-8, so neither this event nor the error after it can be
  // encoded. The sink still accepts both and stays active, and the subscriber gets
  // channel.event_unencodable for each, even in place of the error's own code.
  EXPECT_TRUE(sink.success(std::string("\xFF")));
  EXPECT_TRUE(sink.error("tunnel.status_failed", "\xFF"));
  EXPECT_TRUE(sink.isActive());
  scheduler_.runUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"error:channel.event_unencodable",
                                            "error:channel.event_unencodable"}));
}

TEST_F(EventChannelTest, CancelTellsTheHostAndStopsCallbacksAtOnce) {
  auto subscription = subscribe("a");
  scheduler_.runUntilIdle();
  EventSink sink = *handler_->sink;
  sink.success(1);
  subscription.cancel();  // the queued event must not arrive
  scheduler_.runUntilIdle();
  EXPECT_TRUE(log_.empty());
  // The cancel carries the arguments of the listen it undoes, so the handler can tell which stream
  // is meant.
  EXPECT_EQ(handler_->cancels, std::vector<Value>{Value("a")});
  EXPECT_FALSE(sink.isActive());
  EXPECT_FALSE(sink.success(2));
}

TEST_F(EventChannelTest, DestroyingTheSubscriptionCancels) {
  { auto subscription = subscribe(); }
  // The subscription is already gone when the scheduler first runs, so the listen and its cancel
  // are both worked off in this one run.
  scheduler_.runUntilIdle();
  EXPECT_EQ(handler_->cancels.size(), 1u);
}

TEST_F(EventChannelTest, RefusedListenReportsTheErrorAndEnds) {
  handler_->refuseListen = MethodError{"lifecycle.unavailable", std::nullopt, {}};
  auto subscription = subscribe();
  scheduler_.runUntilIdle();
  // The error stands alone in the log, with no "done" after it.
  EXPECT_EQ(log_, std::vector<std::string>{"error:lifecycle.unavailable"});
  EXPECT_FALSE(handler_->sink->isActive());
}

TEST_F(EventChannelTest, ThrowingListenReportsTheFailureAndLeavesNoStreamBehind) {
  handler_->throwOnListen = true;
  auto subscription = subscribe();
  scheduler_.runUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"error:lifecycle.busy"});
  EXPECT_FALSE(handler_->sink->isActive());
  // The next listen starts afresh: there is no earlier stream to cancel.
  handler_->throwOnListen = false;
  auto next = subscribe();
  scheduler_.runUntilIdle();
  // A stream left over from the failed listen would have been cancelled by the second one, as
  // happens when a listen takes over a live stream.
  EXPECT_TRUE(handler_->cancels.empty());
  EXPECT_TRUE(handler_->sink->isActive());
}

TEST_F(EventChannelTest, NoHostHandlerIsAMissingHandler) {
  // Undoes the registration made in the fixture's constructor.
  EventChannel(messenger_.host(), kChannel).setStreamHandler(nullptr);
  auto subscription = subscribe();
  scheduler_.runUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"error:channel.missing_handler"});
}

TEST_F(EventChannelTest, SecondListenCancelsTheFirstStream) {
  auto first = subscribe(1);
  scheduler_.runUntilIdle();
  // Copied now, because the second listen replaces the handler's stored sink.
  EventSink firstSink = *handler_->sink;
  auto second = subscribe(2);
  scheduler_.runUntilIdle();
  EXPECT_FALSE(firstSink.isActive());
  EXPECT_EQ(handler_->cancels.size(), 1u);
  EXPECT_TRUE(handler_->sink->success("new"));
  scheduler_.runUntilIdle();
  // Both subscriptions are still held, yet the event is logged once.
  EXPECT_EQ(log_, std::vector<std::string>{"event:new"});
}

TEST_F(EventChannelTest, ReplacedSubscriptionLeavesItsSuccessorListening) {
  auto subscription = subscribe(1);
  scheduler_.runUntilIdle();
  subscription = subscribe(2);  // the new one listens before the old one is cancelled
  scheduler_.runUntilIdle();
  EXPECT_EQ(handler_->listens, (std::vector<Value>{Value(1), Value(2)}));
  // The assignment cancels the old subscription after the new listen was queued. That cancel must
  // not end the new stream, and the count of two at the end of the test shows that it never
  // reached the handler as a third one.
  ASSERT_TRUE(handler_->sink->isActive());
  EXPECT_TRUE(handler_->sink->success("new"));
  scheduler_.runUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"event:new"});

  subscription.cancel();
  scheduler_.runUntilIdle();
  EXPECT_FALSE(handler_->sink->isActive());
  EXPECT_EQ(handler_->cancels.size(), 2u);  // the takeover's, then this one's
}

}  // namespace
}  // namespace nuvrel

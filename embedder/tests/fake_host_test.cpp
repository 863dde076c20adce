/*
 * Checks a scripted host: replies queued for a channel and method are handed out in order, a
 * fallback answers after them, and the calls are recorded with their arguments. The calls come
 * from app-side method channels through the in-process messenger and settle as the manual
 * scheduler runs.
 */
#include "testing/support/fake_host.h"

#include <gtest/gtest.h>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "embedder/channel_error.h"
#include "testing/support/future_testing.h"

namespace nuvrel::test {
namespace {

constexpr const char* kAuth = "com.nuvrel.client/auth";
constexpr const char* kTunnel = "com.nuvrel.client/tunnel";

class FakeHostTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  InProcessMessenger messenger_{scheduler_};
  FakeHost host_{messenger_.host(), {kAuth, kTunnel}};
  MethodChannel auth_{messenger_.app(), kAuth};
  MethodChannel tunnel_{messenger_.app(), kTunnel};
};

TEST_F(FakeHostTest, AnswersFromTheScriptInOrderAndRecordsEveryCall) {
  // Two queued replies meet three calls: the first two calls use up the script, and the third gets
  // the fallback.
  host_.script(kAuth, "readSession", ScriptedReply::success("first"))
      .script(kAuth, "readSession", ScriptedReply::error("auth.unavailable", "Down."))
      .fallback(kAuth, "readSession", ScriptedReply::success("fallback"));
  EXPECT_EQ(runToCompletion(scheduler_, auth_.invoke("readSession", 1)), Value("first"));
  try {
    runToCompletion(scheduler_, auth_.invoke("readSession", 2));
    FAIL();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.code(), "auth.unavailable");
  }
  EXPECT_EQ(runToCompletion(scheduler_, auth_.invoke("readSession", 3)), Value("fallback"));
  // This method has neither a script nor a fallback, so the call fails as a missing handler, but
  // it is still recorded below.
  EXPECT_THROW(runToCompletion(scheduler_, tunnel_.invoke("readStatus")), MissingHandlerError);
  EXPECT_EQ(host_.calls(), (std::vector<RecordedCall>{{kAuth, "readSession", 1},
                                                      {kAuth, "readSession", 2},
                                                      {kAuth, "readSession", 3},
                                                      {kTunnel, "readStatus", Value()}}));
  EXPECT_EQ(host_.unusedReplies(), 0u);
}

TEST_F(FakeHostTest, NeverAndLateReplies) {
  Completer<MethodReply> late;
  host_.script(kTunnel, "stop", ScriptedReply::never())
      .script(kTunnel, "start", ScriptedReply::late(late.future()));
  auto never = tunnel_.invoke("stop");
  auto later = tunnel_.invoke("start");
  // An hour of scheduler time settles neither call, so no timeout steps in for a reply that is
  // held back.
  scheduler_.advance(std::chrono::hours(1));
  EXPECT_FALSE(never.isReady());
  EXPECT_FALSE(later.isReady());
  // The late reply waits for this completer and not for the clock. Completing it settles only the
  // call scripted with its future.
  late.complete(MethodReply::success(true));
  EXPECT_EQ(runToCompletion(scheduler_, later), Value(true));
  EXPECT_FALSE(never.isReady());
}

}  // namespace
}  // namespace nuvrel::test

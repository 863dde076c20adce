/*
 * Checks the fake native host's connection journal by calling it over a method channel, as the app
 * would. intent() builds the argument and call() sends it and folds an error into its code, so
 * answers and refusals are compared alike. The steps within a test build on each other: the host
 * keeps its journal between calls, so their order matters.
 */
#include "testing/support/fake_native_host.h"

#include <gtest/gtest.h>

#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "testing/support/future_testing.h"

namespace nuvrel::test {
namespace {

using namespace std::chrono_literals;

// The request id is 42 'A's and the operation's last character, 43 in all. Intents for one
// operation share it even when their generations differ.
Value intent(std::string operation, std::int64_t generation = 2, std::string user = "user-1") {
  // One request per operation: a retired request id is never reused.
  return Value(ValueMap{{"requestId", std::string(42, 'A') + operation.back()},
                        {"tenantId", "77777777-7777-4777-8777-777777777777"},
                        {"userId", std::move(user)},
                        {"sessionId", "88888888-8888-4888-8888-888888888888"},
                        {"operationId", std::move(operation)},
                        {"deviceId", "44444444-4444-4444-8444-444444444444"},
                        {"nodeId", "11111111-1111-4111-8111-111111111111"},
                        {"mode", "ai"},
                        {"generation", generation},
                        {"configurationRevision", 3}});
}

// The two ids differ in the last digit, the one intent() copies into the request id.
const std::string kFirst = "55555555-5555-4555-8555-000000000001";
const std::string kSecond = "55555555-5555-4555-8555-000000000002";

class FakeNativeHostTest : public ManualTimeTest {
 protected:
  FakeNativeHostTest() {
    host_.setSession("user-1", "77777777-7777-4777-8777-777777777777",
                     "88888888-8888-4888-8888-888888888888");
  }

  // The answer, or the error code.
  Value call(const std::string& method, Value intentValue, Value config = "{}") {
    ValueMap arguments{{"intent", std::move(intentValue)}};
    // Only an install carries a configuration; for the other methods the config argument is
    // ignored.
    if (method == "installNativeConnection") arguments.set("configJSON", std::move(config));
    try {
      return run(channel_.invoke(method, Value(std::move(arguments))));
    } catch (const ChannelError& error) {
      return Value(error.code());
    }
  }

  // Declared first because the host and the channel are built from its two ends.
  InProcessMessenger messenger_{scheduler_};
  FakeNativeHost host_{messenger_.host(), scheduler_};
  MethodChannel channel_{messenger_.app(), FakeNativeHost::kChannel};
};

TEST_F(FakeNativeHostTest, JournalRules) {
  Value shortIntent = intent(kFirst);
  // An eleventh field beside the ten intent() sets: the host must reject the shape with an error,
  // not merely answer false.
  shortIntent.asMap().set("extra", 1);
  EXPECT_EQ(call("installNativeConnection", shortIntent), Value("auth.secure_storage_invalid"));
  // Well formed, but for a user other than the session's "user-1", so the answer is a plain false.
  EXPECT_EQ(call("installNativeConnection", intent(kFirst, 2, "user-2")), Value(false));
  EXPECT_EQ(call("installNativeConnection", intent(kFirst)), Value(true));
  // Another intent while this one is ready.
  EXPECT_EQ(call("installNativeConnection", intent(kSecond, 3)), Value(false));
  EXPECT_EQ(call("retireNativeConnection", intent(kFirst)), Value(false));  // not stopped
  EXPECT_EQ(call("stopNativeConnection", intent(kFirst)), Value(true));
  EXPECT_EQ(call("retireNativeConnection", intent(kFirst)), Value(true));
  // Once the intent is retired, the journal reads as empty.
  EXPECT_TRUE(run(channel_.invoke("readNativeConnectionJournal")).isNull());
  // A retired install gives way only to a higher generation.
  EXPECT_EQ(call("installNativeConnection", intent(kSecond, 2)), Value(false));
  // Generation 3 beats the retired 2, while the same operation with 2 was turned down just above.
  EXPECT_EQ(call("installNativeConnection", intent(kSecond, 3)), Value(true));
  EXPECT_EQ(host_.retirements().size(), 1u);
  host_.setBusy(true);
  // A busy host refuses the start without losing the intent, so the same call succeeds once it is
  // free.
  EXPECT_EQ(call("startNativeConnection", intent(kSecond, 3)), Value(false));
  host_.setBusy(false);
  EXPECT_EQ(call("startNativeConnection", intent(kSecond, 3)), Value(true));
  EXPECT_TRUE(host_.tunnelUp());
}

TEST_F(FakeNativeHostTest, QueueLimitAndScriptedAnswers) {
  // Fills the retirement queue with 32 records, so that retiring one more has no room.
  std::vector<FakeNativeHost::Record> queue(
      32, FakeNativeHost::Record{intent(kSecond), true, true, true});
  host_.setRetirements(queue);
  call("installNativeConnection", intent(kFirst));
  // Stopped first, because retiring an intent that still runs answers false and would never reach
  // the queue limit.
  call("stopNativeConnection", intent(kFirst));
  EXPECT_EQ(call("retireNativeConnection", intent(kFirst)), Value("connection.stop_unavailable"));

  // The scripted step answers false after three seconds.
  host_.script("pauseNativeConnection", FakeNativeHost::Step{3s, Value(false), {}, false});
  const auto started = scheduler_.now();
  EXPECT_EQ(call("pauseNativeConnection", intent(kFirst)), Value(false));
  // Compared exactly, so the delay has to pass on scheduler_'s own clock.
  EXPECT_EQ(scheduler_.now() - started, 3s);
  EXPECT_EQ(host_.countOf("pauseNativeConnection"), 1u);
}

}  // namespace
}  // namespace nuvrel::test

/*
 * Runs the platform adapter for native connections against a scripted host at the other end of an
 * in-process messenger. Each test queues replies on the host, makes a call and then moves the
 * manual scheduler, since the scheduler carries both the replies and the time limits. The checks
 * follow a call in both directions: intents are refused or sent, and replies are turned into
 * values or typed failures. The event log shared with the fixture's base shows which stage each
 * call was measured in.
 */
#include "client/connection/method_channel_native_connection_platform.h"

#include <gtest/gtest.h>

#include "client/connection/tests/connection_test_support.h"
#include "embedder/binary_messenger.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "testing/support/fake_host.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;
using nuvrel::test::FakeHost;
using nuvrel::test::ScriptedReply;

constexpr const char* kAuth = "com.nuvrel.client/auth";

// Builds a fresh, well-formed intent on each call, so a test can damage one field of its own copy
// and know that this field alone caused the refusal.
NativeConnectionIntent intent() {
  return {kRequestId, kTenantId, QStringLiteral("user-1"), kSessionId, kOperationId,
          kDeviceId,  kNodeA,    TunnelRoutingMode::full,  7,          3};
}

// The messenger comes first because the host and the platform are both built from it and hold its
// two ends. The scheduler and log come from the base class, so they exist before any member here
// and outlive them all.
class NativeConnectionPlatformTest : public EventLogOnManualTime {
 protected:
  InProcessMessenger messenger_{scheduler_};
  FakeHost host_{messenger_.host(), {kAuth}};
  MethodChannelNativeConnectionPlatform platform_{messenger_.app(), scheduler_, log_};
};

TEST_F(NativeConnectionPlatformTest, ReplyAndErrorMapping) {
  struct Case {
    ScriptedReply reply;
    std::string expected;  // "true", "false" or a failure code
  };
  // Only a real boolean passes as a result: the text "yes" and a null reply both count as invalid.
  // Some host codes pass through unchanged and others are renamed, such as vpn.conflict to
  // connection.conflict.
  const std::vector<Case> cases = {
      {ScriptedReply::success(true), "true"},
      {ScriptedReply::success(false), "false"},
      {ScriptedReply::success("yes"), "connection.native_invalid"},
      {ScriptedReply::success(Value()), "connection.native_invalid"},
      {ScriptedReply::notImplemented(), "connection.native_unavailable"},
      {ScriptedReply::error("auth.secure_storage_invalid"), "connection.native_invalid"},
      {ScriptedReply::error("auth.secure_storage_unavailable"), "connection.native_unavailable"},
      {ScriptedReply::error("connection.native_start_failed"), "connection.native_start_failed"},
      {ScriptedReply::error("connection.native_start_pending"), "connection.native_start_pending"},
      {ScriptedReply::error("connection.cancelled"), "connection.cancelled"},
      {ScriptedReply::error("connection.native_unavailable"), "connection.native_unavailable"},
      {ScriptedReply::error("vpn.conflict", "Stop the other Nuvrel app before connecting."),
       "connection.conflict"},
      {ScriptedReply::error("connection.stop_unavailable"), "connection.local_stop_required"},
      {ScriptedReply::error("tunnel.start_failed"), "connection.native_unavailable"},
      // A full disk keeps the known code and says so in its message.
      {ScriptedReply::error("storage.full"), "connection.native_unavailable"},
  };
  for (const Case& c : cases) {
    host_.script(kAuth, "stopNativeConnection", c.reply);
    const auto future = platform_.stopNativeConnection(intent());
    scheduler_.runUntilIdle();
    // Asserted before the outcome is read, so a call that never settles ends the test here instead
    // of being read as a result.
    ASSERT_TRUE(future.isReady());
    const std::string outcome =
        future.hasFailure() ? failureCodeOf(future) : (future.result() ? "true" : "false");
    EXPECT_EQ(outcome, c.expected);
  }
  // storage.full and tunnel.start_failed end in the same failure code, so the table cannot tell
  // them apart. This second call checks the message, which does.
  host_.script(kAuth, "stopNativeConnection", ScriptedReply::error("storage.full"));
  const auto full = platform_.stopNativeConnection(intent());
  scheduler_.runUntilIdle();
  try {
    (void)full.result();
    ADD_FAILURE() << "a full disk succeeded";
  } catch (const NativeConnectionFailure& failure) {
    EXPECT_EQ(failure.message(), QLatin1String(kStorageFullMessage));
  }
  const auto calls = host_.callsTo(kAuth, "stopNativeConnection");
  ASSERT_FALSE(calls.empty());
  // The whole argument map is compared, so any key beside "intent" would fail here, not just a
  // wrong intent.
  EXPECT_EQ(calls.front().arguments, (Value(ValueMap{{"intent", intent().toChannel()}})));
}

TEST_F(NativeConnectionPlatformTest, InvalidIntentMakesNoCall) {
  NativeConnectionIntent zero = intent();
  zero.generation = 0;
  NativeConnectionIntent upper = intent();
  // An id made of digits looks the same in upper case, so each '1' is also turned into 'A' to
  // bring in capital letters.
  upper.nodeId = upper.nodeId.toUpper().replace(QLatin1Char('1'), QLatin1Char('A'));
  NativeConnectionIntent shortRequest = intent();
  shortRequest.requestId.chop(1);
  for (const auto& bad : {zero, upper, shortRequest}) {
    const auto future = platform_.startNativeConnection(bad);
    scheduler_.runUntilIdle();
    EXPECT_EQ(failureCodeOf(future), "connection.native_invalid");
  }
  // Checked once after all three calls: the refusal has to come before anything reaches the
  // channel, not from the host's answer.
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(NativeConnectionPlatformTest, JournalRecordsAreReadStrictly) {
  const Value good =
      ValueMap{{"materialReady", true}, {"stopRequested", false}, {"intent", intent().toChannel()}};
  // 7.0 equals the valid generation 7 as a number, so it is refused for its type and not for its
  // value.
  ValueMap floatGeneration = intent().toChannel().asMap();
  floatGeneration.set("generation", 7.0);
  // The intent has ten fields, and one more makes the whole record invalid rather than being
  // ignored.
  ValueMap eleventhKey = intent().toChannel().asMap();
  eleventhKey.set("extra", "x");
  ValueMap capitalMode = intent().toChannel().asMap();
  capitalMode.set("mode", "FULL");
  host_.script(kAuth, "readNativeConnectionJournal", ScriptedReply::success(Value()))
      .script(kAuth, "readNativeConnectionJournal", ScriptedReply::success(good));
  // Replies are used in the order they were scripted. A null reply here means that there is no
  // record and gives an empty optional, whereas the stop call above treats null as invalid.
  EXPECT_EQ(run(platform_.readNativeConnectionJournal()), std::nullopt);
  EXPECT_EQ(run(platform_.readNativeConnectionJournal()),
            (NativeInstallRecord{true, false, intent()}));
  // The two outer flags stay valid and each intent has one change, so each failure can only come
  // from reading the nested intent.
  for (const ValueMap& badIntent : {floatGeneration, eleventhKey, capitalMode}) {
    host_.script(kAuth, "readNativeConnectionJournal",
                 ScriptedReply::success(ValueMap{
                     {"materialReady", true}, {"stopRequested", false}, {"intent", badIntent}}));
    const auto future = platform_.readNativeConnectionJournal();
    scheduler_.runUntilIdle();
    EXPECT_EQ(failureCodeOf(future), "connection.native_invalid");
  }
  // The same record twice gives two entries: the list is read as sent, with no merging of
  // duplicates.
  host_.script(kAuth, "readNativeRetirements", ScriptedReply::success(ValueList{good, good}));
  EXPECT_EQ(run(platform_.readNativeRetirements()).size(), 2u);
  // 'A' is a hexadecimal digit, yet a digest written in capitals is refused.
  host_.script(kAuth, "readNativeRecoveryDigest", ScriptedReply::success(std::string(64, 'A')));
  const auto digest = platform_.readNativeRecoveryDigest(intent());
  scheduler_.runUntilIdle();
  EXPECT_EQ(failureCodeOf(digest), "connection.native_invalid");
}

TEST_F(NativeConnectionPlatformTest, TimeLimits) {
  // A fallback answers every call to its method, and here that answer never comes, so only the
  // platform's own time limits can settle these futures.
  host_.fallback(kAuth, "startNativeConnection", ScriptedReply::never())
      .fallback(kAuth, "installNativeConnection", ScriptedReply::never())
      .fallback(kAuth, "persistNativeConnectionStop", ScriptedReply::never());
  const auto start = platform_.startNativeConnection(intent());
  const auto install = platform_.installNativeConnection(intent(), QStringLiteral("{}"));
  const auto persist = platform_.persistNativeConnectionStop(intent());
  // The three calls start together and the advances add up, so the checks fall at 5, 35, 119 and
  // 120 seconds. Install is still open at 119 and fails at 120. A start without an answer reports
  // native_start_pending, while the other two report native_unavailable.
  scheduler_.advance(5s);
  EXPECT_EQ(failureCodeOf(persist), "connection.native_unavailable");
  scheduler_.advance(30s);
  EXPECT_EQ(failureCodeOf(start), "connection.native_start_pending");
  scheduler_.advance(84s);
  EXPECT_FALSE(install.isReady());
  scheduler_.advance(1s);
  EXPECT_EQ(failureCodeOf(install), "connection.native_unavailable");
}

TEST_F(NativeConnectionPlatformTest, StartSendsTheAttemptIdOnlyInsideAnAttempt) {
  host_.fallback(kAuth, "startNativeConnection", ScriptedReply::success(true));
  run(platform_.startNativeConnection(intent()));
  const QString attempt = ConnectionEvents::newId();
  // The call is made inside the callback, while the attempt is in force. A future created before
  // withAttempt would not show whether the id is picked up.
  run(log_.withAttempt(attempt, QStringLiteral("connect"),
                       [&] { return platform_.startNativeConnection(intent()); }));
  const auto calls = host_.callsTo(kAuth, "startNativeConnection");
  ASSERT_EQ(calls.size(), 2u);
  // Outside an attempt the key is left out altogether, not sent as null or empty text.
  EXPECT_EQ(calls[0].arguments.asMap().find("diagnosticAttemptId"), nullptr);
  EXPECT_EQ(*calls[1].arguments.get("diagnosticAttemptId"), Value(attempt.toStdString()));
}

TEST_F(NativeConnectionPlatformTest, EachCallIsMeasuredInItsStage) {
  for (const char* method :
       {"pauseNativeConnection", "stopNativeConnection", "installNativeConnection",
        "startNativeConnection", "retireNativeConnection"}) {
    host_.fallback(kAuth, method, ScriptedReply::success(true));
  }
  run(platform_.pauseNativeConnection(intent()));
  run(platform_.stopNativeConnection(intent()));
  run(platform_.installNativeConnection(intent(), QStringLiteral("{}")));
  run(platform_.startNativeConnection(intent()));
  run(platform_.retireNativeConnection(intent()));
  std::vector<std::string> stages;
  for (const auto& event : events()) stages.push_back(field(event, "stage"));
  // Comparing the whole list checks order and number at once: five calls give exactly five events.
  // Stage names differ from method names, for example retire is recorded as "restore".
  EXPECT_EQ(stages,
            (std::vector<std::string>{"pause", "localStop", "install", "tunnelStart", "restore"}));
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Checks the diagnostics transport in two layers: the rules for parsing and accepting a reply, and
 * whole requests sent to a simulated tunnel. The first layer feeds text straight to the static
 * message functions. The second resolves the tunnel through the fake service, sends, and captures
 * the one outcome, with a manual scheduler deciding when a time-out fires. The fixture reads its
 * reply script when a session starts, so a test that changes the script does so before running().
 */
#include "host/diagnostics/tests/transport_support.h"

namespace nuvrel::host {
namespace {

using test::Captured;
using test::into;
using test::kNow;
using test::textBytes;
using test::textOf;
using test::with;
using M = NativeDiagnosticsMessages;

// The parameters are loosely typed so that a test can put a value of the wrong type into an
// otherwise acceptable snapshot.
std::string snapshotText(ValueList events = {}, Value truncated = 0) {
  return writeJson(Value(ValueMap{{"events", std::move(events)},
                                  {"truncatedEvents", std::move(truncated)},
                                  {"droppedEvents", 0},
                                  {"availability", "available"}}));
}

std::optional<ValueMap> parsed(const std::string& text) { return M::parseReply(textBytes(text)); }

// depth must be at least 1, because a negative repeat count would turn into a huge string length.
// nested(3) gives {"a":[[]]}.
std::string nested(int depth) {
  // The object itself plus depth - 1 arrays inside it.
  return R"({"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(NativeDiagnosticsMessagesTest, StrictParse) {
  EXPECT_TRUE(parsed(snapshotText()));
  EXPECT_FALSE(M::parseReply(std::nullopt));
  EXPECT_FALSE(parsed("[]"));
  EXPECT_FALSE(parsed(R"({"events":[],"events":[]})"));
  EXPECT_FALSE(parsed(R"({"events":[],"\u0065vents":[]})"));
  // The duplicate check reaches objects inside arrays too, not just the outermost one.
  EXPECT_FALSE(parsed(R"({"events":[{"time":1,"time":2}]})"));
  // 32 levels, the object plus 31 arrays, is the deepest text accepted; one more array is refused.
  EXPECT_TRUE(parsed(nested(32)));
  EXPECT_FALSE(parsed(nested(33)));
  std::string big = snapshotText();
  // Pads with spaces just after the opening brace until the text is one byte over the limit: size
  // + (max - size + 1) = max + 1. The JSON itself stays well formed, so only its length can cause
  // the refusal.
  big.insert(1, M::kMaxReplyBytes - big.size() + 1, ' ');
  EXPECT_FALSE(parsed(big));
}

TEST(NativeDiagnosticsMessagesTest, SnapshotRules) {
  // Goes through the parser first, so a false result can come from either step; the cases below
  // all use text that is well-formed JSON.
  const auto valid = [](const std::string& text) {
    const auto object = parsed(text);
    return object && M::isValidSnapshot(*object, kNow);
  };
  // The upper bound of the counter is inclusive: 1000000000000 passes and one more fails.
  EXPECT_TRUE(valid(snapshotText({}, std::int64_t{1000000000000})));
  EXPECT_FALSE(valid(snapshotText({}, std::int64_t{1000000000001})));
  // A whole number held as a double counts as an integer, while a boolean does not, although it
  // could convert to 1.
  EXPECT_TRUE(valid(snapshotText({}, 3.0)));
  EXPECT_FALSE(valid(snapshotText({}, true)));
  EXPECT_TRUE(valid(snapshotText({test::event("extension")})));
  // The tunnel may only report events whose source is the extension; the same event marked as the
  // app's own is refused.
  EXPECT_FALSE(valid(snapshotText({test::event("app")})));
  EXPECT_FALSE(valid(snapshotText({test::event("extension", -1)})));
  const ValueMap base = *parsed(snapshotText());
  EXPECT_TRUE(M::isValidSnapshot(with(base, "activeSession", test::session()), kNow));
  EXPECT_FALSE(M::isValidSnapshot(with(base, "activeSession", test::session(kNow + 1)), kNow));
  // An unexpected key is enough for refusal, even with a plausible value.
  EXPECT_FALSE(M::isValidSnapshot(with(base, "capturedAt", kNow), kNow));
  EXPECT_FALSE(M::isValidSnapshot(with(base, "availability", "unknown"), kNow));

  EXPECT_TRUE(M::isCleared(textBytes(R"({"cleared":true})")));
  // The confirmation must be exactly one key holding a real boolean: an extra key or the number 1
  // does not count as cleared.
  EXPECT_FALSE(M::isCleared(textBytes(R"({"cleared":true,"more":1})")));
  EXPECT_FALSE(M::isCleared(textBytes(R"({"cleared":1})")));
  EXPECT_FALSE(M::isCleared(std::nullopt));
}

class NativeDiagnosticsTransportTest : public test::TunnelFixture {
 protected:
  // Waits for the outcome before returning, since the completion writes into a local by reference.
  // Virtual time stands still meanwhile, so no time-out can end the request here.
  std::optional<Bytes> send(bool clear, const char* bundle = "com.nuvrel.client") {
    NativeDiagnosticsTransport transport(resolver(bundle), scheduler_, clock_);
    Captured<std::optional<Bytes>> outcome;
    transport.send(clear, into(outcome));
    return outcome.wait();
  }
};

TEST_F(NativeDiagnosticsTransportTest, AnExtensionReplyPassesAndComesBackSorted) {
  running();
  journal_->record("provider", "ok", ValueMap{{"reason", "startRequested"}});
  // Moves the clock past the recorded event, so the reply is then validated against kNow + 5.
  clock_->advance(std::chrono::milliseconds(5));
  const std::optional<Bytes> reply = send(false);
  ASSERT_TRUE(reply);
  const Value value = parseJson(textOf(*reply));
  // Writing the parsed value again with sorted keys must give the same bytes, which proves the
  // order of keys in the reply.
  EXPECT_EQ(writeJson(value, JsonStyle::SortedKeys), textOf(*reply));
  ASSERT_EQ(value.get("events")->asList().size(), 1u);
  EXPECT_TRUE(M::isValidSnapshot(value.asMap(), kNow + 5));
  EXPECT_EQ(send(true), textBytes(R"({"cleared":true})"));
}

// A reply still in flight on the provider thread when a test ends is answered after its
// fixture is gone.
class OutlivedFixture : public test::TunnelFixture {
 public:
  // The test framework does not drive this object, so SetUp() is called by hand; without it no
  // journal answer would be installed before the session starts.
  std::shared_ptr<VpnConnection> start() {
    SetUp();
    return running();
  }
  std::shared_ptr<VpnService> service() const { return fake_.service(); }

 private:
  // The framework's base class declares this pure virtual, so an empty body is needed to create
  // the fixture directly.
  void TestBody() override {}
};

TEST(TunnelFixtureTest, TheExtensionAnswersAfterTheFixtureIsGone) {
  auto fixture = std::make_unique<OutlivedFixture>();
  // Held separately so that the service outlives the fixture that made it and can still deliver
  // the message.
  const std::shared_ptr<VpnService> service = fixture->service();
  const std::shared_ptr<VpnConnection> connection = fixture->start();
  fixture.reset();
  Captured<std::optional<Bytes>> reply;
  connection->sendProviderMessage(textBytes(M::kClear), into(reply));
  EXPECT_EQ(reply.wait(), textBytes(R"({"cleared":true})"));
}

TEST_F(NativeDiagnosticsTransportTest, OnlyOneRunningOwnTunnelIsAsked) {
  EXPECT_FALSE(send(false));  // none
  // The provider carries the staging name but the environment says production, so neither the
  // staging nor the production bundle gets an answer from it.
  running("com.nuvrel.client.staging.tunnel", "production");
  EXPECT_FALSE(send(false, "com.nuvrel.client.staging"));
  EXPECT_FALSE(send(true, "com.nuvrel.client"));
  running();
  // The mismatched staging tunnel is still running, yet it does not make the choice ambiguous: one
  // own tunnel is left.
  EXPECT_TRUE(send(false));
  profile();  // a second own profile, not even running
  EXPECT_FALSE(send(false));
  EXPECT_FALSE(send(true));
}

TEST_F(NativeDiagnosticsTransportTest, InvalidRepliesGiveNothingOrNotCleared) {
  // A script is read when a tunnel session starts.
  answerWith(
      R"({"events":[],"events":[],"truncatedEvents":0,"droppedEvents":0,"availability":"available"})");
  auto connection = running();
  // The same bad reply ends differently by request: a snapshot request yields nothing, a clear
  // request yields an explicit "not cleared".
  EXPECT_FALSE(send(false));
  EXPECT_EQ(send(true), textBytes(R"({"cleared":false})"));
}

TEST_F(NativeDiagnosticsTransportTest, ALateReplyIsDroppedAtTheTimeOut) {
  answerWith(snapshotText(), ScriptedProviderBehavior::Reply::kHold);
  running();
  NativeDiagnosticsTransport transport(resolver(), scheduler_, clock_);
  Captured<std::optional<Bytes>> outcome;
  transport.send(false, into(outcome));
  // Both conditions matter. The reply must be held so that it can arrive late, and the timer must
  // be armed before time moves, or the advance would pass without firing it.
  ASSERT_TRUE(
      waitFor([&] { return fake_.heldReplyCount() == 1 && scheduler_.pendingTimers() == 1; }));
  scheduler_.advance(std::chrono::milliseconds(2100));
  EXPECT_FALSE(outcome.wait());
  // The reply arrives after the request has ended; the call count below shows that it does not
  // complete the request again.
  fake_.releaseHeldReplies();
  test::drainMainLoop();
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(NativeDiagnosticsTransportTest, ARefusedSendEndsAtOnceAndTheTimeOutAddsNothing) {
  // This resolver answers within the call and its sender throws, so the whole failure path runs
  // before send() returns and the outcome is ready without a turn of the main loop.
  NativeDiagnosticsTransport transport(
      [](auto answer) {
        answer(NativeDiagnosticsTransport::Sender([](Bytes, NativeDiagnosticsTransport::Reply) {
          throw VpnError(VpnErrorCode::kConnectionFailed);
        }));
      },
      scheduler_, clock_);
  Captured<std::optional<Bytes>> outcome;
  transport.send(false, into(outcome));
  EXPECT_TRUE(outcome.ready());
  EXPECT_FALSE(outcome.wait());
  test::drainMainLoop();
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  // Moving time on would expose a timer that survived the failure, as a second call of the
  // completion.
  scheduler_.advance(std::chrono::milliseconds(2000));
  test::drainMainLoop();
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(NativeDiagnosticsTransportTest, AnAnsweredRequestLeavesNoTimeOutBehind) {
  running();
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    NativeDiagnosticsTransport transport(resolver(), scheduler_, clock_);
    Captured<std::optional<Bytes>> outcome;
    transport.send(clear, into(outcome));
    EXPECT_TRUE(outcome.wait());
    // The timer may still be pending for a moment after the outcome arrives, so its removal is
    // waited for rather than checked at once.
    ASSERT_TRUE(waitFor([&] { return scheduler_.pendingTimers() == 0; }));
    scheduler_.advance(std::chrono::milliseconds(2100));
    test::drainMainLoop();
    EXPECT_EQ(outcome.calls(), 1);
  }
}

}  // namespace
}  // namespace nuvrel::host

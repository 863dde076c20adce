/*
 * Checks how a host's reply to a VPN path probe is judged, and how probes are sent, timed out,
 * cancelled and turned into a reachability answer. The first test hands values straight to the
 * parser. The others share a fixture that joins the method channel to a fake host and runs on a
 * scheduler whose clock the tests move by hand. They script the host's answers before starting a
 * probe, drive the scheduler to the moment of interest, then look at the result and at the calls
 * the host recorded.
 */
#include "client/diagnostics/vpn_path_probe.h"

#include <gtest/gtest.h>

#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

constexpr const char* kAuth = MethodChannelVpnPathProbe::kChannelName;

// With its defaults this builds a reply the parser accepts, so a case that changes one field shows
// the effect of that field alone.
ValueMap reply(const char* status, Value duration = 120, const char* egress = "matched") {
  return ValueMap{{"status", status},
                  {"durationMs", std::move(duration)},
                  {"egressMatch", egress},
                  {"dnsStatus", "unknown"}};
}

TEST(VpnPathCheckResultTest, FromNativeTrustsOnlyTheExactReply) {
  struct Case {
    const char* name;
    Value value;
    VpnPathStatus status;
  };
  ValueMap extra = reply("confirmed");
  extra.set("extra", 1);
  ValueMap dns = reply("confirmed");
  dns.set("dnsStatus", "ok");
  // The duration cases sit just outside the accepted range of 0 to 8000 and include a real, 1.0,
  // which is refused although its value is whole. A mismatched egress rules out "confirmed" but
  // not "failed".
  const std::vector<Case> cases = {
      {"confirmed and matched", reply("confirmed"), VpnPathStatus::kConfirmed},
      {"confirmed and unknown", reply("confirmed", 0, "unknown"), VpnPathStatus::kConfirmed},
      {"confirmed and mismatched", reply("confirmed", 120, "mismatched"),
       VpnPathStatus::kUnavailable},
      {"failed and mismatched", reply("failed", 8000, "mismatched"), VpnPathStatus::kFailed},
      {"changed", reply("changed"), VpnPathStatus::kChanged},
      {"duration 8001", reply("confirmed", 8001), VpnPathStatus::kUnavailable},
      {"duration -1", reply("confirmed", -1), VpnPathStatus::kUnavailable},
      {"duration as a real", reply("confirmed", 1.0), VpnPathStatus::kUnavailable},
      {"an extra key", extra, VpnPathStatus::kUnavailable},
      {"dnsStatus other than unknown", dns, VpnPathStatus::kUnavailable},
      {"an unknown status", reply("fine"), VpnPathStatus::kUnavailable},
      {"no reply", Value(), VpnPathStatus::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VpnPathCheckResult result = VpnPathCheckResult::fromNative(c.value, QStringLiteral("LA"));
    EXPECT_EQ(result.status, c.status);
    // A refused reply must equal the blank result as a whole: no duration and no node name may
    // leak through, even though "LA" was passed in.
    if (c.status == VpnPathStatus::kUnavailable) {
      EXPECT_EQ(result, VpnPathCheckResult::unavailable());
    } else {
      EXPECT_EQ(result.nodeName, QStringLiteral("LA"));
      EXPECT_EQ(result.durationMs, c.value.get("durationMs")->asInt());
    }
  }
}

class VpnPathProbeTest : public test::ManualTimeTest {
 protected:
  // Builds a probe wired to the fixture's fields. The callbacks capture the fixture and read the
  // fields when called, so a test may change the node or the direct answer after building the
  // probe.
  MethodChannelVpnPathProbe probe(QString origin = QStringLiteral("https://api.nuvrel.test")) {
    MethodChannelVpnPathProbe::Settings settings;
    settings.origin = QUrl(origin);
    settings.currentNodeId = [this] { return Future<std::optional<QString>>::ready(nodeId_); };
    settings.currentNodeName = [] {
      return Future<std::optional<QString>>::ready(QStringLiteral("Los Angeles"));
    };
    // Records each id asked for, so a test can tell whether the direct check ran at all.
    settings.directProbe = [this](QString id) {
      directCalls_.push_back(id);
      return direct_;
    };
    settings.scheduler = &scheduler_;
    return MethodChannelVpnPathProbe(MethodChannel(messenger_.app(), kAuth), std::move(settings));
  }

  std::vector<test::RecordedCall> probes() const { return host_.callsTo(kAuth, "probeVpnPath"); }

  std::optional<QString> nodeId_ = QStringLiteral("node-7");
  Future<bool> direct_ = Future<bool>::ready(true);
  std::vector<QString> directCalls_;
  // Must stay declared before the fake host, which is constructed from this messenger's host side.
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {kAuth}};
};

TEST_F(VpnPathProbeTest, SendsOneNonceNodeAndOrigin) {
  host_.script(kAuth, "probeVpnPath", ScriptedReply::success(reply("confirmed")));
  // The trailing slash is deliberate: the origin sent below must come out without it.
  auto p = probe(QStringLiteral("https://api.nuvrel.test/"));
  const std::optional<VpnProbeReply> result = run(p.run());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->reply, Value(reply("confirmed")));
  EXPECT_EQ(result->nodeName, QStringLiteral("Los Angeles"));
  ASSERT_EQ(probes().size(), 1u);
  const ValueMap args = probes()[0].arguments.asMap();
  EXPECT_EQ(args.size(), 3u);
  EXPECT_EQ(args.at("nodeId"), Value("node-7"));
  EXPECT_EQ(args.at("origin"), Value("https://api.nuvrel.test"));
  const std::string& nonce = args.at("nonce").asString();
  EXPECT_EQ(nonce.size(), 32u);
  // No character outside the set may be found, so the nonce is 32 lowercase hex digits with the
  // dashes of the id removed.
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(VpnPathProbeTest, NothingIsSentWithoutANodeOrOverHttp) {
  // A node is set here, so the scheme alone causes the refusal; a loopback address earns no
  // exception. The second half swaps the conditions: an https origin, but no node.
  auto http = probe(QStringLiteral("http://127.0.0.1:8080"));
  EXPECT_FALSE(run(http.run()).has_value());
  nodeId_.reset();
  auto noNode = probe();
  EXPECT_FALSE(run(noNode.run()).has_value());
  EXPECT_TRUE(probes().empty());
}

TEST_F(VpnPathProbeTest, ASecondRunInFlightSendsNothing) {
  Completer<MethodReply> answer;
  host_.script(kAuth, "probeVpnPath", ScriptedReply::late(answer.future()));
  auto p = probe();
  Future<std::optional<VpnProbeReply>> first = p.run();
  // Lets the first run get past its node reads and send. Until then it holds no nonce, and the
  // second run would not meet a probe in flight.
  scheduler_.runUntilIdle();
  EXPECT_FALSE(run(p.run()).has_value());
  answer.complete(MethodReply::success(reply("failed")));
  // A reply of "failed" still counts as a value here, because run() hands back the raw reply
  // without judging it.
  EXPECT_TRUE(run(first).has_value());
  EXPECT_EQ(probes().size(), 1u);
}

TEST_F(VpnPathProbeTest, ALateReplyFailsAfterEightSeconds) {
  host_.script(kAuth, "probeVpnPath", ScriptedReply::never());
  auto p = probe();
  Future<std::optional<VpnProbeReply>> running = p.run();
  // The two steps, 7999 ms and then 1 ms, pin the limit to exactly 8000 ms.
  scheduler_.advance(7999ms);
  EXPECT_FALSE(running.isReady());
  scheduler_.advance(1ms);
  scheduler_.runUntilIdle();
  ASSERT_TRUE(running.isReady());
  EXPECT_THROW(running.result(), TimeoutError);
}

TEST_F(VpnPathProbeTest, RunAfterCancelWaitsForTheCancellationThenSendsANewNonce) {
  Completer<MethodReply> firstAnswer;
  Completer<MethodReply> cancelAnswer;
  // The first probe gets the late answer and the second one the success. Holding back the probe's
  // answer and the cancellation's separately lets the test release them one at a time.
  host_.script(kAuth, "probeVpnPath", ScriptedReply::late(firstAnswer.future()));
  host_.script(kAuth, "cancelVpnPathProbe", ScriptedReply::late(cancelAnswer.future()));
  host_.script(kAuth, "probeVpnPath", ScriptedReply::success(reply("confirmed")));
  auto p = probe();
  Future<std::optional<VpnProbeReply>> first = p.run();
  scheduler_.runUntilIdle();
  p.cancel();
  Future<std::optional<VpnProbeReply>> second = p.run();
  scheduler_.runUntilIdle();
  // Still one call: the second run is waiting for the cancellation to settle.
  EXPECT_EQ(probes().size(), 1u);
  const auto cancels = host_.callsTo(kAuth, "cancelVpnPathProbe");
  ASSERT_EQ(cancels.size(), 1u);
  // The cancellation must name the nonce of the probe it ends, since that is all the message
  // carries.
  EXPECT_EQ(cancels[0].arguments.get("nonce")->asString(),
            probes()[0].arguments.get("nonce")->asString());
  cancelAnswer.complete(MethodReply::success(Value()));
  scheduler_.runUntilIdle();
  EXPECT_EQ(probes().size(), 1u) << "the cancelled probe has not finished yet";
  // The abandoned probe ends in an error, which must free the second run rather than fail it.
  firstAnswer.complete(MethodReply::error(MethodError{"cancelled", std::nullopt, {}}));
  ASSERT_TRUE(run(second).has_value());
  ASSERT_EQ(probes().size(), 2u);
  EXPECT_NE(probes()[1].arguments.get("nonce")->asString(),
            probes()[0].arguments.get("nonce")->asString());
}

TEST_F(VpnPathProbeTest, ARunWaitingWhenCancelledSendsNothing) {
  host_.script(kAuth, "probeVpnPath", ScriptedReply::never());
  host_.script(kAuth, "cancelVpnPathProbe", ScriptedReply::never());
  auto p = probe();
  Future<std::optional<VpnProbeReply>> first = p.run();
  scheduler_.runUntilIdle();
  p.cancel();
  Future<std::optional<VpnProbeReply>> waiting = p.run();
  // By now no nonce is active, so this cancel sends no message. It only moves the generation on,
  // which is what makes the waiting run give up when it resumes.
  p.cancel();
  // Neither settles; the cancellation gives up after eight seconds.
  scheduler_.advance(8000ms);
  EXPECT_FALSE(run(waiting).has_value());
  EXPECT_EQ(probes().size(), 1u);
}

TEST_F(VpnPathProbeTest, ReachableAnswersPerPathAndNode) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    Future<bool> direct;
    std::optional<bool> expected;
  };
  // Only a failed path with a healthy node gives false. If the node is unhealthy or cannot be
  // asked, the fault may lie outside the path, so the answer stays empty.
  const std::vector<Case> cases = {
      {"confirmed", ScriptedReply::success(reply("confirmed")), Future<bool>::ready(true), true},
      {"failed, healthy node", ScriptedReply::success(reply("failed")), Future<bool>::ready(true),
       false},
      {"failed, unhealthy node", ScriptedReply::success(reply("failed")),
       Future<bool>::ready(false), std::nullopt},
      {"failed, unreachable node", ScriptedReply::success(reply("failed")),
       Future<bool>::failed(StateError(QStringLiteral("offline"))), std::nullopt},
      {"changed", ScriptedReply::success(reply("changed")), Future<bool>::ready(true),
       std::nullopt},
      {"channel error", ScriptedReply::error("auth.unavailable"), Future<bool>::ready(true),
       std::nullopt},
      {"no handler", ScriptedReply::notImplemented(), Future<bool>::ready(true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.script(kAuth, "probeVpnPath", c.reply);
    direct_ = c.direct;
    // A new probe for each case keeps one case's nonce or cancellation from affecting the next.
    auto p = probe();
    EXPECT_EQ(run(p.reachable()), c.expected);
  }
  // Three of the seven cases report "failed", and only those may ask the node directly.
  EXPECT_EQ(directCalls_.size(), 3u);
  EXPECT_EQ(directCalls_.front(), QStringLiteral("node-7"));
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Runs the method-channel tunnel platform against a scripted host in the same process and checks
 * how replies and events turn into typed values or failures. A test scripts the host's replies,
 * calls the platform, and lets the manual scheduler carry the message across and back. Replies
 * that break the expected form are refused or lose the field in question, and events that do so
 * are dropped. Accepted events also land in the connection log that the fixture inherits.
 */
#include "client/connection/method_channel_macos_tunnel_platform.h"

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

constexpr const char* kTunnel = "com.nuvrel.client/tunnel";
constexpr const char* kEvents = "com.nuvrel.client/tunnel-events";
// Left out of the fixture's host, so the recovery test puts its own host on this channel.
constexpr const char* kRecovery = "com.nuvrel.client/recovery";

// A complete, valid reply. The tests copy it and change one key, so a different result can be
// traced to that key.
ValueMap statusMap() {
  return ValueMap{{"status", "connected"},
                  {"isInactive", false},
                  {"engineVersion", "1.11"},
                  {"footprintBytes", 10},
                  {"trafficAvailable", true},
                  {"engineID", "sing-box"},
                  {"configurationDigest", std::string(64, 'a')},
                  {"routingMode", "ai"},
                  {"uplinkBytes", 1},
                  {"downlinkBytes", 2},
                  {"startedAtMilliseconds", 3}};
}

class TunnelPlatformTest : public EventLogOnManualTime {
 protected:
  // Delivers the messages that are due and then reads the failure code; it doesn't wait for a time
  // limit, so a call left unanswered needs the clock advanced first.
  template <class T>
  std::string outcome(const Future<T>& future) {
    scheduler_.runUntilIdle();
    return failureCodeOf(future);
  }

  // Host and platform hold the two ends of this messenger, so it is declared before both.
  InProcessMessenger messenger_{scheduler_};
  FakeHost host_{messenger_.host(), {kTunnel, kEvents}};
  MethodChannelMacOsTunnelPlatform platform_{messenger_.app(), scheduler_, log_};
};

// Two grades of strictness: an unknown key or a negative byte count fails the whole snapshot,
// while an upper-case digest or an unknown mode just leaves that field empty.
TEST_F(TunnelPlatformTest, StatusSnapshotIsReadStrictly) {
  host_.script(kTunnel, "readStatus", ScriptedReply::success(statusMap()));
  const TunnelStatusSnapshot snapshot = run(platform_.readStatus());
  EXPECT_EQ(snapshot.configurationDigest, QString(64, QLatin1Char('a')));
  EXPECT_EQ(snapshot.routingMode, TunnelRoutingMode::ai);

  ValueMap extra = statusMap();
  extra.set("extra", 1);
  ValueMap negative = statusMap();
  negative.set("uplinkBytes", -1);
  ValueMap upperDigest = statusMap();
  upperDigest.set("configurationDigest", std::string(64, 'A'));
  ValueMap probe = statusMap();
  probe.set("routingMode", "probe");
  // Scripted replies are used up in order, so the calls below have to keep the same order as this
  // list.
  host_.script(kTunnel, "readStatus", ScriptedReply::success(extra))
      .script(kTunnel, "readStatus", ScriptedReply::success(negative))
      .script(kTunnel, "readStatus", ScriptedReply::success(upperDigest))
      .script(kTunnel, "readStatus", ScriptedReply::success(probe))
      .script(kTunnel, "readStatus", ScriptedReply::error("tunnel.status_failed"))
      .script(kTunnel, "readStatus", ScriptedReply::notImplemented())
      .script(kTunnel, "readStatus", ScriptedReply::never());
  EXPECT_EQ(outcome(platform_.readStatus()), "native.status_failed");
  EXPECT_EQ(outcome(platform_.readStatus()), "native.status_failed");
  EXPECT_EQ(run(platform_.readStatus()).configurationDigest, std::nullopt);
  EXPECT_EQ(run(platform_.readStatus()).routingMode, std::nullopt);
  // The host's own error code isn't passed on: an error, a missing method and a missing answer all
  // become native.status_unavailable, apart from native.status_failed for a malformed reply.
  EXPECT_EQ(outcome(platform_.readStatus()), "native.status_unavailable");
  EXPECT_EQ(outcome(platform_.readStatus()), "native.status_unavailable");
  const auto hung = platform_.readStatus();
  // The host never answers, so the call ends by its own time limit, which has passed after 3 s.
  scheduler_.advance(3s);
  EXPECT_EQ(outcome(hung), "native.status_unavailable");
}

TEST_F(TunnelPlatformTest, DiagnosticStatusIsExactlyOneKey) {
  host_
      .script(kTunnel, "readDiagnosticStatus",
              ScriptedReply::success(ValueMap{{"status", "connected"}}))
      .script(kTunnel, "readDiagnosticStatus",
              ScriptedReply::success(ValueMap{{"status", "connected"}, {"extra", "x"}}))
      .script(kTunnel, "readDiagnosticStatus", ScriptedReply::error("tunnel.status_failed"));
  EXPECT_EQ(run(platform_.readDiagnosticStatus()), QStringLiteral("connected"));
  // Covers the second and third scripted replies: an extra key and a host error end in the same
  // StateError, with a fixed message that shows nothing of the host's reply.
  for (int i = 0; i < 2; ++i) {
    const auto future = platform_.readDiagnosticStatus();
    scheduler_.runUntilIdle();
    try {
      future.result();
      ADD_FAILURE();
    } catch (const StateError& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Diagnostic OS status unavailable"));
    }
  }
}

TEST_F(TunnelPlatformTest, StartSendsTheAttemptOnlyWhenSetAndKeepsTheHostsError) {
  host_.fallback(kTunnel, "startTunnel", ScriptedReply::success());
  run(platform_.startTunnel(QStringLiteral("{}")));
  const QString attempt = ConnectionEvents::newId();
  // The attempt id isn't an argument of startTunnel; the platform picks it up from the log while
  // the call runs inside withAttempt.
  run(log_.withAttempt(attempt, QStringLiteral("connect"),
                       [&] { return platform_.startTunnel(QStringLiteral("{}")); }));
  const auto calls = host_.callsTo(kTunnel, "startTunnel");
  ASSERT_EQ(calls.size(), 2u);
  // Compares the whole argument map, which also proves that no attempt id is sent, not even an
  // empty one, when none is set.
  EXPECT_EQ(calls[0].arguments, (Value(ValueMap{{"configJSON", "{}"}, {"engineID", "sing-box"}})));
  EXPECT_EQ(*calls[1].arguments.get("diagnosticAttemptId"), Value(attempt.toStdString()));

  // A scripted reply goes before the fallback set above, so this one call fails. Unlike a status
  // error, a start error keeps the host's code and text.
  host_.script(kTunnel, "startTunnel",
               ScriptedReply::error("vpn.conflict", "Another VPN is active."));
  const auto conflict = platform_.startTunnel(QStringLiteral("{}"));
  scheduler_.runUntilIdle();
  try {
    conflict.result();
    ADD_FAILURE();
  } catch (const TunnelEngineException& error) {
    EXPECT_EQ(error.code(), "vpn.conflict");
    EXPECT_EQ(error.message(), QStringLiteral("Another VPN is active."));
  }
}

TEST_F(TunnelPlatformTest, EventsAreCheckedRecordedAndInvalidOnesDropped) {
  host_.fallback(kEvents, "listen", ScriptedReply::success());
  std::vector<TunnelEvent> seen;
  auto subscription = platform_.events([&](const TunnelEvent& e) { seen.push_back(e); });
  // Lets the listen call reach the host before anything is emitted.
  scheduler_.runUntilIdle();
  host_.emitEvent(kEvents, ValueMap{{"status", "failed"}, {"osStatus", "connected"}});
  // This event and the next two are invalid: no osStatus, an osStatus that isn't a known status,
  // and an unknown third key. The first and last of the five are delivered.
  host_.emitEvent(kEvents, ValueMap{{"status", "connected"}});
  host_.emitEvent(kEvents, ValueMap{{"status", "connected"}, {"osStatus", "up"}});
  host_.emitEvent(kEvents,
                  ValueMap{{"status", "connected"}, {"osStatus", "connected"}, {"x", "y"}});
  host_.emitEvent(kEvents, ValueMap{{"status", "disconnected"}, {"osStatus", "disconnected"}});
  scheduler_.runUntilIdle();
  EXPECT_EQ(seen,
            (std::vector<TunnelEvent>{{TunnelStatus::failed, TunnelStatus::connected},
                                      {TunnelStatus::disconnected, TunnelStatus::disconnected}}));
  // Two records for five events: the dropped ones leave none. The first has code "ok" although its
  // status is failed, so the code doesn't reflect the tunnel's status.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(field(events()[0], "stage"), "osStatus");
  EXPECT_EQ(field(events()[0], "code"), "ok");
}

TEST_F(TunnelPlatformTest, RecoveryStoreHasNothingAndIgnoresFailures) {
  FakeHost recovery(messenger_.host(), {kRecovery});
  // The first read is answered with a value and the second finds no reply left; both give no
  // metadata.
  recovery.script(kRecovery, "readRecoveryMetadata", ScriptedReply::success("something"))
      .script(kRecovery, "markManualStop", ScriptedReply::error("x.y"));
  EXPECT_EQ(run(platform_.readRecoveryMetadata()), std::nullopt);
  EXPECT_EQ(run(platform_.readRecoveryMetadata()), std::nullopt);  // not implemented
  // Has to complete normally although the host answers with an error.
  run(platform_.markManualStop());
}

}  // namespace
}  // namespace nuvrel::app

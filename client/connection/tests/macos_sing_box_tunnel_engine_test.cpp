/*
 * Drives the sing-box tunnel engine on manual time against a scripted platform and checks when it
 * reports a tunnel as connected, when it stops one and which failure it gives. A start stores the
 * expected digest and mode in the shared attestation, then polls the platform until a snapshot
 * matches or 45 s have passed. Platform events are the second way in: they move the status between
 * polls and can set off a new verification. Tests script platform_.status first, begin an
 * operation, advance the scheduler, then read the future, the recorded changes and the platform's
 * counters.
 */
#include "client/connection/macos_sing_box_tunnel_engine.h"

#include <gtest/gtest.h>

#include "client/connection/tests/connection_test_support.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "packages/tunnel_sing_box_adapter/sing_box_configuration_renderer.h"
#include "packages/tunnel_sing_box_adapter/tests/golden_profiles.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Engine = MacOsSingBoxTunnelEngine;

// Rendered once from the same golden profile and credentials that the tests give the engine, so
// this digest equals the one the engine works out for itself.
const RenderedTunnelConfiguration& rendered() {
  static const RenderedTunnelConfiguration value = SingBoxConfigurationRenderer::render(
      app::testing::goldenProfile(), app::testing::goldenCredentials());
  return value;
}

// The mode is filled in together with the digest, so a snapshot without a digest has no mode
// either. Inactivity is a separate argument because the engine treats it apart from the status:
// failed can go with either value.
TunnelStatusSnapshot snapshot(TunnelStatus status, bool inactive,
                              std::optional<QString> digest = std::nullopt,
                              QString engine = QStringLiteral("sing-box")) {
  TunnelStatusSnapshot value;
  value.status = status;
  value.isInactive = inactive;
  value.engineId = engine;
  value.configurationDigest = std::move(digest);
  if (value.configurationDigest) value.routingMode = TunnelRoutingMode::ai;
  return value;
}

TunnelStatusSnapshot matching() {
  return snapshot(TunnelStatus::connected, false, QString::fromStdString(rendered().digest));
}
// Connected, on the right engine and in the right mode, with a digest of normal length; the
// digest's value is the one thing left to refuse.
TunnelStatusSnapshot mismatching() {
  return snapshot(TunnelStatus::connected, false, QString(64, QLatin1Char('0')));
}
TunnelStatusSnapshot down() { return snapshot(TunnelStatus::disconnected, true); }

// The host's tunnel as the engine sees it: a status per read, a start and a stop.
class FakeTunnelPlatform final : public TunnelPlatform {
 public:
  Future<QString> installExtension() override { return Future<QString>::ready("completed"); }
  Future<SystemExtensionStatus> readExtensionStatus() override {
    return Future<SystemExtensionStatus>::ready(SystemExtensionStatus::enabled);
  }
  Future<void> openExtensionSettings() override { return Future<void>::ready(); }
  // The counter goes up before anything else, so the first read passes 1 to status and unreadable
  // reads count too. A read failure wins over a stop, and a stop wins over the scripted status.
  Future<TunnelStatusSnapshot> readStatus() override {
    ++reads;
    if (unreadable) {
      return Future<TunnelStatusSnapshot>::failed(
          TunnelEngineException(TunnelFailure{"native.status_unavailable"}));
    }
    return Future<TunnelStatusSnapshot>::ready(stopped ? afterStop : status(reads));
  }
  Future<QString> readDiagnosticStatus() override { return Future<QString>::ready("connected"); }
  // Clears stopped even when the start is set to fail, so reads go back to the scripted status.
  // This lets a test start again on the same platform after the engine has stopped it.
  Future<void> startTunnel(QString configJson) override {
    starts.push_back(configJson);
    stopped = false;
    if (startFailure) {
      return Future<void>::failed(TunnelEngineException(TunnelFailure{*startFailure},
                                                        QStringLiteral("Another VPN is active.")));
    }
    return Future<void>::ready();
  }
  // From here on reads answer afterStop, until the next startTunnel.
  Future<void> stop() override {
    ++stops;
    stopped = true;
    return Future<void>::ready();
  }
  Subscription events(EventCallback onEvent) override { return stream.subscribe(onEvent); }
  Future<std::optional<QString>> readRecoveryMetadata() override {
    return Future<std::optional<QString>>::ready(std::nullopt);
  }
  Future<void> markManualStop() override { return Future<void>::ready(); }

  // Takes the provider's status first and the system's second. A pair such as failed and connected
  // stands for a provider that no longer answers under a tunnel the system still holds up.
  void emitEvent(TunnelStatus status, TunnelStatus osStatus) { stream.emit({status, osStatus}); }

  std::function<TunnelStatusSnapshot(int read)> status = [](int) { return down(); };
  TunnelStatusSnapshot afterStop = down();
  bool unreadable = false;
  bool stopped = false;
  int reads = 0;
  int stops = 0;
  std::vector<QString> starts;
  std::optional<std::string> startFailure;
  BroadcastStream<TunnelEvent> stream;
};

class TunnelEngineTest : public nuvrel::test::ManualTimeTest {
 protected:
  // Without a native start and stop, the engine works through platform_.startTunnel and
  // platform_.stop; tests for the native road call makeEngine again.
  TunnelEngineTest() { makeEngine(); }

  // The old subscription is dropped before the engine it came from is replaced. The attestation,
  // recorded changes and connected count carry over from the previous engine.
  void makeEngine(Engine::NativeStart start = {}, Engine::NativeLocalStop localStop = {}) {
    subscription_ = {};
    engine_ = std::make_unique<Engine>(
        platform_, attestation_,
        [] { return Future<TunnelCredentials>::ready(app::testing::goldenCredentials()); },
        [this] { ++connectedCalls_; }, std::move(start), std::move(localStop), scheduler_);
    subscription_ =
        engine_->statusChanges([this](const TunnelStatusChange& c) { changes_.push_back(c); });
  }

  // Runs the work that is due without moving the clock, so a test can still check the exact
  // elapsed time afterwards.
  std::string outcome(const Future<void>& future) {
    scheduler_.runUntilIdle();
    return failureCodeOf(future);
  }

  // The platform and attestation stand before the engine that uses them, and the subscription
  // after it, so teardown ends the subscription first.
  FakeTunnelPlatform platform_;
  ProductConfigurationAttestation attestation_;
  std::unique_ptr<Engine> engine_;
  Subscription subscription_;
  std::vector<TunnelStatusChange> changes_;
  int connectedCalls_ = 0;
};

TEST_F(TunnelEngineTest, StartVerifiesAtTheNthPoll) {
  // Reads 1 to 4 show a foreign digest and read 5 the right one. The first read comes at once and
  // the others 500 ms apart, so success falls at 4 x 500 = 2000 ms.
  platform_.status = [](int read) { return read < 5 ? mismatching() : matching(); };
  const auto start = scheduler_.now();
  run(engine_->start(app::testing::goldenProfile()));
  EXPECT_EQ(scheduler_.now() - start, 2000ms);
  EXPECT_EQ(platform_.reads, 5);
  EXPECT_EQ(platform_.starts,
            (std::vector<QString>{QString::fromStdString(rendered().configJSON)}));
  // The expectation stays in place after success, since later events and wakes are judged against
  // it.
  EXPECT_EQ(attestation_.expectedDigest(), QString::fromStdString(rendered().digest));
  EXPECT_EQ(engine_->status(), TunnelStatus::connected);
  EXPECT_EQ(connectedCalls_, 1);
}

// For a tunnel that was started elsewhere: the engine takes the digest as given, polls for it and
// sends no start of its own.
TEST_F(TunnelEngineTest, ReusedStartVerifiesAgainstTheDigestItWasGiven) {
  platform_.status = [](int) { return matching(); };
  run(engine_->verifyStarted(TunnelRoutingMode::ai, QString::fromStdString(rendered().digest)));
  EXPECT_EQ(engine_->status(), TunnelStatus::connected);
  EXPECT_TRUE(platform_.starts.empty());
}

// Each case is a connected tunnel that differs from the expected one in a single point: digest,
// engine or mode. One wrong point is enough to refuse it for the whole window.
TEST_F(TunnelEngineTest, UnverifiedForTheWholeWindowStopsAndFails) {
  struct Case {
    const char* name;
    TunnelStatusSnapshot reported;
  };
  TunnelStatusSnapshot xray = matching();
  xray.engineId = QStringLiteral("xray");
  TunnelStatusSnapshot probe = matching();
  probe.routingMode = std::nullopt;  // "probe" reads as no mode
  for (const Case& c : {Case{"other digest", mismatching()}, Case{"engine xray", xray},
                        Case{"probe mode", probe}}) {
    platform_.status = [reported = c.reported](int) { return reported; };
    // The cases share one platform and one list of changes, so both are reset to make the counts
    // and the last change belong to this case.
    platform_.stops = 0;
    platform_.reads = 0;
    changes_.clear();
    const auto started = scheduler_.now();
    const auto future = engine_->start(app::testing::goldenProfile());
    // One millisecond short of 45 s the start is still pending and nothing has been stopped; the
    // next millisecond ends it.
    scheduler_.advance(44999ms);
    EXPECT_FALSE(future.isReady()) << c.name;
    EXPECT_EQ(platform_.stops, 0) << c.name;
    scheduler_.advance(1ms);
    EXPECT_EQ(outcome(future), "native.configuration_unverified") << c.name;
    EXPECT_EQ(scheduler_.now() - started, 45s) << c.name;
    EXPECT_EQ(platform_.stops, 1) << c.name;
    // The tunnel was taken down, so the status ends as disconnected rather than failed, and the
    // reason travels in the failure code of the last change. Dropping the expectation keeps a
    // later connected event from passing as verified.
    EXPECT_EQ(engine_->status(), TunnelStatus::disconnected) << c.name;
    EXPECT_EQ(changes_.back().failureCode, QStringLiteral("native.configuration_unverified"));
    EXPECT_FALSE(attestation_.hasExpectation());
  }
}

// The 45 s window opens when the native start completes, not when start is called: 100 s of
// starting plus 45 s of polling make 145 s.
TEST_F(TunnelEngineTest, ALongNativeStartStillGetsTheWholeWindow) {
  int stopsAsked = 0;
  makeEngine(
      [this](Engine::NativeStartRequest request) -> Future<void> {
        EXPECT_EQ(request.digest, rendered().digest);
        return scheduler_.delay(100s);
      },
      [&](bool pauseOnly) {
        // A failed verification asks for a full stop, not a pause.
        EXPECT_FALSE(pauseOnly);
        ++stopsAsked;
        return Future<Engine::LocalStopResult>::ready(Engine::LocalStopResult::stopped);
      });
  platform_.status = [](int) { return mismatching(); };
  const auto started = scheduler_.now();
  const auto future = engine_->start(app::testing::goldenProfile());
  scheduler_.advance(144999ms);
  EXPECT_FALSE(future.isReady());
  scheduler_.advance(1ms);
  EXPECT_EQ(outcome(future), "native.configuration_unverified");
  EXPECT_EQ(scheduler_.now() - started, 145s);
  // 45 s at 500 ms make 90 intervals, plus the read at the beginning: 91. That leaves no read for
  // the 100 s of the native start.
  EXPECT_EQ(platform_.reads, 91);
  EXPECT_EQ(stopsAsked, 1);
  // The native stop answered that it stopped the tunnel, so the platform's own stop isn't used as
  // well.
  EXPECT_EQ(platform_.stops, 0);
}

// The host's code and text have to come through unchanged, not be replaced by a general start
// failure, and the status must not be left at connecting.
TEST_F(TunnelEngineTest, HostStartErrorsKeepTheirCodeAndMessage) {
  platform_.startFailure = "vpn.conflict";
  const auto future = engine_->start(app::testing::goldenProfile());
  scheduler_.runUntilIdle();
  try {
    future.result();
    ADD_FAILURE();
  } catch (const TunnelEngineException& error) {
    EXPECT_EQ(error.code(), "vpn.conflict");
    EXPECT_EQ(error.message(), QStringLiteral("Another VPN is active."));
  }
  EXPECT_EQ(engine_->status(), TunnelStatus::disconnected);
}

TEST_F(TunnelEngineTest, ConcurrentStartsRunOneAfterTheOther) {
  // Each native start stays pending until the test completes it, which shows how many the engine
  // has begun.
  std::vector<Completer<void>> held;
  makeEngine([&](Engine::NativeStartRequest) {
    held.emplace_back();
    return held.back().future();
  });
  platform_.status = [](int) { return matching(); };
  const auto first = engine_->start(app::testing::goldenProfile());
  const auto second = engine_->start(app::testing::goldenProfile());
  scheduler_.runUntilIdle();
  // The second start is queued: it doesn't reach the native start until the first has completed
  // and been verified.
  ASSERT_EQ(held.size(), 1u);
  held[0].complete();
  run(first);
  scheduler_.runUntilIdle();
  ASSERT_EQ(held.size(), 2u);
  held[1].complete();
  run(second);
}

// A connected event alone doesn't make the engine connected. Without an expectation it reads as
// connecting, and after a verified start the same event reads as connected.
TEST_F(TunnelEngineTest, StatusFollowsEvents) {
  platform_.emitEvent(TunnelStatus::connected, TunnelStatus::connected);
  EXPECT_EQ(engine_->status(), TunnelStatus::connecting);  // nothing expected yet
  platform_.status = [](int) { return matching(); };
  run(engine_->start(app::testing::goldenProfile()));
  platform_.emitEvent(TunnelStatus::connected, TunnelStatus::connected);
  EXPECT_EQ(engine_->status(), TunnelStatus::connected);
  EXPECT_TRUE(engine_->isTunnelActive());
  platform_.emitEvent(TunnelStatus::reconnecting, TunnelStatus::reconnecting);
  EXPECT_EQ(engine_->status(), TunnelStatus::reconnecting);
  // A disconnect clears the expectation, so the next connected event starts again from connecting,
  // even though this tunnel was verified before.
  platform_.emitEvent(TunnelStatus::disconnected, TunnelStatus::disconnected);
  EXPECT_EQ(engine_->status(), TunnelStatus::disconnected);
  EXPECT_FALSE(attestation_.hasExpectation());
  EXPECT_FALSE(engine_->isTunnelActive());
  platform_.emitEvent(TunnelStatus::connected, TunnelStatus::connected);
  EXPECT_EQ(engine_->status(), TunnelStatus::connecting);  // must be verified again
}

TEST_F(TunnelEngineTest, SilentProviderReverifiesAndStopsOnlyAfterTheWindow) {
  platform_.status = [](int) { return matching(); };
  run(engine_->start(app::testing::goldenProfile()));
  // The order matters: the recovering pass leaves the engine connected, which is where the second
  // pass has to begin.
  for (const bool recovers : {true, false}) {
    platform_.reads = 0;
    platform_.status = [recovers](int read) {
      return recovers && read >= 3 ? matching() : snapshot(TunnelStatus::failed, false);
    };
    // The provider fails while the system still reports connected, so the engine goes to
    // reconnecting and polls again instead of stopping at once. With recovery, reads at 0 and 500
    // ms fail and the third, at 1 s, matches.
    platform_.emitEvent(TunnelStatus::failed, TunnelStatus::connected);
    EXPECT_EQ(engine_->status(), TunnelStatus::reconnecting);
    if (recovers) {
      scheduler_.advance(1s);
      EXPECT_EQ(engine_->status(), TunnelStatus::connected);
      continue;
    }
    scheduler_.advance(44999ms);
    EXPECT_EQ(engine_->status(), TunnelStatus::reconnecting);
    EXPECT_EQ(platform_.stops, 0);
    scheduler_.advance(1ms);
    scheduler_.runUntilIdle();
    EXPECT_EQ(platform_.stops, 1);
    // No start is pending that could carry the error, so the failure code is delivered through the
    // status change.
    EXPECT_EQ(changes_.back(),
              (TunnelStatusChange{TunnelStatus::disconnected,
                                  QStringLiteral("native.configuration_unverified")}));
  }
}

// True means the running tunnel matches, false that it doesn't or that none is up, and no value
// that the status couldn't be read and the question stays open.
TEST_F(TunnelEngineTest, AdoptionAnswersTrueFalseOrNone) {
  const QString digest = QString::fromStdString(rendered().digest);
  platform_.status = [](int) { return matching(); };
  EXPECT_EQ(run(engine_->adoptNativeConnection(TunnelRoutingMode::ai, digest)), true);
  EXPECT_EQ(engine_->status(), TunnelStatus::connected);

  platform_.status = [](int) { return mismatching(); };
  EXPECT_EQ(run(engine_->adoptNativeConnection(TunnelRoutingMode::ai, digest)), false);
  EXPECT_FALSE(attestation_.hasExpectation());

  platform_.status = [](int) { return down(); };
  EXPECT_EQ(run(engine_->adoptNativeConnection(TunnelRoutingMode::ai, digest)), false);

  // Seeded with a digest and mode unlike those asked for, so the checks can tell an expectation
  // that was put back from one that was cleared or overwritten.
  attestation_.expect(QString(64, QLatin1Char('1')), TunnelRoutingMode::full);
  platform_.unreadable = true;
  EXPECT_EQ(run(engine_->adoptNativeConnection(TunnelRoutingMode::ai, digest)), std::nullopt);
  EXPECT_EQ(attestation_.expectedDigest(), QString(64, QLatin1Char('1')));  // put back
  EXPECT_EQ(attestation_.expectedMode(), TunnelRoutingMode::full);
  platform_.unreadable = false;

  platform_.reads = 0;
  // Reconnecting isn't an answer yet, so adoption keeps polling: reads 1 to 3 are undecided and
  // read 4 matches.
  platform_.status = [](int read) {
    return read < 4 ? snapshot(TunnelStatus::reconnecting, false) : matching();
  };
  EXPECT_EQ(run(engine_->adoptNativeConnection(TunnelRoutingMode::ai, digest)), true);
  EXPECT_EQ(platform_.reads, 4);

  platform_.status = [](int) { return snapshot(TunnelStatus::reconnecting, false); };
  const auto started = scheduler_.now();
  EXPECT_EQ(run(engine_->adoptNativeConnection(TunnelRoutingMode::ai, digest)), false);
  EXPECT_EQ(scheduler_.now() - started, 45s);
  // Adoption doesn't stop a tunnel it refuses, not even after the full window; that is left to the
  // caller.
  EXPECT_EQ(platform_.stops, 0);
}

TEST_F(TunnelEngineTest, OwnStopEndsOnAnyInactiveStatus) {
  platform_.status = [](int) { return matching(); };
  run(engine_->start(app::testing::goldenProfile()));
  // The stop waits for the snapshot to be inactive and not for a particular status, so failed with
  // inactive set ends it as well.
  platform_.afterStop = snapshot(TunnelStatus::failed, true);  // the system's invalid state
  run(engine_->stop());
  EXPECT_EQ(platform_.stops, 1);
  EXPECT_EQ(engine_->status(), TunnelStatus::disconnected);
  EXPECT_FALSE(attestation_.hasExpectation());

  platform_.afterStop = snapshot(TunnelStatus::disconnecting, false);
  // Brings the engine back from disconnected, because a stop on a tunnel that is already down
  // sends nothing and would have nothing to wait for.
  platform_.emitEvent(TunnelStatus::connected, TunnelStatus::connected);
  const auto stuck = engine_->stop();
  // An active tunnel is given 30 s to go down. After that the stop fails and the status is failed,
  // not disconnected, since the last snapshot still showed it active.
  scheduler_.advance(29999ms);
  EXPECT_FALSE(stuck.isReady());
  scheduler_.advance(1ms);
  EXPECT_EQ(outcome(stuck), "native.stop_failed");
  EXPECT_EQ(engine_->status(), TunnelStatus::failed);
}

TEST_F(TunnelEngineTest, NativeStopFallsBackToTheOwnStopWithoutANativeConnection) {
  // The native stop answers that it has no connection of its own, so the engine has to stop the
  // tunnel through the platform, even when just a pause was asked for.
  makeEngine({}, [](bool) {
    return Future<Engine::LocalStopResult>::ready(Engine::LocalStopResult::noNativeConnection);
  });
  platform_.emitEvent(TunnelStatus::connected, TunnelStatus::connected);
  run(engine_->stop(true));
  EXPECT_EQ(platform_.stops, 1);
  platform_.emitEvent(TunnelStatus::disconnected, TunnelStatus::disconnected);
  run(engine_->stop());
  EXPECT_EQ(platform_.stops, 1);  // already down: nothing sent
}

TEST_F(TunnelEngineTest, WakeReconcilesWithoutRestarting) {
  platform_.status = [](int) { return matching(); };
  run(engine_->start(app::testing::goldenProfile()));
  run(engine_->handleSystemEvent(TunnelSystemEvent::sleep));
  // The one read belongs to the start: sleep asks the platform nothing, while wake reads the
  // status again.
  EXPECT_EQ(platform_.reads, 1);
  run(engine_->handleSystemEvent(TunnelSystemEvent::wake));
  EXPECT_EQ(engine_->status(), TunnelStatus::connected);
  platform_.status = [](int) { return down(); };
  // A tunnel found down on wake is reported as disconnected and its expectation dropped. It isn't
  // started again, so the start count stays at the first one.
  run(engine_->handleSystemEvent(TunnelSystemEvent::wake));
  EXPECT_EQ(engine_->status(), TunnelStatus::disconnected);
  EXPECT_FALSE(attestation_.hasExpectation());
  EXPECT_EQ(platform_.starts.size(), 1u);
  EXPECT_EQ(platform_.stops, 0);
}

}  // namespace
}  // namespace nuvrel::app

#include "packages/tunnel_application/engine_tunnel_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

// Records each call and answers with values the test can tell apart.
class RecordingEngine final : public TunnelEngine {
 public:
  TunnelStatus status() const override { return TunnelStatus::reconnecting; }
  Subscription statusChanges(StatusCallback onChange) override {
    calls.push_back("statusChanges");
    onChange(TunnelStatusChange{TunnelStatus::failed, QStringLiteral("native.stop_failed")});
    return {};
  }
  Future<void> start(TunnelProfile profile) override {
    calls.push_back("start " + nameOf(profile.mode).toStdString());
    return Future<void>::ready();
  }
  Future<void> stop(bool pauseOnly) override {
    calls.push_back(pauseOnly ? "pause" : "stop");
    return Future<void>::failed(TunnelEngineException({"native.stop_failed"}));
  }
  Future<std::optional<bool>> adoptNativeConnection(TunnelRoutingMode mode,
                                                    QString digest) override {
    calls.push_back("adopt " + nameOf(mode).toStdString() + " " + digest.toStdString());
    return Future<std::optional<bool>>::ready(std::optional<bool>(false));
  }
  Future<void> verifyStarted(TunnelRoutingMode mode, QString digest) override {
    calls.push_back("verify " + nameOf(mode).toStdString() + " " + digest.toStdString());
    return Future<void>::ready();
  }
  Future<TunnelStatusSnapshot> readStatus() override {
    calls.push_back("readStatus");
    TunnelStatusSnapshot snapshot;
    snapshot.engineVersion = QStringLiteral("1.2");
    return Future<TunnelStatusSnapshot>::ready(snapshot);
  }
  bool isTunnelActive() const override { return true; }
  Future<void> handleSystemEvent(TunnelSystemEvent event) override {
    calls.push_back("event " + nameOf(event).toStdString());
    return Future<void>::ready();
  }

  std::vector<std::string> calls;
};

TEST(EngineTunnelRepositoryTest, ForwardsEveryCallWithItsArgumentsAndResults) {
  RecordingEngine engine;
  EngineTunnelRepository repository(engine);

  EXPECT_EQ(repository.status(), TunnelStatus::reconnecting);
  EXPECT_TRUE(repository.isTunnelActive());
  std::optional<TunnelStatusChange> seen;
  auto subscription = repository.statusChanges([&](const TunnelStatusChange& c) { seen = c; });
  EXPECT_EQ(seen->failureCode, QStringLiteral("native.stop_failed"));
  test::runToCompletion(repository.start(TunnelProfile{}.withMode(TunnelRoutingMode::full)));
  EXPECT_THROW(test::runToCompletion(repository.stop(true)), TunnelEngineException);
  EXPECT_EQ(test::runToCompletion(repository.adoptNativeConnection(TunnelRoutingMode::ai, "d")),
            std::optional<bool>(false));
  test::runToCompletion(repository.verifyStarted(TunnelRoutingMode::full, "e"));
  EXPECT_EQ(test::runToCompletion(repository.readStatus()).engineVersion, QStringLiteral("1.2"));
  test::runToCompletion(repository.handleSystemEvent(TunnelSystemEvent::wake));

  EXPECT_EQ(engine.calls,
            (std::vector<std::string>{"statusChanges", "start full", "pause", "adopt ai d",
                                      "verify full e", "readStatus", "event wake"}));
}

}  // namespace
}  // namespace nuvrel::app

#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <mutex>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "base/json.h"
#include "host/diagnostics/native_diagnostics_transport.h"
#include "host/diagnostics/tests/diagnostics_fixtures.h"
#include "host/platform/process/clock.h"
#include "host/platform/process/testing/manual_wall_clock.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_journal.h"
#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/platform/vpn/tests/vpn_test_support.h"

namespace nuvrel::host::test {

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A VPN service with own tunnel profiles, a simulated extension journal behind them, virtual
// time for the time-outs and a clock for the replies.
class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    answerWithJournal();
  }

  // Replies come from a real extension's journal.
  void answerWithJournal(
      ScriptedProviderBehavior::Reply reply = ScriptedProviderBehavior::Reply::kImmediate) {
    ScriptedProviderBehavior behavior;
    behavior.reply = reply;
    // The answer runs on the service's provider thread and may still be running while the
    // fixture is destroyed, so it owns what it reads.
    behavior.answer = [fixed = fixedReply_, extension = extension_](const Bytes& message) {
      {
        std::lock_guard lock(fixed->mutex);
        if (fixed->text) return std::optional<Bytes>(textBytes(*fixed->text));
      }
      std::optional<Bytes> out;
      extension->handleAppMessage(message, [&out](std::optional<Bytes> r) { out = std::move(r); });
      return out;
    };
    fake_.setBehavior(behavior);
  }

  // Replies with fixed text.
  void answerWith(std::string text, ScriptedProviderBehavior::Reply reply =
                                        ScriptedProviderBehavior::Reply::kImmediate) {
    ScriptedProviderBehavior behavior;
    behavior.reply = reply;
    behavior.answer = [text](const Bytes&) { return std::optional<Bytes>(textBytes(text)); };
    fake_.setBehavior(behavior);
  }

  // Replies of the running session from now on; none goes back to the journal.
  void replyWith(std::optional<std::string> text) {
    std::lock_guard lock(fixedReply_->mutex);
    fixedReply_->text = std::move(text);
  }

  std::shared_ptr<VpnManager> profile(const char* provider = "com.nuvrel.client.tunnel",
                                      const char* environment = "production") {
    auto manager = fake_.service()->newManager();
    VpnProfileConfiguration config;
    config.localizedDescription = QStringLiteral("Nuvrel");
    config.enabled = true;
    config.protocol = VpnProviderProtocol{VpnProtocolKind::kTunnelProvider,
                                          QString::fromLatin1(provider), QStringLiteral("Nuvrel"),
                                          false, ValueMap{{"nuvrelEnvironment", environment}}};
    manager->setConfiguration(config);
    EXPECT_FALSE(test::save(manager));
    return manager;
  }

  std::shared_ptr<VpnConnection> running(const char* provider = "com.nuvrel.client.tunnel",
                                         const char* environment = "production") {
    auto connection = profile(provider, environment)->connection();
    connection->startTunnel();
    EXPECT_TRUE(test::waitForStatus(connection, VpnStatus::kConnected));
    return connection;
  }

  NativeDiagnosticsTransport::Resolver resolver(const char* bundle = "com.nuvrel.client") {
    return NativeDiagnosticsTransport::resolveOwnTunnel(fake_.service(),
                                                        QString::fromLatin1(bundle));
  }

  // Lets the main loop and the service's queues run until `done`.
  static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }

  struct FixedReply {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<FixedReply> fixedReply_ = std::make_shared<FixedReply>();
  QTemporaryDir dir_;
  ManualScheduler scheduler_;
  std::shared_ptr<ManualWallClock> clock_ =
      std::make_shared<ManualWallClock>(QDateTime::fromMSecsSinceEpoch(kNow, Qt::UTC));
  std::shared_ptr<PacketTunnelJournal> journal_ = std::make_shared<PacketTunnelJournal>(
      [clock = clock_] { return clock->now().toMSecsSinceEpoch(); });
  std::shared_ptr<PacketTunnelExtension> extension_ = [this] {
    PacketTunnelExtension::Options options;
    options.journal = journal_;
    options.clockMs = [clock = clock_] { return clock->now().toMSecsSinceEpoch(); };
    return std::make_shared<PacketTunnelExtension>(options);
  }();
  FakeVpnService fake_{dir_.path() + QStringLiteral("/vpn")};
};

// A completion that hands its value to `captured`, from any thread.
template <class T>
std::function<void(T)> into(Captured<T>& captured) {
  return [&captured](T value) { captured.set(std::move(value)); };
}

}  // namespace nuvrel::host::test

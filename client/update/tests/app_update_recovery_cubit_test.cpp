/*
 * Runs the recovery cubit over the real channel client, with a fake host for the record and plain
 * fixture fields for account, extension and tunnel. start() builds a new cubit and lets it run
 * until nothing is left to do. After that a test changes a field and calls change() to announce
 * it, or moves the clock. Results are read from the shown status, the logged reasons and actions_,
 * which records reconnects and disconnects in order.
 */
#include "client/update/app_update_recovery_cubit.h"

#include <gtest/gtest.h>

#include "base/async/broadcast_stream.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using test::ScriptedReply;
using namespace std::chrono_literals;
constexpr const char* kChannel = MethodChannelAppUpdatePlatform::kChannelName;

class AppUpdateRecoveryTest : public test::ManualTimeTest {
 protected:
  AppUpdateRecoveryTest() {
    host_.fallback(kChannel, "cancelUpdateRecovery", ScriptedReply::success());
    // The host confirms receipts unless a test scripts another reply.
    host_.fallback(kChannel, "validateUpdateRecovery", ScriptedReply::success(true));
  }

  void start(bool withRecord = true) {
    // A success without a value is how the host says that there is no record.
    start(withRecord ? ScriptedReply::success(
                           ValueMap{{"fingerprint", std::string(64, 'f')}, {"mode", "full"}})
                     : ScriptedReply::success());
  }

  void start(ScriptedReply consumed) {
    host_.script(kChannel, "consumeUpdateRecovery", std::move(consumed));
    AppUpdateRecoveryInputs inputs;
    inputs.authorization = [this] { return authorization_; };
    inputs.extensionReady = [this] { return extensionReady_; };
    inputs.tunnelStatus = [this] { return tunnel_; };
    // Goes through the platform, so a scripted validateUpdateRecovery reply decides the result.
    inputs.validateReceipt = [this](AppUpdateRecoveryReceipt receipt) {
      return platform_.validateUpdateRecovery(receipt, QStringLiteral("node-1"));
    };
    inputs.reconnect = [this](TunnelRoutingMode mode) {
      // Only records the request. tunnel_ stays as it is until the test sets it, so a reconnect
      // does not by itself end the recovery.
      actions_.push_back("reconnect:" + nameOf(mode).toStdString());
      return Future<void>::ready();
    };
    inputs.disconnect = [this] {
      actions_.push_back("disconnect");
      return Future<void>::ready();
    };
    inputs.changes = [this](std::function<void()> onChange) {
      return changes_.subscribe([onChange](const int&) { onChange(); });
    };
    cubit_ =
        std::make_unique<AppUpdateRecoveryCubit>(platform_, std::move(inputs), scheduler_, log_);
    run(cubit_->start());
    // start() does not wait for the validation and the reconnect it sets off, so they are run to
    // their end here.
    scheduler_.runUntilIdle();
  }

  void change() {
    changes_.emit(0);
    scheduler_.runUntilIdle();
  }

  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const ValueMap& event : log_.events()) {
      // log_ outlives a single cubit, so after several starts the list holds the events of all of
      // them and tests compare the last one.
      if (event.at("stage").asString() == "update") {
        out.push_back(event.at("reason").asString() + "/" + event.at("code").asString());
      }
    }
    return out;
  }

  AppUpdateRecoveryStatus status() const { return cubit_->state().status; }

  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {kChannel}};
  MethodChannelAppUpdatePlatform platform_{MethodChannel(messenger_.app(), kChannel)};
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1}; }};
  BroadcastStream<int> changes_;
  // With these defaults nothing stands in the way, so a plain start() reconnects at once.
  std::optional<bool> authorization_ = true;
  std::optional<bool> extensionReady_ = true;
  TunnelStatus tunnel_ = TunnelStatus::disconnected;
  std::vector<std::string> actions_;
  // Declared last and so destroyed first, while the platform, the scheduler and the log it refers
  // to still exist.
  std::unique_ptr<AppUpdateRecoveryCubit> cubit_;
};

TEST_F(AppUpdateRecoveryTest, NoRecordStaysIdle) {
  start(false);
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::idle);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"recoveryMissing/ok"}));
}

// Without a keychain nothing says an update left a connection to restore: no failed restore is
// shown (the page names the keychain), but the event log keeps the cause.
TEST_F(AppUpdateRecoveryTest, AnUnreadableRecordFailsUnlessTheKeychainIsMissing) {
  struct Row {
    Value details;
    AppUpdateRecoveryStatus shown;
    const char* recorded;
  };
  const Value noKeychain(ValueMap{{"cause", "keychainUnavailable"}});
  // Only the exact cause leaves the page idle; absent details and another cause both show a
  // failure.
  for (const Row& row : {Row{noKeychain, AppUpdateRecoveryStatus::idle,
                             "recoveryFailed/auth.secure_storage_unavailable"},
                         Row{Value(), AppUpdateRecoveryStatus::failed, "recoveryFailed/unknown"},
                         Row{Value(ValueMap{{"cause", "other"}}), AppUpdateRecoveryStatus::failed,
                             "recoveryFailed/unknown"}}) {
    SCOPED_TRACE(row.recorded);
    start(ScriptedReply::error("update.recovery_unavailable", std::nullopt, row.details));
    EXPECT_EQ(status(), row.shown);
    ASSERT_FALSE(reasons().empty());
    EXPECT_EQ(reasons().back(), row.recorded);
  }
}

TEST_F(AppUpdateRecoveryTest, AlreadyConnectedIsIdleAtOnce) {
  tunnel_ = TunnelStatus::connected;
  start();
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::idle);
  // No waiting or connecting event appears, because the connected status is checked before
  // everything else.
  EXPECT_EQ(reasons(), (std::vector<std::string>{"recoveryConsumed/ok", "recoveryConnected/ok"}));
  EXPECT_EQ(cubit_->receipt(), std::nullopt);
}

TEST_F(AppUpdateRecoveryTest, WaitsOnceThenReconnectsInTheRecordedMode) {
  authorization_.reset();
  start();
  // The answer is still open, so this second look at the inputs must not log another waiting
  // event.
  change();
  EXPECT_EQ(reasons(), (std::vector<std::string>{"recoveryConsumed/ok", "recoveryWaiting/ok"}));
  authorization_ = true;
  change();
  EXPECT_EQ(actions_, (std::vector<std::string>{"reconnect:full"}));
  tunnel_ = TunnelStatus::connected;
  // The reconnect alone leaves the cubit recovering; this change, with the tunnel connected, ends
  // it.
  change();
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::idle);
  EXPECT_EQ(reasons().back(), "recoveryConnected/ok");
}

TEST_F(AppUpdateRecoveryTest, AnUnconfirmedReceiptFailsWithoutADisconnect) {
  host_.script(kChannel, "validateUpdateRecovery", ScriptedReply::success(false));
  start();
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::failed);
  EXPECT_EQ(reasons().back(), "recoveryFailed/connection.owner_changed");
  // No reconnect was issued, so there is nothing to disconnect either.
  EXPECT_TRUE(actions_.empty());
}

TEST_F(AppUpdateRecoveryTest, TheBudgetRunsOutAfterTheReconnect) {
  start();
  tunnel_ = TunnelStatus::connecting;
  // The budget is 30 seconds: at 29 the recovery still runs, and one more second ends it. No
  // change is announced, so the timer alone causes the failure.
  scheduler_.advance(29s);
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::recovering);
  scheduler_.advance(1s);
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::failed);
  EXPECT_EQ(reasons().back(), "recoveryFailed/diagnostic.timeout");
  // The reconnect had been issued, so the timeout also stops the tunnel that is still connecting.
  EXPECT_EQ(actions_, (std::vector<std::string>{"reconnect:full", "disconnect"}));
}

TEST_F(AppUpdateRecoveryTest, CancelDeletesTheRecordAndDisconnectsOnlyWhenAsked) {
  start();
  tunnel_ = TunnelStatus::connecting;
  // False leaves the connecting tunnel alone, but the host's record is deleted all the same.
  run(cubit_->cancel(false));
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::idle);
  EXPECT_EQ(host_.callsTo(kChannel, "cancelUpdateRecovery").size(), 1U);
  EXPECT_EQ(actions_, (std::vector<std::string>{"reconnect:full"}));
  EXPECT_EQ(reasons().back(), "recoveryCancelled/connection.cancelled");

  actions_.clear();
  tunnel_ = TunnelStatus::disconnected;
  // Removes the first cubit before the second starts, so that only one listens to changes_.
  cubit_.reset();
  start();
  tunnel_ = TunnelStatus::connecting;
  run(cubit_->cancel());
  EXPECT_EQ(actions_, (std::vector<std::string>{"reconnect:full", "disconnect"}));
}

TEST_F(AppUpdateRecoveryTest, RetryOnlyAfterAFailure) {
  extensionReady_ = false;
  start();
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::failed);
  EXPECT_EQ(reasons().back(), "recoveryFailed/native.status_unavailable");
  // Not announced by change(): retry() reads the inputs anew and finds the extension ready.
  extensionReady_ = true;
  run(cubit_->retry());
  scheduler_.runUntilIdle();
  EXPECT_EQ(actions_, (std::vector<std::string>{"reconnect:full"}));
  // The tunnel still reads disconnected, but with a reconnect issued the cubit waits and does not
  // send another.
  EXPECT_EQ(status(), AppUpdateRecoveryStatus::recovering);
  // The status is recovering and not failed, so this call returns without a new attempt.
  run(cubit_->retry());
  EXPECT_EQ(actions_.size(), 1U);
}

}  // namespace
}  // namespace nuvrel::app

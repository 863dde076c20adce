#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "host/native_runtime/auth_keychain_controller.h"
#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/secure_storage/tests/native_journal_fixture.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host::testing {

// Records every task the channel starts, with the reply it was handed; answers nothing
// itself.
class RecordingTaskStarter final : public NativeConnectionTaskStarter {
 public:
  struct Started {
    std::string kind;  // "connection", "stop" or "switch"
    std::optional<ConnectionCall> connection;
    std::optional<StopMethod> stopMethod;
    std::optional<StoredNativeInstallIntent> installIntent;
    std::optional<StoredNativeSwitchIntent> switchIntent;
    MethodResult result;
  };

  void startConnectionTask(ConnectionCall call, MethodResult result) override {
    StoredNativeInstallIntent intent = call.intent;
    started.push_back({"connection", std::move(call), std::nullopt, std::move(intent), std::nullopt,
                       std::move(result)});
  }
  void startStopTask(StopMethod method, StoredNativeInstallIntent intent,
                     MethodResult result) override {
    started.push_back(
        {"stop", std::nullopt, method, std::move(intent), std::nullopt, std::move(result)});
  }
  void startSwitchSourceTask(StoredNativeSwitchIntent intent, MethodResult result) override {
    started.push_back(
        {"switch", std::nullopt, std::nullopt, std::nullopt, std::move(intent), std::move(result)});
  }

  std::vector<Started> started;
};

// The real controller over the journal fixture's service, a fake VPN service and virtual
// time, registered on an in-process messenger whose application side the test calls.
class AuthChannelTest : public NativeJournalTest {
 protected:
  AuthChannelTest() {
    // Fresh installation ids, which the journal fixture's service does not make.
    AuthKeychainService::Environment environment;
    environment.clock = clock;
    environment.bundle = bundle;
    environment.fileAttributes = files;
    environment.newInstallationId = [this] {
      return QStringLiteral("00000000-0000-4000-8000-%1")
          .arg(++generatedIds, 12, 10, QLatin1Char('0'));
    };
    auth = std::make_unique<AuthKeychainService>(store, journalStore, std::move(environment));
    controller = std::make_unique<AuthKeychainController>(
        std::shared_ptr<const AuthKeychainService>(auth.get(), [](const AuthKeychainService*) {}),
        [this] {
          ++recoveryCancels;
          if (cancelFails) throw AuthKeychainFailure::unavailable();
        },
        tasks, vpn.service(), bundle, scheduler);
    controller->registerOn(messenger.host());
  }

  Future<Value> invoke(const std::string& method, Value arguments = {}) {
    return app.invoke(method, std::move(arguments));
  }
  Value run(const Future<Value>& reply) { return nuvrel::test::runToCompletion(scheduler, reply); }
  // Runs the call on virtual time; the value, or the failure rethrown after naming the call.
  Value call(const std::string& method, Value arguments = {}) {
    try {
      return run(invoke(method, std::move(arguments)));
    } catch (const Failure& failure) {
      ADD_FAILURE() << method << " answered " << failure.code();
      throw;
    }
  }
  // "ok", the error code (checking the fixed message and the absent details), or
  // "notImplemented".
  std::string outcome(const std::string& method, Value arguments = {}) {
    try {
      run(invoke(method, std::move(arguments)));
      return "ok";
    } catch (const ChannelError& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Secure storage failed.")) << method;
      EXPECT_TRUE(error.details().isNull()) << method;
      return error.code();
    } catch (const MissingHandlerError&) {
      return "notImplemented";
    }
  }

  ManualScheduler scheduler;
  ExecutorScope scope{scheduler};
  QTemporaryDir vpnDirectory;
  FakeVpnService vpn{vpnDirectory.path()};
  std::shared_ptr<RecordingTaskStarter> tasks = std::make_shared<RecordingTaskStarter>();
  int recoveryCancels = 0;
  bool cancelFails = false;
  InProcessMessenger messenger{scheduler};
  std::unique_ptr<AuthKeychainController> controller;
  MethodChannel app{messenger.app(), AuthKeychainController::kChannelName};
};

}  // namespace nuvrel::host::testing

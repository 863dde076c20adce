/*
 * Passes method calls through an in-process messenger to the controller and its connection tasks,
 * and turns the replies into short strings for comparison. The constructor wires both ends, so a
 * test can invoke at once and then run the scheduler until the reply is ready. Cancelled
 * recoveries are counted on the side.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "host/native_runtime/auth_keychain_controller.h"
#include "host/native_runtime/native_connection_tasks.h"

namespace nuvrel::host::testing {

// The authentication channel as the UI application calls it: the real dispatcher over the
// real channel tasks, whose runtimes get the test's parts.
class NativeTaskChannel {
 public:
  // The service is held without ownership, its deleter doing nothing, so auth must outlive this
  // object. The recovery callback captures this, so the object has to stay at its address.
  NativeTaskChannel(const AuthKeychainService& auth,
                    NativeConnectionTasks::RuntimeDependencies parts,
                    std::shared_ptr<VpnService> vpn, std::shared_ptr<const BundleInfoSource> bundle,
                    Scheduler& scheduler)
      : service_(&auth, [](const AuthKeychainService*) {}),
        messenger_(scheduler),
        controller_(
            service_, [this] { ++recoveryCancels; },
            std::make_shared<NativeConnectionTasks>(service_, std::move(parts), scheduler),
            std::move(vpn), std::move(bundle), scheduler),
        app_(messenger_.app(), AuthKeychainController::kChannelName) {
    controller_.registerOn(messenger_.host());
  }

  Future<Value> invoke(const std::string& method, Value arguments) const {
    return app_.invoke(method, std::move(arguments));
  }
  // Adds the intent to the other arguments; an "intent" entry already in them gives way to it.
  static Value withIntent(const StoredNativeInstallIntent& intent, ValueMap more = {}) {
    more.set("intent", intent.channelValue());
    return Value(std::move(more));
  }

  // "true", "false", or the error's "code|message", its details checked empty.
  template <class Runner>
  static std::string outcome(Runner&& run, const Future<Value>& reply) {
    // The runner is expected to throw ChannelError for an error reply; other exceptions pass
    // through.
    try {
      const Value value = run(reply);
      EXPECT_TRUE(value.isBool());
      return value.isBool() && value.asBool() ? "true" : "false";
    } catch (const ChannelError& error) {
      EXPECT_TRUE(error.details().isNull()) << error.code();
      return error.code() + "|" + error.message().toStdString();
    }
  }

  int recoveryCancels = 0;

 private:
  std::shared_ptr<const AuthKeychainService> service_;
  InProcessMessenger messenger_;
  AuthKeychainController controller_;
  MethodChannel app_;
};

}  // namespace nuvrel::host::testing

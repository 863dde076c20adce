/*
 * Runs policy storage through its method channel from the app side down to a fake keychain. A call
 * travels through the in-process messenger to the controller, which hands it to the keychain
 * service, and the manual scheduler is driven until the answer is back. Successful writes and
 * acknowledgements answer null, and the storage failures tested here reach the app as one and the
 * same channel error.
 */
#include "host/secure_storage/policy_storage_channel_handler.h"

#include <gtest/gtest.h>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "base/json.h"
#include "embedder/channel_error.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/process/bundle_info.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

// A valid document without a catalog or a last known good entry. Its receipt names the active
// versions 2 and 1, so acknowledging version 2 clears it.
constexpr const char* kState =
    "{\"schemaVersion\":1,\"active\":{\"publicationVersion\":2,\"sourcePolicyVersion\":1,"
    "\"domainSuffixes\":[\"openai.com\"],\"trusted\":{\"timestamp\":\"bWV0YQ==\","
    "\"snapshot\":\"bWV0YQ==\",\"targets\":\"bWV0YQ==\",\"target\":\"bWV0YQ==\"}},"
    "\"lastKnownGood\":null,\"pendingReceipt\":{\"publicationVersion\":2,"
    "\"sourcePolicyVersion\":1}}";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class PolicyStorageChannelTest : public ::testing::Test {
 protected:
  // The messenger and the controller are declared further down, but members are constructed before
  // this body runs, so both exist when the handler is registered.
  PolicyStorageChannelTest() { controller.registerOn(messenger.host()); }

  // Makes the asynchronous call look synchronous; a failed call surfaces here as an exception.
  Value call(const std::string& method, Value arguments = {}) {
    return test::runToCompletion(scheduler, app.invoke(method, std::move(arguments)));
  }
  // Checks the code, the fixed message and the null details together, so an answer that revealed
  // the particular cause would fail. ADD_FAILURE does not throw, so a call that wrongly succeeds
  // is recorded and the remaining cases still run.
  void expectStorageError(const std::string& method, Value arguments) {
    try {
      call(method, std::move(arguments));
      ADD_FAILURE() << method << " succeeded";
    } catch (const ChannelError& error) {
      EXPECT_EQ(error.code(), "policy.storage_unavailable") << method;
      EXPECT_EQ(error.message(), QStringLiteral("Secure policy storage failed.")) << method;
      EXPECT_TRUE(error.details().isNull());
    }
  }

  // The order of these members matters: the scope and the messenger use the scheduler, and the
  // controller and the channel use what stands above them. Destruction runs the other way round,
  // so users go before what they use.
  ManualScheduler scheduler;
  ExecutorScope scope{scheduler};
  InProcessMessenger messenger{scheduler};
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FixedBundleInfoSource> bundle = std::make_shared<FixedBundleInfoSource>(
      BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0"), std::nullopt, {}});
  PolicyKeychainController controller{std::make_shared<PolicyKeychainService>(
      SystemKeychainDataStore::policyStore(keychain, bundle))};
  MethodChannel app{messenger.app(), PolicyKeychainController::kChannelName};
};

// Arguments travel bare, not wrapped in a map: raw bytes for writeState and an integer for
// acknowledgeReceipt. readState disregards whatever it is given.
TEST_F(PolicyStorageChannelTest, MethodsWithTheirArgumentShapes) {
  EXPECT_TRUE(call("readState").isNull());
  EXPECT_TRUE(call("readState", ValueMap{{"ignored", true}}).isNull());
  EXPECT_TRUE(call("writeState", bytesOf(kState)).isNull());
  EXPECT_EQ(call("readState"), Value(bytesOf(kState)));
  EXPECT_TRUE(call("acknowledgeReceipt", 2).isNull());
  // Two separate reads supply the pointer and the size. Both temporaries live until the end of the
  // full expression, so the pointer is still valid while the string is built.
  const Value acknowledged =
      parseJson(std::string(reinterpret_cast<const char*>(call("readState").asBytes().data()),
                            call("readState").asBytes().size()));
  EXPECT_TRUE(acknowledged.get("pendingReceipt")->isNull());
}

// Mixes arguments of the wrong shape with bytes that hold a bad document. The text "not json"
// fails in the parser and the incomplete state in validation, yet the app sees no difference.
TEST_F(PolicyStorageChannelTest, RefusalsAnswerTheOneError) {
  call("writeState", bytesOf(kState));
  const Value before = call("readState");
  const struct {
    const char* method;
    Value arguments;
  } refusals[] = {
      {"writeState", ValueMap{{"state", bytesOf(kState)}}},
      {"writeState", std::string(kState)},
      {"writeState", bytesOf("{\"schemaVersion\":1}")},
      {"writeState", bytesOf("not json")},
      {"acknowledgeReceipt", 0},
      {"acknowledgeReceipt", "2"},
      {"acknowledgeReceipt", ValueMap{{"publicationVersion", 2}}},
  };
  for (const auto& refusal : refusals) expectStorageError(refusal.method, refusal.arguments);
  EXPECT_EQ(call("readState"), before) << "refusals leave the state as it was";

  // Locked last, because the comparison above still has to read the state.
  keychain->setLocked(true);
  expectStorageError("readState", {});
}

// A method name that is not handled gives the channel's own error and not the storage error, so a
// caller can tell the two apart.
TEST_F(PolicyStorageChannelTest, UnknownMethodIsNotImplemented) {
  EXPECT_THROW(call("deleteState"), MissingHandlerError);
}

}  // namespace
}  // namespace nuvrel::host

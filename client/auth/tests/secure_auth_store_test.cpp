/*
 * Fixes how the secure store turns host replies into failure codes, which arguments it refuses
 * before sending, and which forms it sends and reads. Session and device calls share one channel
 * but report separate families of codes. The tests steer the fake host by queuing a reply for the
 * next call or by placing raw values in its fields, then compare the code from failureOf or the
 * value read back. A queued fault serves one call, so it is set immediately before that call.
 */
#include "client/platform/method_channel_secure_auth_store.h"

#include <gtest/gtest.h>

#include "client/auth/auth_failure.h"
#include "client/auth/tests/sign_in_test_support.h"
#include "client/device/device_failure.h"

namespace nuvrel::app::test {
namespace {

class SecureAuthStoreTest : public SignInFixture {};

TEST_F(SecureAuthStoreTest, FailureMappingsKeepOnlyTheirOwnCodes) {
  struct Case {
    const char* name;
    // Takes the method name as an argument so that one fault can be applied to four different
    // calls.
    std::function<void(::nuvrel::test::FakeAuthHost&, const std::string&)> fault;
    std::string authCode;
    std::string deviceCode;
  };
  // A known code survives only in calls of its own family. With auth.secure_storage_invalid from
  // the host, clearSession reports it unchanged while clearDevice reports
  // device.secure_storage_unavailable. An absent handler counts as unavailable, an answer of the
  // wrong type as invalid.
  const std::vector<Case> cases = {
      {"kept auth code", [](auto& h, auto& m) { h.failNext(m, "auth.secure_storage_invalid"); },
       "auth.secure_storage_invalid", "device.secure_storage_unavailable"},
      {"kept device code",
       [](auto& h, auto& m) { h.failNext(m, "device.configuration_untrusted"); },
       "auth.secure_storage_unavailable", "device.configuration_untrusted"},
      {"other code", [](auto& h, auto& m) { h.failNext(m, "keychain.locked"); },
       "auth.secure_storage_unavailable", "device.secure_storage_unavailable"},
      {"missing handler", [](auto& h, auto& m) { h.replyNext(m, MethodReply::notImplemented()); },
       "auth.secure_storage_unavailable", "device.secure_storage_unavailable"},
      {"wrong shape", [](auto& h, auto& m) { h.replyNext(m, MethodReply::success("yes")); },
       "auth.secure_storage_invalid", "device.secure_storage_invalid"},
  };
  for (const Case& testCase : cases) {
    testCase.fault(host_, "clearSession");
    EXPECT_EQ(failureOf(store_.clearSession()), testCase.authCode) << testCase.name;
    testCase.fault(host_, "clearSessionIfCurrentEpoch");
    EXPECT_EQ(failureOf(store_.clearSessionIfCurrentEpoch(0)), testCase.authCode) << testCase.name;
    // From here on the calls concern the device, so the same fault must give the device code.
    testCase.fault(host_, "readDeviceProvision");
    EXPECT_EQ(failureOf(store_.readProvision()), testCase.deviceCode) << testCase.name;
    testCase.fault(host_, "clearDevice");
    EXPECT_EQ(failureOf(store_.clearDevice()), testCase.deviceCode) << testCase.name;
  }
}

TEST_F(SecureAuthStoreTest, FailedChecksBeforeSendingMakeNoCall) {
  // Fifteen characters after the prefix are one fewer than the sixteen accepted in the next test.
  EXPECT_EQ(failureOf(store_.writeSignOutIntent(
                {QStringLiteral("signout-") + QString(15, 'a'), SecureSignOutPhase::started})),
            "auth.secure_storage_invalid");
  // The length is right here, but upper-case digits are refused.
  EXPECT_EQ(failureOf(store_.writeSignOutIntent(
                {QStringLiteral("signout-ABCDEF0123456789"), SecureSignOutPhase::started})),
            "auth.secure_storage_invalid");
  // An expiry equal to the present moment is refused; it has to lie ahead.
  EXPECT_EQ(failureOf(store_.writeCheckoutRecoveryExpiry(now())), "auth.secure_storage_invalid");
  EXPECT_EQ(failureOf(store_.clearSessionIfCurrentEpoch(-1)), "auth.secure_storage_invalid");
  // Neither a request of 65537 bytes nor an empty one is passed on for signing.
  EXPECT_EQ(failureOf(store_.signDeviceRequest(Bytes(65537, 1))), "device.secure_storage_invalid");
  EXPECT_EQ(failureOf(store_.signDeviceRequest(Bytes())), "device.secure_storage_invalid");
  // Left with its default values, which do not make a login that can be saved.
  PendingNativeEmailLogin bad;
  EXPECT_EQ(failureOf(store_.saveNativeEmailLogin(bad)), "auth.secure_storage_invalid");
  // An empty call list proves that the failures above came from the store's own checks and not
  // from the host.
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(SecureAuthStoreTest, OperationsSendTheChannelFormsAndReadTheAnswers) {
  const SecureSignOutIntent intent{QStringLiteral("signout-0123456789abcdef"),
                                   SecureSignOutPhase::deviceRevoked};
  run(store_.writeSignOutIntent(intent));
  EXPECT_EQ(run(store_.readSignOutIntent()), intent);
  // The fixture's time stands at a full hour, so sixty seconds later the text ends in :01:00.000Z.
  // This pins the milliseconds and the Z that the channel form carries.
  run(store_.writeCheckoutRecoveryExpiry(now().addSecs(60)));
  EXPECT_EQ(host_.checkoutMarker, clientTimestamp(now().addSecs(60)).toStdString());
  EXPECT_TRUE(host_.checkoutMarker->ends_with(":01:00.000Z"));
  EXPECT_EQ(run(store_.readCheckoutRecoveryExpiry()), now().addSecs(60));
  EXPECT_EQ(run(store_.readSessionEpoch()), 0);
  // Absent values read as nullopt and are not failures.
  EXPECT_EQ(run(store_.readSession()), std::nullopt);
  EXPECT_EQ(run(store_.readProvision()), std::nullopt);
  EXPECT_EQ(run(store_.loadOrCreateDevicePublicKey()).size(), 43);

  // Placed at the host directly to get past the checks on writing. The key has just four digits
  // after its prefix, so reading has to check it as well.
  host_.signOutIntent =
      ValueMap{{"version", 1}, {"idempotencyKey", "signout-0123"}, {"phase", "started"}};
  EXPECT_EQ(failureOf(store_.readSignOutIntent()), "auth.secure_storage_invalid");
  host_.replyNext("readSessionEpoch", MethodReply::success(-1));
  EXPECT_EQ(failureOf(store_.readSessionEpoch()), "auth.secure_storage_invalid");
  // A null reply is not taken as success for this call, which expects a real answer.
  host_.replyNext("clearSessionIfCurrentEpoch", MethodReply::success(Value()));
  EXPECT_EQ(failureOf(store_.clearSessionIfCurrentEpoch(0)), "auth.secure_storage_invalid");
  // The record arrives but is incomplete, so the code speaks of the response and not of the
  // storage.
  host_.provision = ValueMap{{"deviceId", "x"}};
  EXPECT_EQ(failureOf(store_.readProvision()), "device.response_invalid");
}

}  // namespace
}  // namespace nuvrel::app::test

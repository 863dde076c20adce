/*
 * Drives the customer API gateway against a recording transport and a scheduler that moves when
 * the test drains it. Where an outcome matters, the future of the call goes to settle, which
 * reduces it to a string: "none" for success, otherwise the failure code. Requests are read back
 * from transport_.sent and connection events from events(). Both lists grow across the calls of
 * one test, so a size check depends on what ran before it, and a reply has to be arranged before
 * the call that consumes it.
 */
#include "client/customer/customer_api_gateway.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/customer/customer_failure.h"
#include "client/customer/tests/customer_test_support.h"

namespace nuvrel::app {
namespace {

using namespace test;

// The gateway, transport, scheduler and log come from GatewayTest; this adds the one step the
// tests here share.
class CustomerApiGatewayTest : public GatewayTest {
 protected:
  // Drains the scheduler first, since a future read straight after the call may still be open. It
  // is a template because the gateway's futures carry different types, from void to a device list.
  // A test that also needs the value keeps the future and calls result() after this.
  template <class T>
  std::string settle(const Future<T>& future) {
    scheduler_.runUntilIdle();
    return codeOf(future);
  }
};

// Compares the recorded request of each row with its method, host, path, header names and body.
// The replies play no part, so the returned futures are dropped.
TEST_F(CustomerApiGatewayTest, RequestShapes) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    const char* headers;  // names in order
    // Compared as text, so key order and spacing in the JSON count. Empty for a request without a
    // body.
    QString body;
  };
  const QString token = QStringLiteral("id-token");
  // The rows follow a pattern worth keeping when one is added: billing paths carry the platform
  // header, requests with a body carry content-type, and calls that take kKey carry
  // idempotency-key. The trial preparation shares the claim path and differs by
  // startOnFirstConnection in its body; a claim without an installation id still sends "{}".
  const std::vector<Case> cases = {
      {"checkout", [&] { gateway_.createCheckoutSession(token, CheckoutPlan::annual); }, "POST",
       "/v1/billing/checkout-sessions", "authorization,X-Nuvrel-Client-Platform,content-type",
       R"({"planCode":"personal_annual_hkd"})"},
      {"cancel", [&] { gateway_.cancelCheckoutSession(token); }, "DELETE",
       "/v1/billing/checkout-sessions", "authorization,X-Nuvrel-Client-Platform", ""},
      {"portal", [&] { gateway_.createPortalSession(token, kKey); }, "POST",
       "/v1/billing/portal-sessions",
       "authorization,X-Nuvrel-Client-Platform,content-type,idempotency-key", "{}"},
      {"release", [&] { gateway_.release(QStringLiteral("1.0.122")); }, "GET",
       "/v1/client-releases/macos", "", ""},
      {"claim", [&] { gateway_.claimStagingFreeAccess(token, kKey, kInstallationId); }, "POST",
       "/v1/customer/free-access/staging-claim", "authorization,content-type,idempotency-key",
       R"({"installationId":"7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d"})"},
      {"claim without installation",
       [&] { gateway_.claimStagingFreeAccess(token, kKey, std::nullopt); }, "POST",
       "/v1/customer/free-access/staging-claim", "authorization,content-type,idempotency-key",
       "{}"},
      {"trial prepare",
       [&] { gateway_.prepareTrialForFirstConnection(token, kKey, kInstallationId); }, "POST",
       "/v1/customer/free-access/staging-claim", "authorization,content-type,idempotency-key",
       R"({"installationId":"7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d","startOnFirstConnection":true})"},
      {"revoke", [&] { gateway_.revokeDevice(kDeviceId, token, kKey); }, "POST",
       "/v1/customer/devices/0f8fad5b-d9cb-469f-a165-70867728950e/revoke",
       "authorization,content-type,idempotency-key",
       R"({"confirmDeviceId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"devices", [&] { gateway_.devices(token); }, "GET", "/v1/customer/devices", "authorization",
       ""},
      {"credential", [&] { gateway_.credentialState(kDeviceId, token); }, "GET",
       "/v1/customer/devices/0f8fad5b-d9cb-469f-a165-70867728950e/credential-state",
       "authorization", ""},
      {"usage", [&] { gateway_.usage(token); }, "GET", "/v1/customer/usage", "authorization", ""},
      {"entitlement", [&] { gateway_.entitlement(token); }, "GET", "/v1/customer/entitlement",
       "authorization", ""},
      {"summary", [&] { gateway_.billingSummary(token); }, "GET", "/v1/billing/summary",
       "authorization,X-Nuvrel-Client-Platform", ""},
  };
  for (const auto& c : cases) {
    // Without this the second row would find two recorded requests and fail the count of one.
    transport_.sent.clear();
    c.call();
    scheduler_.runUntilIdle();
    ASSERT_EQ(transport_.sent.size(), 1u) << c.name;
    const SentRequest& sent = transport_.sent.front();
    EXPECT_EQ(sent.method, QLatin1String(c.method)) << c.name;
    EXPECT_EQ(sent.uri.host(), QStringLiteral("api.example.test")) << c.name;
    EXPECT_EQ(sent.path(), QLatin1String(c.path)) << c.name;
    QStringList names;
    // One joined string covers order, missing names and unexpected names together. The release row
    // sends no headers and joins to an empty string.
    for (const auto& [name, value] : sent.headers) names << name;
    EXPECT_EQ(names.join(QLatin1Char(',')), QLatin1String(c.headers)) << c.name;
    EXPECT_EQ(sent.body, c.body) << c.name;
    // The name list above already settles whether the header is present, so this condition just
    // skips the release row and cannot hide a missing token.
    if (sent.header(QStringLiteral("authorization"))) {
      EXPECT_EQ(*sent.header(QStringLiteral("authorization")), QStringLiteral("Bearer id-token"));
    }
    // Skips the rows outside billing, whose expected names leave this header out.
    if (sent.header(QStringLiteral("X-Nuvrel-Client-Platform"))) {
      EXPECT_EQ(*sent.header(QStringLiteral("X-Nuvrel-Client-Platform")), QStringLiteral("macos"));
    }
  }
}

// Bad arguments must come back as a failed future, not as an exception from the call, and must be
// caught before the transport is reached.
TEST_F(CustomerApiGatewayTest, ArgumentChecksSendNothing) {
  const QString token = QStringLiteral("t");
  struct Case {
    const char* name;
    // Fixed to Future<void>, which is why calls such as revokeDevice, whose result carries a
    // status, are checked after the loop instead of in the table.
    std::function<Future<void>()> call;
    const char* code;
  };
  // The key rows isolate one defect each: "abcdefg" has 7 characters and is too short, 129 is one
  // above the accepted 128, and "abc defgh" has 9, a length within those bounds, so the space is
  // what fails it. A bad token gives authentication.required instead of customer.request_invalid;
  // 16385 is 2 to the 14th plus one.
  const std::vector<Case> cases = {
      {"7-character key", [&] { return gateway_.claimStagingFreeAccess(token, "abcdefg", {}); },
       "customer.request_invalid"},
      {"129-character key",
       [&] { return gateway_.claimStagingFreeAccess(token, QString(129, QLatin1Char('a')), {}); },
       "customer.request_invalid"},
      {"key with a space", [&] { return gateway_.claimStagingFreeAccess(token, "abc defgh", {}); },
       "customer.request_invalid"},
      {"upper-case uuid",
       [&] {
         return gateway_.prepareTrialForFirstConnection(token, kKey, kInstallationId.toUpper());
       },
       "customer.request_invalid"},
      {"empty token", [&] { return gateway_.cancelCheckoutSession(QString()); },
       "authentication.required"},
      {"16385-character token",
       [&] { return gateway_.cancelCheckoutSession(QString(16385, QLatin1Char('t'))); },
       "authentication.required"},
  };
  for (const auto& c : cases) {
    const Future<void> future = c.call();
    EXPECT_EQ(settle(future), c.code) << c.name;
  }
  // Ids are matched in lower case and not folded, so the same id in capitals is refused here, in
  // credentialState and in the trial preparation above.
  EXPECT_EQ(settle(gateway_.revokeDevice(kDeviceId.toUpper(), token, kKey)),
            "customer.request_invalid");
  EXPECT_EQ(settle(gateway_.credentialState(kDeviceId.toUpper(), token)),
            "customer.request_invalid");
  // Two components are too few; "1.0.122" is accepted in the other tests.
  EXPECT_EQ(settle(gateway_.release(QStringLiteral("1.0"))), "customer.request_invalid");
  EXPECT_EQ(settle(gateway_.createPortalSession(token, "abcdefg")), "customer.request_invalid");
  // Checked after the futures above have settled, so a request sent late from the scheduler would
  // show up as well.
  EXPECT_TRUE(transport_.sent.empty());

  // The accepting side of the key limit: 128 characters pass. The count of one then also proves
  // that none of the refused calls left a request behind.
  transport_.reply(200, R"({"url":"https://billing.stripe.com/p/session/x"})");
  EXPECT_EQ(settle(gateway_.createPortalSession(token, QString(128, QLatin1Char('a')))), "none");
  EXPECT_EQ(transport_.sent.size(), 1u);
}

// With an error status, the service's code is passed on only if the whole error body has the
// expected shape; otherwise the caller gets customer.response_invalid.
TEST_F(CustomerApiGatewayTest, ErrorBodies) {
  const char* requestId = "0123456789abcdef0123456789abcdef";
  // The extra text lands after the brace that closes "error", so it adds a key beside that object
  // and not inside it. The three-argument arg() fills the places in one pass, so a percent sign
  // within an argument is not substituted again.
  auto body = [&](const QString& id, const QString& details, const QString& extra = {}) {
    return QStringLiteral(
               R"({"error":{"code":"billing.checkout_completed","message":"m","requestId":"%1",)"
               R"("details":%2}%3})")
        .arg(id, details, extra);
  };
  struct Case {
    const char* name;
    QString body;
    const char* code;
  };
  // The request id has 32 digits and left(31) drops the last one. The "bad code" row is refused
  // for the code's own form, "Billing.Failed" having capitals.
  const std::vector<Case> cases = {
      {"well formed", body(requestId, R"([{"field":"plan"}])"), "billing.checkout_completed"},
      {"31-digit request id", body(QString::fromLatin1(requestId).left(31), "[]"),
       "customer.response_invalid"},
      {"number in details", body(requestId, R"([{"field":1}])"), "customer.response_invalid"},
      {"extra top-level key", body(requestId, "[]", R"(,"trace":"x")"),
       "customer.response_invalid"},
      {"not json", QStringLiteral("<html>"), "customer.response_invalid"},
      {"bad code", errorBody("Billing.Failed"), "customer.response_invalid"},
      {"empty", QString(), "customer.response_invalid"},
  };
  for (const auto& c : cases) {
    // The status stays 409 throughout, so a difference in the result can come from the body alone.
    transport_.reply(409, c.body);
    EXPECT_EQ(settle(gateway_.cancelCheckoutSession(QStringLiteral("t"))), c.code) << c.name;
  }
}

// Covers what a reply must satisfy beyond its status, taking a refused and an accepted variant
// side by side.
TEST_F(CustomerApiGatewayTest, ReplyChecks) {
  const QString token = QStringLiteral("t");
  // A claim is confirmed only by 204 with an empty body.
  transport_.reply(200, QString());
  EXPECT_EQ(settle(gateway_.claimStagingFreeAccess(token, kKey, {})), "customer.response_invalid");
  transport_.reply(204, QStringLiteral("{}"));
  EXPECT_EQ(settle(gateway_.claimStagingFreeAccess(token, kKey, {})), "customer.response_invalid");
  transport_.reply(204, QString());
  EXPECT_EQ(settle(gateway_.claimStagingFreeAccess(token, kKey, {})), "none");
  // A refusal with a well-formed error body keeps the service's code instead of becoming
  // customer.response_invalid.
  transport_.reply(403, errorBody("free_access.ineligible"));
  EXPECT_EQ(settle(gateway_.claimStagingFreeAccess(token, kKey, {})), "free_access.ineligible");

  const QString release = QStringLiteral(
      R"({"platform":"%1","minimumSupportedVersion":"1.0.0","recommendedVersion":"1.0.122",)"
      R"("compatibility":"supported","maintenance":{"active":false,"message":null}})");
  // The two release replies differ in the platform alone, so a release meant for another platform
  // is what gets refused.
  transport_.reply(200, release.arg(QLatin1String("ios")));
  EXPECT_EQ(settle(gateway_.release(QStringLiteral("1.0.122"))), "customer.response_invalid");
  transport_.reply(200, release.arg(QLatin1String("macos")));
  EXPECT_EQ(settle(gateway_.release(QStringLiteral("1.0.122"))), "none");
  // The version travels in the query, which the path comparison in RequestShapes does not cover.
  EXPECT_EQ(transport_.sent.back().uri.query(), QStringLiteral("appVersion=1.0.122"));

  // A repeated device id makes the whole list invalid; the duplicate is not dropped silently.
  transport_.reply(200,
                   "{\"devices\":[" + deviceJson(kDeviceId) + "," + deviceJson(kDeviceId) + "]}");
  EXPECT_EQ(settle(gateway_.devices(token)), "customer.response_invalid");
  // The unknown "next" key is tolerated, unlike an extra key in an error body.
  transport_.reply(200, "{\"next\":null,\"devices\":[" + deviceJson(kDeviceId) + "," +
                            deviceJson(kOtherDeviceId) + "]}");
  const auto devices = gateway_.devices(token);
  EXPECT_EQ(settle(devices), "none");
  EXPECT_EQ(devices.result().size(), 2u);

  // A revoke answered with 202 counts as success although the command is still pending, so "none"
  // does not mean that the device is gone.
  transport_.reply(202, "{\"credentialState\":" + credentialJson() + ",\"extra\":1}");
  const auto revoked = gateway_.revokeDevice(kDeviceId, token, kKey);
  EXPECT_EQ(settle(revoked), "none");
  EXPECT_EQ(revoked.result().status, CredentialCommandStatus::pending);

  // Cut off after the colon: a 200 with unparsable JSON is a bad response, while the transport
  // failure below keeps its own code.
  transport_.reply(200, QStringLiteral("{\"planCode\":"));
  EXPECT_EQ(settle(gateway_.entitlement(token)), "customer.response_invalid");
  transport_.fail("device.unavailable");
  EXPECT_EQ(settle(gateway_.entitlement(token)), "device.unavailable");
}

// A request is recorded when the kind of the current attempt matches a mark the request carries.
// The events accumulate over the test: 0, then 2, still 2 after the mismatched requests, then 4.
TEST_F(CustomerApiGatewayTest, ObservedOnlyInsideAMatchingAttempt) {
  const QString token = QStringLiteral("t");
  // withAttempt hands back the future of the call, and the scheduler is drained by settle after
  // that return.
  auto inAttempt = [&](const char* action, auto call) {
    return log_.withAttempt(ConnectionEvents::newId(), QLatin1String(action), call);
  };
  // Outside any attempt: nothing recorded.
  transport_.reply(200, entitlementJson());
  EXPECT_EQ(settle(gateway_.entitlement(token)), "none");
  EXPECT_TRUE(events().empty());

  // Billing attempt: a billing event with the phase.
  transport_.reply(409, errorBody("billing.checkout_completed"), QString(32, QLatin1Char('a')));
  const auto cancelled =
      inAttempt("billing", [&] { return gateway_.cancelCheckoutSession(token); });
  EXPECT_EQ(settle(cancelled), "billing.checkout_completed");
  // One observed request leaves two events, a "started" one and one with the outcome, hence the
  // indexes 0 and 1.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(field(events()[0], "stage"), "billing");
  EXPECT_EQ(field(events()[0], "outcome"), "started");
  EXPECT_EQ(field(events()[1], "billingPhase"), "checkoutRequest");
  EXPECT_EQ(field(events()[1], "outcome"), "failed");
  EXPECT_EQ(field(events()[1], "httpStatus"), "409");

  // An account-only request inside a billing attempt, and a billing-only request inside an
  // account attempt, record nothing.
  transport_.reply(200, "{\"devices\":[]}");
  // The request itself must still succeed; a mismatched attempt suppresses the recording and
  // nothing else.
  EXPECT_EQ(settle(inAttempt("billing", [&] { return gateway_.devices(token); })), "none");
  transport_.reply(200, QStringLiteral("{}"));
  EXPECT_EQ(settle(inAttempt("account", [&] { return gateway_.cancelCheckoutSession(token); })),
            "none");
  EXPECT_EQ(events().size(), 2u);

  // Both marks inside an account attempt: an account event with the operation; a transport
  // failure is recorded and passed on unchanged.
  transport_.fail("device.unavailable");
  EXPECT_EQ(settle(inAttempt("account", [&] { return gateway_.usage(token); })),
            "device.unavailable");
  ASSERT_EQ(events().size(), 4u);
  EXPECT_EQ(field(events()[3], "stage"), "account");
  EXPECT_EQ(field(events()[3], "operation"), "usageRequest");
  // The event says "unknown" although the caller receives device.unavailable, so the transport's
  // code is not copied into the log.
  EXPECT_EQ(field(events()[3], "code"), "unknown");
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Runs the sign-in gateways against the in-process fake service and checks both sides of each
 * exchange: the path, headers and body that went out, and the failure code the caller gets back. A
 * test queues a scripted reply for a path, or leaves the fake to its built-in answer, then turns
 * the gateway's future into a code with failureOf, where "none" means success. The recorded
 * requests also show the opposite case, input that is refused before anything is sent. The last
 * two tests look at constructors and factories rather than at replies.
 */
#include "client/auth/sign_in_gateways.h"

#include <gtest/gtest.h>

#include "client/auth/auth_failure.h"
#include "client/auth/staging_trial_claim_eligibility.h"
#include "client/auth/tests/sign_in_test_support.h"

namespace nuvrel::app::test {
namespace {

// Scripts are looked up by the exact URL path, so this text has to match the path the gateway
// posts to. With a mismatch the script would stay queued and the fake would give its own answer
// instead.
const QString kChallenges = QStringLiteral("/v2/auth/signup/email/challenges");

// GoogleTest builds a new fixture object for each test, so recorded requests, queued scripts and
// events do not carry over from one test to the next.
class SignInGatewaysTest : public SignInFixture {
 protected:
  std::string challengeFailure(const QString& email) {
    return failureOf(passwordless_.requestEmailOtp(email));
  }
};

TEST_F(SignInGatewaysTest, ChallengeRequestsAndReplies) {
  struct Case {
    const char* name;
    QString email;
    // Empty for an address that must be refused locally; the loop then expects no request at all.
    std::optional<HttpPostResult> reply;
    std::string outcome;
  };
  // Chained arg calls fill the lowest-numbered marker that is left, so the id has to go in first
  // and expiresIn second.
  const QString ok = QStringLiteral(R"({"challengeId":"%1","expiresIn":%2})");
  // The rows sit on both sides of each limit. "@example.com" has 12 characters, so 308 more make
  // 320, which is accepted, and 309 make 321, which is not; expiresIn passes at 1 and 3600 and
  // fails at 0 and 3601. A registration code counts only together with its own status: closed is
  // passed on under 403 but becomes login.unavailable under 409.
  const std::vector<Case> cases = {
      {"321 characters", QString(309, 'a') + "@example.com", std::nullopt, "login.invalid"},
      {"no @", QStringLiteral("user.example.com"), std::nullopt, "login.invalid"},
      {"320 characters", QString(308, 'a') + "@example.com",
       HttpPostResult{202, ok.arg(kChallengeId).arg(1)}, "none"},
      {"expiresIn 0", kEmail, HttpPostResult{202, ok.arg(kChallengeId).arg(0)},
       "login.unavailable"},
      {"expiresIn 3601", kEmail, HttpPostResult{202, ok.arg(kChallengeId).arg(3601)},
       "login.unavailable"},
      {"expiresIn 3600", kEmail, HttpPostResult{202, ok.arg(kChallengeId).arg(3600)}, "none"},
      {"upper-case id", kEmail, HttpPostResult{202, ok.arg(kChallengeId.toUpper()).arg(60)},
       "login.unavailable"},
      {"200", kEmail, HttpPostResult{200, ok.arg(kChallengeId).arg(60)}, "login.unavailable"},
      {"closed under 403", kEmail, FakeSignInService::error(403, "signup.registration_closed"),
       "signup.registration_closed"},
      {"full under 409", kEmail, FakeSignInService::error(409, "signup.registration_full"),
       "signup.registration_full"},
      {"closed under 409", kEmail, FakeSignInService::error(409, "signup.registration_closed"),
       "login.unavailable"},
  };
  for (const Case& testCase : cases) {
    // Requests pile up over the whole loop, so each row is judged by the growth from this point.
    // The list never shrinks here, so the unsigned subtraction below cannot wrap.
    const std::size_t before = service_.requests.size();
    if (testCase.reply) {
      const HttpPostResult reply = *testCase.reply;
      // The lambda owns a copy of the reply because it stays in the queue until a request for the
      // path takes it out.
      service_.script(kChallenges, [reply](const ServiceRequest&) {
        return Future<HttpPostResult>::ready(reply);
      });
    }
    EXPECT_EQ(challengeFailure(testCase.email), testCase.outcome) << testCase.name;
    // This also guards the later rows: a script that no request consumed would stay at the front
    // of the queue and answer the next row.
    EXPECT_EQ(service_.requests.size() - before, testCase.reply ? 1u : 0u) << testCase.name;
  }
  const ServiceRequest& request = service_.requests.back();
  EXPECT_EQ(request.headers, (HttpHeaderList{{"content-type", "application/json"}}));
}

TEST_F(SignInGatewaysTest, ChallengeIsObservedAsSignInEvents) {
  // With no script queued, the fake's built-in challenge answer applies, and its status is the 202
  // expected in the second event.
  run(passwordless_.requestEmailOtp(kEmail));
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("outcome").asString(), "started");
  EXPECT_EQ(events[0].at("operation").asString(), "otpChallengeRequest");
  EXPECT_EQ(events[1].at("outcome").asString(), "succeeded");
  EXPECT_EQ(events[1].at("httpStatus").asInt(), 202);
}

TEST_F(SignInGatewaysTest, RefreshChecksTheTokenAndReadsTheReplyStrictly) {
  // A token of 4097 characters and an empty one are both refused before sending, which the empty
  // request list confirms.
  EXPECT_EQ(failureOf(sessions_.refreshSession(QString(4097, 'r'))), "auth.invalid_session");
  EXPECT_EQ(failureOf(sessions_.refreshSession(QString())), "auth.invalid_session");
  EXPECT_TRUE(service_.requests.empty());

  const auto reply = [](const char* json) { return HttpPostResult{200, QString::fromUtf8(json)}; };
  const QString user = kUserId;
  // Known authentication codes are passed on, whether they come in error.code or in detail, while
  // an unknown code under 401 becomes auth.invalid_session. A 500 gives auth.unavailable, but a
  // 200 with an unusable body gives auth.invalid_session. The lifetime limit is 86400 seconds:
  // that value passes, 86401 and 0 do not.
  const std::vector<std::pair<HttpPostResult, std::string>> cases = {
      {FakeSignInService::error(401, "authentication.session_replayed"),
       "authentication.session_replayed"},
      {FakeSignInService::error(401, "authentication.other"), "auth.invalid_session"},
      {HttpPostResult{401, R"({"detail":"authentication.token_invalid"})"},
       "authentication.token_invalid"},
      {HttpPostResult{500, {}}, "auth.unavailable"},
      {reply("[]"), "auth.invalid_session"},
      {FakeSignInService::sessionReply("a", "r", 0), "auth.invalid_session"},
      {FakeSignInService::sessionReply("a", "r", 86401), "auth.invalid_session"},
      {FakeSignInService::sessionReply(QString(4097, 'a'), "r", 60), "auth.invalid_session"},
      {FakeSignInService::sessionReply("a", "r", 86400), "none"},
  };
  for (const auto& [result, code] : cases) {
    service_.script(
        QStringLiteral("/v1/auth/sessions/refresh"),
        [result = result](const ServiceRequest&) { return Future<HttpPostResult>::ready(result); });
    EXPECT_EQ(failureOf(sessions_.refreshSession(QStringLiteral("rt"))), code)
        << result.body.toStdString();
  }
  // This reply would pass as built, so the changed case of the token type is the sole reason for
  // the failure: the comparison is case-sensitive.
  HttpPostResult lower = FakeSignInService::sessionReply("a", "r", 60);
  lower.body.replace(QLatin1String("Bearer"), QLatin1String("bearer"));
  service_.script(QStringLiteral("/v1/auth/sessions/refresh"),
                  [lower](const ServiceRequest&) { return Future<HttpPostResult>::ready(lower); });
  EXPECT_EQ(failureOf(sessions_.refreshSession(QStringLiteral("rt"))), "auth.invalid_session");
  // The first recorded request belongs to the first row of the table, since the two calls at the
  // top of the test sent nothing.
  EXPECT_EQ(service_.requests.front().json(), Value(ValueMap{{"refreshToken", "rt"}}));
}

TEST_F(SignInGatewaysTest, ValidationRequiresThisUser) {
  const AuthSession session = AuthSession::create(kUserId, opaqueToken(), QString(), now());
  // The reply names a fresh random user, so a well-formed 200 is still rejected because its userId
  // is not the session's.
  service_.reply(QStringLiteral("/v3/auth/session/validate"), 200,
                 QStringLiteral(R"({"userId":"%1"})").arg(uuid()));
  EXPECT_EQ(failureOf(sessions_.validateSession(session)), "auth.invalid_session");
  const ServiceRequest& request = service_.requests.back();
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.headers,
            (HttpHeaderList{{"authorization", "Bearer " + session.idToken().toUtf8()}}));
  // A server error has to stay distinct from a rejected session, so that a caller can tell an
  // outage from a session that has ended.
  service_.reply(QStringLiteral("/v3/auth/session/validate"), 503);
  EXPECT_EQ(failureOf(sessions_.validateSession(session)), "auth.unavailable");
}

TEST_F(SignInGatewaysTest, RevocationsSendExactlyTheirHeadersAndBodies) {
  // The order of these four calls fixes the indexes used below. The tokens were never issued, but
  // the fake's revoke accepts an unknown token the first time it sees it, and the three tokens
  // differ, so none is answered as already revoked.
  run(sessions_.revokeSession(QStringLiteral("id")));
  run(sessions_.revokeOpaqueSession(QStringLiteral("op")));
  run(sessions_.revokeNativeToken(QStringLiteral("n2.x")));
  run(operations_.revoke(QStringLiteral("op-1")));
  ASSERT_EQ(service_.requests.size(), 4u);
  EXPECT_EQ(service_.requests[0].path, "/v1/auth/sessions/revoke");
  // The two bearer revocations differ on the wire: this one has an empty body with a content type,
  // the opaque one sends "{}" without a content type.
  EXPECT_EQ(service_.requests[0].body, QByteArray());
  EXPECT_EQ(service_.requests[0].headers,
            (HttpHeaderList{{"authorization", "Bearer id"}, {"content-type", "application/json"}}));
  EXPECT_EQ(service_.requests[1].headers, (HttpHeaderList{{"authorization", "Bearer op"}}));
  EXPECT_EQ(service_.requests[1].body, "{}");
  EXPECT_EQ(service_.requests[2].body, R"({"refreshToken":"n2.x"})");
  const ServiceRequest& signed_ = service_.requests[3];
  EXPECT_EQ(signed_.body,
            QStringLiteral(R"({"operationId":"op-1","tenantId":"%1"})").arg(kTenantId).toUtf8());
  EXPECT_EQ(signed_.headers.size(), 5u);
  EXPECT_EQ(signed_.header("x-nuvrel-device-key").size(), 43);
  // A token without the native form and one of 4097 characters are refused locally, so the request
  // count stays at four.
  EXPECT_EQ(failureOf(sessions_.revokeNativeToken(QStringLiteral("rt"))), "auth.invalid_session");
  EXPECT_EQ(failureOf(sessions_.revokeSession(QString(4097, 'i'))), "auth.invalid_session");
  EXPECT_EQ(service_.requests.size(), 4u);
}

TEST_F(SignInGatewaysTest, OperationRevokeAcceptsOnlyTheExactAcceptedBody) {
  // Key order does not matter, as the first row shows, but the content does: another retryAfter,
  // an extra key or 1.0 in place of the integer 1 is refused. A 204 is no substitute for the 202,
  // and a bare 401 has a failure code of its own.
  const std::vector<std::pair<HttpPostResult, std::string>> cases = {
      {HttpPostResult{202, R"({"retryAfter":1,"status":"accepted"})"}, "none"},
      {HttpPostResult{202, R"({"status":"accepted","retryAfter":2})"}, "auth.unavailable"},
      {HttpPostResult{202, R"({"status":"accepted","retryAfter":1,"x":0})"}, "auth.unavailable"},
      {HttpPostResult{202, R"({"status":"accepted","retryAfter":1.0})"}, "auth.unavailable"},
      {HttpPostResult{401, {}}, "authentication.operation_invalid"},
      {HttpPostResult{204, {}}, "auth.unavailable"},
  };
  for (const auto& [result, code] : cases) {
    service_.script(
        QStringLiteral("/v1/auth/session-operations/revoke"),
        [result = result](const ServiceRequest&) { return Future<HttpPostResult>::ready(result); });
    EXPECT_EQ(failureOf(operations_.revoke(QStringLiteral("op"))), code)
        << result.body.toStdString();
  }
  run(rotation_.revokeRotation(QString(43, 'k'), QStringLiteral("op")));
  EXPECT_EQ(service_.requests.back().json().get("clientPublicKey")->asString(),
            std::string(43, 'k'));
}

TEST_F(SignInGatewaysTest, AlreadyRevokedCountsAsDoneForEveryRevocation) {
  for (const char* code : {"authentication.session_revoked", "authentication.session_replayed"}) {
    for (const char* path :
         {"/v1/auth/sessions/revoke", "/v3/auth/session/revoke", "/v2/auth/revoke"}) {
      // Each round queues one reply for each of the three paths, and the three calls below use
      // them up before the next code is tried.
      const HttpPostResult reply = FakeSignInService::error(401, code);
      service_.script(
          path, [reply](const ServiceRequest&) { return Future<HttpPostResult>::ready(reply); });
    }
    // The two outcomes differ on purpose in the expectations: revokeSession hands the code to its
    // caller, while the other two treat a session that is already revoked or replayed as success.
    EXPECT_EQ(failureOf(sessions_.revokeSession(QStringLiteral("id"))), code);
    EXPECT_EQ(failureOf(sessions_.revokeOpaqueSession(QStringLiteral("op"))), "none");
    EXPECT_EQ(failureOf(sessions_.revokeNativeToken(QStringLiteral("n2.x"))), "none");
  }
  // A 401 without a code does not show that the token was revoked, so it must not count as done.
  service_.reply(QStringLiteral("/v2/auth/revoke"), 401);
  EXPECT_EQ(failureOf(sessions_.revokeNativeToken(QStringLiteral("n2.x"))), "auth.unavailable");
}

TEST_F(SignInGatewaysTest, TenantAndOriginAreCheckedAtConstruction) {
  // Empty, upper-case and non-UUID tenants are each refused by both constructors, so a bad setting
  // shows up before any request is made.
  for (const QString& tenant : {QString(), kTenantId.toUpper(), QStringLiteral("tenant")}) {
    EXPECT_THROW(
        ControlPlaneSessionOperationGateway(origin_, false, signer_, store_, tenant, environment_),
        AuthFailure);
    EXPECT_THROW(
        ControlPlaneDeviceKeyRotationGateway(store_, store_, origin_, false, tenant, environment_),
        AuthFailure);
  }
  // EXPECT_THROW checks just the exception type, so the failure code is read in a separate catch.
  try {
    ControlPlaneSessionOperationGateway(origin_, false, signer_, store_, QStringLiteral("x"),
                                        environment_);
  } catch (const AuthFailure& failure) {
    EXPECT_EQ(failure.code(), "auth.not_configured");
  }
  // A refused origin raises ArgumentError, not the AuthFailure used for a bad tenant. Plain http
  // is turned down for a remote host here and accepted for the loopback address with the flag set.
  EXPECT_THROW(ControlPlaneSessionGateway(QUrl("http://example.com"), false, signer_, environment_),
               ArgumentError);
  EXPECT_NO_THROW(
      ControlPlaneSessionGateway(QUrl("http://127.0.0.1:8443"), true, signer_, environment_));
}

TEST_F(SignInGatewaysTest, StagingEnrollmentExistsOnlyForTheCheckedInStagingEntry) {
  // Walking the whole catalog means a newly added entry is checked too. The two rules differ:
  // enrollment exists for staging alone, while trial eligibility covers each environment except
  // development.
  for (const RuntimeEnvironmentManifest& entry : RuntimeEnvironmentCatalog::checkedIn()) {
    const bool staging = entry.name() == RuntimeEnvironmentName::staging;
    EXPECT_EQ(ControlPlaneStagingMacEnrollmentGateway::forRuntime(entry, service_) != nullptr,
              staging);
    EXPECT_EQ(StagingTrialClaimEligibility::forCustomerTrial(entry).isEligible(),
              entry.name() != RuntimeEnvironmentName::development);
  }
}

}  // namespace
}  // namespace nuvrel::app::test

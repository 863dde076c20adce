// Every endpoint of the fake control plane: the accepted request and its answer, and each
// refused shape with its status and error code.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testing/control_plane/tests/control_plane_scenario.h"

namespace nuvrel::fake::test {
namespace {

using Build = std::function<HttpRequest(Scenario&)>;

// One row of the table. The request is stored as a function, not a value, because it depends on
// tokens and ids that exist only once a test has created its Scenario. The function may also
// change the service's state before it returns the request.
struct EndpointCase {
  const char* name;
  Build request;
  int status;
  // Empty for a success; otherwise the error body's code.
  const char* code = "";
  // For a success with a body: its keys, in order.
  std::vector<std::string> keys = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const EndpointCase& endpointCase, std::ostream* os) { *os << endpointCase.name; }

// A complete body for the exchange endpoints. Refusal cases start from it and spoil one field, so
// the expected error can be traced to that field.
Value exchangeBody(const QString& email, const QString& challengeId, const QString& code) {
  return ValueMap{{"email", email.toStdString()},
                  {"challengeId", challengeId.toStdString()},
                  {"otp", code.toStdString()},
                  {"operationId", std::string(43, 'o')},
                  {"termsVersion", "2026-09-29"},
                  {"privacyVersion", "2026-09-29"},
                  {"acceptedAt", "2026-01-01T00:00:00.000Z"}};
}

// Requests a challenge for the demo account and answers with the given body changes.
HttpRequest exchange(Scenario& s, const std::function<void(ValueMap&, const QString&)>& edit) {
  // This first request is really handled by the plane while the second is still being built,
  // because the exchange needs the challenge id from its reply.
  const HttpResponse challenge = s.send(RequestBuilder("POST", "/v2/auth/signup/email/challenges")
                                            .json(ValueMap{{"email", kDemoEmail.toStdString()}}));
  const QString id = QString::fromStdString(bodyOf(challenge).get("challengeId")->asString());
  // The code is not part of the reply, so it is read from the plane. Dereferencing the result
  // requires the challenge above to have produced a code for this address.
  Value body = exchangeBody(kDemoEmail, id, *s.plane.lastCode(kDemoEmail));
  // The edit changes the map in place before it is serialised. It also receives the correct code,
  // so that a case can choose one that differs.
  edit(body.asMap(), *s.plane.lastCode(kDemoEmail));
  return RequestBuilder("POST", "/v2/auth/signup/email/exchange").json(body);
}

// Leaves the platform header out on purpose: some endpoints are expected to refuse it, so callers
// that need it add it themselves.
RequestBuilder authed(Scenario& s, QByteArray method, const QString& path) {
  return RequestBuilder(std::move(method), path).bearer(s.demo.identityToken);
}

RequestBuilder connectionGet(Scenario& s, const QString& path) {
  return authed(s, "GET", path).platform();
}

Value registerBody(const QString& installationId) {
  return ValueMap{{"installationId", installationId.toStdString()},
                  {"platform", "macos"},
                  {"appVersion", "1.0.122"},
                  {"deviceName", "Nuvrel Mac"}};
}

// Each call draws a new idempotency key, so two registrations do not share one. Cases override or
// drop single headers on the returned builder.
RequestBuilder registration(const QString& token, const QString& installationId) {
  return RequestBuilder("POST", "/v2/devices/register")
      .bearer(token)
      .platform()
      .idempotencyKey(Scenario::key("device-register-"))
      .json(registerBody(installationId));
}

// The key is derived from the operation id with its dashes removed: an id grouped 8-4-4-4-12 gives
// "connection-stop-" plus 32 characters. The id is copied first because remove() changes the
// string it is called on.
RequestBuilder stop(Scenario& s, const QString& operationId, const Value& body) {
  return authed(s, "POST", "/v2/connections/" + operationId + "/stop")
      .platform()
      .idempotencyKey(QStringLiteral("connection-stop-") + QString(operationId).remove('-'))
      .json(body);
}

// Runs when the tests are registered, before any Scenario exists, so anything that depends on the
// service has to stay inside the lambdas.
std::vector<EndpointCase> cases() {
  // Differs from the installation the Scenario has already registered, so using it asks for a
  // second device. The lambdas capture it by value because they outlive this function.
  const QString newInstallation = QStringLiteral("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
  return {
      // --- Sign-in ---
      {"challenge_accepted",
       [](Scenario&) -> HttpRequest {
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", "someone@example.com"}});
       },
       202,
       "",
       {"challengeId", "expiresIn"}},
      {"challenge_extra_field",
       [](Scenario&) -> HttpRequest {
         // The address alone is accepted above, so the additional field is what causes the
         // refusal.
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", "someone@example.com"}, {"locale", "en"}});
       },
       400, "request.validation_failed"},
      {"challenge_email_not_normalised",
       [](Scenario&) -> HttpRequest {
         // Same address as the accepted case apart from two capital letters: the endpoint is
         // expected to refuse it, not to lower-case it.
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", "Someone@Example.com"}});
       },
       400, "request.validation_failed"},
      {"challenge_email_of_wrong_type",
       [](Scenario&) -> HttpRequest {
         // A number where text is required must give the ordinary validation error.
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", 7}});
       },
       400, "request.validation_failed"},
      {"challenge_without_content_type",
       [](Scenario&) -> HttpRequest {
         // The header has to be removed after json(), which sets it. The body stays valid, so the
         // 415 comes from the missing type alone.
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", "someone@example.com"}})
             .without("content-type");
       },
       415, "request.unsupported_media_type"},
      {"challenge_with_bearer",
       [](Scenario& s) -> HttpRequest {
         // The token belongs to a live session, yet the request is refused: this endpoint expects
         // no credentials at all.
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .bearer(s.demo.identityToken)
             .json(ValueMap{{"email", "someone@example.com"}});
       },
       400, "request.validation_failed"},
      {"challenge_registration_closed",
       [](Scenario& s) -> HttpRequest {
         // State is changed while the request is being built, so it is in force when the test
         // sends it. The change ends with this test's Scenario.
         s.plane.setRegistrationStatus(QStringLiteral("closed"));
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", "someone@example.com"}});
       },
       403, "signup.registration_closed"},
      {"challenge_registration_full",
       [](Scenario& s) -> HttpRequest {
         // Same request as for "closed", but a full registration is expected to answer 409 where a
         // closed one answers 403.
         s.plane.setRegistrationStatus(QStringLiteral("full"));
         return RequestBuilder("POST", "/v2/auth/signup/email/challenges")
             .json(ValueMap{{"email", "someone@example.com"}});
       },
       409, "signup.registration_full"},
      {"exchange_accepted",
       [](Scenario& s) { return exchange(s, [](ValueMap&, auto&) {}); },
       200,
       "",
       {"userId", "accessToken", "refreshToken", "tokenType", "expiresIn"}},
      {"exchange_wrong_code",
       [](Scenario& s) {
         return exchange(s, [](ValueMap& body, const QString& code) {
           // Picks a code sure to be wrong: normally "000000", but "111111" if the issued code
           // happens to be "000000".
           body.set("otp", code == "000000" ? "111111" : "000000");
         });
       },
       400, "login.invalid"},
      {"exchange_missing_operation",
       [](Scenario& s) {
         // Drops the field entirely instead of blanking it, while the code and the challenge stay
         // correct.
         return exchange(s, [](ValueMap& body, auto&) { body.remove("operationId"); });
       },
       400, "request.validation_failed"},
      {"exchange_old_terms",
       [](Scenario& s) {
         // Any version other than the one in exchangeBody would differ; the refusal has its own
         // consent code, not the general validation one.
         return exchange(s, [](ValueMap& body, auto&) { body.set("termsVersion", "2025-01-01"); });
       },
       400, "signup.consent_required"},
      {"exchange_v3_without_installation",
       [](Scenario& s) -> HttpRequest {
         // Reuses the valid v2 body under the v3 path. That body carries no installation field,
         // which is what v3 is expected to miss.
         HttpRequest request = exchange(s, [](ValueMap&, auto&) {});
         request.path = QStringLiteral("/v3/auth/email/exchange");
         return request;
       },
       400, "request.validation_failed"},
      {"refresh_accepted",
       [](Scenario& s) -> HttpRequest {
         // The refresh token travels in the body and no bearer is sent, so the call does not
         // depend on a current access token.
         return RequestBuilder("POST", "/v1/auth/sessions/refresh")
             .json(ValueMap{{"refreshToken", s.demo.refreshToken.toStdString()}});
       },
       200,
       "",
       {"userId", "accessToken", "refreshToken", "tokenType", "expiresIn"}},
      {"refresh_token_pair_accepted",
       [](Scenario& s) -> HttpRequest {
         // Issues a second session of another kind for the same account. The same endpoint must
         // accept its token and answer with the same keys as for the native session.
         const auto pair = s.plane.issueSession(kDemoEmail, Session::Kind::kTokenPair);
         return RequestBuilder("POST", "/v1/auth/sessions/refresh")
             .json(ValueMap{{"refreshToken", pair.refreshToken.toStdString()}});
       },
       200,
       "",
       {"userId", "accessToken", "refreshToken", "tokenType", "expiresIn"}},
      {"refresh_unknown_token",
       [](Scenario&) -> HttpRequest {
         // Expected to get as far as the token lookup and fail there, hence 401 and not 400.
         return RequestBuilder("POST", "/v1/auth/sessions/refresh")
             .json(ValueMap{{"refreshToken", "n2.unknown"}});
       },
       401, "authentication.token_invalid"},
      {"refresh_token_too_long",
       [](Scenario&) -> HttpRequest {
         // At 4097 characters the token is refused for its shape with 400, unlike the short
         // unknown token above, which gets 401.
         return RequestBuilder("POST", "/v1/auth/sessions/refresh")
             .json(ValueMap{{"refreshToken", std::string(4097, 'n')}});
       },
       400, "request.validation_failed"},
      {"revoke_session_accepted",
       [](Scenario& s) -> HttpRequest {
         // Sends the content type but no body. The success is a 204, so the row lists no keys.
         return authed(s, "POST", "/v1/auth/sessions/revoke")
             .header("content-type", "application/json");
       },
       204},
      {"revoke_session_with_body",
       [](Scenario& s) -> HttpRequest {
         // Even an empty object counts as a body here, so the request that succeeds above is
         // refused once json() adds one.
         return authed(s, "POST", "/v1/auth/sessions/revoke").json(ValueMap{});
       },
       400, "request.validation_failed"},
      {"native_revoke_accepted",
       [](Scenario& s) -> HttpRequest {
         return RequestBuilder("POST", "/v2/auth/revoke")
             .json(ValueMap{{"refreshToken", s.demo.refreshToken.toStdString()}});
       },
       204},
      {"native_revoke_not_native",
       [](Scenario&) -> HttpRequest {
         // The token is not of the native form, and the answer is a validation error, not an
         // authentication one.
         return RequestBuilder("POST", "/v2/auth/revoke")
             .json(ValueMap{{"refreshToken", "opaque-v3"}});
       },
       400, "request.validation_failed"},
      {"validate_opaque_accepted",
       [](Scenario& s) -> HttpRequest {
         // This endpoint takes an opaque session, so one is issued here in addition to the
         // Scenario's native ones. rawBody() sets no content type, and the request is still
         // expected to succeed.
         const auto opaque = s.plane.issueSession(kDemoEmail, Session::Kind::kOpaque);
         return RequestBuilder("POST", "/v3/auth/session/validate")
             .bearer(opaque.identityToken)
             .rawBody("{}");
       },
       200,
       "",
       {"userId"}},
      {"validate_native_session",
       [](Scenario& s) -> HttpRequest {
         // Same body as the accepted case, but with the native token: the kind of session decides
         // the 401.
         return authed(s, "POST", "/v3/auth/session/validate").rawBody("{}");
       },
       401, "authentication.token_invalid"},
      {"revoke_opaque_accepted",
       [](Scenario& s) -> HttpRequest {
         // The session is created for this case alone, and revoking it is expected to return no
         // body.
         const auto opaque = s.plane.issueSession(kDemoEmail, Session::Kind::kOpaque);
         return RequestBuilder("POST", "/v3/auth/session/revoke")
             .bearer(opaque.identityToken)
             .json(ValueMap{});
       },
       204},
      {"session_operation_unknown",
       [](Scenario& s) -> HttpRequest {
         // No operation has been added to the plane, so the well-formed id of 43 characters
         // matches nothing.
         return RequestBuilder("POST", "/v1/auth/session-operations/revoke")
             .json(ValueMap{{"tenantId", s.plane.options().tenantId.toStdString()},
                            {"operationId", std::string(43, 'q')}});
       },
       401, "authentication.operation_invalid"},
      {"session_operation_without_proof",
       [](Scenario& s) -> HttpRequest {
         // Adds the very operation that the previous case could not find. The same request then
         // gets one step further and is refused for the missing device proof.
         s.plane.addSessionOperation(kDemoEmail, QString(43, 'q'));
         return RequestBuilder("POST", "/v1/auth/session-operations/revoke")
             .json(ValueMap{{"tenantId", s.plane.options().tenantId.toStdString()},
                            {"operationId", std::string(43, 'q')}});
       },
       401, "authentication.device_proof_required"},
      {"session_operation_other_tenant",
       [](Scenario&) -> HttpRequest {
         // The tenant differs from the one in the plane's options. The expected 400, where an
         // unknown operation gives 401, shows that the tenant is judged first.
         return RequestBuilder("POST", "/v1/auth/session-operations/revoke")
             .json(ValueMap{{"tenantId", "11111111-2222-4333-8444-555555555555"},
                            {"operationId", std::string(43, 'q')}});
       },
       400, "request.validation_failed"},
      {"registration_status_accepted",
       [](Scenario&) -> HttpRequest {
         // The accept header is required: the next case sends the same request without it and
         // expects 406.
         return RequestBuilder("GET", "/v1/public/registration")
             .header("accept", "application/json");
       },
       200,
       "",
       {"status"}},
      {"registration_status_without_accept",
       [](Scenario&) -> HttpRequest { return RequestBuilder("GET", "/v1/public/registration"); },
       406, "request.not_acceptable"},
      // --- Customer and billing ---
      {"checkout_accepted",
       [](Scenario& s) -> HttpRequest {
         // Uses the blocked account because the demo account is expected to be told that it is
         // already subscribed.
         return RequestBuilder("POST", "/v1/billing/checkout-sessions")
             .bearer(s.blocked.identityToken)
             .platform()
             .json(ValueMap{{"planCode", "personal_annual_hkd"}});
       },
       200,
       "",
       {"url", "expiresAt"}},
      {"checkout_unknown_plan",
       [](Scenario& s) -> HttpRequest {
         return RequestBuilder("POST", "/v1/billing/checkout-sessions")
             .bearer(s.blocked.identityToken)
             .platform()
             .json(ValueMap{{"planCode", "personal_weekly_hkd"}});
       },
       400, "request.validation_failed"},
      {"checkout_without_platform",
       [](Scenario& s) -> HttpRequest {
         // The plan is valid and the bearer is present, so only the absent platform header can
         // cause the refusal.
         return RequestBuilder("POST", "/v1/billing/checkout-sessions")
             .bearer(s.blocked.identityToken)
             .json(ValueMap{{"planCode", "personal_annual_hkd"}});
       },
       400, "request.validation_failed"},
      {"checkout_already_subscribed",
       [](Scenario& s) -> HttpRequest {
         return authed(s, "POST", "/v1/billing/checkout-sessions")
             .platform()
             .json(ValueMap{{"planCode", "personal_monthly_hkd"}});
       },
       409, "billing.already_subscribed"},
      {"checkout_completed",
       [](Scenario& s) -> HttpRequest {
         // Completing the checkout first turns the cancellation below from a 204 into a 409: a
         // finished checkout can no longer be cancelled.
         s.plane.completeCheckout(kBlockedEmail);
         return RequestBuilder("DELETE", "/v1/billing/checkout-sessions")
             .bearer(s.blocked.identityToken)
             .platform();
       },
       409, "billing.checkout_completed"},
      {"checkout_cancel_accepted",
       [](Scenario& s) -> HttpRequest {
         return RequestBuilder("DELETE", "/v1/billing/checkout-sessions")
             .bearer(s.blocked.identityToken)
             .platform();
       },
       204},
      {"portal_accepted",
       [](Scenario& s) -> HttpRequest {
         // Sets body and content type separately, since rawBody() does not add the type.
         return authed(s, "POST", "/v1/billing/portal-sessions")
             .platform()
             .idempotencyKey(QStringLiteral("portal-0123456789abcdef"))
             .rawBody("{}")
             .header("content-type", "application/json");
       },
       200,
       "",
       {"url"}},
      {"portal_without_key",
       [](Scenario& s) -> HttpRequest {
         // Identical to the accepted request apart from the key, which this endpoint insists on.
         return authed(s, "POST", "/v1/billing/portal-sessions").platform().json(ValueMap{});
       },
       400, "request.validation_failed"},
      {"portal_key_too_short",
       [](Scenario& s) -> HttpRequest {
         // The key has 7 characters, against 23 in the accepted case.
         return authed(s, "POST", "/v1/billing/portal-sessions")
             .platform()
             .idempotencyKey(QStringLiteral("portal1"))
             .json(ValueMap{});
       },
       400, "request.validation_failed"},
      {"portal_not_a_customer",
       [](Scenario& s) -> HttpRequest {
         // The request is well formed, so the answer is a 409 about the account's state, not a
         // 400.
         return RequestBuilder("POST", "/v1/billing/portal-sessions")
             .bearer(s.blocked.identityToken)
             .platform()
             .idempotencyKey(QStringLiteral("portal-0123456789abcdef"))
             .json(ValueMap{});
       },
       409, "billing.portal_unavailable"},
      {"billing_summary_accepted",
       [](Scenario& s) -> HttpRequest {
         // The keys in this row are compared in order, so moving a field in the answer fails the
         // case as surely as dropping one.
         return authed(s, "GET", "/v1/billing/summary").platform();
       },
       200,
       "",
       {"environment", "canCheckout", "canManage", "plans", "status", "reason", "pendingCheckout"}},
      {"release_accepted",
       [](Scenario&) -> HttpRequest {
         // The query is written into the path here; the builder's constructor separates the two.
         return RequestBuilder("GET", "/v1/client-releases/macos?appVersion=1.0.122");
       },
       200,
       "",
       {"platform", "minimumSupportedVersion", "recommendedVersion", "compatibility",
        "maintenance"}},
      {"release_with_bearer",
       [](Scenario& s) -> HttpRequest {
         // A valid token is refused as well: the release check is expected to be anonymous.
         return authed(s, "GET", "/v1/client-releases/macos?appVersion=1.0.122");
       },
       400, "request.validation_failed"},
      {"release_with_platform_header",
       [](Scenario&) -> HttpRequest {
         // The platform is already named in the path, and repeating it as a header is an error
         // here, unlike on the connection endpoints.
         return RequestBuilder("GET", "/v1/client-releases/macos?appVersion=1.0.122").platform();
       },
       400, "request.validation_failed"},
      {"release_bad_version",
       [](Scenario&) -> HttpRequest {
         // Two version parts instead of three, refused as malformed before any release is
         // compared.
         return RequestBuilder("GET", "/v1/client-releases/macos?appVersion=1.0");
       },
       400, "request.validation_failed"},
      {"release_unknown_platform",
       [](Scenario&) -> HttpRequest {
         // A platform without a release is a 404, not a validation error, although the version is
         // well formed.
         return RequestBuilder("GET", "/v1/client-releases/windows?appVersion=1.0.122");
       },
       404, "release.not_found"},
      {"staging_claim_accepted",
       [newInstallation](Scenario& s) -> HttpRequest {
         return RequestBuilder("POST", "/v1/customer/free-access/staging-claim")
             .bearer(s.blocked.identityToken)
             .idempotencyKey(QStringLiteral("claim-0123456789abcdef"))
             .json(ValueMap{{"installationId", newInstallation.toStdString()},
                            {"startOnFirstConnection", true}});
       },
       204},
      {"staging_claim_ineligible",
       [](Scenario& s) -> HttpRequest {
         // The demo account is the one refused here, while the blocked account may claim. Its
         // empty body is not what is reported, since the code names eligibility.
         return authed(s, "POST", "/v1/customer/free-access/staging-claim")
             .idempotencyKey(QStringLiteral("claim-0123456789abcdef"))
             .json(ValueMap{});
       },
       409, "free_access.ineligible"},
      {"device_revoke_accepted",
       [](Scenario& s) -> HttpRequest {
         // The device id appears twice, in the path and as a confirmation in the body, and the two
         // must agree.
         return authed(s, "POST", "/v1/customer/devices/" + s.deviceId + "/revoke")
             .idempotencyKey(QStringLiteral("revoke-0123456789abcdef"))
             .json(ValueMap{{"confirmDeviceId", s.deviceId.toStdString()}});
       },
       200,
       "",
       {"credentialState"}},
      {"device_revoke_confirm_mismatch",
       [](Scenario& s) -> HttpRequest {
         // The confirmation is the Scenario's installation id: a well-formed id, but not the
         // device's, so the comparison and not the format is tested.
         return authed(s, "POST", "/v1/customer/devices/" + s.deviceId + "/revoke")
             .idempotencyKey(QStringLiteral("revoke-0123456789abcdef"))
             .json(ValueMap{{"confirmDeviceId", "0f5e6d7c-8b9a-4c1d-9e2f-3a4b5c6d7e8f"}});
       },
       400, "request.validation_failed"},
      {"device_revoke_other_account",
       [](Scenario& s) -> HttpRequest {
         // Path and confirmation agree, but the device belongs to the demo account. The answer is
         // 404, the same as for a device that does not exist, and not 403.
         return RequestBuilder("POST", "/v1/customer/devices/" + s.deviceId + "/revoke")
             .bearer(s.blocked.identityToken)
             .idempotencyKey(QStringLiteral("revoke-0123456789abcdef"))
             .json(ValueMap{{"confirmDeviceId", s.deviceId.toStdString()}});
       },
       404, "customer.device_not_found"},
      {"devices_accepted",
       [](Scenario& s) -> HttpRequest { return authed(s, "GET", "/v1/customer/devices"); },
       200,
       "",
       {"devices"}},
      {"devices_with_platform_header",
       [](Scenario& s) -> HttpRequest {
         // The header that other endpoints demand is refused on this one, so a client cannot
         // simply attach it everywhere.
         return authed(s, "GET", "/v1/customer/devices").platform();
       },
       400, "request.validation_failed"},
      {"credential_state_accepted",
       [](Scenario& s) -> HttpRequest {
         return authed(s, "GET", "/v1/customer/devices/" + s.deviceId + "/credential-state");
       },
       200,
       "",
       {"commandIds", "operation", "generation", "status", "updatedAt"}},
      {"credential_state_upper_case_id",
       [](Scenario& s) -> HttpRequest {
         // Upper-casing changes the letters among the hex digits. The id must be refused as
         // malformed instead of being matched without regard to case.
         return authed(s, "GET",
                       "/v1/customer/devices/" + s.deviceId.toUpper() + "/credential-state");
       },
       400, "request.validation_failed"},
      {"usage_accepted",
       [](Scenario& s) -> HttpRequest { return authed(s, "GET", "/v1/customer/usage"); },
       200,
       "",
       {"periodStart", "periodEnd", "measuredAt", "usedBytes", "remainingBytes", "limitBytes",
        "warningAtBytes", "state"}},
      {"usage_without_period",
       [](Scenario& s) -> HttpRequest {
         // The token is accepted, but the blocked account has no usage period to report, so the
         // answer is 403 and not an empty summary.
         return RequestBuilder("GET", "/v1/customer/usage").bearer(s.blocked.identityToken);
       },
       403, "quota.period_unavailable"},
      {"entitlement_accepted",
       [](Scenario& s) -> HttpRequest { return authed(s, "GET", "/v1/customer/entitlement"); },
       200,
       "",
       {"planCode", "source", "state", "currentPeriodEnd", "cancelAtPeriodEnd", "graceUntil",
        "issuedAt", "expiresAt", "deviceLimit"}},
      {"entitlement_without_bearer",
       [](Scenario&) -> HttpRequest { return RequestBuilder("GET", "/v1/customer/entitlement"); },
       401, "authentication.token_invalid"},
      {"entitlement_revoked_elsewhere",
       [](Scenario& s) -> HttpRequest {
         // Revokes the token before it is used. A revoked session has its own code, which lets a
         // client tell it from a token that is merely invalid.
         s.plane.revokeSession(s.demo.identityToken);
         return authed(s, "GET", "/v1/customer/entitlement");
       },
       401, "authentication.session_revoked"},
      {"entitlement_after_the_service_lost_its_sessions",
       [](Scenario& s) -> HttpRequest {
         // Here the plane no longer knows the session at all, so the same request gets the general
         // invalid-token code instead of the revoked one.
         s.plane.forgetSessions(kDemoEmail);
         return authed(s, "GET", "/v1/customer/entitlement");
       },
       401, "authentication.token_invalid"},
      {"entitlement_stale_token",
       [](Scenario& s) -> HttpRequest {
         // The clock is frozen, so the token ages only by this step. After 3600 seconds it is
         // expected to be invalid, with no real waiting.
         s.plane.advanceClock(std::chrono::seconds(3600));
         return authed(s, "GET", "/v1/customer/entitlement");
       },
       401, "authentication.token_invalid"},
      // --- Connection ---
      {"public_nodes_accepted",
       [](Scenario&) -> HttpRequest {
         // Names the platform twice, in the query and in the header, and needs no bearer. The next
         // case drops only the query part.
         return RequestBuilder("GET", "/v2/nodes/public?platform=macos").platform();
       },
       200,
       "",
       {"nodes", "suggestedNodeId"}},
      {"public_nodes_without_platform_query",
       [](Scenario&) -> HttpRequest {
         return RequestBuilder("GET", "/v2/nodes/public").platform();
       },
       400, "request.validation_failed"},
      {"register_accepted",
       [newInstallation](Scenario& s) -> HttpRequest {
         return registration(s.demo.identityToken, newInstallation);
       },
       200,
       "",
       {"deviceId"}},
      {"register_without_key",
       [newInstallation](Scenario& s) -> HttpRequest {
         // Removes the header after registration() has set it; the rest of the request stays
         // valid.
         return registration(s.demo.identityToken, newInstallation).without("idempotency-key");
       },
       400, "request.validation_failed"},
      {"register_key_of_another_form",
       [newInstallation](Scenario& s) -> HttpRequest {
         // Replaces the key with one of the same random length under the prefix "register-"
         // instead of "device-register-", so the prefix alone is wrong.
         return registration(s.demo.identityToken, newInstallation)
             .idempotencyKey(Scenario::key("register-"));
       },
       400, "request.validation_failed"},
      {"register_without_platform_header",
       [newInstallation](Scenario& s) -> HttpRequest {
         return registration(s.demo.identityToken, newInstallation)
             .without("x-nuvrel-client-platform");
       },
       400, "request.validation_failed"},
      {"register_without_entitlement",
       [newInstallation](Scenario& s) -> HttpRequest {
         // The blocked account has no entitlement at this point, which must stop it before a
         // device is created.
         return registration(s.blocked.identityToken, newInstallation);
       },
       403, "device.entitlement_required"},
      {"register_installation_of_another_account",
       [](Scenario& s) -> HttpRequest {
         // Grants the blocked account an entitlement first. Without it the answer would be the 403
         // of the previous case, and the installation conflict would never be reached.
         s.plane.setEntitlement(kBlockedEmail, Entitlement::paidMonthly(s.plane.now()));
         return registration(s.blocked.identityToken, s.installationId);
       },
       409, "connection.installation_conflict"},
      {"register_over_device_limit",
       [newInstallation](Scenario& s) -> HttpRequest {
         // The Scenario's own device already fills a limit of 1, so a new installation is one too
         // many.
         s.plane.setDeviceLimit(kDemoEmail, 1);
         return registration(s.demo.identityToken, newInstallation);
       },
       409, "connection.device_limit_reached"},
      {"register_revoked_device",
       [](Scenario& s) -> HttpRequest {
         // Registers the same installation again after its device was revoked: registration must
         // not bring the device back.
         s.plane.revokeDevice(s.deviceId);
         return registration(s.demo.identityToken, s.installationId);
       },
       403, "device.revoked"},
      {"device_nodes_accepted",
       [](Scenario& s) -> HttpRequest {
         return connectionGet(s, "/v2/devices/" + s.deviceId + "/nodes");
       },
       200,
       "",
       {"nodes", "suggestedNodeId"}},
      {"device_nodes_of_revoked_device",
       [](Scenario& s) -> HttpRequest {
         // Revocation also has to reach reads in the device's path, not just new registrations.
         s.plane.revokeDevice(s.deviceId);
         return connectionGet(s, "/v2/devices/" + s.deviceId + "/nodes");
       },
       403, "device.revoked"},
      {"prepare_accepted",
       [](Scenario& s) -> HttpRequest {
         return s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"));
       },
       202,
       "",
       {"operationId", "status"}},
      {"prepare_extra_field",
       [](Scenario& s) -> HttpRequest {
         HttpRequest request =
             s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"));
         // Edits the serialised text: the closing brace is cut off, then a field and a new brace
         // are appended. This works because the body is a JSON object ending in "}".
         request.body.chop(1);
         request.body += ",\"packs\":[]}";
         return request;
       },
       400, "request.validation_failed"},
      {"prepare_revision_as_text",
       [](Scenario& s) -> HttpRequest {
         HttpRequest request =
             s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"));
         // Turns the number 1 into the text "1". The search string has no space after the colon,
         // so it relies on compact JSON; with no match the body would stay valid and the case
         // would fail.
         request.body.replace("\"configurationRevision\":1", "\"configurationRevision\":\"1\"");
         return request;
       },
       400, "request.validation_failed"},
      {"prepare_stale_revision",
       [](Scenario& s) -> HttpRequest {
         // prepare() sends revision 1, so moving the node to 2 makes the request outdated without
         // touching it.
         s.plane.setNodeRevision(s.nodeId, 2);
         return s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"));
       },
       409, "connection.configuration_incompatible"},
      {"prepare_unselectable_node",
       [](Scenario& s) -> HttpRequest {
         // The node still exists and the request still names it correctly; it just may not be
         // chosen, hence 409 and not 404.
         s.plane.setNodeSelectable(s.nodeId, false, QStringLiteral("maintenance"));
         return s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"));
       },
       409, "connection.node_unavailable"},
      {"prepare_usage_exhausted",
       [](Scenario& s) -> HttpRequest {
         // Replaces the demo account's usage record before the request is sent. The entitlement is
         // untouched, so the refusal concerns the quota alone.
         s.plane.setUsage(kDemoEmail, Usage::paidPeriod(s.plane.now(), 300'000'000'000));
         return s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"));
       },
       403, "quota.unallocated_bytes_exhausted"},
      {"prepare_without_key",
       [](Scenario& s) -> HttpRequest {
         return s.prepare(Scenario::requestIdFor('r'), Scenario::key("connection-prepare-"))
             .without("idempotency-key");
       },
       400, "request.validation_failed"},
      {"operation_read_accepted",
       [](Scenario& s) -> HttpRequest {
         // The preparation is carried out while the path is being put together, so the operation
         // exists by the time the test reads it.
         return connectionGet(s,
                              "/v2/operations/" + s.prepareConnection(Scenario::requestIdFor('r')));
       },
       200,
       "",
       {"operationId", "status", "retryAfterMs"}},
      {"operation_read_unknown",
       [](Scenario& s) -> HttpRequest {
         // A well-formed id that was never issued, so the lookup fails and not the format check.
         return connectionGet(s, "/v2/operations/11111111-2222-4333-8444-555555555555");
       },
       404, "connection.not_found"},
      {"configuration_before_ready",
       [](Scenario& s) -> HttpRequest {
         // Reads the configuration straight after preparing, with nothing in between to move the
         // operation on, so it must not be ready yet.
         return connectionGet(s, "/v2/connections/" +
                                     s.prepareConnection(Scenario::requestIdFor('r')) +
                                     "/configuration");
       },
       409, "connection.not_ready"},
      {"configuration_of_another_account",
       [](Scenario& s) -> HttpRequest {
         // The operation was prepared by the demo account. Another account gets the same 404 as
         // for an unknown id, so the answer does not reveal that the operation exists.
         return RequestBuilder("GET", "/v2/connections/" +
                                          s.prepareConnection(Scenario::requestIdFor('r')) +
                                          "/configuration")
             .bearer(s.blocked.identityToken)
             .platform();
       },
       404, "connection.not_found"},
      {"vpn_connect_accepted",
       [](Scenario& s) -> HttpRequest {
         const auto opaque = s.plane.issueSession(kDemoEmail, Session::Kind::kOpaque);
         // Borrows the prepare request, whose body fits this endpoint too. The second bearer()
         // call replaces the native token, and the path is overwritten afterwards because
         // prepare() fixes it.
         HttpRequest request =
             s.prepare(Scenario::requestIdFor('v'), Scenario::key("connection-prepare-"))
                 .bearer(opaque.identityToken);
         request.path = QStringLiteral("/v3/vpn/connect");
         return request;
       },
       200,
       "",
       {"operationId", "generation", "configurationRevision", "nodeId", "mode", "node",
        "transport"}},
      {"vpn_connect_native_session",
       [](Scenario& s) -> HttpRequest {
         // The same request with the native token left in place, so the kind of session is the
         // only difference from the accepted case.
         HttpRequest request =
             s.prepare(Scenario::requestIdFor('v'), Scenario::key("connection-prepare-"));
         request.path = QStringLiteral("/v3/vpn/connect");
         return request;
       },
       401, "authentication.device_session_required"},
      {"stop_accepted",
       [](Scenario& s) -> HttpRequest {
         // The body repeats the request id used to prepare, 43 times 'r', along with generation 1.
         // Both refer to the connection being stopped.
         return stop(
             s, s.prepareConnection(Scenario::requestIdFor('r')),
             ValueMap{{"requestId", Scenario::requestIdFor('r').toStdString()}, {"generation", 1}});
       },
       202,
       "",
       {"status"}},
      {"stop_key_of_another_operation",
       [](Scenario& s) -> HttpRequest {
         // Replaces the derived key with a random one. Prefix and length still fit, so the refusal
         // shows that the key is checked against the operation id in the path.
         return stop(s, s.prepareConnection(Scenario::requestIdFor('r')),
                     ValueMap{{"requestId", Scenario::requestIdFor('r').toStdString()},
                              {"generation", 1}})
             .idempotencyKey(Scenario::key("connection-stop-"));
       },
       400, "request.validation_failed"},
      {"stop_stale_generation",
       [](Scenario& s) -> HttpRequest {
         // Generation 7 where the accepted case sends 1: a stop meant for another generation must
         // not end this connection.
         return stop(
             s, s.prepareConnection(Scenario::requestIdFor('r')),
             ValueMap{{"requestId", Scenario::requestIdFor('r').toStdString()}, {"generation", 7}});
       },
       409, "connection.source_stale"},
      {"stop_read_before_stop",
       [](Scenario& s) -> HttpRequest {
         // The connection exists, but no stop was requested, so there is nothing to read yet.
         return connectionGet(
             s, "/v2/connections/" + s.prepareConnection(Scenario::requestIdFor('r')) + "/stop");
       },
       404, "connection.not_found"},
      {"routing_catalog_accepted",
       [](Scenario&) -> HttpRequest {
         return RequestBuilder("GET", "/v2/routing/catalog").platform();
       },
       200,
       "",
       {"schemaVersion", "sourcePolicyVersion", "publicationVersion", "defaultRoute",
        "supportedAiRoute", "unknownProviderRoute", "packIds", "mandatoryPackIds", "exactHosts",
        "domainSuffixes", "guardLabels", "packs"}},
      // --- Probes and routing ---
      {"health_accepted",
       [](Scenario&) -> HttpRequest { return RequestBuilder("GET", "/v1/health/live"); },
       200,
       "",
       {"status"}},
      {"health_with_credentials",
       [](Scenario& s) -> HttpRequest { return authed(s, "GET", "/v1/health/live"); }, 400,
       "request.validation_failed"},
      {"vpn_probe_accepted",
       [](Scenario& s) -> HttpRequest {
         // The nonce is 32 characters long; the case after this sends three and is refused. The
         // node id comes from the Scenario, so it names a node the plane knows.
         return RequestBuilder("GET",
                               "/v1/diagnostics/vpn-probe?nonce=" + QString(32, QLatin1Char('a')) +
                                   "&nodeId=" + s.nodeId + "&schemaVersion=1");
       },
       200,
       "",
       {"schemaVersion", "nonce", "magic", "egressMatch", "payload"}},
      {"vpn_probe_short_nonce",
       [](Scenario& s) -> HttpRequest {
         return RequestBuilder(
             "GET", "/v1/diagnostics/vpn-probe?nonce=abc&nodeId=" + s.nodeId + "&schemaVersion=1");
       },
       400, "request.validation_failed"},
      {"unknown_path",
       [](Scenario&) -> HttpRequest { return RequestBuilder("GET", "/v2/unknown"); }, 404,
       "request.not_found"},
      {"wrong_method",
       [](Scenario&) -> HttpRequest { return RequestBuilder("PUT", "/v1/customer/usage"); }, 405,
       "request.method_not_allowed"},
  };
}

// Holds no state: each test creates its own Scenario, so changes made by one case cannot reach
// another.
class EndpointTableTest : public ::testing::TestWithParam<EndpointCase> {};

// Builds the request first, which may also prepare or alter the plane, then sends it to that same
// plane. Status and request id are checked for each case; the rest depends on whether the row
// expects an error code.
TEST_P(EndpointTableTest, AnswersWithTheStatusAndErrorBodyOfTheService) {
  Scenario scenario;
  const HttpRequest request = GetParam().request(scenario);
  const HandledRequest handled = scenario.plane.handle(request);
  const HttpResponse& response = handled.response;
  // The body is printed on a mismatch, because its error code usually shows which check answered.
  EXPECT_EQ(response.status, GetParam().status) << response.body.toStdString();
  const QString code = QString::fromLatin1(GetParam().code);
  std::optional<QByteArray> requestId;
  for (const auto& [name, value] : response.headers) {
    if (name == "x-request-id") requestId = value;
  }
  // Stops the test here, since the error branch below dereferences the value.
  ASSERT_TRUE(requestId.has_value());
  if (code.isEmpty()) {
    // A success must not carry an error body, even if its status is right.
    EXPECT_FALSE(errorCodeOf(response).has_value());
    std::vector<std::string> keys;
    // A 204 has no body to parse, so the list stays empty and matches a row that names no keys.
    if (response.status != 204) {
      const Value body = bodyOf(response);
      for (const auto& entry : body.asMap()) keys.push_back(entry.first);
    }
    // Comparing vectors checks the order as well as the names, and reports extra keys too.
    EXPECT_EQ(keys, GetParam().keys);
  } else {
    // The placeholder keeps a malformed error body from looking like an empty code and makes the
    // failure readable.
    EXPECT_EQ(errorCodeOf(response).value_or(QStringLiteral("<no error body>")), code);
    // The id in the body has to equal the one in the header, so that either can be used to trace
    // the same request.
    EXPECT_EQ(bodyOf(response).get("error")->get("requestId")->asString(),
              requestId->toStdString());
  }
}

// Uses the row's name as the test's name. GoogleTest requires these to be unique and made of
// letters, digits and underscores, so a new row must follow that.
INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointTableTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvrel::fake::test

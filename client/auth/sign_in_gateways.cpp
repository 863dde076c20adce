/*
 * Sends the sign-in, session and revocation requests and turns their HTTP replies into values or
 * AuthFailure codes. The gateway methods check arguments and pick the endpoint, then pass control
 * to coroutines in the unnamed namespace, which take their parameters by value so that they do not
 * depend on the caller's arguments once suspended. Email sign-in goes through observedSignInPost,
 * which records events around the request, while the rest use postSignIn directly. Operation
 * revocations are signed first and posted only once the proof is ready.
 */
#include "client/auth/sign_in_gateways.h"

#include "base/decoding.h"
#include "base/json.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_patterns.h"
#include "client/auth/staging_trial_claim_eligibility.h"

namespace nuvrel::app {
namespace {

// Both limits count code points as measured by chars, not UTF-16 units.
constexpr qsizetype kMaxEmailChars = 320;
constexpr qsizetype kMaxRequestTokenChars = 4096;

QByteArray jsonBody(const Value& object) {
  return QByteArray::fromStdString(writeJson(object, JsonStyle::Compact));
}

std::string text(const QString& value) { return value.toStdString(); }

HttpHeaderList bearerHeaders(const QString& token) {
  return {{"authorization", "Bearer " + token.toUtf8()}};
}

HttpHeaderList jsonHeaders() { return {{"content-type", "application/json"}}; }

QByteArray emptyObject() { return QByteArrayLiteral("{}"); }

// QString::size counts UTF-16 units, so a character outside the basic plane would count as two;
// converting to UCS-4 counts it as one.
qsizetype chars(const QString& value) { return value.toUcs4().size(); }

// A 401 whose code says the session is revoked already counts as a completed revocation, so
// that a repeated step of an interrupted sign-out can finish.
bool isAlreadyRevoked(const HttpPostResult& result) {
  // safeSessionFailure reduces an unrecognised code to "auth.invalid_session", so a 401 without a
  // clear revoked or replayed code is not taken as success.
  return result.statusCode == 401 && isAlreadyRevokedCode(safeSessionFailure(result.body));
}

// A missing member and one of another type both give an empty optional, while an empty string is
// returned as a value. Nothing is thrown, which lets callers read replies that strict decoding
// would reject.
std::optional<QString> stringMember(const Value& object, std::string_view key) {
  const Value* value = object.get(key);
  if (!value || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

Future<EmailOtpChallenge> requestChallenge(SignInEnvironment environment, QUrl uri, QString email) {
  const QByteArray body = jsonBody(ValueMap{{"email", text(email)}});
  Future<HttpPostResult> reply =
      observedSignInPost(environment, QStringLiteral("otpChallengeRequest"), uri, body);
  const HttpPostResult result = co_await reply;
  // Runs before the status check, which would otherwise turn a closed or full registration into
  // the general "login.unavailable".
  throwRegistrationDenial(result);
  if (result.statusCode != 202) throw AuthFailure("login.unavailable");
  const std::optional<Value> object = jsonObject(result.body);
  if (!object) throw AuthFailure("login.unavailable");
  // The callback throws, so a member the decoder rejects surfaces under the same code as a failed
  // request.
  const StrictDecoder decoder(
      [](const QString&, const QString&) { throw AuthFailure("login.unavailable"); });
  const StrictMap map = decoder.map(*object);
  EmailOtpChallenge challenge;
  challenge.challengeId = map.string("challengeId", {.pattern = &versionedUuidPattern()});
  // A lifetime of 0 or of more than an hour is refused rather than clamped.
  challenge.expiresIn = std::chrono::seconds(map.integer("expiresIn", {.min = 1, .max = 3600}));
  co_return challenge;
}

// Copies the tokens leniently first and only then parses the reply strictly, so that a reply which
// fails as a session can still give the caller a token to revoke.
EmailCodeExchange readExchange(const Value& object, const PendingNativeEmailLogin& login,
                               const QDateTime& now) {
  EmailCodeExchange exchange;
  // The reply's accessToken is what the client calls idToken.
  exchange.idToken = stringMember(object, "accessToken").value_or(QString());
  exchange.refreshToken = stringMember(object, "refreshToken").value_or(QString());
  const bool version3 = login.version == 3;
  try {
    // Version 3 accepts an empty refresh token and ties the session to the login's installation;
    // other records need a refresh token and pass no installation.
    exchange.session = sessionFromReply(object, "login.unavailable", now, version3,
                                        version3 ? login.installationId : std::nullopt);
  } catch (const AuthFailure&) {
    // A version-3 reply with a token that is not opaque has issued a session the host will not
    // take; it is revoked like any other one that cannot be stored.
    const bool issued = version3 && !exchange.idToken.isEmpty() &&
                        chars(exchange.idToken) <= kMaxRequestTokenChars &&
                        exchange.refreshToken.isEmpty() && !isOpaqueIdToken(exchange.idToken);
    // With a version-3 reply holding a non-opaque accessToken of 900 characters and no refresh
    // token, issued is true and the exchange returns with session unset and storable false. A
    // version-2 login, a missing token or one above 4096 characters rethrows the parse failure
    // instead.
    if (!issued) throw;
    return exchange;
  }
  const AuthSession& session = *exchange.session;
  // A version-3 session must be opaque, carry no refresh token and belong to the same
  // installation; otherwise tokenKey must yield a key for the refresh token. When this is false
  // the session and tokens are still returned, so the caller must test storable before saving.
  exchange.storable = version3 ? session.isOpaque() && session.refreshToken().isEmpty() &&
                                     session.installationId() == login.installationId
                               : tokenKey(session.refreshToken()).has_value();
  return exchange;
}

Future<EmailCodeExchange> exchangeCode(SignInEnvironment environment, QUrl origin,
                                       PendingNativeEmailLogin login) {
  ValueMap body{{"email", text(login.email)},
                {"challengeId", text(login.challengeId)},
                {"otp", text(login.otp)},
                {"operationId", text(login.operationId)},
                {"termsVersion", text(login.termsVersion)},
                {"privacyVersion", text(login.privacyVersion)},
                {"acceptedAt", text(login.acceptedAt)}};
  QString path = QStringLiteral("/v2/auth/signup/email/exchange");
  // Version 3 differs from the default in its path and in the added installationId, which is sent
  // as an empty string when the record has none.
  if (login.version == 3) {
    path = QStringLiteral("/v3/auth/email/exchange");
    body.set("installationId", text(login.installationId.value_or(QString())));
  }
  Future<HttpPostResult> reply = observedSignInPost(
      environment, QStringLiteral("otpExchangeRequest"), endpoint(origin, path), jsonBody(body));
  const HttpPostResult result = co_await reply;
  if (result.statusCode == 200) {
    const std::optional<Value> object = jsonObject(result.body);
    if (!object) throw AuthFailure("login.unavailable");
    // The clock is read after the reply has arrived, so the session's expiry counts from receipt
    // and not from the moment of sending.
    co_return readExchange(*object, login, environment.clock());
  }
  // Must come before the 4xx rule below, which would report a 403 or 409 denial as "login.invalid"
  // and hide the reason.
  if (result.statusCode == 403 || result.statusCode == 409) throwRegistrationDenial(result);
  if (result.statusCode < 200 || result.statusCode >= 300) {
    // Checked ahead of the status classes, so this code gets through on a 400 as well as on a 503.
    if (replyErrorCode(result.body) ==
        QLatin1String("authentication.authorization_restart_required")) {
      throw AuthFailure("authentication.authorization_restart_required");
    }
  }
  // Every other definitive rejection removes the record; transient answers keep it.
  if (result.statusCode >= 400 && result.statusCode < 500 && result.statusCode != 408 &&
      result.statusCode != 429) {
    // A 400 or 422 ends here. A 408 or 429 says nothing final about the code, so it falls through
    // with the 5xx replies.
    throw AuthFailure("login.invalid");
  }
  // Also reached by 3xx replies and by a 2xx other than 200, since neither delivers a session or
  // rejects the login.
  throw AuthFailure("login.unavailable");
}

Future<AuthSession> refresh(SignInEnvironment environment, QUrl uri, QString refreshToken) {
  const auto begun = environment.scheduler.now();
  Future<HttpPostResult> reply =
      postSignIn(environment.transport, uri,
                 jsonBody(ValueMap{{"refreshToken", text(refreshToken)}}), jsonHeaders());
  const HttpPostResult result = co_await reply;
  // The outcome is kept as a code while the reply is judged, so one event covers success and
  // failure alike; the failure is raised after it is recorded. Only a reply that arrived gets this
  // far, because a transport failure leaves at the co_await.
  std::string code = "ok";
  std::optional<AuthSession> session;
  try {
    // A 401 keeps its specific session code, while any other unexpected status becomes
    // "auth.unavailable", which lets callers tell a rejected session from a service problem.
    if (result.statusCode == 401) throw AuthFailure(safeSessionFailure(result.body));
    if (result.statusCode != 200) throw AuthFailure("auth.unavailable");
    const std::optional<Value> object = jsonObject(result.body);
    if (!object) throw AuthFailure("auth.invalid_session");
    session = sessionFromReply(*object, "auth.invalid_session", environment.clock());
  } catch (const AuthFailure& failure) {
    code = failure.code();
  }
  environment.events.record(
      DiagnosticStage::kToken, QString::fromStdString(code),
      std::chrono::duration_cast<std::chrono::milliseconds>(environment.scheduler.now() - begun)
          .count(),
      EventValues{.httpStatus = result.statusCode, .requestId = result.requestId});
  // An empty session means that the try block threw, so code holds the failure and not "ok".
  if (!session) throw AuthFailure(code);
  co_return *session;
}

Future<void> validate(SignInEnvironment environment, QUrl uri, AuthSession session) {
  Future<HttpPostResult> reply =
      postSignIn(environment.transport, uri, emptyObject(), bearerHeaders(session.idToken()));
  const HttpPostResult result = co_await reply;
  // Every 401 counts as revoked here without reading the body, unlike refresh, which looks at the
  // reply's code.
  if (result.statusCode == 401) throw AuthFailure("authentication.session_revoked");
  if (result.statusCode != 200) throw AuthFailure("auth.unavailable");
  const std::optional<Value> object = jsonObject(result.body);
  // A 200 is not enough: the reply must name the session's own user. A missing or non-string
  // userId gives an empty optional, which never equals the expected one.
  if (!object || stringMember(*object, "userId") != session.userId()) {
    throw AuthFailure("auth.invalid_session");
  }
}

// Sends the token in the header and an empty body, and succeeds on 204 alone.
Future<void> revokeBearer(SignInEnvironment environment, QUrl uri, QString idToken) {
  HttpHeaderList headers = bearerHeaders(idToken);
  headers.emplace_back("content-type", "application/json");
  Future<HttpPostResult> reply =
      postSignIn(environment.transport, uri, QByteArray(), std::move(headers));
  const HttpPostResult result = co_await reply;
  if (result.statusCode == 204) co_return;
  // An already revoked session is raised as a failure here, whereas revokeOpaque and revokeNative
  // accept it as done; a caller that repeats this step must handle the code itself.
  if (result.statusCode == 401) throw AuthFailure(safeSessionFailure(result.body));
  throw AuthFailure("auth.unavailable");
}

Future<void> revokeOpaque(SignInEnvironment environment, QUrl uri, QString idToken) {
  const auto begun = environment.scheduler.now();
  Future<HttpPostResult> reply =
      postSignIn(environment.transport, uri, emptyObject(), bearerHeaders(idToken));
  const HttpPostResult result = co_await reply;
  // An event is recorded for a fresh revocation only. The already revoked case below completes
  // without one.
  if (result.statusCode == 204) {
    environment.events.record(
        DiagnosticStage::kToken, QStringLiteral("ok"),
        std::chrono::duration_cast<std::chrono::milliseconds>(environment.scheduler.now() - begun)
            .count(),
        EventValues{.httpStatus = 204,
                    .operation = QStringLiteral("sessionRevoke"),
                    .requestId = result.requestId});
    co_return;
  }
  if (isAlreadyRevoked(result)) co_return;
  throw AuthFailure("auth.unavailable");
}

Future<void> revokeNative(SignInEnvironment environment, QUrl uri, QString refreshToken) {
  Future<HttpPostResult> reply =
      postSignIn(environment.transport, uri,
                 jsonBody(ValueMap{{"refreshToken", text(refreshToken)}}), jsonHeaders());
  const HttpPostResult result = co_await reply;
  // A repeated call for a token that is already revoked finishes like the first, so the step can
  // be run again after an interruption.
  if (result.statusCode == 204 || isAlreadyRevoked(result)) co_return;
  throw AuthFailure("auth.unavailable");
}

Future<void> revokeOperation(SignInEnvironment environment, QUrl origin, DeviceRequestProof proof,
                             QByteArray body) {
  HttpHeaderList headers = jsonHeaders();
  // The proof's headers are added to the content type, so both travel with the request.
  for (auto& header : proof.headers()) headers.push_back(std::move(header));
  Future<HttpPostResult> reply = postSignIn(
      environment.transport, endpoint(origin, QStringLiteral("/v1/auth/session-operations/revoke")),
      std::move(body), std::move(headers));
  const HttpPostResult result = co_await reply;
  if (result.statusCode == 202) {
    const std::optional<Value> object = jsonObject(result.body);
    // The acknowledgement must be exactly status "accepted" and retryAfter 1. The size check
    // rejects an extra member, and a retryAfter of 2 fails as well, even though the status was
    // 202.
    if (object && object->asMap().size() == 2 && object->get("status") &&
        *object->get("status") == Value("accepted") && object->get("retryAfter") &&
        *object->get("retryAfter") == Value(1)) {
      co_return;
    }
    throw AuthFailure("auth.unavailable");
  }
  // Gives a refused proof or operation its own code, so that it is not mistaken for an outage.
  if (result.statusCode == 401) throw AuthFailure("authentication.operation_invalid");
  throw AuthFailure("auth.unavailable");
}

// This is the path handed to the signers, and revokeOperation spells out the same one for its URL.
// Change both together, or the request goes to a path other than the signed one.
const QString kOperationRevokePath = QStringLiteral("/v1/auth/session-operations/revoke");

// Takes a signature already in progress and waits for it before posting; if signing fails, the
// failure leaves here and nothing is sent. The body must be the same Value that was given to the
// signer.
Future<void> signAndRevoke(SignInEnvironment environment, QUrl origin,
                           Future<DeviceRequestProof> signing, Value body) {
  const DeviceRequestProof proof = co_await signing;
  co_await revokeOperation(environment, origin, proof,
                           QByteArray::fromStdString(sortedCompactJson(body)));
}

}  // namespace

// Throws directly instead of returning a failed future, because it runs in constructor
// initialisers: a gateway with a bad tenant id never comes into being.
QString checkedTenantId(const QString& tenantId) {
  if (!versionedUuidPattern().match(tenantId).hasMatch()) throw AuthFailure("auth.not_configured");
  return tenantId;
}

// The signer is held by reference, so it must outlive the gateway.
ControlPlanePasswordlessAuthGateway::ControlPlanePasswordlessAuthGateway(
    const QUrl& origin, bool allowInsecureLoopback, const DeviceRequestSigner& signer,
    SignInEnvironment environment)
    : origin_(validatedControlPlaneOrigin(origin, allowInsecureLoopback)),
      signer_(signer),
      environment_(environment) {}

Future<EmailOtpChallenge> ControlPlanePasswordlessAuthGateway::requestEmailOtp(
    QString email) const {
  // The cheap length limits run before the pattern, so an address of 321 characters is refused
  // without matching. The error comes back as a failed future, so callers handle it in the same
  // place as a failed request.
  if (chars(email) < 1 || chars(email) > kMaxEmailChars ||
      !emailShapePattern().match(email).hasMatch()) {
    return Future<EmailOtpChallenge>::failed(AuthFailure("login.invalid"));
  }
  return requestChallenge(environment_,
                          endpoint(origin_, QStringLiteral("/v2/auth/signup/email/challenges")),
                          std::move(email));
}

Future<EmailCodeExchange> ControlPlanePasswordlessAuthGateway::exchangeEmailCode(
    PendingNativeEmailLogin login) const {
  return exchangeCode(environment_, origin_, std::move(login));
}

ControlPlaneSessionGateway::ControlPlaneSessionGateway(const QUrl& origin,
                                                       bool allowInsecureLoopback,
                                                       const DeviceRequestSigner& signer,
                                                       SignInEnvironment environment)
    : signer_(signer), environment_(environment) {
  // The checked origin is not kept; the methods that need other paths derive them from
  // refreshEndpoint_.
  const QUrl checked = validatedControlPlaneOrigin(origin, allowInsecureLoopback);
  refreshEndpoint_ = endpoint(checked, QStringLiteral("/v1/auth/sessions/refresh"));
  revokeEndpoint_ = endpoint(checked, QStringLiteral("/v1/auth/sessions/revoke"));
}

Future<AuthSession> ControlPlaneSessionGateway::refreshSession(QString refreshToken) const {
  // An empty or oversized token fails here without a request.
  if (chars(refreshToken) < 1 || chars(refreshToken) > kMaxRequestTokenChars) {
    return Future<AuthSession>::failed(AuthFailure("auth.invalid_session"));
  }
  return refresh(environment_, refreshEndpoint_, std::move(refreshToken));
}

Future<void> ControlPlaneSessionGateway::validateSession(AuthSession session) const {
  // Resolving a path that starts with a slash replaces the whole path and keeps scheme, host and
  // port, so nothing of "/v1/auth/sessions/refresh" remains.
  return validate(environment_,
                  refreshEndpoint_.resolved(QUrl(QStringLiteral("/v3/auth/session/validate"))),
                  std::move(session));
}

Future<void> ControlPlaneSessionGateway::revokeSession(QString idToken) const {
  if (chars(idToken) < 1 || chars(idToken) > kMaxRequestTokenChars) {
    return Future<void>::failed(AuthFailure("auth.invalid_session"));
  }
  return revokeBearer(environment_, revokeEndpoint_, std::move(idToken));
}

Future<void> ControlPlaneSessionGateway::revokeOpaqueSession(QString idToken) const {
  return revokeOpaque(environment_,
                      refreshEndpoint_.resolved(QUrl(QStringLiteral("/v3/auth/session/revoke"))),
                      std::move(idToken));
}

Future<void> ControlPlaneSessionGateway::revokeNativeToken(QString refreshToken) const {
  if (!refreshToken.startsWith(QLatin1String("n2."))) {
    return Future<void>::failed(AuthFailure("auth.invalid_session"));
  }
  return revokeNative(environment_,
                      refreshEndpoint_.resolved(QUrl(QStringLiteral("/v2/auth/revoke"))),
                      std::move(refreshToken));
}

// Members initialise in declaration order, so the tenant id is checked before the origin and its
// failure is the one seen when both are wrong.
ControlPlaneSessionOperationGateway::ControlPlaneSessionOperationGateway(
    const QUrl& origin, bool allowInsecureLoopback, const DeviceRequestSigner& signer,
    SecureAuthStore& store, QString tenantId, SignInEnvironment environment)
    : tenantId_(checkedTenantId(tenantId)),
      origin_(validatedControlPlaneOrigin(origin, allowInsecureLoopback)),
      signer_(signer),
      store_(store),
      environment_(environment) {}

Future<void> ControlPlaneSessionOperationGateway::revoke(QString operationId) const {
  // One Value serves both the signature and the request, which keeps the two in step.
  const Value body = ValueMap{{"tenantId", text(tenantId_)}, {"operationId", text(operationId)}};
  return signAndRevoke(environment_, origin_,
                       signer_.sign(QStringLiteral("POST"), kOperationRevokePath, body), body);
}

ControlPlaneDeviceKeyRotationGateway::ControlPlaneDeviceKeyRotationGateway(
    SecureAuthStore& sessionStore, SecureAuthStore& keyStore, const QUrl& origin,
    bool allowInsecureLoopback, QString tenantId, SignInEnvironment environment)
    : tenantId_(checkedTenantId(tenantId)),
      origin_(validatedControlPlaneOrigin(origin, allowInsecureLoopback)),
      sessionStore_(sessionStore),
      keyStore_(keyStore),
      environment_(environment) {}

Future<void> ControlPlaneDeviceKeyRotationGateway::revokeRotation(QString publicKey,
                                                                  QString operationId) const {
  // The public key names the rotation being revoked; the signing below uses keyStore_.
  const Value body = ValueMap{{"tenantId", text(tenantId_)},
                              {"operationId", text(operationId)},
                              {"clientPublicKey", text(publicKey)}};
  return signAndRevoke(environment_, origin_,
                       signDeviceRequestProof(keyStore_, environment_.clock, {},
                                              QStringLiteral("POST"), kOperationRevokePath, body),
                       body);
}

ControlPlaneActivationGateway::ControlPlaneActivationGateway(const QUrl& origin,
                                                             bool allowInsecureLoopback,
                                                             const DeviceRequestSigner&,
                                                             HttpTransport&)
    : exchangeEndpoint_(endpoint(validatedControlPlaneOrigin(origin, allowInsecureLoopback),
                                 QStringLiteral("/v1/auth/activations/exchange"))) {}

std::unique_ptr<ControlPlaneStagingMacEnrollmentGateway>
ControlPlaneStagingMacEnrollmentGateway::forRuntime(const RuntimeEnvironmentManifest& manifest,
                                                    HttpTransport&) {
  // Callers must expect a null pointer whenever the manifest is not eligible.
  if (!StagingTrialClaimEligibility::forRuntime(manifest).isEligible()) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it. Passing false means that an
  // insecure loopback origin is not allowed for here.
  return std::unique_ptr<ControlPlaneStagingMacEnrollmentGateway>(
      new ControlPlaneStagingMacEnrollmentGateway(
          validatedControlPlaneOrigin(manifest.controlPlaneBaseUrl(), false)));
}

}  // namespace nuvrel::app

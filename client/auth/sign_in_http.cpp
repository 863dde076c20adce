/*
 * Shared plumbing for the sign-in requests: building URLs, posting, and reading replies.
 * postSignIn reduces transport errors to AuthFailure codes, and observedSignInPost wraps it with a
 * started and a finished event. The reply helpers build on jsonObject, which answers bad JSON with
 * an empty optional, so error bodies can be inspected without a further failure. sessionFromReply
 * is the strict counterpart and throws under the code its caller chose.
 */
#include "client/auth/sign_in_http.h"

#include "base/decoding.h"
#include "base/json.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_patterns.h"

namespace nuvrel::app {
namespace {

constexpr qsizetype kMaxIssuedTokenChars = 4096;

HttpHeaderList jsonHeaders() { return {{"content-type", "application/json"}}; }

}  // namespace

// The path replaces the origin's own path and is not appended to it.
QUrl endpoint(const QUrl& origin, const QString& path) {
  QUrl url = origin;
  url.setPath(path);
  return url;
}

// HTTP error statuses are returned as ordinary results; only a request that brought no usable
// reply throws.
Future<HttpPostResult> postSignIn(HttpTransport& transport, QUrl uri, QByteArray body,
                                  HttpHeaderList headers) {
  Future<HttpPostResult> reply =
      transport.post(std::move(uri), std::move(body), std::move(headers));
  std::optional<HttpPostResult> result;
  std::string code;
  try {
    result = co_await reply;
  } catch (const AuthFailure&) {
    // Comes first so that an AuthFailure keeps its own code instead of being folded into one of
    // the two below.
    throw;
  } catch (const Failure& failure) {
    code = failure.code() == "auth.response_invalid" ? "auth.response_invalid" : "auth.unavailable";
  } catch (...) {
    code = "auth.unavailable";
  }
  // The result is empty exactly when a handler above has set code.
  if (!result) throw AuthFailure(code);
  co_return *result;
}

Future<HttpPostResult> observedSignInPost(SignInEnvironment environment, QString operation,
                                          QUrl uri, QByteArray body) {
  ConnectionEvents& events = environment.events;
  // Read once before sending, so both events carry the same generation even if it changes while
  // the request is in flight.
  const std::int64_t generation = events.generation();
  const EventValues base{.action = QStringLiteral("signIn"), .operation = operation};
  EventValues started = base;
  // Marks the 0 passed as the duration below as not being a measurement.
  started.durationMeasured = false;
  started.observationGeneration = generation;
  started.outcome = QStringLiteral("started");
  events.record(DiagnosticStage::kSignIn, QStringLiteral("ok"), 0, started);
  const auto begun = environment.scheduler.now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(environment.scheduler.now() -
                                                                 begun)
        .count();
  };
  std::optional<HttpPostResult> result;
  // The exception is held so that the finished event can be recorded first, then rethrown
  // unchanged. One that is not a Failure is recorded as "unknown".
  std::exception_ptr failure;
  std::string failureCode = "unknown";
  try {
    Future<HttpPostResult> reply =
        postSignIn(environment.transport, std::move(uri), std::move(body), jsonHeaders());
    result = co_await reply;
  } catch (const Failure& error) {
    failure = std::current_exception();
    failureCode = error.code();
  } catch (...) {
    failure = std::current_exception();
  }
  EventValues finished = base;
  finished.observationGeneration = generation;
  if (failure) {
    finished.outcome = QStringLiteral("failed");
    events.record(DiagnosticStage::kSignIn, QString::fromStdString(failureCode), elapsed(),
                  finished);
    std::rethrow_exception(failure);
  }
  // Any 2xx is recorded as succeeded, though callers may be stricter: a 200 to a challenge request
  // counts here, yet requestChallenge accepts only 202.
  const bool succeeded = result->statusCode >= 200 && result->statusCode < 300;
  finished.outcome = succeeded ? QStringLiteral("succeeded") : QStringLiteral("failed");
  finished.httpStatus = result->statusCode;
  finished.requestId = result->requestId;
  const QString code = succeeded ? QStringLiteral("ok")
                                 : replyErrorCode(result->body).value_or(QStringLiteral("unknown"));
  events.record(DiagnosticStage::kSignIn, code, elapsed(), finished);
  co_return *result;
}

std::optional<Value> jsonObject(const QString& body) {
  try {
    Value value = parseJson(body.toStdString());
    // Valid JSON that is not an object, such as an array, is treated like malformed text.
    if (value.isMap()) return value;
  } catch (const Failure&) {
  }
  return std::nullopt;
}

// Understands two shapes: {"error":{"code":"x"}} and {"detail":"x"} both give x. Once error is an
// object, detail is no longer consulted, even if code is missing.
std::optional<QString> replyErrorCode(const QString& body) {
  const std::optional<Value> object = jsonObject(body);
  if (!object) return std::nullopt;
  const Value* error = object->get("error");
  if (error && error->isMap()) {
    const Value* code = error->get("code");
    if (code && code->isString()) return QString::fromStdString(code->asString());
    return std::nullopt;
  }
  const Value* detail = object->get("detail");
  if (detail && detail->isString()) return QString::fromStdString(detail->asString());
  return std::nullopt;
}

// Only the listed codes pass through; other text from the reply, or none, becomes
// "auth.invalid_session", so callers face a fixed set.
std::string safeSessionFailure(const QString& body) {
  const std::string code = replyErrorCode(body).value_or(QString()).toStdString();
  for (const char* kept :
       {"authentication.token_invalid", "authentication.session_revoked",
        "authentication.session_replayed", "authentication.device_proof_required",
        "authentication.reauthentication_required"}) {
    if (code == kept) return code;
  }
  return "auth.invalid_session";
}

bool isAlreadyRevokedCode(const std::string& code) {
  return code == "authentication.session_revoked" || code == "authentication.session_replayed";
}

// Status and code must both match, so a 409 carrying the closed code does not throw. Returning
// normally is not success; callers still check the status.
void throwRegistrationDenial(const HttpPostResult& result) {
  const QString code = replyErrorCode(result.body).value_or(QString());
  if (result.statusCode == 403 && code == QLatin1String("signup.registration_closed")) {
    throw AuthFailure("signup.registration_closed");
  }
  if (result.statusCode == 409 && code == QLatin1String("signup.registration_full")) {
    throw AuthFailure("signup.registration_full");
  }
}

AuthSession sessionFromReply(const Value& object, const char* failureCode, const QDateTime& now,
                             bool allowEmptyRefresh, std::optional<QString> installationId) {
  // Each strict check below reports the caller's failureCode, whichever member was wrong.
  const StrictDecoder decoder(
      [failureCode](const QString&, const QString&) { throw AuthFailure(failureCode); });
  const StrictMap map = decoder.map(object);
  QString userId = map.string("userId", {.pattern = &versionedUuidPattern()});
  QString accessToken =
      map.string("accessToken", {.minChars = 1, .maxChars = kMaxIssuedTokenChars});
  QString refreshToken = map.string(
      "refreshToken", {.minChars = allowEmptyRefresh ? 0u : 1u, .maxChars = kMaxIssuedTokenChars});
  if (map.string("tokenType") != QLatin1String("Bearer")) throw AuthFailure(failureCode);
  // The lifetime must lie between one second and one day; 3600 gives an expiry one hour after now.
  const std::int64_t expiresIn = map.integer("expiresIn", {.min = 1, .max = 86400});
  // The service gives no rule for reading an expiry out of a native refresh token, so every
  // session expires at now + expiresIn.
  return AuthSession::create(std::move(userId), std::move(accessToken), std::move(refreshToken),
                             now.addSecs(expiresIn), std::move(installationId), std::nullopt,
                             failureCode);
}

}  // namespace nuvrel::app

#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "client/auth/auth_session.h"
#include "client/auth/utc_clock.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/system_http_transport.h"

namespace nuvrel::app {

// What every sign-in gateway needs besides its origin: the transport, the event log, the
// monotonic time for durations and the UTC clock for expiries.
struct SignInEnvironment {
  HttpTransport& transport;
  ConnectionEvents& events;
  Scheduler& scheduler;
  UtcClock clock = systemUtcNow;
};

// The control-plane origin joined with an absolute path.
QUrl endpoint(const QUrl& origin, const QString& path);

// One POST whose transport failures become AuthFailure with the transport's code.
Future<HttpPostResult> postSignIn(HttpTransport& transport, QUrl uri, QByteArray body,
                                  HttpHeaderList headers);

// A sign-in request observed as signIn events of `operation`: "started" before, then
// "succeeded" for 2xx or "failed" with the reply's error code, or with the failure's code.
Future<HttpPostResult> observedSignInPost(SignInEnvironment environment, QString operation,
                                          QUrl uri, QByteArray body);

// The body parsed as a JSON object, or nullopt.
std::optional<Value> jsonObject(const QString& body);
// `error.code`, else `detail` when `error` is not an object, else nullopt.
std::optional<QString> replyErrorCode(const QString& body);

// A 401 body's code when it is one of the kept session codes, else "auth.invalid_session".
std::string safeSessionFailure(const QString& body);
bool isAlreadyRevokedCode(const std::string& code);

// 403 "signup.registration_closed" and 409 "signup.registration_full" throw that code.
void throwRegistrationDenial(const HttpPostResult& result);

// A session reply: userId, accessToken and refreshToken (1 to 4,096 characters each; an empty
// refresh token too when `allowEmptyRefresh`), tokenType "Bearer", expiresIn 1 to 86,400 s.
// Fails with AuthFailure(failureCode).
AuthSession sessionFromReply(const Value& object, const char* failureCode, const QDateTime& now,
                             bool allowEmptyRefresh = false,
                             std::optional<QString> installationId = std::nullopt);

}  // namespace nuvrel::app

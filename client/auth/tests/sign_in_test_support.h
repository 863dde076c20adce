/*
 * Provides a fake control plane and a fixture that wires the real sign-in gateways, signer, store
 * and repository to it. A gateway posts through the HttpTransport interface; the fake records the
 * request, then answers from the script queued for that path or, failing that, from its own small
 * model of live and revoked tokens. The store talks to a fake host over an in-process channel. One
 * scheduler drives the whole stack, and the clock is derived from it, so expiries move only as
 * virtual time does.
 */
#pragma once

#include <QDateTime>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/auth/auth_repository.h"
#include "client/auth/sign_in_gateways.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/system_http_transport.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app::test {

inline const QString kUserId = QStringLiteral("5d0c7f0e-4c1b-4b8e-9f3a-2b7c6d5e4f31");
inline const QString kTenantId = QStringLiteral("9b2e4c1a-7d3f-4e8b-a1c5-3f6d8e2b7a90");
inline const QString kChallengeId = QStringLiteral("1f7e3b2a-9c4d-4e5f-8a6b-7c8d9e0f1a2b");
inline const QString kEmail = QStringLiteral("user@example.com");

// 32 bytes are 256 bits, which take 43 base64url characters without padding. That is the length
// sessionTokenKey demands of a token's last part.
inline QString randomSecret() {
  return QString::fromStdString(base64UrlEncode(secureRandomBytes(32)));
}
inline QString uuid() { return QString::fromStdString(randomUuidV4()); }
// A native refresh token; `key` keeps the session's name across refreshes.
inline QString nativeToken(const QString& key) {
  // The key is itself two UUIDs joined by a dot, so the finished token has four dot-separated
  // parts: n2, UUID, UUID, secret.
  return QStringLiteral("n2.") + key + "." + randomSecret();
}
inline QString opaqueToken() {
  return QStringLiteral("n3.%1.%2.%3").arg(uuid(), uuid(), randomSecret());
}
// A three-part identity token whose claims name `userId` and `email`.
inline QString identityToken(const QString& userId, const QString& email) {
  const Value claims = ValueMap{{"sub", userId.toStdString()}, {"email", email.toStdString()}};
  const std::string payload = writeJson(claims);
  // The last part is random text, not a signature computed from the first two, so two calls with
  // the same claims still give different tokens. The sets of live and revoked tokens depend on
  // that.
  return QStringLiteral("eyJhbGciOiJub25lIn0.%1.%2")
      .arg(QString::fromStdString(base64UrlEncode(Bytes(payload.begin(), payload.end()))),
           randomSecret());
}

// One request the fake service received.
struct ServiceRequest {
  QString path;
  HttpHeaderList headers;
  QByteArray body;

  // Names are compared without regard to case and the first match wins. A missing header and an
  // empty one both come back empty.
  QByteArray header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
  }
  Value json() const { return parseJson(body.toStdString()); }
};

// An in-process control plane for the sign-in API: issues sessions for codes (the same session
// again for the same operation id), refreshes, validates and revokes them, and answers any path
// from a script first.
class FakeSignInService final : public HttpTransport {
 public:
  // Native pairs an identity token with an n2 refresh token, opaque has an n3 access token and an
  // empty refresh token, and tokenPair pairs an identity token with an "rt-" refresh token.
  enum class Kind { native, opaque, tokenPair };

  Future<HttpPostResult> post(QUrl uri, QByteArray body, HttpHeaderList headers) override {
    const QString path = uri.path();
    // Recording comes before the script lookup, so requests that are scripted to fail or to wait
    // are counted as well.
    requests.push_back({path, headers, body});
    auto scripted = scripts_.find(path);
    if (scripted != scripts_.end() && !scripted->second.empty()) {
      // The script is copied out and removed before it runs, so it answers one request and may
      // queue a further script for the same path. Its argument refers into the requests vector, so
      // it must copy anything it needs after another post.
      auto next = scripted->second.front();
      scripted->second.pop_front();
      return next(requests.back());
    }
    return Future<HttpPostResult>::ready(answer(requests.back()));
  }

  using Script = std::function<Future<HttpPostResult>(const ServiceRequest&)>;
  // Scripts for one path are used in the order they were added; once they run out, the built-in
  // answer returns.
  void script(const QString& path, Script reply) { scripts_[path].push_back(std::move(reply)); }
  void reply(const QString& path, int status, QString body = {}) {
    script(path, [status, body](const ServiceRequest&) {
      return Future<HttpPostResult>::ready(HttpPostResult{status, body, std::nullopt});
    });
  }
  // Makes the future itself fail, as when no HTTP reply arrives, whereas reply can deliver an
  // error status as a normal result.
  void fail(const QString& path, std::string code) {
    script(path, [code](const ServiceRequest&) {
      return Future<HttpPostResult>::failed(SignInTransportFailure(code));
    });
  }
  // The next request to `path` waits until the test completes the returned completer.
  Completer<HttpPostResult> hold(const QString& path) {
    // The script keeps one copy of the completer and the test gets another; both must refer to the
    // same future for the request to finish.
    Completer<HttpPostResult> completer;
    script(path, [completer](const ServiceRequest&) { return completer.future(); });
    return completer;
  }

  std::size_t countTo(const QString& path) const {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [&](const auto& r) { return r.path == path; }));
  }

  // A session reply of `kind` for this user.
  HttpPostResult issue(Kind kind, qint64 expiresIn = 3600) {
    QString access = identityToken(kUserId, kEmail);
    QString refresh;
    if (kind == Kind::native) refresh = nativeToken(uuid() + "." + uuid());
    if (kind == Kind::opaque) access = opaqueToken();
    if (kind == Kind::tokenPair) refresh = QStringLiteral("rt-") + randomSecret();
    // Registering the tokens is what makes later validate and refresh calls succeed. A body built
    // with sessionReply alone names tokens the service does not know.
    live.insert(access);
    if (!refresh.isEmpty()) live.insert(refresh);
    return sessionReply(access, refresh, expiresIn);
  }

  static HttpPostResult sessionReply(const QString& access, const QString& refresh,
                                     qint64 expiresIn) {
    // An absent refresh token is sent as an empty string, so the key is present for opaque
    // sessions too.
    const Value body = ValueMap{{"userId", kUserId.toStdString()},
                                {"accessToken", access.toStdString()},
                                {"refreshToken", refresh.toStdString()},
                                {"tokenType", "Bearer"},
                                {"expiresIn", static_cast<std::int64_t>(expiresIn)}};
    return {200, QString::fromStdString(writeJson(body)), std::nullopt};
  }

  static HttpPostResult error(int status, const char* code) {
    return {status, QStringLiteral(R"({"error":{"code":"%1"}})").arg(QLatin1String(code)),
            std::nullopt};
  }

  // Read when an operation id is exchanged for the first time, so set it before that; a later
  // change does not affect a repeated exchange.
  Kind issuedKind = Kind::native;
  // Applies to refreshed sessions as well as to newly exchanged ones, in seconds.
  qint64 issuedLifetime = 3600;
  // A reference to an element is valid until the next post, which may move the vector's storage.
  std::vector<ServiceRequest> requests;
  // Tokens the service would accept; revocation and refresh take them out.
  std::set<QString> live;
  // Filled by revocation alone. A token used up by a refresh is not in it, so revoking that token
  // for the first time still gives 204.
  std::set<QString> revoked;

 private:
  // Gives an empty string when the body is not an object, the key is missing or the value is not a
  // string.
  static QString text(const Value& object, const char* key) {
    const Value* value = object.isMap() ? object.get(key) : nullptr;
    return value && value->isString() ? QString::fromStdString(value->asString()) : QString();
  }
  static QString bearer(const ServiceRequest& request) {
    // Drops the seven characters of "Bearer " without checking them; a missing header gives an
    // empty token.
    return QString::fromUtf8(request.header("authorization")).mid(7);
  }

  HttpPostResult revoke(const QString& token) {
    // A second revocation of the same token is answered as already revoked.
    if (revoked.contains(token)) return error(401, "authentication.session_revoked");
    revoked.insert(token);
    // Only the token that was presented stops working; the other token of the same session stays
    // live.
    live.erase(token);
    return {204, {}, std::nullopt};
  }

  HttpPostResult answer(const ServiceRequest& request) {
    const QString& path = request.path;
    if (path == "/v2/auth/signup/email/challenges") {
      return {202, QStringLiteral(R"({"challengeId":"%1","expiresIn":600})").arg(kChallengeId),
              std::nullopt};
    }
    if (path == "/v2/auth/signup/email/exchange" || path == "/v3/auth/email/exchange") {
      // Both exchange paths share one table of operations. A retry with the same id gets the
      // stored reply, with the same tokens, even if they have been revoked or refreshed since.
      const QString operation = text(request.json(), "operationId");
      auto known = exchanges_.find(operation);
      if (known == exchanges_.end()) {
        known = exchanges_.emplace(operation, issue(issuedKind, issuedLifetime)).first;
      }
      return known->second;
    }
    if (path == "/v1/auth/sessions/refresh") {
      const QString token = text(request.json(), "refreshToken");
      // A used token and one that was never issued look the same here, and both are answered as
      // replayed.
      if (!live.contains(token)) return error(401, "authentication.session_replayed");
      // A refresh token works once: the first call removes it and a second call with it gets 401.
      // The earlier access token is left live.
      live.erase(token);
      QString next = QStringLiteral("rt-") + randomSecret();
      if (token.startsWith(QLatin1String("n2."))) {
        // Sections count from zero, so for "n2.A.B.S" sections 1 to 2 are "A.B". The new token
        // becomes "n2.A.B." plus a new secret and keeps the session's two UUIDs.
        next = nativeToken(token.section(QLatin1Char('.'), 1, 2));
      }
      const QString access = identityToken(kUserId, kEmail);
      live.insert(access);
      live.insert(next);
      return sessionReply(access, next, issuedLifetime);
    }
    if (path == "/v3/auth/session/validate") {
      if (!live.contains(bearer(request))) return error(401, "authentication.session_revoked");
      return {200, QStringLiteral(R"({"userId":"%1"})").arg(kUserId), std::nullopt};
    }
    if (path == "/v1/auth/sessions/revoke" || path == "/v3/auth/session/revoke") {
      // These two paths take the token from the authorization header, while the path below takes
      // it from the body.
      return revoke(bearer(request));
    }
    if (path == "/v2/auth/revoke") return revoke(text(request.json(), "refreshToken"));
    if (path == "/v1/auth/session-operations/revoke") {
      // Accepts any operation id and leaves the live tokens alone, so a test must not expect a
      // session to end through it.
      return {202, R"({"status":"accepted","retryAfter":1})", std::nullopt};
    }
    // An unknown path gets 404, so a gateway posting to a mistyped path shows up as a failure.
    return {404, {}, std::nullopt};
  }

  std::map<QString, std::deque<Script>> scripts_;
  std::map<QString, HttpPostResult> exchanges_;
};

// The sign-in stack on virtual time: the fake host behind a real channel client, the fake
// service behind the real gateways, and a UTC clock that follows the scheduler.
class SignInFixture : public ::nuvrel::test::ManualTimeTest {
 protected:
  QDateTime now() const {
    // With 90 seconds on the scheduler's clock this gives 12:01:30. Anything below a millisecond
    // is cut off.
    return start_.addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now().time_since_epoch())
            .count());
  }
  UtcClock clock() const {
    // The function holds a pointer to the fixture, so nothing that keeps it may outlive the test
    // object.
    return [this] { return now(); };
  }

  // Turns the result of a future into text that a table of cases can compare. Exceptions that are
  // not a Failure pass through and fail the test.
  template <class T>
  std::string failureOf(const Future<T>& future) {
    try {
      run(future);
    } catch (const Failure& failure) {
      return failure.code();
    }
    return "none";
  }

  // Stores a session of `kind` in the host as a finished sign-in would.
  Value storeSession(FakeSignInService::Kind kind, qint64 expiresInSeconds = 3600) {
    const HttpPostResult reply = service_.issue(kind, expiresInSeconds);
    // The stored form comes from the same parser that reads real replies, and the tokens are live
    // in the service, so gateway calls with this session are accepted.
    const AuthSession session =
        sessionFromReply(parseJson(reply.body.toStdString()), "login.unavailable", now(),
                         kind == FakeSignInService::Kind::opaque);
    host_.storeSession(session.toMap());
    return session.toMap();
  }

  // Members are initialized in the order they are declared, and later ones take references to
  // earlier ones: the store needs the messenger, the signer needs the store, and the repository
  // needs the gateways. Keep that order when adding a member; now reads this start time, so it
  // comes first.
  QDateTime start_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
  InProcessMessenger messenger_{scheduler_};
  ::nuvrel::test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{
      MethodChannel(messenger_.app(), ::nuvrel::test::FakeAuthHost::kChannel), clock()};
  FakeSignInService service_;
  ConnectionEvents events_{scheduler_, [this] { return now().toMSecsSinceEpoch(); }};
  SignInEnvironment environment_{service_, events_, scheduler_, clock()};
  DeviceRequestSigner signer_{store_, clock()};
  // The fake looks at the path and ignores the host, so this address is never contacted.
  const QUrl origin_{QStringLiteral("https://api.example.com")};
  ControlPlanePasswordlessAuthGateway passwordless_{origin_, false, signer_, environment_};
  ControlPlaneSessionGateway sessions_{origin_, false, signer_, environment_};
  ControlPlaneSessionOperationGateway operations_{origin_, false,     signer_,
                                                  store_,  kTenantId, environment_};
  ControlPlaneDeviceKeyRotationGateway rotation_{store_, store_,    origin_,
                                                 false,  kTenantId, environment_};
  // User ids in the order the repository passed sessions to its callback. The callback completes
  // at once, so draining adds no wait.
  std::vector<QString> drained_;
  AuthRepository repository_{{sessions_, passwordless_, operations_, rotation_},
                             store_,
                             [this](AuthSession session) {
                               drained_.push_back(session.userId());
                               return Future<void>::ready();
                             },
                             clock()};
};

}  // namespace nuvrel::app::test

// Sign-in, sessions and the signed session-operation requests of the fake control plane.

#include <QRandomGenerator>
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "testing/control_plane/control_plane_call.h"

namespace nuvrel::fake {
namespace {

// Serves twice: as the lifetime of a code, and as the extra time an expired challenge is kept. An
// entry can therefore be dropped once more than 1200 seconds have passed since it was issued.
constexpr int kChallengeSeconds = 600;
constexpr int kSessionSeconds = 3600;
// exchange() compares both termsVersion and privacyVersion with this exact text, so a client has
// to send the same value in the two fields.
const QString kDocumentVersion = QStringLiteral("2026-09-29");

Refusal loginInvalid(const QString& message) {
  return Refusal(400, QStringLiteral("login.invalid"), message);
}

QString base64UrlText(const std::string& text) {
  return QString::fromStdString(base64UrlEncode(Bytes(text.begin(), text.end())));
}

// A three-part token whose claims name the user, so that the client can show the e-mail; the
// signature part is random, as the client never verifies it.
QString accessToken(const Session& session, const QString& email, const QDateTime& issuedAt) {
  const Value claims =
      ValueMap{{"sub", session.userId.toStdString()},
               {"email", email.toStdString()},
               {"sid", session.sessionId.toStdString()},
               {"iat", std::int64_t(issuedAt.toSecsSinceEpoch())},
               {"exp", std::int64_t(session.identityExpiresAt.toSecsSinceEpoch())}};
  return base64UrlText(R"({"alg":"EdDSA","typ":"JWT"})") + QLatin1Char('.') +
         base64UrlText(writeJson(claims)) + QLatin1Char('.') + newBase64Url(64);
}

QString sixDigits() {
  // bounded() yields 0 to 999999, and the width of 6 with a '0' fill keeps leading zeros. A draw
  // of 42 becomes "000042", which still fits the six-digit pattern in exchange().
  return QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10,
                                  QLatin1Char('0'));
}

}  // namespace

// Returns a reference to the element stored in sessions_, not to a copy, so that the caller can go
// on filling it: exchange() adds issuedBody once the reply is known.
Session& FakeControlPlane::createSession(const QString& userId, Session::Kind kind,
                                         std::optional<QString> installationId) {
  Session session;
  session.sessionId = newUuid();
  session.userId = userId;
  session.kind = kind;
  session.installationId = std::move(installationId);
  // Has to be set before the token is made, because accessToken() copies it into the exp claim.
  session.identityExpiresAt = now().addSecs(kSessionSeconds);
  // An opaque session gets no refresh token here. The field stays empty, and sessionReply() sends
  // it as an empty string.
  if (kind == Session::Kind::kOpaque) {
    session.identityToken = QStringLiteral("n3.") + options_.tenantId + QLatin1Char('.') +
                            session.sessionId + QLatin1Char('.') + newBase64Url(32);
  } else {
    const Account* owner = accountById(userId);
    session.identityToken = accessToken(session, owner ? owner->email : QString(), now());
    session.refreshToken = newRefreshToken(session);
  }
  sessions_.push_back(std::move(session));
  return sessions_.back();
}

QString FakeControlPlane::newRefreshToken(const Session& session) const {
  // A native token keeps its key (tenant and session) across rotations; only the secret moves.
  if (session.kind == Session::Kind::kNative) {
    return QStringLiteral("n2.") + options_.tenantId + QLatin1Char('.') + session.sessionId +
           QLatin1Char('.') + newBase64Url(32);
  }
  // Other kinds get a bare random text with no tenant or session in it, so nothing carries over
  // from one token to the next.
  return newBase64Url(48);
}

// expiresIn is the full lifetime and not the time left. That holds because both callers build the
// reply right after the expiry was set.
QByteArray FakeControlPlane::sessionReply(const Session& session) const {
  const Value body = ValueMap{{"userId", session.userId.toStdString()},
                              {"accessToken", session.identityToken.toStdString()},
                              {"refreshToken", session.refreshToken.toStdString()},
                              {"tokenType", "Bearer"},
                              {"expiresIn", kSessionSeconds}};
  return QByteArray::fromStdString(writeJson(body));
}

HttpResponse FakeControlPlane::emailChallenge(const Call& call) {
  forbidAuthorization(call);
  forbidPlatform(call);
  const Value body = requireJsonObject(call);
  const auto object = requestDecoder().map(body).exactKeys({"email"});
  const QString email =
      object.string("email", {.pattern = &emailPattern(), .minChars = 1, .maxChars = 320});
  // The address is refused and not normalised, because exchange() later compares it as exact text
  // with the one stored in the challenge.
  if (email != email.trimmed().toLower()) {
    refuseField(QStringLiteral("email"), QStringLiteral("must be trimmed and lower case"));
  }
  // A closed or full registration stops only addresses without an account; existing users still
  // get a code.
  if (!account(email) && registrationStatus_ == "closed") {
    throw Refusal(403, QStringLiteral("signup.registration_closed"),
                  QStringLiteral("Sign-up is closed."));
  }
  if (!account(email) && registrationStatus_ == "full") {
    throw Refusal(409, QStringLiteral("signup.registration_full"),
                  QStringLiteral("Sign-up is full."));
  }
  // Expired challenges go after a while, so that a long development run stays small; a retry
  // of a consumed one is answered until then.
  std::erase_if(challenges_, [&](const auto& entry) {
    // secsTo(now()) turns positive only after expiry, so a live challenge is kept whatever its
    // age. One that expired 600 seconds ago still stays, and at 601 it goes.
    return entry.second.expiresAt.secsTo(now()) > kChallengeSeconds;
  });
  Challenge challenge;
  challenge.challengeId = newUuid();
  challenge.email = email;
  challenge.code = sixDigits();
  challenge.expiresAt = now().addSecs(kChallengeSeconds);
  // The hook runs before the challenge is stored, so an exchange made from inside it would not
  // find the challenge yet.
  if (options_.onCodeIssued) options_.onCodeIssued(email, challenge.code);
  // Copied out first, because the next line moves the challenge away and the reply still needs its
  // id.
  const QString id = challenge.challengeId;
  challenges_[id] = std::move(challenge);
  return jsonReply(202,
                   ValueMap{{"challengeId", id.toStdString()}, {"expiresIn", kChallengeSeconds}});
}

HttpResponse FakeControlPlane::emailExchange(const Call& call) { return exchange(call, false); }

HttpResponse FakeControlPlane::emailExchangeV3(const Call& call) { return exchange(call, true); }

// Checks the shape of the body first, then consent, the challenge, a possible replay, expiry,
// attempts, the code and finally the registration. A refusal on the way leaves the challenge as it
// was, except that a wrong code costs one attempt. Only a call that passes every step consumes the
// challenge and creates a session.
HttpResponse FakeControlPlane::exchange(const Call& call, bool opaque) {
  forbidAuthorization(call);
  forbidPlatform(call);
  const Value body = requireJsonObject(call);
  const auto object = requestDecoder().map(body);
  // installationId is in the expected key set only for the opaque route, and only there is it read
  // below.
  if (opaque) {
    object.exactKeys({"email", "challengeId", "otp", "operationId", "termsVersion",
                      "privacyVersion", "acceptedAt", "installationId"});
  } else {
    object.exactKeys({"email", "challengeId", "otp", "operationId", "termsVersion",
                      "privacyVersion", "acceptedAt"});
  }
  static const QRegularExpression otp = anchoredRegex(QStringLiteral("[0-9]{6}"));
  static const QRegularExpression documentVersion =
      anchoredRegex(QStringLiteral("[a-z0-9][a-z0-9._-]{0,63}"));
  const QString email = object.string("email", {.pattern = &emailPattern(), .maxChars = 320});
  const QString challengeId = object.string("challengeId", {.pattern = &uuidPattern()});
  const QString code = object.string("otp", {.pattern = &otp});
  const QString operationId = object.string("operationId", {.pattern = &operationIdPattern()});
  const QString terms = object.string("termsVersion", {.pattern = &documentVersion});
  const QString privacy = object.string("privacyVersion", {.pattern = &documentVersion});
  const auto acceptedAt = parseIso8601(object.string("acceptedAt"));
  if (!acceptedAt) refuseField(QStringLiteral("acceptedAt"), QStringLiteral("not a time"));
  std::optional<QString> installationId;
  if (opaque) installationId = object.string("installationId", {.pattern = &uuidPattern()});
  // An acceptance time may lie up to 300 seconds ahead of the fake's clock: at 12:00:00, 12:05:00
  // passes and 12:05:01 is refused. There is no limit on how old it may be.
  if (terms != kDocumentVersion || privacy != kDocumentVersion ||
      *acceptedAt > now().addSecs(300)) {
    throw Refusal(400, QStringLiteral("signup.consent_required"),
                  QStringLiteral("The current terms must be accepted."));
  }

  const auto it = challenges_.find(challengeId);
  // An unknown id and an id issued for another address get the same answer.
  if (it == challenges_.end() || it->second.email != email) {
    throw loginInvalid(QStringLiteral("Unknown challenge."));
  }
  Challenge& challenge = it->second;
  // Comes before the expiry and attempt checks, so that the operation that consumed the code can
  // still fetch its session after the code has expired. This works while the challenge is kept and
  // the session is not revoked.
  if (challenge.consumedByOperation) {
    // A retry of the operation that consumed the code gets the same session again.
    if (*challenge.consumedByOperation == operationId && challenge.code == code) {
      // issuedBody holds the operation id, a newline and the reply. Searching with the newline
      // included keeps an id from matching a longer one that starts the same way. For a 43-byte id
      // the reply begins at offset 44, which is the size plus one used below.
      const auto replay = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) {
        return s.issuedBody.startsWith(operationId.toUtf8() + '\n');
      });
      if (replay != sessions_.end() && !replay->revoked) {
        return HttpResponse::json(200, replay->issuedBody.mid(operationId.toUtf8().size() + 1));
      }
    }
    throw loginInvalid(QStringLiteral("The code was used."));
  }
  // The end is exclusive: at exactly 600 seconds after issue the code is already refused.
  if (now() >= challenge.expiresAt) throw loginInvalid(QStringLiteral("The code expired."));
  // Tested before the code is compared, so once the attempts are used up even the right code is
  // refused.
  if (challenge.attemptsLeft <= 0) throw loginInvalid(QStringLiteral("Too many attempts."));
  if (challenge.code != code) {
    --challenge.attemptsLeft;
    throw loginInvalid(QStringLiteral("Wrong code."));
  }
  // Registration may have closed or filled up since the challenge was issued, so the status is
  // checked again before an account is created.
  if (!account(email)) {
    if (registrationStatus_ == "closed") {
      throw Refusal(403, QStringLiteral("signup.registration_closed"),
                    QStringLiteral("Sign-up is closed."));
    }
    if (registrationStatus_ == "full") {
      throw Refusal(409, QStringLiteral("signup.registration_full"),
                    QStringLiteral("Sign-up is full."));
    }
    addAccount(email, Entitlement::none());
  }
  // Set only after the account is known to exist, so that a refusal for a closed or full
  // registration does not use up the code.
  challenge.consumedByOperation = operationId;
  Session& session =
      createSession(requireAccount(email).userId,
                    opaque ? Session::Kind::kOpaque : Session::Kind::kNative, installationId);
  const QByteArray reply = sessionReply(session);
  // This layout must stay in step with the replay lookup above, which searches for the id and
  // newline and cuts both off.
  session.issuedBody = operationId.toUtf8() + '\n' + reply;
  return HttpResponse::json(200, reply);
}

QString FakeControlPlane::refreshTokenOf(const Call& call, std::size_t maxChars) {
  forbidAuthorization(call);
  forbidPlatform(call);
  const Value body = requireJsonObject(call);
  return requestDecoder()
      .map(body)
      .exactKeys({"refreshToken"})
      .string("refreshToken", {.minChars = 1, .maxChars = maxChars});
}

// Looks at the spent tokens of a session before its current token and its revoked flag. A spent
// token therefore gets session_replayed even when the session is already revoked, while the
// current token of a revoked session gets session_revoked.
HttpResponse FakeControlPlane::sessionRefresh(const Call& call) {
  const QString token = refreshTokenOf(call, 4096);
  for (auto& session : sessions_) {
    if (session.kind == Session::Kind::kOpaque) continue;
    if (session.spentRefreshTokens.contains(token)) {
      // A spent token came back: someone holds a copy, so the whole session goes.
      session.revoked = true;
      throw Refusal(401, QStringLiteral("authentication.session_replayed"),
                    QStringLiteral("The refresh token was already used."));
    }
    if (session.refreshToken != token) continue;
    if (session.revoked) {
      throw Refusal(401, QStringLiteral("authentication.session_revoked"),
                    QStringLiteral("The session was revoked."));
    }
    // The old token is recorded before it is replaced. Without this a second use would look like
    // an unknown token and would not revoke the session.
    session.spentRefreshTokens.insert(token);
    session.refreshToken = newRefreshToken(session);
    const Account* owner = accountById(session.userId);
    session.identityExpiresAt = now().addSecs(kSessionSeconds);
    // Made after the new expiry is in place, as the exp claim is taken from it. Replacing
    // identityToken also means that revokeBearerSession() no longer finds the session by the
    // earlier access token.
    session.identityToken = accessToken(session, owner ? owner->email : QString(), now());
    return HttpResponse::json(200, sessionReply(session));
  }
  throw Refusal(401, QStringLiteral("authentication.token_invalid"),
                QStringLiteral("Unknown refresh token."));
}

HttpResponse FakeControlPlane::sessionRevoke(const Call& call) {
  forbidPlatform(call);
  requireEmptyBody(call, true);
  // The header only has to be present; its value is not examined at this point.
  if (!call.request.header("content-type")) {
    throw Refusal(415, QStringLiteral("request.unsupported_media_type"),
                  QStringLiteral("The body must be JSON."));
  }
  return revokeBearerSession(call, false);
}

// Compares the bearer token with each session directly and looks at neither expiry nor the revoked
// flag, so an expired or already revoked session is still found. With opaqueOnly, a native access
// token is skipped and ends in the 401 below.
HttpResponse FakeControlPlane::revokeBearerSession(const Call& call, bool opaqueOnly) {
  const auto header = call.request.header("authorization");
  // mid(7) cuts off "Bearer " with its space. Any other header gives an empty token, which the
  // loop skips for every session.
  const QString token =
      header && header->startsWith("Bearer ") ? QString::fromUtf8(header->mid(7)) : QString();
  for (auto& session : sessions_) {
    if (token.isEmpty() || session.identityToken != token ||
        (opaqueOnly && session.kind != Session::Kind::kOpaque)) {
      continue;
    }
    // Revoking twice is not an error: a sign-out that crashed after the first one repeats it.
    session.revoked = true;
    return HttpResponse::empty(204);
  }
  throw Refusal(401, QStringLiteral("authentication.token_invalid"),
                QStringLiteral("Unknown token."));
}

HttpResponse FakeControlPlane::nativeTokenRevoke(const Call& call) {
  const QString token = refreshTokenOf(call, 16384);
  // The prefix is the one newRefreshToken() gives to native sessions.
  if (!token.startsWith(QStringLiteral("n2."))) {
    refuseField(QStringLiteral("refreshToken"), QStringLiteral("not a native token"));
  }
  // Unknown tokens are answered the same way, so the reply tells nothing about them.
  for (auto& session : sessions_) {
    // Spent tokens count as well, so a client that missed a rotation can still end its session
    // with the older token.
    if (session.refreshToken == token || session.spentRefreshTokens.contains(token)) {
      session.revoked = true;
    }
  }
  return HttpResponse::empty(204);
}

HttpResponse FakeControlPlane::opaqueSessionValidate(const Call& call) {
  forbidPlatform(call);
  const Value body = requireJsonObject(call, false);
  requestDecoder().map(body).exactKeys({});
  const Session& session = requireBearer(call);
  // The bearer check does not ask for a kind, so a native session has to be turned away here.
  if (session.kind != Session::Kind::kOpaque) {
    throw Refusal(401, QStringLiteral("authentication.token_invalid"),
                  QStringLiteral("Not an opaque session."));
  }
  return jsonReply(200, ValueMap{{"userId", session.userId.toStdString()}});
}

HttpResponse FakeControlPlane::opaqueSessionRevoke(const Call& call) {
  forbidPlatform(call);
  const Value body = requireJsonObject(call, false);
  requestDecoder().map(body).exactKeys({});
  // Passing true limits the search to opaque sessions.
  return revokeBearerSession(call, true);
}

HttpResponse FakeControlPlane::sessionOperationRevoke(const Call& call) {
  forbidAuthorization(call);
  forbidPlatform(call);
  const Value body = requireJsonObject(call);
  const auto object = requestDecoder().map(body);
  // The optional key selects which key set applies. When present it is only checked to be
  // base64url of 32 bytes; the decoded value is not kept.
  if (object.has("clientPublicKey")) {
    object.exactKeys({"tenantId", "operationId", "clientPublicKey"});
    object.base64Url("clientPublicKey", 32);
  } else {
    object.exactKeys({"tenantId", "operationId"});
  }
  const QString tenantId = object.string("tenantId", {.pattern = &uuidPattern()});
  const QString operationId = object.string("operationId", {.pattern = &operationIdPattern()});
  if (tenantId != options_.tenantId) {
    refuseField(QStringLiteral("tenantId"), QStringLiteral("unknown tenant"));
  }
  // The request names no user, so the account is found through the operation id alone. The loop
  // does not stop at a match: if two accounts held the same id, the last one visited would be
  // used.
  const Account* owner = nullptr;
  for (const auto& [email, account] : accounts_) {
    if (account.sessionOperations.contains(operationId)) owner = &account;
  }
  if (!owner) {
    throw Refusal(401, QStringLiteral("authentication.operation_invalid"),
                  QStringLiteral("Unknown session operation."));
  }
  // Needs the owner found above, as the proof is checked for that user. An unknown operation is
  // thus refused before any proof is looked at.
  verifyDeviceProof(call, body, owner->userId);
  return jsonReply(202, ValueMap{{"status", "accepted"}, {"retryAfter", 1}});
}

HttpResponse FakeControlPlane::registrationStatus(const Call& call) {
  forbidAuthorization(call);
  requireEmptyBody(call);
  const auto accept = call.request.header("accept");
  if (!accept || !accept->contains("application/json")) {
    throw Refusal(406, QStringLiteral("request.not_acceptable"),
                  QStringLiteral("Only JSON is offered."));
  }
  return jsonReply(200, ValueMap{{"status", registrationStatus_.toStdString()}});
}

}  // namespace nuvrel::fake

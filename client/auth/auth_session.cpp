/*
 * Checks, stores and serialises a signed-in session, and derives from it the account the screens
 * show. A stored map enters through fromMap, which decodes it strictly and passes the fields to
 * create; create applies the field rules before a session exists, and toMap writes the same keys
 * back. The session's kind is worked out from its token texts on demand and is not a field.
 * tokenKey reduces a token to its two identifiers, so session comparison can disregard a changed
 * secret in the refresh token. AuthenticatedAccount takes the e-mail from the identity token's
 * claims and falls back to the user id alone.
 */
#include "client/auth/auth_session.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_patterns.h"

namespace nuvrel::app {
namespace {

constexpr qsizetype kMaxUserIdChars = 256;
constexpr qsizetype kMaxTokenChars = 16384;
constexpr qsizetype kMaxEmailChars = 320;

// The lambda keeps the pointer, not a copy of the text, so the code must outlive the decoder; a
// string literal does. The details the decoder reports are dropped, and the failure carries just
// the code.
StrictDecoder decoderFor(const char* code) {
  return StrictDecoder([code](const QString&, const QString&) { throw AuthFailure(code); });
}

bool isCanonicalNonNilUuid(const QString& text) {
  return isCanonicalUuid(text) && text != QLatin1String("00000000-0000-0000-0000-000000000000");
}

}  // namespace

QString clientTimestamp(const QDateTime& instant) { return formatIso8601Utc(instant, 3); }

QString clientTimestamp(std::chrono::sys_time<std::chrono::microseconds> instant) {
  using namespace std::chrono;
  const auto millis = time_point_cast<milliseconds>(instant);
  // What the cut to whole milliseconds left over. When it is zero the text stays in the
  // three-digit form.
  const auto micros = (instant - millis).count();
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(millis.time_since_epoch().count(), Qt::UTC);
  if (micros == 0) return formatIso8601Utc(at, 3);
  QString text = formatIso8601Utc(at, 3);
  // The Z has to go before more digits can follow. With 7 microseconds left over, "45.250Z"
  // becomes "45.250" and then "45.250007Z"; the zero fill to width 3 keeps the 7 in the last
  // place.
  text.chop(1);
  return text + QStringLiteral("%1Z").arg(micros, 3, 10, QLatin1Char('0'));
}

bool isOpaqueIdToken(const QString& idToken) {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("n3\\.[0-9a-f-]{36}\\.[0-9a-f-]{36}\\.[A-Za-z0-9_-]{43}"));
  return pattern.match(idToken).hasMatch();
}

std::optional<QString> tokenKey(const QString& token) {
  // Counted in UTF-8 bytes and tested before the split, so an overlong text is not taken apart. A
  // well-formed token has 2 + 1 + 36 + 1 + 36 + 1 + 43 = 120 characters, well below the limit.
  if (token.toUtf8().size() > 256) return std::nullopt;
  const QStringList parts = token.split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  if (parts[0] != QLatin1String("n2") && parts[0] != QLatin1String("n3")) return std::nullopt;
  if (!isCanonicalNonNilUuid(parts[1]) || !isCanonicalNonNilUuid(parts[2])) return std::nullopt;
  static const QRegularExpression secret = anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{43}"));
  if (!secret.match(parts[3]).hasMatch()) return std::nullopt;
  // Prefix and secret are left out, so an n2 and an n3 token with the same two UUIDs give the same
  // key.
  return parts[1] + QLatin1Char('.') + parts[2];
}

AuthSession AuthSession::create(QString userId, QString idToken, QString refreshToken,
                                QDateTime expiresAt, std::optional<QString> installationId,
                                std::optional<QString> deviceId, const char* failureCode) {
  const auto fail = [failureCode] { throw AuthFailure(failureCode); };
  // Counts code points and not UTF-16 units: an emoji outside the basic plane counts as one here,
  // while QString::size() gives two.
  const auto chars = [](const QString& text) { return text.toUcs4().size(); };
  if (chars(userId) < 1 || chars(userId) > kMaxUserIdChars) fail();
  if (chars(idToken) < 1 || chars(idToken) > kMaxTokenChars) fail();
  if (chars(refreshToken) > kMaxTokenChars) fail();
  // The identity token decides what the refresh token may be. Beside an opaque one it must be
  // empty or the fixed word "opaque-v3".
  if (isOpaqueIdToken(idToken)) {
    if (!refreshToken.isEmpty() && refreshToken != QLatin1String("opaque-v3")) fail();
  } else if (idToken.startsWith(QLatin1String("n3."))) {
    // A token with the "n3." prefix that misses the full pattern, such as "n3.abc", is refused
    // here. Without this branch it would pass as an ordinary token whenever a refresh token came
    // with it.
    fail();
  } else if (refreshToken.isEmpty()) {
    fail();
  }
  if (!expiresAt.isValid()) fail();
  // The braces copy both optionals, so the moves further down still find the originals intact. An
  // id that is absent passes; one that is present must match the pattern.
  for (const auto& id : {installationId, deviceId}) {
    if (id && !versionedUuidPattern().match(*id).hasMatch()) fail();
  }
  AuthSession session;
  session.userId_ = std::move(userId);
  session.idToken_ = std::move(idToken);
  session.refreshToken_ = std::move(refreshToken);
  session.expiresAt_ = expiresAt.toUTC();
  session.installationId_ = std::move(installationId);
  session.deviceId_ = std::move(deviceId);
  return session;
}

AuthSession AuthSession::fromMap(const Value& value) {
  const StrictDecoder decoder = decoderFor("auth.secure_storage_invalid");
  const StrictMap map = decoder.map(value);
  // The same six keys toMap can write. A key added there has to be added here as well, or a stored
  // session no longer reads back.
  map.allowKeys({"userId", "idToken", "refreshToken", "expiresAt", "installationId", "deviceId"});
  const QString expiresText = map.string("expiresAt");
  // The host writes the expiry with fractional seconds; another form is not its record.
  if (!expiresText.contains(QLatin1Char('.'))) throw AuthFailure("auth.secure_storage_invalid");
  const std::optional<QDateTime> expiresAt = parseIso8601(expiresText);
  if (!expiresAt) throw AuthFailure("auth.secure_storage_invalid");
  return create(map.string("userId"), map.string("idToken"), map.string("refreshToken"), *expiresAt,
                map.optionalString("installationId", {}, NullMeans::Invalid),
                map.optionalString("deviceId", {}, NullMeans::Invalid));
}

Value AuthSession::toMap() const {
  ValueMap map{{"userId", userId_.toStdString()},
               {"idToken", idToken_.toStdString()},
               {"refreshToken", refreshToken_.toStdString()},
               {"expiresAt", clientTimestamp(expiresAt_).toStdString()}};
  // An absent id is left out of the map and not written as null, in keeping with fromMap, which
  // reads both ids with NullMeans::Invalid.
  if (installationId_) map.set("installationId", installationId_->toStdString());
  if (deviceId_) map.set("deviceId", deviceId_->toStdString());
  return map;
}

// In a session that passed create the two tests exclude each other: an opaque identity token
// admits an empty refresh token or "opaque-v3", and neither begins with "n2.".
AuthSession::Kind AuthSession::kind() const {
  if (isNative()) return Kind::native;
  if (isOpaque()) return Kind::opaque;
  return Kind::tokenPair;
}

// Two n2 refresh tokens that differ in the secret alone have the same identity. A text without a
// token key, "opaque-v3" for example, stands for itself in full.
QString AuthSession::refreshIdentity() const {
  return tokenKey(refreshToken_).value_or(refreshToken_);
}

// The installation and device ids are left out, so a copy from withDeviceBinding is still the same
// session, although operator== tells the two apart once an id differs.
bool AuthSession::isSameSession(const AuthSession& other) const {
  return userId_ == other.userId_ && refreshIdentity() == other.refreshIdentity() &&
         idToken_ == other.idToken_ && expiresAt_ == other.expiresAt_;
}

// Both ids are replaced together; passing nullopt for one clears it and does not keep the old
// value.
AuthSession AuthSession::withDeviceBinding(std::optional<QString> installationId,
                                           std::optional<QString> deviceId) const {
  AuthSession copy = *this;
  copy.installationId_ = std::move(installationId);
  copy.deviceId_ = std::move(deviceId);
  return copy;
}

QString AuthSession::toString() const {
  QString expiry = clientTimestamp(expiresAt_);
  // Index 10 is the T after the ten characters of a date such as "2026-03-01".
  expiry.replace(10, 1, QLatin1Char(' '));
  // The two-argument arg() fills both places in one pass, so a "%2" inside the user id is not
  // taken for a placeholder.
  return QStringLiteral("AuthSession(userId: %1, credentials: <redacted>, expiresAt: %2)")
      .arg(userId_, expiry);
}

AuthenticatedAccount AuthenticatedAccount::fromSession(const AuthSession& session) {
  AuthenticatedAccount account{session.userId(), std::nullopt};
  const QString& token = session.idToken();
  // An opaque token has no claims to read. From here on, whatever does not fit ends in the account
  // without an e-mail and not in an error.
  if (session.isOpaque() || token.size() > kMaxTokenChars) return account;
  const QStringList parts = token.split(QLatin1Char('.'));
  if (parts.size() != 3) return account;
  const std::optional<Bytes> payload = base64UrlDecode(parts[1]);
  if (!payload) return account;
  try {
    const Value claims = parseJson(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    const Value* sub = claims.isMap() ? claims.get("sub") : nullptr;
    const Value* email = claims.isMap() ? claims.get("email") : nullptr;
    // Claims made out for another subject are ignored, so the e-mail shown belongs to the same
    // user id as the session.
    if (!sub || !sub->isString() || QString::fromStdString(sub->asString()) != session.userId()) {
      return account;
    }
    if (!email || !email->isString()) return account;
    const QString text = QString::fromStdString(email->asString());
    if (text.toUcs4().size() > kMaxEmailChars || !emailShapePattern().match(text).hasMatch()) {
      return account;
    }
    // Lower case gives one spelling per address, which matters because accounts are compared field
    // by field.
    account.email = text.trimmed().toLower();
  } catch (const Failure&) {
  }
  return account;
}

}  // namespace nuvrel::app

#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

#include "base/value.h"

namespace nuvrel::app {

// The client timestamp form: UTC, three fraction digits ("2026-03-01T12:30:45.250Z"), six when
// the microseconds are not zero.
QString clientTimestamp(const QDateTime& instant);
QString clientTimestamp(std::chrono::sys_time<std::chrono::microseconds> instant);

// An identity token of the service's opaque form ("n3.<uuid>.<uuid>.<43 base64url>").
bool isOpaqueIdToken(const QString& idToken);
// "n2.<uuid>.<uuid>.<43>" or "n3.<...>": the part between the prefix and the secret, which
// names the session on the service; nullopt for any other token.
std::optional<QString> tokenKey(const QString& token);

// The signed-in session as the host stores it. Its text form never shows a token.
class AuthSession {
 public:
  enum class Kind { opaque, native, tokenPair };

  // Fails with AuthFailure(failureCode) for a value that breaks a rule.
  static AuthSession create(QString userId, QString idToken, QString refreshToken,
                            QDateTime expiresAt, std::optional<QString> installationId = {},
                            std::optional<QString> deviceId = {},
                            const char* failureCode = "auth.secure_storage_invalid");
  // The channel map; fails with AuthFailure "auth.secure_storage_invalid".
  static AuthSession fromMap(const Value& map);
  Value toMap() const;

  const QString& userId() const { return userId_; }
  const QString& idToken() const { return idToken_; }
  const QString& refreshToken() const { return refreshToken_; }
  const QDateTime& expiresAt() const { return expiresAt_; }
  const std::optional<QString>& installationId() const { return installationId_; }
  const std::optional<QString>& deviceId() const { return deviceId_; }

  bool isOpaque() const { return isOpaqueIdToken(idToken_); }
  bool isNative() const { return refreshToken_.startsWith(QLatin1String("n2.")); }
  // The stored session is tested for native first.
  Kind kind() const;
  // The token key of the refresh token, else the refresh token itself.
  QString refreshIdentity() const;
  // Same user and refresh identity, same identity token, same expiry.
  bool isSameSession(const AuthSession& other) const;

  AuthSession withDeviceBinding(std::optional<QString> installationId,
                                std::optional<QString> deviceId) const;

  QString toString() const;
  friend bool operator==(const AuthSession&, const AuthSession&) = default;

 private:
  AuthSession() = default;
  QString userId_;
  QString idToken_;
  QString refreshToken_;
  QDateTime expiresAt_;
  std::optional<QString> installationId_;
  std::optional<QString> deviceId_;
};

// The signed-in account as the screens see it.
struct AuthenticatedAccount {
  QString userId;
  std::optional<QString> email;

  // The e-mail is read from the identity token's claims when it is a three-part token for
  // this user; the signature is not checked, only the claims are read.
  static AuthenticatedAccount fromSession(const AuthSession& session);
  QString toString() const {
    return QStringLiteral("AuthenticatedAccount(userId: %1)").arg(userId);
  }
  friend bool operator==(const AuthenticatedAccount&, const AuthenticatedAccount&) = default;
};

}  // namespace nuvrel::app

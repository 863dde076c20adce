#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"
#include "client/auth/auth_enums.h"
#include "client/auth/auth_session.h"

namespace nuvrel::app {

// 32 secure-random bytes in unpadded base64url (43 characters).
QString newSessionOperationId();

// The write-ahead record of one code verification, kept by the host until the issued
// session is committed with it. Every parse fails with "auth.secure_storage_invalid".
struct PendingNativeEmailLogin {
  std::int64_t version = 2;
  QString operationId;
  std::int64_t expectedSessionEpoch = 0;
  QString email;
  QString challengeId;
  QString otp;
  QString termsVersion;
  QString privacyVersion;
  QString acceptedAt;
  std::optional<QString> installationId;

  static PendingNativeEmailLogin fromMap(const Value& map);
  // At most 16, operation ids unique.
  static std::vector<PendingNativeEmailLogin> listFromValue(const Value& list);
  Value toMap() const;
  QString toString() const {
    return QStringLiteral("PendingNativeEmailLogin(version: %1, code: <redacted>)").arg(version);
  }
  friend bool operator==(const PendingNativeEmailLogin&, const PendingNativeEmailLogin&) = default;
};

// A session that still has to be revoked on the server. The expiry text is kept as read, so
// that an exact removal sends the very map the host holds.
struct SecureCleanupCandidate {
  QString userId;
  QString idToken;
  QString refreshToken;
  QString expiresAt;

  static SecureCleanupCandidate fromMap(const Value& map);
  static SecureCleanupCandidate fromSession(const AuthSession& session);
  static std::vector<SecureCleanupCandidate> listFromValue(const Value& list);
  Value toMap() const;
  // The candidate as a session, for its refresh and revocation.
  AuthSession toSession() const;
  bool isOpaque() const { return isOpaqueIdToken(idToken); }
  bool isNative() const { return refreshToken.startsWith(QLatin1String("n2.")); }
  QString toString() const { return QStringLiteral("SecureCleanupCandidate(<redacted>)"); }
  friend bool operator==(const SecureCleanupCandidate&, const SecureCleanupCandidate&) = default;
};

// A session operation the host recorded before its request was sent.
struct PendingAuthOperation {
  std::int64_t version = 1;
  QString tenantId;
  QString operationId;
  SessionOperationFlow flow = SessionOperationFlow::emailOtp;
  QString receipt;
  QString receiptExpiresAt;
  std::int64_t expectedSessionEpoch = 0;
  std::optional<QString> rotationPublicKey;

  static PendingAuthOperation fromMap(const Value& map);
  static std::vector<PendingAuthOperation> listFromValue(const Value& list);
  Value toMap() const;
  QString toString() const {
    return QStringLiteral("PendingAuthOperation(flow: %1, receipt: <redacted>)")
        .arg(nuvrel::app::toString(flow));
  }
  friend bool operator==(const PendingAuthOperation&, const PendingAuthOperation&) = default;
};

// The write-ahead record of a native refresh.
struct PendingNativeRefresh {
  std::int64_t version = 1;
  QString operationId;
  std::int64_t expectedSessionEpoch = 0;
  QString refreshToken;

  static PendingNativeRefresh fromMap(const Value& map);
  Value toMap() const;
  QString toString() const { return QStringLiteral("PendingNativeRefresh(<redacted>)"); }
  friend bool operator==(const PendingNativeRefresh&, const PendingNativeRefresh&) = default;
};

}  // namespace nuvrel::app

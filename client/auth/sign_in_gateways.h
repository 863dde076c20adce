#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "client/auth/auth_session.h"
#include "client/auth/device_request_signer.h"
#include "client/auth/pending_records.h"
#include "client/auth/secure_auth_store.h"
#include "client/auth/sign_in_http.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {

// The challenge a mailed code answers.
struct EmailOtpChallenge {
  QString challengeId;
  std::chrono::seconds expiresIn{0};
  friend bool operator==(const EmailOtpChallenge&, const EmailOtpChallenge&) = default;
};

// What a code exchange issued. `session` is set when the reply parsed as a session;
// `storable` when the host can commit it with its record. The tokens are kept apart so that a
// session the host would refuse can still be revoked.
struct EmailCodeExchange {
  std::optional<AuthSession> session;
  QString idToken;
  QString refreshToken;
  bool storable = false;
};

// The legal document versions the sign-in accepts.
inline constexpr const char* kTermsVersion = "2026-09-29";
inline constexpr const char* kPrivacyVersion = "2026-09-29";

// Fails with AuthFailure "auth.not_configured" unless `tenantId` is a lower-case UUID.
QString checkedTenantId(const QString& tenantId);

class ControlPlanePasswordlessAuthGateway {
 public:
  ControlPlanePasswordlessAuthGateway(const QUrl& origin, bool allowInsecureLoopback,
                                      const DeviceRequestSigner& signer,
                                      SignInEnvironment environment);

  // "login.invalid" for an address of the wrong form (nothing sent), the registration
  // denials, else "login.unavailable".
  Future<EmailOtpChallenge> requestEmailOtp(QString email) const;
  // The code of a pending login exchanged for a session (version 2 or 3 records).
  Future<EmailCodeExchange> exchangeEmailCode(PendingNativeEmailLogin login) const;

  const QUrl& origin() const { return origin_; }

 private:
  QUrl origin_;
  const DeviceRequestSigner& signer_;
  SignInEnvironment environment_;
};

class ControlPlaneSessionGateway {
 public:
  ControlPlaneSessionGateway(const QUrl& origin, bool allowInsecureLoopback,
                             const DeviceRequestSigner& signer, SignInEnvironment environment);

  Future<AuthSession> refreshSession(QString refreshToken) const;
  Future<void> validateSession(AuthSession session) const;
  Future<void> revokeSession(QString idToken) const;
  Future<void> revokeOpaqueSession(QString idToken) const;
  // "/v2/auth/revoke" for a native refresh token ("n2."); another token sends nothing.
  Future<void> revokeNativeToken(QString refreshToken) const;

  const QUrl& refreshEndpoint() const { return refreshEndpoint_; }
  const QUrl& revokeEndpoint() const { return revokeEndpoint_; }

 private:
  QUrl refreshEndpoint_;
  QUrl revokeEndpoint_;
  const DeviceRequestSigner& signer_;
  SignInEnvironment environment_;
};

class ControlPlaneSessionOperationGateway {
 public:
  ControlPlaneSessionOperationGateway(const QUrl& origin, bool allowInsecureLoopback,
                                      const DeviceRequestSigner& signer, SecureAuthStore& store,
                                      QString tenantId, SignInEnvironment environment);

  // Revokes the reservation of a pending session operation, signed by the device key.
  Future<void> revoke(QString operationId) const;

 private:
  QString tenantId_;
  QUrl origin_;
  const DeviceRequestSigner& signer_;
  SecureAuthStore& store_;
  SignInEnvironment environment_;
};

class ControlPlaneDeviceKeyRotationGateway {
 public:
  ControlPlaneDeviceKeyRotationGateway(SecureAuthStore& sessionStore, SecureAuthStore& keyStore,
                                       const QUrl& origin, bool allowInsecureLoopback,
                                       QString tenantId, SignInEnvironment environment);

  // Revokes a rotation operation. It is signed with the device key: the rotation candidate may
  // be gone already, and signing with it would then fail every sign-out.
  Future<void> revokeRotation(QString publicKey, QString operationId) const;

  QString newOperationId() const { return newSessionOperationId(); }

 private:
  QString tenantId_;
  QUrl origin_;
  SecureAuthStore& sessionStore_;
  SecureAuthStore& keyStore_;
  SignInEnvironment environment_;
};

// Built for completeness of the sign-in API; nothing sends through it.
class ControlPlaneActivationGateway {
 public:
  ControlPlaneActivationGateway(const QUrl& origin, bool allowInsecureLoopback,
                                const DeviceRequestSigner& signer, HttpTransport& transport);
  const QUrl& exchangeEndpoint() const { return exchangeEndpoint_; }

 private:
  QUrl exchangeEndpoint_;
};

// Exists only in the checked-in staging runtime; nothing sends through it.
class ControlPlaneStagingMacEnrollmentGateway {
 public:
  static std::unique_ptr<ControlPlaneStagingMacEnrollmentGateway> forRuntime(
      const RuntimeEnvironmentManifest& manifest, HttpTransport& transport);
  const QUrl& origin() const { return origin_; }

 private:
  explicit ControlPlaneStagingMacEnrollmentGateway(QUrl origin) : origin_(std::move(origin)) {}
  QUrl origin_;
};

}  // namespace nuvrel::app

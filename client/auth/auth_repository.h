/*
 * Declares the interfaces for restoring, signing in and signing out, and the class that implements
 * both over one store and a set of gateways. Its counters, block flag, refresh flight and two
 * chains are shared by the operations and decide which of them may still write. A sign-in requests
 * a code and then verifies it. A secure sign-out calls blockPersistenceForSecureSignOut(), then
 * logout(), then allowPersistenceAfterSecureSignOut(). Results and failures travel in futures, the
 * failures mostly as AuthFailure codes.
 */
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/serial_chain.h"
#include "client/auth/auth_enums.h"
#include "client/auth/auth_session.h"
#include "client/auth/secure_auth_store.h"
#include "client/auth/sign_in_gateways.h"
#include "client/auth/utc_clock.h"

namespace nuvrel::app {

class AuthRepositoryContract {
 public:
  virtual ~AuthRepositoryContract() = default;
  // An empty result means that there is no usable session, or that the restore was overtaken by a
  // sign-out; a failed future means that it could not be decided.
  virtual Future<std::optional<AuthenticatedAccount>> restore() = 0;
  // After a failure it may be called again: what was not revoked is still recorded in the store
  // and is picked up by the next run.
  virtual Future<void> logout() = 0;
};

class PasswordlessAuthRepositoryContract {
 public:
  virtual ~PasswordlessAuthRepositoryContract() = default;
  virtual Future<EmailOtpChallenge> requestEmailOtp(QString email) = 0;
  // acceptedAt is when the terms were accepted; without it the call fails with
  // "signup.consent_required" before the store or the network is touched.
  virtual Future<AuthenticatedAccount> verifyEmailOtp(QString challengeId, QString email,
                                                      QString otp,
                                                      std::optional<QDateTime> acceptedAt) = 0;
};

// Completes the host-recorded retirements of the native connections a session owns, before
// its native token is revoked (after its opaque session is revoked).
using RetirementDrain = std::function<Future<void>(AuthSession)>;

// The one owner of the signed-in session: e-mail code sign-in through a write-ahead record the
// host commits with the issued session, restore and refresh across restarts, and sign-out
// that revokes every session and pending operation in a form that can be run again.
class AuthRepository final : public AuthRepositoryContract,
                             public PasswordlessAuthRepositoryContract {
 public:
  // Holds references only, so copying it is cheap and the gateways must outlive the repository and
  // its running requests.
  struct Gateways {
    const ControlPlaneSessionGateway& session;
    const ControlPlanePasswordlessAuthGateway& passwordless;
    const ControlPlaneSessionOperationGateway& sessionOperation;
    const ControlPlaneDeviceKeyRotationGateway& deviceKeyRotation;
  };

  // Without a retirement drain (no connection runtime), every drain fails with
  // "auth.cleanup_pending".
  AuthRepository(Gateways gateways, SecureAuthStore& store, RetirementDrain retirementDrain = {},
                 UtcClock clock = systemUtcNow);

  Future<EmailOtpChallenge> requestEmailOtp(QString email) override;
  Future<AuthenticatedAccount> verifyEmailOtp(QString challengeId, QString email, QString otp,
                                              std::optional<QDateTime> acceptedAt) override;
  Future<std::optional<AuthenticatedAccount>> restore() override;
  Future<void> logout() override;

  // The current identity token; "authentication.required" when there is none to be had.
  Future<QString> validIdToken();

  // Call before logout(), which reads the flag to choose its mode. While blocked, restore() gives
  // nothing, validIdToken() fails and a new verification is refused.
  void blockPersistenceForSecureSignOut();
  // Call once the secure sign-out is over; until then no new sign-in gets through.
  void allowPersistenceAfterSecureSignOut();

  std::int64_t sessionGeneration() const { return sessionGeneration_; }
  bool persistenceBlocked() const { return persistenceBlocked_; }
  bool hasRefreshFlight() const { return refreshFlight_.has_value(); }
  std::size_t trackedIssuanceCount() const { return trackedIssuances_.size(); }

 private:
  // A refresh in progress, recognised by user and refresh token together, so that callers holding
  // the same token share one request.
  struct RefreshFlight {
    QString userId;
    QString refreshToken;
    // False for a cleanup candidate's refresh, whose result is not written by the flight; a caller
    // that joins it for the live session writes it.
    bool persists = true;
    Future<std::optional<AuthSession>> result;
  };

  bool persistenceAllowed(std::int64_t generation) const;
  bool canContinue(std::int64_t generation, AccessUse use) const;

  Future<AuthenticatedAccount> verify(std::int64_t generation, std::int64_t signIn,
                                      QString challengeId, QString email, QString otp,
                                      QDateTime acceptedAt);
  Future<void> settlePriorSessionsBeforeLogin();
  Future<std::optional<AuthSession>> resolve(PendingNativeEmailLogin login,
                                             std::function<bool()> isCurrent);
  Future<void> revokeIssued(QString idToken, QString refreshToken);
  Future<void> recoverNativeLogins(std::int64_t generation, bool revokeOnly);
  Future<void> recoverPendingOperations(std::int64_t generation);
  Future<std::optional<AuthSession>> validSession(std::int64_t generation, bool recoverOperations);
  Future<std::optional<AuthenticatedAccount>> restoreSession();

  // With returnFreshAfterDifferentFlight, a caller that had to wait for another token's flight may
  // be given the session now in the store; sign-out passes false when it must renew one particular
  // session.
  Future<std::optional<AuthSession>> refreshSession(AuthSession session, std::int64_t generation,
                                                    AccessUse use,
                                                    bool returnFreshAfterDifferentFlight = true);
  Future<std::optional<AuthSession>> refreshSessionOnce(AuthSession session,
                                                        std::int64_t generation, AccessUse use,
                                                        bool returnFreshAfterDifferentFlight);
  Future<std::optional<AuthSession>> refreshAndStore(AuthSession session, std::int64_t generation,
                                                     AccessUse use);
  Future<std::optional<AuthSession>> refreshNative(AuthSession session, std::int64_t generation,
                                                   AccessUse use);
  Future<std::optional<AuthSession>> refreshTokenPair(AuthSession session, std::int64_t generation,
                                                      AccessUse use);
  Future<std::optional<AuthSession>> startRefreshFlight(const AuthSession& session,
                                                        Future<std::optional<AuthSession>> work,
                                                        bool persists);
  Future<AuthSession> refreshFromNetwork(AuthSession session);

  Future<void> signOut();
  Future<std::optional<AuthSession>> revokeAuthoritativeSession(std::int64_t generation,
                                                                AccessUse use);
  Future<void> revokeCleanupCandidates(std::int64_t generation, AccessUse use);
  Future<AuthSession> refreshCleanupCandidate(SecureCleanupCandidate candidate,
                                              std::int64_t generation, AccessUse use);
  Future<void> revokeNativeCandidate(SecureCleanupCandidate candidate);
  Future<void> retryNativeCleanup();
  Future<bool> clearSessionAndInvalidate(std::optional<AuthSession> expected);
  Future<void> revokePendingOperations();
  Future<void> revokeOperation(PendingAuthOperation operation);
  Future<void> discardTerminalOperation(PendingAuthOperation operation);
  Future<void> assertLogoutComplete();

  // Defined in the .cpp file, so it can be instantiated only there.
  template <class T>
  T trackIssuance(T body);

  Gateways gateways_;
  SecureAuthStore& store_;
  RetirementDrain retirementDrain_;
  UtcClock clock_;

  // Goes up when persistence is blocked and when the session is cleared, and never down. Work
  // holding an older value may no longer store or return a session.
  std::int64_t sessionGeneration_ = 0;
  // Goes up with each code request and affects only verifications, not restores or refreshes.
  std::int64_t signInGeneration_ = 0;
  bool persistenceBlocked_ = false;
  // At most one flight is registered at a time; callers with another token wait for it to end
  // before starting theirs.
  std::optional<RefreshFlight> refreshFlight_;
  // Holds only sign-ins still running; each entry is erased when its sign-in ends, whether it
  // succeeded or failed.
  std::map<std::uint64_t, Future<void>> trackedIssuances_;
  std::uint64_t nextIssuance_ = 0;
  // Orders refresh writes and session clears, so that a check and the write that depends on it are
  // not split by another one.
  SerialChain persistenceChain_;
  // Separate from persistenceChain_: a login holds this chain across its network calls, and
  // refresh writes need not wait for that.
  SerialChain nativeLoginChain_;
  // Declared last and so destroyed first, while the map and the flight that callbacks guard with
  // its tokens still exist.
  LifetimeGuard guard_;
};

// A start-up hook awaited before the activation restore; nothing in this system activates the
// staging test account automatically.
inline Future<void> autoActivateStagingUat(const QString& /*environmentName*/,
                                           AuthRepository& /*repository*/) {
  return Future<void>::ready();
}

}  // namespace nuvrel::app

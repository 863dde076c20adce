#pragma once

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/auth/account_email_store.h"
#include "client/auth/auth_enums.h"
#include "client/auth/auth_repository.h"
#include "client/auth/registration_cubit.h"
#include "client/auth/utc_clock.h"
#include "client/diagnostics/connection_events.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

struct ActivationState {
  std::optional<AuthenticatedAccount> account{};
  std::optional<QString> email{};
  bool busy = false;
  std::optional<ActivationMessage> message{};
  std::optional<ActivationMessage> notice{};
  ActivationMethod method = ActivationMethod::emailOtp;
  std::optional<EmailOtpChallenge> challenge{};
  bool signupConsentAccepted = false;
  std::optional<QDateTime> signupConsentAcceptedAt{};

  friend bool operator==(const ActivationState&, const ActivationState&) = default;
};

// Drives the sign-in screen: requests the mailed code, records the acceptance of the terms,
// verifies the code, remembers the account e-mail and turns every failure into one message.
class ActivationCubit final : public Cubit<ActivationState> {
 public:
  // How long an acceptance of the terms holds for a verification.
  static constexpr qint64 kConsentLifetimeSeconds = 900;

  ActivationCubit(AccountEmailStore& emailStore, RegistrationFetch registrationFetch,
                  AuthRepositoryContract& repository, ConnectionEvents& events,
                  Scheduler& scheduler, UtcClock clock = systemUtcNow);

  RegistrationCubit& registration() { return registration_; }

  Future<void> requestEmailOtp(QString email);
  Future<void> verifyEmailOtp(QString email, QString otp);
  void showSignupConsentRequired();
  void setSignupConsentAccepted(bool accepted);
  void showSignupLegalDocumentsUnavailable();
  void completeSecureSignOut();
  Future<void> retryRestoreOnResume();

  // Restores the signed-in account at start; single flight.
  Future<void> restore();
  // The code of the last failed restore (allow-listed, else "auth.restore_failed").
  const std::optional<QString>& lastRestoreFailureCode() const { return lastRestoreFailureCode_; }

  void close() override;

 private:
  Future<void> inAttempt(std::function<Future<void>()> body);
  Future<void> requestCode(QString email);
  Future<void> verifyCode(QString email, QString otp);
  Future<void> runRestore(std::uint64_t generation);
  void invalidateRestore();
  ActivationMessage messageFor(const QString& code);
  void recordSignIn(const char* operation, const char* outcome,
                    const QString& code = QStringLiteral("ok"),
                    std::optional<Scheduler::Clock::time_point> started = std::nullopt);
  // The state with the challenge and the consent carried over.
  ActivationState keepingConsent(ActivationState next) const;

  AccountEmailStore& emailStore_;
  RegistrationCubit registration_;
  AuthRepositoryContract& repository_;
  PasswordlessAuthRepositoryContract* passwordless_;
  ConnectionEvents& events_;
  Scheduler& scheduler_;
  UtcClock clock_;
  std::uint64_t restoreGeneration_ = 0;
  std::optional<Future<void>> restoreFlight_;
  std::optional<QString> lastRestoreFailureCode_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

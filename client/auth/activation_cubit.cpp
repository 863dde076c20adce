/*
 * Signs a user in with a mailed code and restores an earlier session, publishing each step as a
 * whole new ActivationState. requestCode obtains a challenge, setSignupConsentAccepted stamps the
 * consent, and verifyCode needs both before it asks for an account. The busy flag keeps a second
 * request or verification from starting while one runs. A restore also carries a generation
 * number, so one that was overtaken ends without touching the state. Each await in a member goes
 * through a token of guard_, because the code after it uses members.
 */
#include "client/auth/activation_cubit.h"

#include "client/auth/auth_failure.h"

namespace nuvrel::app {
namespace {

// Limits what lastRestoreFailureCode() can expose: "authentication.token_invalid" is kept as it
// is, while "unknown" is not listed and becomes "auth.restore_failed".
bool isRestoreCode(const std::string& code) {
  static const char* const kAllowed[] = {"auth.unavailable",
                                         "auth.invalid_session",
                                         "auth.response_invalid",
                                         "auth.cleanup_pending",
                                         "auth.not_configured",
                                         "auth.secure_storage_unavailable",
                                         "auth.secure_storage_invalid",
                                         "authentication.required",
                                         "authentication.token_invalid",
                                         "authentication.session_revoked",
                                         "authentication.session_replayed",
                                         "authentication.device_proof_required",
                                         "authentication.reauthentication_required"};
  for (const char* allowed : kAllowed) {
    if (code == allowed) return true;
  }
  return false;
}

ActivationState initialState() { return ActivationState{}; }

// The value of a sign-in step, or the code it failed with ("unknown" for anything but an
// AuthFailure).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<QString> failureCode;
};

// Turns a throwing step into a plain result in which exactly one of the two fields is set, so
// callers may read failureCode whenever value is empty.
template <class T>
Future<Outcome<T>> outcomeOf(Future<T> step) {
  Outcome<T> outcome;
  try {
    outcome.value = co_await step;
  } catch (const AuthFailure& failure) {
    outcome.failureCode = QString::fromStdString(failure.code());
  } catch (...) {
    outcome.failureCode = QStringLiteral("unknown");
  }
  co_return outcome;
}

}  // namespace

// passwordless_ is the same object as repository_, seen through the wider interface, and stays
// null when the repository does not implement it. Both code steps test it before use.
ActivationCubit::ActivationCubit(AccountEmailStore& emailStore, RegistrationFetch registrationFetch,
                                 AuthRepositoryContract& repository, ConnectionEvents& events,
                                 Scheduler& scheduler, UtcClock clock)
    : Cubit(initialState()),
      emailStore_(emailStore),
      registration_(std::move(registrationFetch)),
      repository_(repository),
      passwordless_(dynamic_cast<PasswordlessAuthRepositoryContract*>(&repository)),
      events_(events),
      scheduler_(scheduler),
      clock_(std::move(clock)) {}

void ActivationCubit::close() {
  registration_.close();
  Cubit::close();
}

// Overwrites these three fields in the argument with the current ones, so a caller that wants a
// different challenge must set or reset it after this call, not before.
ActivationState ActivationCubit::keepingConsent(ActivationState next) const {
  next.challenge = state().challenge;
  next.signupConsentAccepted = state().signupConsentAccepted;
  next.signupConsentAcceptedAt = state().signupConsentAcceptedAt;
  return next;
}

void ActivationCubit::recordSignIn(const char* operation, const char* outcome, const QString& code,
                                   std::optional<Scheduler::Clock::time_point> started) {
  // Recording is a side effect of signing in: an exception from it is dropped here so that it
  // cannot break off the sign-in.
  try {
    EventValues values{.operation = QLatin1String(operation), .outcome = QLatin1String(outcome)};
    // Tells a measured duration of 0 ms from a step that has no start time, which also records 0.
    values.durationMeasured = started.has_value();
    const std::int64_t elapsed =
        started ? std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - *started)
                      .count()
                : 0;
    events_.record(DiagnosticStage::kSignIn, code, elapsed, values);
  } catch (...) {
  }
}

ActivationMessage ActivationCubit::messageFor(const QString& code) {
  // Every code that gets this far is reported to the registration cubit, so calling this does more
  // than look up a text. Codes without a branch below end as signInUnavailable.
  registration_.reportDenial(code);
  if (code == QLatin1String("signup.registration_closed"))
    return ActivationMessage::registrationClosed;
  if (code == QLatin1String("signup.registration_full")) return ActivationMessage::registrationFull;
  if (code == QLatin1String("activation.invalid")) return ActivationMessage::activationInvalid;
  if (code == QLatin1String("signup.invalid") || code == QLatin1String("login.invalid")) {
    return ActivationMessage::emailOtpInvalid;
  }
  if (code == QLatin1String("auth.invalid_session")) return ActivationMessage::restoreSessionFailed;
  if (code == QLatin1String("auth.not_configured")) return ActivationMessage::signInNotConfigured;
  // The stored sign-in data or the keychain, not the service: the message names the cause.
  if (code == QLatin1String("auth.secure_storage_invalid")) {
    return ActivationMessage::storedSignInDamaged;
  }
  if (code == QLatin1String("auth.secure_storage_unavailable")) {
    return ActivationMessage::keychainUnavailable;
  }
  return ActivationMessage::signInUnavailable;
}

// While another step is busy, or after close(), the body is not run and the caller gets a
// completed future, so a repeated press is dropped without an error.
Future<void> ActivationCubit::inAttempt(std::function<Future<void>()> body) {
  if (state().busy || isClosed()) return Future<void>::ready();
  return events_.withAttempt(ConnectionEvents::newId(), QStringLiteral("signIn"), std::move(body));
}

Future<void> ActivationCubit::requestEmailOtp(QString email) {
  return inAttempt([this, email] { return requestCode(email); });
}

Future<void> ActivationCubit::verifyEmailOtp(QString email, QString otp) {
  return inAttempt([this, email, otp] { return verifyCode(email, otp); });
}

Future<void> ActivationCubit::requestCode(QString email) {
  // Outdates any earlier restore and forgets its failure code, since the user is now signing in by
  // hand.
  invalidateRestore();
  if (!passwordless_) {
    recordSignIn("otpRequest", "failed", QStringLiteral("auth.not_configured"));
    emit(ActivationState{.message = ActivationMessage::signInNotConfigured});
    co_return;
  }
  emit(keepingConsent(ActivationState{.busy = true}));
  recordSignIn("otpRequest", "started");
  const auto started = scheduler_.now();
  const LifetimeToken alive = guard_.token();
  // The guard wraps outcomeOf from the outside, so an OwnerGoneError leaves this coroutine instead
  // of being turned into the "unknown" code.
  const Outcome<EmailOtpChallenge> outcome =
      co_await alive.guard(outcomeOf(passwordless_->requestEmailOtp(email)));
  const std::optional<EmailOtpChallenge>& challenge = outcome.value;
  const std::optional<QString>& failureCode = outcome.failureCode;
  if (challenge) {
    recordSignIn("otpRequest", "succeeded", QStringLiteral("ok"), started);
    ActivationState next =
        keepingConsent(ActivationState{.notice = ActivationMessage::checkEmailOtp});
    // Set after keepingConsent, which copied the previous challenge. A failed request keeps that
    // previous one, except when registration is closed or full.
    next.challenge = challenge;
    emit(std::move(next));
    co_return;
  }
  recordSignIn("otpRequest", "failed", *failureCode, started);
  // This is the marker from outcomeOf for a failure without a code, so it skips messageFor and is
  // not reported as a registration denial.
  if (*failureCode == QLatin1String("unknown")) {
    emit(keepingConsent(ActivationState{.message = ActivationMessage::signInUnavailable}));
    co_return;
  }
  ActivationState next = keepingConsent(ActivationState{.message = messageFor(*failureCode)});
  if (*failureCode == QLatin1String("signup.registration_closed") ||
      *failureCode == QLatin1String("signup.registration_full")) {
    next.challenge.reset();
  }
  emit(std::move(next));
}

Future<void> ActivationCubit::verifyCode(QString email, QString otp) {
  invalidateRestore();
  // A copy, because emit below replaces the state while the challenge and the consent time are
  // still needed for the call.
  const ActivationState current = state();
  if (!current.signupConsentAccepted || !current.signupConsentAcceptedAt) {
    recordSignIn("otpVerify", "failed", QStringLiteral("signup.consent_required"));
    showSignupConsentRequired();
    co_return;
  }
  // An acceptance exactly 900 seconds old still holds. Accepted at 12:00:00 and verified at
  // 12:15:00, the limit is 12:00:00 and the check passes; one second later the limit is 12:00:01
  // and the terms must be accepted again.
  if (*current.signupConsentAcceptedAt < clock_().addSecs(-kConsentLifetimeSeconds)) {
    recordSignIn("otpVerify", "failed", QStringLiteral("signup.consent_required"));
    // Leaves out the consent, so it shows as not accepted, but keeps the challenge, so no new code
    // has to be requested.
    emit(ActivationState{.message = ActivationMessage::signupConsentRequired,
                         .challenge = current.challenge});
    co_return;
  }
  // Both cases ask the user for a new code; only the recorded code tells a missing challenge
  // ("unknown") from a repository without code sign-in.
  if (!current.challenge || !passwordless_) {
    recordSignIn(
        "otpVerify", "failed",
        current.challenge ? QStringLiteral("auth.not_configured") : QStringLiteral("unknown"));
    ActivationState next =
        keepingConsent(ActivationState{.message = ActivationMessage::requestNewCode});
    next.challenge.reset();
    emit(std::move(next));
    co_return;
  }
  emit(keepingConsent(ActivationState{.busy = true}));
  recordSignIn("otpVerify", "started");
  const auto started = scheduler_.now();
  const LifetimeToken alive = guard_.token();
  Future<AuthenticatedAccount> verification = passwordless_->verifyEmailOtp(
      current.challenge->challengeId, email, otp, current.signupConsentAcceptedAt);
  const Outcome<AuthenticatedAccount> outcome = co_await alive.guard(outcomeOf(verification));
  const std::optional<AuthenticatedAccount>& account = outcome.value;
  const std::optional<QString>& failureCode = outcome.failureCode;
  if (account) {
    // Only the remembered and displayed e-mail is normalized; the verification above received it
    // as typed.
    const QString normalized = email.trimmed().toLower();
    try {
      co_await alive.guard(emailStore_.write(normalized));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
    recordSignIn("otpVerify", "succeeded", QStringLiteral("ok"), started);
    // Challenge and consent are not carried over, so a later sign-in starts with neither.
    emit(ActivationState{.account = account, .email = normalized});
    co_return;
  }
  recordSignIn("otpVerify", "failed", *failureCode, started);
  const ActivationMessage message = *failureCode == QLatin1String("unknown")
                                        ? ActivationMessage::signInUnavailable
                                        : messageFor(*failureCode);
  // The challenge and consent stay, so a mistyped code can be entered again.
  emit(keepingConsent(ActivationState{.message = message}));
}

void ActivationCubit::showSignupConsentRequired() {
  if (state().busy || state().signupConsentAccepted) return;
  emit(ActivationState{.message = ActivationMessage::signupConsentRequired,
                       .challenge = state().challenge});
}

void ActivationCubit::setSignupConsentAccepted(bool accepted) {
  // Accepting twice changes nothing, so it does not restart the 900 seconds; withdrawing and
  // accepting again does.
  if (state().busy || accepted == state().signupConsentAccepted) return;
  // Starts from a fresh state, which drops any message or notice and leaves the consent time empty
  // when the consent is withdrawn.
  ActivationState next{.challenge = state().challenge, .signupConsentAccepted = accepted};
  if (accepted) next.signupConsentAcceptedAt = clock_().toUTC();
  emit(std::move(next));
}

void ActivationCubit::showSignupLegalDocumentsUnavailable() {
  if (state().busy) return;
  emit(keepingConsent(
      ActivationState{.message = ActivationMessage::signupLegalDocumentsUnavailable}));
}

void ActivationCubit::completeSecureSignOut() {
  // Comes first so that a restore still in flight cannot bring the account back after the
  // sign-out. Clearing the stored e-mail is not awaited and its result is ignored.
  invalidateRestore();
  emailStore_.clear().then([](const Future<bool>&) {});
  emit(initialState());
}

Future<void> ActivationCubit::retryRestoreOnResume() {
  // Only a plain restore failure is tried again; damaged stored sign-in data has its own message
  // and is left alone.
  if (isClosed() || state().busy || state().message != ActivationMessage::restoreSessionFailed) {
    return Future<void>::ready();
  }
  return restore();
}

void ActivationCubit::invalidateRestore() {
  ++restoreGeneration_;
  restoreFlight_.reset();
  lastRestoreFailureCode_.reset();
}

Future<void> ActivationCubit::restore() {
  // Callers that arrive during a restore share its future. This test must precede the busy test,
  // since the running restore has itself set busy.
  if (restoreFlight_ && !restoreFlight_->isReady()) return *restoreFlight_;
  if (state().busy || isClosed()) return Future<void>::ready();
  const std::uint64_t generation = restoreGeneration_;
  ActivationState busy = state();
  busy.busy = true;
  busy.message.reset();
  emit(std::move(busy));
  Future<void> flight = runRestore(generation);
  if (flight.isReady()) return flight;
  restoreFlight_ = flight;
  flight.then([this, alive = guard_.token(), flight](const Future<void>&) {
    // By the time this runs, invalidateRestore may have dropped the flight and a newer one may
    // have taken its place; the comparison keeps the newer one.
    if (alive.isAlive() && restoreFlight_ && *restoreFlight_ == flight) restoreFlight_.reset();
  });
  return flight;
}

Future<void> ActivationCubit::runRestore(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  std::optional<AuthenticatedAccount> account;
  std::optional<std::string> failureCode;
  try {
    account = co_await alive.guard(repository_.restore());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const AuthFailure& failure) {
    failureCode = failure.code();
  } catch (...) {
    failureCode = "unknown";
  }
  // If a secure sign-out completes while generation 0 is awaited, the counter is 1 here and the
  // late result is dropped, whether it is an account or a failure.
  if (generation != restoreGeneration_) co_return;
  if (failureCode) {
    lastRestoreFailureCode_ =
        QString::fromStdString(isRestoreCode(*failureCode) ? *failureCode : "auth.restore_failed");
    // A damaged session was set aside by the store: nothing is left to restore, so the user is
    // signed out and told why, and signs in again.
    emit(ActivationState{.message = *failureCode == "auth.secure_storage_invalid"
                                        ? ActivationMessage::storedSignInDamaged
                                        : ActivationMessage::restoreSessionFailed});
    co_return;
  }
  lastRestoreFailureCode_.reset();
  if (!account) {
    emit(initialState());
    co_return;
  }
  std::optional<QString> email = account->email;
  // The stored e-mail only fills a gap, and a failed read still restores the account, just without
  // an e-mail.
  if (!email) {
    try {
      email = co_await alive.guard(emailStore_.read());
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
    // The read was another suspension, so the generation has to be checked again before emitting.
    if (generation != restoreGeneration_) co_return;
  }
  emit(ActivationState{.account = account, .email = email});
}

}  // namespace nuvrel::app

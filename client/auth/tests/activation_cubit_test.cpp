/*
 * Drives the activation and registration cubits and the registration API with scripted answers
 * under manual time. The fixture derives the cubit's UTC clock from the same scheduler that runs
 * its work, so advancing the scheduler also ages the consent. Answers are set on the repository
 * before the call that should meet them, or held back in a completer when the test needs to look
 * at the state in between. Where a whole state is compared, the fields left out of the initializer
 * must be back at their defaults.
 */
#include "client/auth/activation_cubit.h"

#include <gtest/gtest.h>

#include "client/auth/auth_failure.h"
#include "client/platform/in_memory_preferences_store.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

const QString kUser = QStringLiteral("5d0c7f0e-4c1b-4b8e-9f3a-2b7c6d5e4f31");
const EmailOtpChallenge kChallenge{QStringLiteral("1f7e3b2a-9c4d-4e5f-8a6b-7c8d9e0f1a2b"),
                                   std::chrono::seconds(600)};

// A repository whose answers the test gives.
class ScriptedRepository final : public AuthRepositoryContract,
                                 public PasswordlessAuthRepositoryContract {
 public:
  // Hands out a pending future, so the test decides when the restore ends and can act while it
  // runs.
  Future<std::optional<AuthenticatedAccount>> restore() override {
    ++restores;
    return restoreResult.future();
  }
  Future<void> logout() override { return Future<void>::ready(); }
  Future<EmailOtpChallenge> requestEmailOtp(QString email) override {
    requested.push_back(email);
    return challenge;
  }
  // Keeps the challenge id and the acceptance time; the code and the other text argument are
  // ignored, so what verification returns depends on `verified` alone.
  Future<AuthenticatedAccount> verifyEmailOtp(QString challengeId, QString, QString,
                                              std::optional<QDateTime> acceptedAt) override {
    verifiedWith = {challengeId, acceptedAt};
    return verified;
  }

  // Completes once; a test that restores again assigns a fresh completer first.
  Completer<std::optional<AuthenticatedAccount>> restoreResult;
  // Ready by default, so a request succeeds unless the test replaces this with a failed or pending
  // future.
  Future<EmailOtpChallenge> challenge = Future<EmailOtpChallenge>::ready(kChallenge);
  Future<AuthenticatedAccount> verified =
      Future<AuthenticatedAccount>::ready(AuthenticatedAccount{kUser, std::nullopt});
  std::vector<QString> requested;
  // Stays empty until a verification reaches the repository, which is how tests show that nothing
  // was sent.
  std::optional<std::pair<QString, std::optional<QDateTime>>> verifiedWith;
  int restores = 0;
};

// Members are built in declaration order: the stores, the repository and the event log must stay
// above the cubit that takes them.
class ActivationCubitTest : public test::ManualTimeTest {
 protected:
  // Maps the manual clock to UTC: with the scheduler 900 s past its epoch, this reads 12:15:00 on
  // 1 March 2026.
  QDateTime now() const {
    return start_.addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now().time_since_epoch())
            .count());
  }

  Future<QString> registrationFetch() {
    ++fetches_;
    return fetch_.future();
  }

  // The request also runs without consent, as the failure-code test shows; consent is given here
  // for the verification that follows.
  void acceptAndRequest() {
    cubit_.setSignupConsentAccepted(true);
    run(cubit_.requestEmailOtp(QStringLiteral("user@example.com")));
  }

  QDateTime start_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
  InMemoryPreferencesStore preferences_;
  AccountEmailStore emailStore_{preferences_};
  ScriptedRepository repository_;
  ConnectionEvents events_{scheduler_, [this] { return now().toMSecsSinceEpoch(); }};
  Completer<QString> fetch_;
  int fetches_ = 0;
  ActivationCubit cubit_{emailStore_, [this] { return registrationFetch(); },
                         repository_, events_,
                         scheduler_,  [this] { return now(); }};
};

TEST_F(ActivationCubitTest, RequestThenVerifyStoresTheLowerCaseEmail) {
  acceptAndRequest();
  EXPECT_EQ(cubit_.state().notice, ActivationMessage::checkEmailOtp);
  EXPECT_EQ(cubit_.state().challenge, kChallenge);
  EXPECT_TRUE(cubit_.state().signupConsentAccepted);
  run(cubit_.verifyEmailOtp(QStringLiteral(" User@Example.COM "), QStringLiteral("123456")));
  EXPECT_EQ(cubit_.state(), (ActivationState{.account = AuthenticatedAccount{kUser, std::nullopt},
                                             .email = QStringLiteral("user@example.com")}));
  EXPECT_EQ(run(emailStore_.read()), QStringLiteral("user@example.com"));
  EXPECT_EQ(repository_.verifiedWith->first, kChallenge.challengeId);
  // Every sign-in event of one operation shares one attempt.
  const auto events = events_.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].at("attemptId"), events[1].at("attemptId"));
  // Events 0 and 1 belong to the code request and event 2 opens the verification, which gets an
  // attempt of its own.
  EXPECT_NE(events[1].at("attemptId"), events[2].at("attemptId"));
}

// The limit is inclusive: a verification exactly 900 s after acceptance signs in, one at 901 s is
// turned down.
TEST_F(ActivationCubitTest, ConsentHoldsFor900Seconds) {
  acceptAndRequest();
  // This also runs past the challenge's 600 s, yet the account arrives: the cubit leaves the
  // challenge's lifetime to the repository.
  scheduler_.advance(std::chrono::seconds(900));
  run(cubit_.verifyEmailOtp("user@example.com", "123456"));
  EXPECT_TRUE(cubit_.state().account.has_value());

  // Puts the cubit back to its empty state, so the second round starts with a new consent time.
  cubit_.completeSecureSignOut();
  acceptAndRequest();
  scheduler_.advance(std::chrono::seconds(901));
  run(cubit_.verifyEmailOtp("user@example.com", "123456"));
  // Lapsed consent is withdrawn together with its time, while the challenge stays in the state.
  EXPECT_EQ(cubit_.state(), (ActivationState{.message = ActivationMessage::signupConsentRequired,
                                             .challenge = kChallenge}));
}

TEST_F(ActivationCubitTest, FullRegistrationDropsTheChallengeAndRefreshesTheStatus) {
  acceptAndRequest();
  repository_.challenge =
      Future<EmailOtpChallenge>::failed(AuthFailure("signup.registration_full"));
  // The first request left a challenge behind; this refusal has to remove it without touching the
  // consent.
  run(cubit_.requestEmailOtp("user@example.com"));
  EXPECT_EQ(cubit_.state().message, ActivationMessage::registrationFull);
  EXPECT_FALSE(cubit_.state().challenge.has_value());
  EXPECT_TRUE(cubit_.state().signupConsentAccepted);
  // Nobody called refresh here: the denial itself started the fetch, which is still pending.
  EXPECT_EQ(cubit_.registration().state(), RegistrationStatus::loading);
  EXPECT_EQ(fetches_, 1);
  fetch_.complete(QStringLiteral("full"));
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit_.registration().state(), RegistrationStatus::full);
}

TEST_F(ActivationCubitTest, InvalidCodeKeepsChallengeAndConsent) {
  acceptAndRequest();
  const ActivationState before = cubit_.state();
  repository_.verified = Future<AuthenticatedAccount>::failed(AuthFailure("login.invalid"));
  run(cubit_.verifyEmailOtp("user@example.com", "000000"));
  EXPECT_EQ(cubit_.state().message, ActivationMessage::emailOtpInvalid);
  EXPECT_EQ(cubit_.state().challenge, before.challenge);
  // Comparing the time and not just the flag shows that a wrong code does not restart the 900 s.
  EXPECT_EQ(cubit_.state().signupConsentAcceptedAt, before.signupConsentAcceptedAt);
}

TEST_F(ActivationCubitTest, BusyIgnoresASecondCall) {
  cubit_.setSignupConsentAccepted(true);
  Completer<EmailOtpChallenge> pending;
  repository_.challenge = pending.future();
  Future<void> first = cubit_.requestEmailOtp("user@example.com");
  EXPECT_TRUE(cubit_.state().busy);
  // Both calls return while the first request is still pending, so being busy means giving up at
  // once, not queueing.
  run(cubit_.verifyEmailOtp("user@example.com", "123456"));
  run(cubit_.requestEmailOtp("other@example.com"));
  EXPECT_EQ(repository_.requested.size(), 1u);
  EXPECT_FALSE(repository_.verifiedWith.has_value());
  pending.complete(kChallenge);
  run(first);
  EXPECT_FALSE(cubit_.state().busy);
}

TEST_F(ActivationCubitTest, FailureCodesMapToTheirMessages) {
  const std::vector<std::pair<std::string, ActivationMessage>> cases = {
      {"signup.registration_closed", ActivationMessage::registrationClosed},
      {"activation.invalid", ActivationMessage::activationInvalid},
      {"signup.invalid", ActivationMessage::emailOtpInvalid},
      {"auth.invalid_session", ActivationMessage::restoreSessionFailed},
      {"auth.not_configured", ActivationMessage::signInNotConfigured},
      {"auth.account_switch_required", ActivationMessage::signInUnavailable},
  };
  // One cubit serves the whole loop, so each failure must replace the message left by the one
  // before.
  for (const auto& [code, message] : cases) {
    repository_.challenge = Future<EmailOtpChallenge>::failed(AuthFailure(code));
    run(cubit_.requestEmailOtp("user@example.com"));
    EXPECT_EQ(cubit_.state().message, message) << code;
  }
  // A failure that is not an AuthFailure has no code to map and falls back to the general message.
  repository_.challenge = Future<EmailOtpChallenge>::failed(StateError("x"));
  run(cubit_.requestEmailOtp("user@example.com"));
  EXPECT_EQ(cubit_.state().message, ActivationMessage::signInUnavailable);
}

// Consent is checked before the challenge: with both missing, the consent message wins, and only
// after acceptance does the missing code show.
TEST_F(ActivationCubitTest, VerificationWithoutConsentOrChallengeSendsNothing) {
  run(cubit_.verifyEmailOtp("user@example.com", "123456"));
  EXPECT_EQ(cubit_.state().message, ActivationMessage::signupConsentRequired);
  cubit_.setSignupConsentAccepted(true);
  run(cubit_.verifyEmailOtp("user@example.com", "123456"));
  EXPECT_EQ(cubit_.state().message, ActivationMessage::requestNewCode);
  EXPECT_TRUE(cubit_.state().signupConsentAccepted);
  EXPECT_FALSE(repository_.verifiedWith.has_value());
}

TEST_F(ActivationCubitTest, RestoreMapsAllowListedCodesAndFillsTheStoredEmail) {
  Future<void> restore = cubit_.restore();
  EXPECT_TRUE(cubit_.state().busy);
  // A second call during a restore joins it and returns the same future instead of asking the
  // repository again.
  EXPECT_EQ(cubit_.restore(), restore);
  repository_.restoreResult.fail(AuthFailure("authentication.session_revoked"));
  run(restore);
  EXPECT_EQ(cubit_.state(), (ActivationState{.message = ActivationMessage::restoreSessionFailed}));
  EXPECT_EQ(cubit_.lastRestoreFailureCode(), QStringLiteral("authentication.session_revoked"));

  repository_.restoreResult = {};
  Future<void> retry = cubit_.retryRestoreOnResume();
  // This code is not on the allow list, so the recorded one becomes the general
  // "auth.restore_failed", whereas the revoked session above kept its own.
  repository_.restoreResult.fail(AuthFailure("login.unavailable"));
  run(retry);
  EXPECT_EQ(cubit_.lastRestoreFailureCode(), QStringLiteral("auth.restore_failed"));

  // The restored account carries no e-mail, so the address in the state can only come from the
  // store.
  run(emailStore_.write(QStringLiteral("stored@example.com")));
  repository_.restoreResult = {};
  Future<void> third = cubit_.retryRestoreOnResume();
  repository_.restoreResult.complete(AuthenticatedAccount{kUser, std::nullopt});
  run(third);
  EXPECT_EQ(cubit_.state().email, QStringLiteral("stored@example.com"));
  EXPECT_EQ(cubit_.lastRestoreFailureCode(), std::nullopt);
  EXPECT_EQ(repository_.restores, 3);
  // Once a restore has succeeded, a resume does not ask the repository again: the count stays at
  // 3.
  run(cubit_.retryRestoreOnResume());
  EXPECT_EQ(repository_.restores, 3);
}

TEST_F(ActivationCubitTest, SignOutDropsARestoreStillRunning) {
  Future<void> restore = cubit_.restore();
  cubit_.completeSecureSignOut();
  // The account arrives after the sign-out and must be discarded, or the user would be signed in
  // again.
  repository_.restoreResult.complete(AuthenticatedAccount{kUser, std::nullopt});
  run(restore);
  EXPECT_EQ(cubit_.state(), ActivationState{});
}

TEST_F(ActivationCubitTest, RepositoryWithoutSignInIsNotConfigured) {
  // Implements the restore contract without the passwordless one, which leaves the cubit nothing
  // to request a code from.
  class RestoreOnly final : public AuthRepositoryContract {
   public:
    Future<std::optional<AuthenticatedAccount>> restore() override {
      return Future<std::optional<AuthenticatedAccount>>::ready(std::nullopt);
    }
    Future<void> logout() override { return Future<void>::ready(); }
  } restoreOnly;
  ActivationCubit cubit(
      emailStore_, [this] { return registrationFetch(); }, restoreOnly, events_, scheduler_,
      [this] { return now(); });
  run(cubit.requestEmailOtp("user@example.com"));
  EXPECT_EQ(cubit.state().message, ActivationMessage::signInNotConfigured);
}

TEST(RegistrationCubitTest, StaleFetchIsDroppedAndOtherStatusesAreUnavailable) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  std::vector<Completer<QString>> fetches;
  RegistrationCubit cubit([&] {
    fetches.emplace_back();
    return fetches.back().future();
  });
  Future<void> first = cubit.refresh();
  // Unlike a restore, a second refresh does not join the first: it starts its own fetch and makes
  // the earlier one stale.
  Future<void> second = cubit.refresh();
  fetches[1].complete(QStringLiteral("open"));
  test::runToCompletion(scheduler, second);
  // The older answer arrives last and must not replace "open".
  fetches[0].complete(QStringLiteral("closed"));
  test::runToCompletion(scheduler, first);
  EXPECT_EQ(cubit.state(), RegistrationStatus::open);
  Future<void> third = cubit.refresh();
  // A status outside the known ones is not an error for the caller; the cubit shows it as
  // unavailable, as it does a failed fetch.
  fetches[2].complete(QStringLiteral("paused"));
  test::runToCompletion(scheduler, third);
  EXPECT_EQ(cubit.state(), RegistrationStatus::unavailable);
  cubit.reportDenial(QStringLiteral("signup.registration_closed"));
  EXPECT_EQ(cubit.state(), RegistrationStatus::loading);  // refreshing after the denial
  fetches[3].fail(StateError("x"));
  scheduler.runUntilIdle();
  EXPECT_EQ(cubit.state(), RegistrationStatus::unavailable);
}

}  // namespace
}  // namespace nuvrel::app

namespace nuvrel::app {
namespace {

// Answers at once with `next` and records method, address and headers; the unnamed text argument
// is not recorded.
class ScriptedDeviceTransport final : public DeviceHttpTransport {
 public:
  Future<DeviceHttpResult> send(QString method, QUrl uri, QString,
                                DeviceHttpHeaders headers) override {
    sent.push_back({method, uri, headers});
    return Future<DeviceHttpResult>::ready(next);
  }
  void networkChanged() override {}
  void close() override {}
  std::uint64_t generation() const override { return 0; }

  struct Sent {
    QString method;
    QUrl uri;
    DeviceHttpHeaders headers;
  };
  std::vector<Sent> sent;
  DeviceHttpResult next;
};

TEST(RegistrationApiTest, ReadsTheStatusOfA200Reply) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  ScriptedDeviceTransport transport;
  const RegistrationApi api(QUrl(QStringLiteral("https://api.example.com")), false, transport);
  // Folds the status and the failure code into one string, so that both kinds of outcome compare
  // alike.
  const auto outcome = [&](DeviceHttpResult reply) -> std::string {
    transport.next = std::move(reply);
    try {
      return test::runToCompletion(scheduler, api.fetch()).toStdString();
    } catch (const Failure& failure) {
      return failure.code();
    }
  };
  // Unknown keys in the reply are ignored.
  EXPECT_EQ(outcome({std::nullopt, 200, R"({"status":"full","extra":1})"}), "full");
  // The HTTP status counts before the body: a 503 is unavailable even with a well-formed "open"
  // inside.
  EXPECT_EQ(outcome({std::nullopt, 503, R"({"status":"open"})"}), "device.unavailable");
  EXPECT_EQ(outcome({std::nullopt, 200, R"({"status":1})"}), "device.response_invalid");
  ASSERT_FALSE(transport.sent.empty());
  EXPECT_EQ(transport.sent.front().method, QStringLiteral("GET"));
  EXPECT_EQ(transport.sent.front().uri,
            QUrl(QStringLiteral("https://api.example.com/v1/public/registration")));
  // Compares the whole list, so an extra header would fail too.
  EXPECT_EQ(transport.sent.front().headers,
            (DeviceHttpHeaders{{QStringLiteral("Accept"), QStringLiteral("application/json")}}));
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Replaces the sign-in screens' holders and e-mail history with versions a test can steer. The
 * one-time-code requests are only logged with their arguments, whereas the consent methods publish
 * a changed state to subscribers right away. The history works on a plain list and can be told to
 * fail or to hold its reads open.
 */
#pragma once

#include <QStringList>
#include <deque>
#include <vector>

#include "client/auth/email_input.h"
#include "client/presentation/activation/sign_in_views.h"
#include "testing/screens/fake_holders.h"

// Fakes of the sign-in screens' own inputs.
namespace nuvrel::app::testing {

class FakeSignIn final : public FakeHolderBase<view::SignInHolder, view::SignInState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> requestEmailOtp(QString email) override {
    requested.push_back(email);
    return calls.add("requestEmailOtp");
  }
  Future<void> verifyEmailOtp(QString email, QString code) override {
    // Both arguments share one entry, split by a space: code 123456 for e-mail E is recorded as "E
    // 123456".
    verified.push_back(email + QLatin1Char(' ') + code);
    return calls.add("verifyEmailOtp");
  }
  void setSignupConsentAccepted(bool accepted) override {
    update([&](view::SignInState& s) { s.signupConsentAccepted = accepted; });
  }
  void showSignupConsentRequired() override {
    update([](view::SignInState& s) { s.message = view::SignInMessage::signupConsentRequired; });
  }
  void showSignupLegalDocumentsUnavailable() override {
    update([](view::SignInState& s) {
      s.message = view::SignInMessage::signupLegalDocumentsUnavailable;
    });
  }

  std::vector<QString> requested;
  std::vector<QString> verified;
  PendingCalls calls;
};

class FakeRegistration final
    : public FakeHolderBase<view::RegistrationHolder, view::RegistrationState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> refresh() override { return calls.add("refresh"); }
  PendingCalls calls;
};

// The host's e-mail history: reads answer at once from `stored` unless `holdReads` is set,
// in which case the test answers them with answerRead().
class FakeEmailHistory final : public view::EmailHistory {
 public:
  Future<QStringList> read() override {
    // Counted before the outcome is chosen, so failed and held reads count too. Failure wins when
    // both failReads and holdReads are set.
    ++reads;
    if (failReads) return Future<QStringList>::failed(std::runtime_error("read failed"));
    // Only the first five entries are returned, although `stored` itself is not cut: with seven
    // stored, the last two are left out.
    if (!holdReads) return Future<QStringList>::ready(stored.mid(0, 5));
    pendingReads.emplace_back();
    return pendingReads.back().future();
  }
  Future<void> remember(QString email) override {
    if (failWrites) return Future<void>::failed(std::runtime_error("write failed"));
    // Removing first keeps an address from appearing twice and moves it to the front: [a, b, c]
    // becomes [c, a, b] after remembering c.
    stored.removeAll(email);
    stored.prepend(email);
    return Future<void>::ready();
  }
  Future<void> remove(QString email) override {
    if (failWrites) return Future<void>::failed(std::runtime_error("write failed"));
    stored.removeAll(email);
    return Future<void>::ready();
  }
  Future<void> clear() override {
    if (failWrites) return Future<void>::failed(std::runtime_error("write failed"));
    stored.clear();
    return Future<void>::ready();
  }
  void answerRead(QStringList list) {
    // Answers the oldest held read with the given list, not with `stored`. At least one read must
    // be held, because front() needs a non-empty queue.
    pendingReads.front().complete(std::move(list));
    pendingReads.pop_front();
  }

  QStringList stored;
  bool holdReads = false;
  bool failReads = false;
  bool failWrites = false;
  int reads = 0;
  std::deque<Completer<QStringList>> pendingReads;
};

// The account side's own e-mail rules.
inline view::EmailRules emailInputRules() {
  return view::EmailRules{
      .isValid = [](const QString& t) { return EmailInput::isValid(t); },
      .correction = [](const QString& t) { return EmailInput::correction(t); },
      .suggestions = [](const QString& t,
                        const QStringList& h) { return EmailInput::suggestions(t, h); }};
}

}  // namespace nuvrel::app::testing

/*
 * Bundles the view-state pointers, address rules and callbacks for signing in into one struct, and
 * declares the page widget that takes it by value next to a ViewScope reference. The holders stay
 * plain pointers that default to null, so code using them has to test them first. Countdown,
 * challenge and last-shown texts are kept as private members, and outside callers get just the
 * address field and the remaining seconds.
 */
#pragma once

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "base/async/subscription.h"
#include "client/presentation/activation/legal_links.h"
#include "client/presentation/activation/sign_in_views.h"

namespace nuvrel::app {

// These appear below just as pointers and references, so their names are enough here; code that
// calls into them needs their own headers.
class ViewScope;
class EmailEntryField;
class HeadingLabel;
class LanguageSelector;

// What the sign-in page works with; any holder may be absent.
struct SignInInputs {
  view::SignInHolder* signIn = nullptr;
  view::RegistrationHolder* registration = nullptr;
  view::EmailHistory* emailHistory = nullptr;
  view::EmailRules emailRules{};
  LegalLinks legalLinks{};
  view::ExternalUrlOpener openLegalDocument{};
  view::ResumeEvents resumeEvents{};
};

// The one screen for signing in or creating an account: the address, the consent to the
// terms, the code request, the mailed code and its resend countdown.
class ActivationPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxColumnWidth = 440;
  static constexpr int kResendSeconds = 60;
  static constexpr int kCodeLength = 6;

  ActivationPage(ViewScope& scope, SignInInputs inputs, bool embedded, QWidget* parent = nullptr);
  ~ActivationPage() override;

  EmailEntryField* emailField() const { return email_; }
  int resendSeconds() const { return resendSeconds_; }

 private:
  void rebuild();
  void retranslate();
  void stateArrived(const view::SignInState& state);
  void requestOtp();
  // The default nullopt means the caller passes no code, which stays distinct from passing an
  // empty string.
  void verifyOtp(std::optional<QString> code = std::nullopt);
  void codeEdited(const QString& text);
  void restartCountdown();
  void recomputeResend();
  void tick(int generation);
  void resumed();
  void openLegal(const QString& link);
  view::SignInState signInState() const;
  view::RegistrationStatus registrationStatus() const;
  QString messageText(view::SignInMessage message) const;
  void announceIfChanged(QLabel* label, QString& last);

  // A reference cannot be reseated, so the scope has to outlive the page.
  ViewScope& scope_;
  SignInInputs inputs_;
  bool embedded_;
  HeadingLabel* title_ = nullptr;
  LanguageSelector* language_ = nullptr;
  // Unlike title_ and language_, this pointer and the ones after it have no default, so they are
  // indeterminate until the constructor sets them.
  QLabel* prompt_;
  QWidget* noticeBox_;
  QLabel* notice_;
  QPushButton* noticeRetry_;
  EmailEntryField* email_;
  QCheckBox* consent_;
  QLabel* consentLead_;
  QPushButton* termsLink_;
  QLabel* consentJoin_;
  QPushButton* privacyLink_;
  QLabel* consentEnd_;
  QLabel* codeLabel_;
  QLineEdit* code_;
  QLabel* error_;
  QLabel* feedback_;
  QPushButton* send_;
  QPushButton* resend_;
  QPushButton* verify_;
  QProgressBar* progress_;
  QLabel* trial_;

  std::optional<QString> challengeId_;
  std::optional<QDateTime> resendDeadline_;
  int resendSeconds_ = 0;
  int tickGeneration_ = 0;
  bool ticking_ = false;
  QString lastVerified_;
  QString lastError_;
  QString lastFeedback_;
  QString lastNotice_;
  // Members are destroyed in reverse order, so the subscriptions declared last go before the state
  // above them.
  Subscription signInSubscription_;
  Subscription registrationSubscription_;
  Subscription resumeSubscription_;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/presentation/scope/holders.h"

// What the sign-in screens read beyond the holders of the screen foundation: the sign-in and
// registration holders, the remembered addresses, the e-mail rules, the legal links and the
// external-URL launcher. The composition binds adapters over the account holders.
namespace nuvrel::app::view {

enum class SignInMessage {
  restoreSessionFailed,
  signInUnavailable,
  signInNotConfigured,
  checkEmailOtp,
  requestNewCode,
  signupConsentRequired,
  signupLegalDocumentsUnavailable,
  activationInvalid,
  emailOtpInvalid,
  registrationClosed,
  registrationFull,
  storedSignInDamaged,
  keychainUnavailable,
};

// The sign-in holder's state as the sign-in page reads it.
struct SignInState {
  bool signedIn = false;
  bool busy = false;
  std::optional<SignInMessage> message{};  // an error
  std::optional<SignInMessage> notice{};   // feedback
  std::optional<QString> challengeId{};    // the current one-time-code challenge
  bool signupConsentAccepted = false;

  bool operator==(const SignInState&) const = default;
};

class SignInHolder : public Holder<SignInState> {
 public:
  virtual Future<void> requestEmailOtp(QString email) = 0;
  virtual Future<void> verifyEmailOtp(QString email, QString code) = 0;
  virtual void setSignupConsentAccepted(bool accepted) = 0;
  virtual void showSignupConsentRequired() = 0;
  virtual void showSignupLegalDocumentsUnavailable() = 0;
};

enum class RegistrationStatus { unconfigured, loading, open, closed, full, unavailable };
struct RegistrationState {
  RegistrationStatus status = RegistrationStatus::unconfigured;
  bool operator==(const RegistrationState&) const = default;
};

class RegistrationHolder : public Holder<RegistrationState> {
 public:
  virtual Future<void> refresh() = 0;
};

// The addresses remembered on this computer (the host's e-mail history).
class EmailHistory {
 public:
  virtual ~EmailHistory() = default;
  virtual Future<QStringList> read() = 0;
  virtual Future<void> remember(QString email) = 0;
  virtual Future<void> remove(QString email) = 0;
  virtual Future<void> clear() = 0;
};

// The e-mail rules of the account side: validity, the correction of a misspelt mail domain,
// and at most five offers from the history and the known mail domains.
struct EmailRules {
  std::function<bool(const QString&)> isValid;
  std::function<std::optional<QString>(const QString&)> correction;
  std::function<QStringList(const QString&, const QStringList&)> suggestions;
};

// Opens a legal document in the browser; answers whether it opened.
using ExternalUrlOpener = std::function<Future<bool>(const QUrl&)>;
// Subscribes to the application's resume events (waking from sleep, coming back to front).
using ResumeEvents = std::function<Subscription(std::function<void()>)>;

}  // namespace nuvrel::app::view

/*
 * Runs the e-mail sign-in form, in which an address and a consent lead to a mailed code, and the
 * code leads to verification. The widgets are created once; from then on rebuild sets their text,
 * visibility and enabled state from the sign-in and registration holders and the local resend
 * countdown. User actions go to the holders, whose new states come back through stateArrived or
 * straight into rebuild. A new challenge id is what starts the countdown. The constructor must
 * finish the widgets before it subscribes or starts the countdown, because both lead to rebuild.
 */
#include "client/presentation/activation/activation_page.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "client/presentation/activation/email_entry_field.h"
#include "client/presentation/activation/sign_in_style.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/language_selector.h"

namespace nuvrel::app {
namespace {

QLabel* mutedLabel(const QString& key, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(key);
  label->setProperty("role", QStringLiteral("muted"));
  label->setWordWrap(true);
  return label;
}

QPushButton* linkButton(const QString& key, QWidget* parent) {
  QPushButton* button = makeButton(ButtonVariant::text, key, parent);
  // Set after makeButton so that the link look replaces the plain text variant.
  button->setProperty("variant", QStringLiteral("link"));
  return button;
}

// Checks the characters as well as the length: "12a456" fills the field but is not sent for
// verification.
bool isSixDigits(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^\\d{6}$"));
  return pattern.match(text).hasMatch();
}

}  // namespace

ActivationPage::ActivationPage(ViewScope& scope, SignInInputs inputs, bool embedded,
                               QWidget* parent)
    : QWidget(parent), scope_(scope), inputs_(std::move(inputs)), embedded_(embedded) {
  setObjectName(QStringLiteral("activation-page"));
  setStyleSheet(signInStyleSheet());
  QWidget* column = scrollingColumn(this, QMargins(24, 20, 24, 32), kMaxColumnWidth);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  // An embedded page has no title or language selector, so rebuild tests title_ before using it.
  if (!embedded_) {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    title_ = new HeadingLabel(QStringLiteral("headline"), column);
    title_->setObjectName(QStringLiteral("activation-title"));
    title_->setWordWrap(true);
    language_ = new LanguageSelector(scope_, LanguageSelector::Form::compact, column);
    header->addWidget(title_, 1);
    header->addWidget(language_, 0, Qt::AlignTop);
    layout->addLayout(header);
  }
  prompt_ = mutedLabel(QStringLiteral("activation-prompt"), column);
  layout->addWidget(prompt_);

  noticeBox_ = new QWidget(column);
  auto* notice = new QVBoxLayout(noticeBox_);
  notice->setContentsMargins(0, 0, 0, 0);
  notice->setSpacing(2);
  notice_ = new QLabel(noticeBox_);
  notice_->setObjectName(QStringLiteral("registration-notice"));
  notice_->setWordWrap(true);
  noticeRetry_ = makeButton(ButtonVariant::text, QStringLiteral("registration-retry"), noticeBox_);
  notice->addWidget(notice_);
  notice->addWidget(noticeRetry_, 0, Qt::AlignLeft);
  layout->addWidget(noticeBox_);

  EmailEntryField::Options emailOptions;
  emailOptions.history = inputs_.emailHistory;
  emailOptions.rules = inputs_.emailRules;
  // Submitting from the address field takes the same path, with the same checks, as the send and
  // resend buttons.
  emailOptions.onSubmit = [this] { requestOtp(); };
  email_ = new EmailEntryField(scope_, std::move(emailOptions), column);
  layout->addWidget(email_);

  auto* consentRow = new QHBoxLayout;
  consentRow->setSpacing(0);
  consent_ = new QCheckBox(column);
  consent_->setObjectName(QStringLiteral("signup-consent"));
  consent_->setCursor(Qt::PointingHandCursor);
  consentLead_ = new QLabel(column);
  termsLink_ = linkButton(QStringLiteral("signup-terms-link"), column);
  consentJoin_ = new QLabel(column);
  privacyLink_ = linkButton(QStringLiteral("signup-privacy-link"), column);
  consentEnd_ = new QLabel(column);
  consentRow->addWidget(consent_);
  consentRow->addSpacing(4);
  consentRow->addWidget(consentLead_);
  consentRow->addWidget(termsLink_);
  consentRow->addWidget(consentJoin_);
  consentRow->addWidget(privacyLink_);
  consentRow->addWidget(consentEnd_);
  consentRow->addStretch(1);
  layout->addLayout(consentRow);

  codeLabel_ = new QLabel(column);
  codeLabel_->setProperty("role", QStringLiteral("fieldLabel"));
  code_ = new QLineEdit(column);
  code_->setObjectName(QStringLiteral("email-otp"));
  code_->setMaxLength(kCodeLength);
  code_->setMinimumHeight(40);
  code_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
  code_->setPlaceholderText(QStringLiteral("000000"));
  codeLabel_->setBuddy(code_);
  layout->addWidget(codeLabel_);
  layout->addWidget(code_);

  error_ = new QLabel(column);
  error_->setObjectName(QStringLiteral("activation-error"));
  error_->setProperty("role", QStringLiteral("error"));
  error_->setWordWrap(true);
  feedback_ = mutedLabel(QStringLiteral("email-otp-request-feedback"), column);
  layout->addWidget(error_);
  layout->addWidget(feedback_);

  send_ = makeButton(ButtonVariant::filled, QStringLiteral("send-email-otp"), column);
  send_->setMinimumHeight(40);
  resend_ = makeButton(ButtonVariant::text, QStringLiteral("resend-email-otp"), column);
  verify_ = makeButton(ButtonVariant::filled, QStringLiteral("retry-email-otp"), column);
  // Replaces the filled look, since this button is just a second chance after the automatic
  // verification.
  verify_->setProperty("variant", QStringLiteral("tonal"));
  verify_->setMinimumHeight(40);
  layout->addWidget(send_);
  layout->addWidget(resend_, 0, Qt::AlignLeft);
  layout->addWidget(verify_);
  progress_ = new QProgressBar(column);
  progress_->setObjectName(QStringLiteral("activation-progress"));
  // Equal minimum and maximum make Qt show a moving busy indicator instead of a percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  layout->addWidget(progress_);
  trial_ = mutedLabel(QStringLiteral("activation-trial-note"), column);
  trial_->setProperty("role", QStringLiteral("caption"));
  layout->addWidget(trial_);
  layout->addStretch(1);

  // Whoever focuses the page (the login sheet as it opens) starts in the address.
  setFocusProxy(email_->edit());
  // Tab order: e-mail, consent, links, send, code, verify.
  setTabOrder(email_->edit(), consent_);
  setTabOrder(consent_, termsLink_);
  setTabOrder(termsLink_, privacyLink_);
  setTabOrder(privacyLink_, send_);
  setTabOrder(send_, code_);
  setTabOrder(code_, resend_);
  setTabOrder(resend_, verify_);

  connect(noticeRetry_, &QPushButton::clicked, this, [this] {
    if (inputs_.registration) inputs_.registration->refresh();
  });
  connect(consent_, &QCheckBox::toggled, this, [this](bool checked) {
    // The holder owns the consent. Comparing first avoids sending back a value it already has.
    if (inputs_.signIn && checked != signInState().signupConsentAccepted) {
      inputs_.signIn->setSignupConsentAccepted(checked);
    }
  });
  connect(termsLink_, &QPushButton::clicked, this,
          [this] { openLegal(inputs_.legalLinks.termsOfService); });
  connect(privacyLink_, &QPushButton::clicked, this,
          [this] { openLegal(inputs_.legalLinks.privacyPolicy); });
  connect(send_, &QPushButton::clicked, this, [this] { requestOtp(); });
  connect(resend_, &QPushButton::clicked, this, [this] { requestOtp(); });
  connect(verify_, &QPushButton::clicked, this, [this] { verifyOtp(); });
  connect(code_, &QLineEdit::textChanged, this, &ActivationPage::codeEdited);

  if (inputs_.signIn) {
    // A challenge that already exists when the page opens is taken over first and given a full
    // countdown. A later state with the same id then does not restart it.
    challengeId_ = inputs_.signIn->state().challengeId;
    if (challengeId_) restartCountdown();
    signInSubscription_ =
        inputs_.signIn->stream([this](const view::SignInState& state) { stateArrived(state); });
  }
  if (inputs_.registration) {
    registrationSubscription_ =
        inputs_.registration->stream([this](const view::RegistrationState&) { rebuild(); });
  }
  // Timers may stand still while the computer sleeps or the application is inactive, so becoming
  // active recomputes the countdown at once.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) resumed();
  });
  if (inputs_.resumeEvents) resumeSubscription_ = inputs_.resumeEvents([this] { resumed(); });
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  retranslate();
  // The registration status is fetched every time the page is shown.
  if (inputs_.registration) inputs_.registration->refresh();
}

// Makes the generation held by an outstanding tick stale, in addition to the guarded pointer that
// tick checks.
ActivationPage::~ActivationPage() { ++tickGeneration_; }

view::SignInState ActivationPage::signInState() const {
  return inputs_.signIn ? inputs_.signIn->state() : view::SignInState{};
}

// Without a registration holder the page behaves as unconfigured, which rebuild treats like open
// registration.
view::RegistrationStatus ActivationPage::registrationStatus() const {
  return inputs_.registration ? inputs_.registration->state().status
                              : view::RegistrationStatus::unconfigured;
}

// Restarts the countdown when the challenge id changes to a new one, not on other state changes
// such as busy. If the id disappears, a running countdown is left alone, since the resend button
// is hidden then.
void ActivationPage::stateArrived(const view::SignInState& state) {
  if (state.challengeId != challengeId_) {
    challengeId_ = state.challengeId;
    if (challengeId_) restartCountdown();
  }
  rebuild();
}

// Asks for a mailed code, both the first time and on a resend. The checks run in a fixed order,
// busy, legal links, consent, then address, and the first that fails ends the call, so the user is
// shown one problem at a time.
void ActivationPage::requestOtp() {
  view::SignInHolder* holder = inputs_.signIn;
  if (!holder || holder->state().busy) return;
  if (!inputs_.legalLinks.isConfigured()) {
    holder->showSignupLegalDocumentsUnavailable();
    return;
  }
  if (!holder->state().signupConsentAccepted) {
    holder->showSignupConsentRequired();
    return;
  }
  const QString email = email_->text().trimmed();
  if (!email_->validate()) return;
  // Clearing also resets lastVerified_ through codeEdited, so the digits of the next mail are
  // verified even if they equal the previous ones.
  code_->clear();
  // The request may outlive the page, so both widgets are held by guarded pointers. The holder is
  // read after the page has been found alive.
  QPointer<ActivationPage> self(this);
  QPointer<EmailEntryField> field(email_);
  holder->requestEmailOtp(email).then([self, field, holder, email](const Future<void>& done) {
    if (!self || done.hasFailure()) return;
    // A future without a failure does not prove that a code was sent, so the holder's state is
    // read again for a message and a challenge.
    const view::SignInState after = holder->state();
    // Only an address that produced a challenge is remembered; the mailed code comes next.
    if (!after.message && after.challengeId) {
      if (field) field->remember(email);
      self->code_->setFocus(Qt::OtherFocusReason);
    }
  });
}

// Verifies the given code, or the field's text when the button calls it without one. The button
// does not consult lastVerified_, so it can send the same code again after an error.
void ActivationPage::verifyOtp(std::optional<QString> code) {
  view::SignInHolder* holder = inputs_.signIn;
  if (!holder) return;
  if (!holder->state().signupConsentAccepted) {
    holder->showSignupConsentRequired();
    return;
  }
  const QString email = email_->text().trimmed();
  const QString otp = code.value_or(code_->text()).trimmed();
  if (email.isEmpty() || otp.isEmpty()) return;
  holder->verifyEmailOtp(email, otp);
}

void ActivationPage::codeEdited(const QString& text) {
  // Comes first because the verify button's visibility depends on the length of the text, whether
  // or not it is a complete code.
  rebuild();
  if (!isSixDigits(text)) {
    // Forgetting the last code here lets a user delete one digit of 123456, type it again and have
    // the code verified once more.
    lastVerified_.clear();
    return;
  }
  // Once per distinct text: a rebuild or a repeated notification does not verify again.
  if (text == lastVerified_) return;
  // Stored before the call, so that a notification arriving during verification finds it already
  // set.
  lastVerified_ = text;
  verifyOtp(text);
}

// Raising the generation ends the previous chain of ticks; otherwise two chains would run side by
// side after a resend. The new chain starts with the raised number.
void ActivationPage::restartCountdown() {
  ++tickGeneration_;
  resendDeadline_ = scope_.now().addSecs(kResendSeconds);
  recomputeResend();
  if (resendSeconds_ > 0) tick(tickGeneration_);
}

void ActivationPage::recomputeResend() {
  // No code has been requested yet, so there is nothing to count and no need to rebuild.
  if (!resendDeadline_) return;
  // Counted against the wall clock, so time asleep counts.
  const qint64 remaining = scope_.now().msecsTo(*resendDeadline_);
  // Rounds up so the button is not released early: 1 ms and 1000 ms both give 1, 1001 ms gives 2,
  // and 0 or less gives 0.
  const qint64 seconds = remaining > 0 ? (remaining + 999) / 1000 : 0;
  if (seconds > 0) {
    resendSeconds_ = static_cast<int>(seconds);
  } else {
    // Ends the tick chain, since the tick that called this finds its generation outdated and does
    // not schedule another.
    ++tickGeneration_;
    resendSeconds_ = 0;
  }
  rebuild();
}

// Waits one second, recomputes and schedules itself again as long as its generation is current. If
// a resend raises the generation from 3 to 4, the waiting callback still carries 3 and returns
// without effect. The remaining time comes from the deadline, so a late tick corrects the display
// instead of adding delay.
void ActivationPage::tick(int generation) {
  QPointer<ActivationPage> self(this);
  scope_.scheduler().delay(std::chrono::seconds(1)).then([self, generation](const Future<void>&) {
    if (!self || generation != self->tickGeneration_ || !self->resendDeadline_) return;
    self->recomputeResend();
    if (generation == self->tickGeneration_) self->tick(generation);
  });
}

void ActivationPage::resumed() {
  recomputeResend();
  if (inputs_.registration) inputs_.registration->refresh();
}

// A link that does not parse, or a missing opener, makes this do nothing.
void ActivationPage::openLegal(const QString& link) {
  const std::optional<QUrl> url = LegalLinks::parse(link);
  if (url && inputs_.openLegalDocument) inputs_.openLegalDocument(*url);
}

// Serves both the error and the feedback label. The switch has no default, so compilers can warn
// when a new message is left out.
QString ActivationPage::messageText(view::SignInMessage message) const {
  const AppLocalizations c = scope_.appStrings();
  using M = view::SignInMessage;
  switch (message) {
    case M::restoreSessionFailed:
      return c.pick(InlineText::unableToRestoreYourSession);
    case M::signInUnavailable:
      return c.pick(InlineText::signInUnavailable);
    case M::storedSignInDamaged:
      return c.pick(InlineText::storedSignInDamaged);
    case M::keychainUnavailable:
      return c.pick(InlineText::keychainUnavailable);
    case M::signInNotConfigured:
      return c.pick(InlineText::signInNotConfigured);
    case M::checkEmailOtp:
      return c.pick(InlineText::checkEmailOtp);
    case M::requestNewCode:
      return c.pick(InlineText::requestNewCode);
    case M::signupConsentRequired:
      return c.pick(InlineText::signupConsentRequired);
    case M::signupLegalDocumentsUnavailable:
      return c.pick(InlineText::signupLegalDocumentsUnavailable);
    case M::activationInvalid:
      return c.pick(InlineText::activationInvalid);
    case M::emailOtpInvalid:
      return c.pick(InlineText::emailOtpInvalid);
    // Closed and full registration share one text, as they do in the notice at the top of the
    // page.
    case M::registrationClosed:
    case M::registrationFull:
      return c.pick(InlineText::registrationPaused);
  }
  return {};
}

// Announces a label's text to assistive tools once per change. A hidden label counts as empty, so
// an error that disappears and returns with the same words is announced again.
void ActivationPage::announceIfChanged(QLabel* label, QString& last) {
  // Visibility is tested relative to the page, which also covers a hidden notice box and does not
  // depend on the page itself being on screen.
  const QString now = label->isVisibleTo(this) ? label->text() : QString();
  if (now == last) return;
  last = now;
  if (!now.isEmpty()) {
    if (Announcer* announcer = scope_.announcer()) announcer->announce(now, label);
  }
}

// Derives the whole form from the current states and can be called at any time after construction.
// It requests nothing from the holders, which is why states, ticks and key presses can all lead
// here.
void ActivationPage::rebuild() {
  const AppLocalizations c = scope_.appStrings();
  const view::SignInState state = signInState();
  const view::RegistrationStatus registration = registrationStatus();
  using R = view::RegistrationStatus;
  const bool open = registration == R::open || registration == R::unconfigured;
  if (title_) {
    title_->setHeading(c.pick(open ? InlineText::signInOrCreateAccount : InlineText::signIn));
  }

  QString noticeText;
  if (registration == R::closed || registration == R::full) {
    noticeText = c.pick(InlineText::registrationPaused);
  } else if (registration == R::unavailable) {
    noticeText = c.pick(InlineText::registrationStatusUnavailable);
  } else if (registration == R::loading) {
    noticeText = c.pick(InlineText::checkingRegistration);
  }
  notice_->setText(noticeText);
  noticeBox_->setVisible(!noticeText.isEmpty());
  // Retrying is offered when the status could not be fetched; a closed or full registration is a
  // final answer and gets no button.
  noticeRetry_->setVisible(registration == R::unavailable);
  notice_->setProperty("role", registration == R::loading ? QStringLiteral("muted") : QString());

  const bool busy = state.busy;
  const bool challenge = state.challengeId.has_value();
  email_->setEnabled(!busy);
  const bool consentEnabled = !busy && inputs_.legalLinks.isConfigured();
  {
    // Without the blocker, setting the box from the state would emit toggled and run the handler
    // meant for the user's clicks.
    const QSignalBlocker block(consent_);
    consent_->setChecked(state.signupConsentAccepted);
  }
  consent_->setEnabled(consentEnabled);
  // Each link also needs an address that parses; the consent box does not depend on them
  // separately.
  termsLink_->setEnabled(consentEnabled && LegalLinks::parse(inputs_.legalLinks.termsOfService));
  privacyLink_->setEnabled(consentEnabled && LegalLinks::parse(inputs_.legalLinks.privacyPolicy));

  codeLabel_->setVisible(challenge);
  code_->setVisible(challenge);
  code_->setEnabled(!busy);

  error_->setVisible(state.message.has_value());
  error_->setText(state.message ? messageText(*state.message) : QString());
  feedback_->setVisible(state.notice.has_value());
  feedback_->setText(state.notice ? messageText(*state.notice) : QString());
  // Ties the error to the code field for assistive tools. Before a challenge exists the field is
  // hidden and the error concerns the address or consent.
  code_->setAccessibleDescription(challenge && state.message ? error_->text() : QString());

  send_->setVisible(!challenge);
  send_->setEnabled(!busy);
  resend_->setVisible(challenge);
  // A resend waits for both the running request and the countdown; the first send has no
  // countdown.
  resend_->setEnabled(!busy && resendSeconds_ < 1);
  // The countdown is read, not pressed: muted text rather than the faded disabled look.
  if (const bool counting = resendSeconds_ > 0;
      resend_->property("countdown").toBool() != counting) {
    resend_->setProperty("countdown", counting);
    // Qt does not evaluate style rules again when a dynamic property changes, so the style is
    // removed and reapplied. This runs when counting starts or ends, not on each one-second tick.
    resend_->style()->unpolish(resend_);
    resend_->style()->polish(resend_);
  }
  resend_->setText(resendSeconds_ < 1
                       ? c.pick(InlineText::resendCode)
                       : c.pick(InlineText::resendCodeIn, {QString::number(resendSeconds_)}));
  // Six digits are verified as they are typed, so the button appears just when a message is
  // present and the field is full.
  verify_->setVisible(challenge && state.message && code_->text().size() == kCodeLength);
  verify_->setEnabled(!busy);
  progress_->setVisible(busy);
  trial_->setVisible(open);

  // Must follow the updates above, because it reads the final text and visibility of the labels.
  announceIfChanged(notice_, lastNotice_);
  announceIfChanged(error_, lastError_);
  announceIfChanged(feedback_, lastFeedback_);
}

// Sets the texts that depend on the language alone; the ones that also depend on state are left to
// the rebuild at the end.
void ActivationPage::retranslate() {
  const AppLocalizations c = scope_.appStrings();
  prompt_->setText(c.pick(InlineText::enterYourEmailToRequestA));
  noticeRetry_->setText(c.pick(InlineText::retryRegistrationStatus));
  consent_->setAccessibleName(c.pick(InlineText::iAgreeToTermsAndPrivacy));
  consentLead_->setText(c.pick(InlineText::consentLead));
  termsLink_->setText(c.pick(InlineText::termsOfService));
  consentJoin_->setText(c.pick(InlineText::consentJoin));
  privacyLink_->setText(c.pick(InlineText::privacyPolicy));
  consentEnd_->setText(c.pick(InlineText::consentEnd));
  codeLabel_->setText(c.pick(InlineText::oneTimeEmailCode));
  // Read back from the label, so the label's text has to be set first.
  code_->setAccessibleName(codeLabel_->text());
  send_->setText(c.pick(InlineText::sendOneTimeCode));
  verify_->setText(c.pick(InlineText::verifyCode));
  trial_->setText(c.pick(InlineText::newAccounts7Days2Gb));
  // Forgetting the announced texts makes rebuild announce whatever is still visible again, now in
  // the new language.
  lastError_.clear();
  lastFeedback_.clear();
  lastNotice_.clear();
  rebuild();
}

}  // namespace nuvrel::app

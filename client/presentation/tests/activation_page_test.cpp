/*
 * Drives the sign-in page and its e-mail field by keys and clicks, and reads the results from the
 * widgets and from what the fakes recorded. Sign-in, registration and address history are fakes,
 * and opening a link or resuming from sleep are callbacks caught by the fixture. Time has two
 * parts, the scheduler that fires timers and the wall clock the page reads, so a test can move
 * them together or apart. A typical test sets the holder's state, builds the page, types, and
 * calls pump() before looking. A final table checks the parsing of legal links without any
 * widgets.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "client/auth/email_input.h"
#include "client/presentation/activation/activation_page.h"
#include "client/presentation/activation/email_entry_field.h"
#include "client/presentation/activation/legal_links.h"
#include "client/presentation/tests/screen_fixture.h"
#include "testing/screens/fake_sign_in.h"

namespace nuvrel::app::test {
namespace {

using view::SignInMessage;
using view::SignInState;

// Both links satisfy LegalLinks::parse, so by default the consent row is usable.
const LegalLinks kLinks{QStringLiteral("https://nuvrel.example/terms"),
                        QStringLiteral("https://nuvrel.example/privacy")};

// The sign-in page over fakes, on virtual time with a wall clock the test moves.
class SignInTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    wall_ = QDateTime(QDate(2024, 3, 5), QTime(9, 7), QTimeZone::utc());
    // Replaces the base fixture's scope with one whose clock reads wall_ at each call, so
    // assigning wall_ is enough to move time. The new scope knows nothing of the old one's
    // settings, hence the locale, sheet host, announcer and toast area are set again.
    scope_ = std::make_unique<ViewScope>(holders(), scheduler_, [this] { return wall_; });
    scope_->setLocale(AppLocale::english);
    scope_->setSheetHost(host_);
    scope_->setAnnouncer(announcer_);
    scope_->setToastArea(toasts_);
  }

  SignInInputs inputs(LegalLinks links = kLinks) {
    return SignInInputs{.signIn = &signIn_,
                        .registration = &registration_,
                        .emailHistory = &history_,
                        .emailRules = testing::emailInputRules(),
                        .legalLinks = std::move(links),
                        .openLegalDocument =
                            [this](const QUrl& url) {
                              // Records the link instead of opening a browser, and reports success
                              // at once.
                              opened_.push_back(url.toString());
                              return Future<bool>::ready(true);
                            },
                        .resumeEvents =
                            [this](std::function<void()> onResume) {
                              // Keeps the page's callback so that a test can play the resume
                              // itself. The empty Subscription disconnects nothing, so resume_ may
                              // be called only while the page lives.
                              resume_ = std::move(onResume);
                              return Subscription();
                            }};
  }

  ActivationPage* makePage(LegalLinks links = kLinks) {
    page_ = new ActivationPage(*scope_, inputs(std::move(links)), false, root_.get());
    layout_->addWidget(page_);
    show();
    pump();
    return page_;
  }

  // Moves virtual time and the wall clock together.
  void elapse(std::chrono::seconds seconds) {
    // The wall clock moves first, because timers fired by advance() read it. In the other order a
    // tick after one second would still see the old time and show 60s.
    wall_ = wall_.addSecs(seconds.count());
    scheduler_.advance(seconds);
    pump();
  }

  QLineEdit* emailEdit() { return find<QLineEdit>(QStringLiteral("activation-email")); }
  QPushButton* button(const char* key) { return find<QPushButton>(QString::fromLatin1(key)); }
  // Sends real key events, so the field's key handling and input limits take part, which setText()
  // would bypass. The text goes in at the cursor and adds to what is already there.
  void type(QWidget* widget, const QString& text) {
    widget->setFocus();
    QTest::keyClicks(widget, text);
    pump();
  }
  EmailEntryField* field() { return page_->emailField(); }

  QDateTime wall_;
  testing::FakeSignIn signIn_;
  testing::FakeRegistration registration_{view::RegistrationState{view::RegistrationStatus::open}};
  testing::FakeEmailHistory history_;
  std::vector<QString> opened_;
  // Empty until a page has been built and has registered its callback.
  std::function<void()> resume_;
  ActivationPage* page_ = nullptr;
};

// --- The e-mail field ---

TEST_F(SignInTest, FocusListsRememberedAddressesThenCompletionsUnderTheirHeadings) {
  // Six addresses are stored and five offered, so the list is cut at five.
  history_.stored = {"a1@x.com", "a2@x.com", "a3@x.com", "a4@x.com", "a5@x.com", "a6@x.com"};
  makePage();
  emailEdit()->setFocus();
  pump();
  EXPECT_EQ(field()->offers().size(), 5);
  // The first label in the list has to be the heading, ahead of any address.
  EXPECT_EQ(find<QWidget>("email-offers")->findChildren<QLabel*>().front()->text(),
            QStringLiteral("Recently used"));

  // None of the stored addresses matches this text, so the offer has to come from completing the
  // domain.
  type(emailEdit(), QStringLiteral("a@g"));
  EXPECT_TRUE(field()->offers().contains(QStringLiteral("a@gmail.com")));
  QStringList headings;
  for (auto* label : find<QWidget>("email-offers")->findChildren<QLabel*>()) {
    // A heading may exist while hidden, so only those that would be visible within the window are
    // collected.
    if (label->property("role") == QStringLiteral("offerHeading") &&
        label->isVisibleTo(root_.get()))
      headings << label->text();
  }
  EXPECT_TRUE(headings.contains(QStringLiteral("Suggestions")));
}

TEST_F(SignInTest, AnOfferEqualToTheTextIgnoringCaseIsDropped) {
  history_.stored = {"Bob@example.com", "bobby@example.com"};
  makePage();
  // The stored address differs from the typed one only in its capital letter, so offering it would
  // gain the user nothing.
  type(emailEdit(), QStringLiteral("bob@example.com"));
  EXPECT_FALSE(field()->offers().contains(QStringLiteral("Bob@example.com"), Qt::CaseInsensitive));
}

TEST_F(SignInTest, AMisspeltDomainOffersTheCorrectionAndUseOriginalThenProceeds) {
  // Checks first that the correction knows this misspelling; if it did not, the rest would fail
  // for a reason unrelated to the page.
  ASSERT_TRUE(EmailInput::correction(QStringLiteral("user@gmial.com")).has_value());
  // Consent is given beforehand, so only the misspelling can hold the request back.
  signIn_.update([](SignInState& s) { s.signupConsentAccepted = true; });
  makePage();
  type(emailEdit(), QStringLiteral("user@gmial.com"));
  button("send-email-otp")->click();
  pump();
  EXPECT_TRUE(signIn_.requested.empty());
  EXPECT_TRUE(find<QLabel>("email-correction")->isVisibleTo(root_.get()));
  EXPECT_TRUE(find<QLabel>("email-correction")->text().startsWith(QStringLiteral("Did you mean")));

  // After this choice the same button sends the address exactly as typed, misspelling included.
  button("email-use-original")->click();
  button("send-email-otp")->click();
  pump();
  ASSERT_EQ(signIn_.requested.size(), 1u);
  EXPECT_EQ(signIn_.requested[0], QStringLiteral("user@gmial.com"));

  // Any later edit clears the choice.
  QTest::keyClick(emailEdit(), Qt::Key_Backspace);
  // Deleting the last letter and typing it again restores the same text, yet the correction is
  // back. The choice belongs to the unedited field, not to the address.
  type(emailEdit(), QStringLiteral("m"));
  EXPECT_FALSE(field()->validate());
  EXPECT_TRUE(field()->correction().has_value());
}

TEST_F(SignInTest, EnterChoosesTheOnlyOfferAndRequestsOnlyWithoutOffers) {
  history_.stored = {"solo@example.com"};
  signIn_.update([](SignInState& s) { s.signupConsentAccepted = true; });
  makePage();
  type(emailEdit(), QStringLiteral("solo@ex"));
  // With a single offer, Enter takes it without any arrow key having highlighted it.
  ASSERT_EQ(field()->offers(), QStringList{QStringLiteral("solo@example.com")});
  QTest::keyClick(emailEdit(), Qt::Key_Return);
  pump();
  EXPECT_EQ(emailEdit()->text(), QStringLiteral("solo@example.com"));
  // The Enter that completes the address must not also send it. A second Enter does that, once the
  // list is empty because the text now equals the only stored address.
  EXPECT_TRUE(signIn_.requested.empty());
  ASSERT_TRUE(field()->offers().isEmpty());
  QTest::keyClick(emailEdit(), Qt::Key_Return);
  pump();
  EXPECT_EQ(signIn_.requested.size(), 1u);
}

TEST_F(SignInTest, EnterWithoutOffersDoesNothingUnlessSubmitRequestsTheCode) {
  int submitted = 0;
  EmailEntryField::Options options;
  options.rules = testing::emailInputRules();
  // The field is built on its own here to switch this option off. The history is empty and the
  // address complete, so no offer can swallow the Enter.
  options.submitRequestsCode = false;
  options.onSubmit = [&] { ++submitted; };
  auto* field = new EmailEntryField(*scope_, options, root_.get());
  layout_->addWidget(field);
  show();
  type(field->edit(), QStringLiteral("someone@nuvrel.example"));
  QTest::keyClick(field->edit(), Qt::Key_Return);
  pump();
  EXPECT_EQ(submitted, 0);
}

TEST_F(SignInTest, ArrowsWrapWithoutGoingNegativeAndEscapeHidesUntilAnEdit) {
  history_.stored = {"a1@x.com", "a2@x.com", "a3@x.com"};
  makePage();
  emailEdit()->setFocus();
  pump();
  ASSERT_EQ(field()->offers().size(), 3);
  // The highlight starts at -1, meaning none, so the first Down gives 0.
  QTest::keyClick(emailEdit(), Qt::Key_Down);
  EXPECT_EQ(field()->highlight(), 0);
  // Up from 0 has to reach 2, the last of three. A plain (0 - 1) % 3 is -1 in C++, which would
  // look like no highlight.
  QTest::keyClick(emailEdit(), Qt::Key_Up);
  EXPECT_EQ(field()->highlight(), 2);
  QTest::keyClick(emailEdit(), Qt::Key_Down);
  EXPECT_EQ(field()->highlight(), 0);
  // From 0, two steps up go through 2 to 1.
  QTest::keyClick(emailEdit(), Qt::Key_Up);
  QTest::keyClick(emailEdit(), Qt::Key_Up);
  EXPECT_EQ(field()->highlight(), 1);

  QTest::keyClick(emailEdit(), Qt::Key_Escape);
  pump();
  EXPECT_TRUE(field()->offers().isEmpty());
  EXPECT_FALSE(find<QWidget>("email-offers")->isVisible());
  // An edit brings the hidden list back, and all three stored addresses match the letter. The
  // highlight starts over at -1, so no earlier choice survives.
  type(emailEdit(), QStringLiteral("a"));
  EXPECT_EQ(field()->offers().size(), 3);
  EXPECT_EQ(field()->highlight(), -1);
}

TEST_F(SignInTest, ARemovalReloadsAndDropsAReadThatStartedBeforeIt) {
  history_.stored = {"old@x.com", "keep@x.com"};
  // Holds the answer back, so the test decides when the first read finishes.
  history_.holdReads = true;
  makePage();
  emailEdit()->setFocus();
  pump();
  // The first read is still out when the history is cleared; its late answer is dropped.
  ASSERT_EQ(history_.pendingReads.size(), 1u);
  // Affects later reads only; the one already waiting stays out until answerRead().
  history_.holdReads = false;
  find<QPushButton>("email-clear-history");  // hidden: the history is not read yet
  // Storing the new address starts a fresh read, which is answered before the old one.
  field()->remember(QStringLiteral("new@x.com"));
  pump();
  // The late answer lacks the new address. Had it been accepted, that address would vanish from
  // the offers below.
  history_.answerRead({"old@x.com", "keep@x.com"});
  pump();
  EXPECT_EQ(field()->offers(), (QStringList{"new@x.com", "old@x.com", "keep@x.com"}));

  // The number in the name is the place in the list, so 0 removes the newest address and the other
  // two move up.
  find<QToolButton>("email-remove-0")->click();
  pump();
  EXPECT_EQ(field()->offers(), (QStringList{"old@x.com", "keep@x.com"}));
}

TEST_F(SignInTest, AHistoryFailureShowsTheLineAndKeepsClearHistory) {
  history_.failReads = true;
  makePage();
  emailEdit()->setFocus();
  pump();
  EXPECT_TRUE(field()->historyFailed());
  EXPECT_TRUE(find<QLabel>("email-history-error")->isVisible());
  EXPECT_TRUE(button("email-clear-history")->isVisible());
  // Reads work again before the click, so the error line can go away as a result of it.
  history_.failReads = false;
  history_.stored = {"a@x.com"};
  button("email-clear-history")->click();
  pump();
  EXPECT_FALSE(field()->historyFailed());
  EXPECT_FALSE(find<QLabel>("email-history-error")->isVisible());
}

// --- The sign-in page ---

TEST_F(SignInTest, WithoutConsentNothingIsSent) {
  makePage();
  type(emailEdit(), QStringLiteral("someone@nuvrel.example"));
  button("send-email-otp")->click();
  pump();
  EXPECT_TRUE(signIn_.requested.empty());
  // The refusal is stored as a message in the sign-in state, and the page's error label is filled
  // from there.
  EXPECT_EQ(signIn_.state().message, SignInMessage::signupConsentRequired);
  EXPECT_TRUE(find<QLabel>("activation-error")->isVisible());
  // What the announcer speaks is the same text the label shows.
  EXPECT_EQ(announcer_->lastAnnouncement(), find<QLabel>("activation-error")->text());
}

TEST_F(SignInTest, LinksThatDoNotParseShowTheLegalMessageAndDisableTheConsentRow) {
  // Consent is already given, so the message below can only come from the links.
  signIn_.update([](SignInState& s) { s.signupConsentAccepted = true; });
  // Only the terms link is wrong, being plain http, yet both links and the consent box are
  // disabled: one bad link makes the pair unusable.
  makePage(LegalLinks{QStringLiteral("http://nuvrel.example/terms"),
                      QStringLiteral("https://nuvrel.example/privacy")});
  EXPECT_FALSE(find<QCheckBox>("signup-consent")->isEnabled());
  EXPECT_FALSE(button("signup-terms-link")->isEnabled());
  EXPECT_FALSE(button("signup-privacy-link")->isEnabled());
  type(emailEdit(), QStringLiteral("someone@nuvrel.example"));
  button("send-email-otp")->click();
  pump();
  EXPECT_TRUE(signIn_.requested.empty());
  EXPECT_EQ(signIn_.state().message, SignInMessage::signupLegalDocumentsUnavailable);
}

TEST_F(SignInTest, ConsentAndLinksGoToTheHolderAndTheLauncher) {
  makePage();
  find<QCheckBox>("signup-consent")->click();
  // Consent is read from the holder, not from the check box, since the holder's value is what
  // survives a rebuild of the page.
  EXPECT_TRUE(signIn_.state().signupConsentAccepted);
  button("signup-terms-link")->click();
  button("signup-privacy-link")->click();
  EXPECT_EQ(opened_, (std::vector<QString>{kLinks.termsOfService, kLinks.privacyPolicy}));
}

TEST_F(SignInTest, SixDigitsVerifyOnceAndAfterAnErrorVerifyCodeShows) {
  // The challenge exists before the page is built, so the code field is visible from the start.
  signIn_.push(SignInState{.challengeId = QStringLiteral("c1"), .signupConsentAccepted = true});
  makePage();
  emailEdit()->setText(QStringLiteral("someone@nuvrel.example"));
  auto* code = find<QLineEdit>("email-otp");
  ASSERT_TRUE(code->isVisible());
  EXPECT_EQ(code->maxLength(), 6);
  // Six keys but only five digits, so nothing may be sent whether the letter is dropped or kept.
  type(code, QStringLiteral("12345a"));
  EXPECT_TRUE(signIn_.verified.empty());
  code->clear();
  type(code, QStringLiteral("123456"));
  // The sixth digit sends the code without any button; the fake notes address and code as one
  // string.
  EXPECT_EQ(signIn_.verified, (std::vector<QString>{"someone@nuvrel.example 123456"}));
  // A rebuild does not verify again.
  signIn_.update([](SignInState& s) { s.message = SignInMessage::emailOtpInvalid; });
  pump();
  EXPECT_EQ(signIn_.verified.size(), 1u);
  ASSERT_TRUE(button("retry-email-otp")->isVisible());
  EXPECT_EQ(button("retry-email-otp")->text(), QStringLiteral("Verify code"));
  // The six digits are still in the field, and only this explicit click sends them a second time.
  button("retry-email-otp")->click();
  EXPECT_EQ(signIn_.verified.size(), 2u);
}

TEST_F(SignInTest, TheResendCountdownRunsOnTheWallClockAndResumeCatchesUp) {
  signIn_.update([](SignInState& s) { s.signupConsentAccepted = true; });
  makePage();
  // The challenge arrives after the page is built, and its arrival starts the countdown: 60
  // seconds from the wall clock's present time.
  signIn_.update([](SignInState& s) { s.challengeId = QStringLiteral("c1"); });
  pump();
  // The pointer is used to the end of the test, so the page has to keep this button through its
  // updates.
  QPushButton* resend = button("resend-email-otp");
  EXPECT_EQ(resend->text(), QStringLiteral("Resend code in 60s"));
  EXPECT_FALSE(resend->isEnabled());
  elapse(std::chrono::seconds(1));
  EXPECT_EQ(resend->text(), QStringLiteral("Resend code in 59s"));
  // The same challenge again does not restart the countdown.
  signIn_.update([](SignInState& s) { s.notice = SignInMessage::checkEmailOtp; });
  pump();
  EXPECT_EQ(page_->resendSeconds(), 59);
  // One second has passed already, so 59 more reach the deadline of 60.
  elapse(std::chrono::seconds(59));
  EXPECT_EQ(resend->text(), QStringLiteral("Resend code"));
  EXPECT_TRUE(resend->isEnabled());

  // A new challenge; then the computer sleeps past the deadline (the wall clock jumps, virtual
  // time does not), and the resume enables the button at once.
  signIn_.update([](SignInState& s) { s.challengeId = QStringLiteral("c2"); });
  pump();
  EXPECT_EQ(page_->resendSeconds(), 60);
  // Earlier steps may have refreshed too, so only the difference made by the resume is checked.
  const int refreshes = registration_.calls.count("refresh");
  // The scheduler stays where it is, so no timer fires. A countdown that counted ticks would still
  // stand at 60; one measured against the wall clock is over.
  wall_ = wall_.addSecs(600);
  resume_();
  pump();
  EXPECT_EQ(resend->text(), QStringLiteral("Resend code"));
  EXPECT_TRUE(resend->isEnabled());
  EXPECT_EQ(registration_.calls.count("refresh"), refreshes + 1);
}

TEST_F(SignInTest, AClosedRegistrationSwitchesMessageAndNoticeTogether) {
  makePage();
  EXPECT_FALSE(find<QLabel>("registration-notice")->isVisibleTo(root_.get()));
  EXPECT_TRUE(find<QLabel>("activation-trial-note")->isVisible());
  // Message and registration state both change before the single pump(), so the page is checked
  // with the two in step.
  signIn_.update([](SignInState& s) { s.message = SignInMessage::registrationClosed; });
  registration_.push({view::RegistrationStatus::closed});
  pump();
  const QString paused =
      QStringLiteral("Public test registration is paused. Existing users can sign in.");
  EXPECT_EQ(find<QLabel>("activation-error")->text(), paused);
  EXPECT_EQ(find<QLabel>("registration-notice")->text(), paused);
  EXPECT_TRUE(find<QLabel>("registration-notice")->isVisible());
  EXPECT_FALSE(find<QLabel>("activation-trial-note")->isVisible());
  // With registration closed, the title speaks of signing in only and the trial note is gone.
  EXPECT_EQ(find<QLabel>("activation-title")->text(), QStringLiteral("Sign in"));

  registration_.push({view::RegistrationStatus::unavailable});
  pump();
  ASSERT_TRUE(button("registration-retry")->isVisible());
  // Taken after the state change, so that the click alone accounts for the one extra call.
  const int refreshes = registration_.calls.count("refresh");
  button("registration-retry")->click();
  EXPECT_EQ(registration_.calls.count("refresh"), refreshes + 1);
}

TEST_F(SignInTest, TheAddressIsRememberedOnlyAfterAChallengeWithoutError) {
  signIn_.update([](SignInState& s) { s.signupConsentAccepted = true; });
  // The request stays unfinished until completeAll(), so the state can be set before the page
  // handles the outcome.
  signIn_.calls.autoComplete = false;
  makePage();
  type(emailEdit(), QStringLiteral("first@nuvrel.example"));
  button("send-email-otp")->click();
  // The request ends with a message and no challenge, so the address must not enter the history.
  signIn_.update([](SignInState& s) { s.message = SignInMessage::signInUnavailable; });
  signIn_.calls.completeAll();
  pump();
  EXPECT_TRUE(history_.stored.isEmpty());

  // The address is still in the field, so the same text is sent again and this time leads to a
  // challenge.
  signIn_.update([](SignInState& s) { s.message.reset(); });
  button("send-email-otp")->click();
  signIn_.update([](SignInState& s) { s.challengeId = QStringLiteral("c1"); });
  signIn_.calls.completeAll();
  pump();
  EXPECT_EQ(history_.stored, QStringList{QStringLiteral("first@nuvrel.example")});
  // The mailed code is what the user types next.
  EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("email-otp"));
}

TEST_F(SignInTest, BusyDisablesTheSendingControlsAndShowsProgress) {
  makePage();
  // Busy is set on a finished page, so the controls have to change in place. Address, send button
  // and consent box are all locked, so nothing being sent can be altered meanwhile.
  signIn_.update([](SignInState& s) { s.busy = true; });
  pump();
  EXPECT_FALSE(emailEdit()->isEnabled());
  EXPECT_FALSE(button("send-email-otp")->isEnabled());
  EXPECT_FALSE(find<QCheckBox>("signup-consent")->isEnabled());
  EXPECT_TRUE(find<QProgressBar>("activation-progress")->isVisible());
}

// --- Legal links ---

TEST(LegalLinksTest, OnlyHttpsOnTheDefaultPortWithoutUserInfoWithinTheLengthLimit) {
  const QString base = QStringLiteral("https://nuvrel.example/");
  // The port 443 is accepted when written out, because it is the https default. The row with three
  // slashes has no host. The last two rows are padded to exactly kMaxLinkLength characters and to
  // one more, so the limit itself is still allowed.
  struct Row {
    QString link;
    bool accepted;
  } rows[] = {
      {base + "terms", true},
      {QStringLiteral("https://nuvrel.example:443/terms"), true},
      {QStringLiteral("http://nuvrel.example/terms"), false},
      {QStringLiteral("https://user@nuvrel.example/terms"), false},
      {QStringLiteral("https://nuvrel.example:8443/terms"), false},
      {QStringLiteral("https:///terms"), false},
      {QString(), false},
      {base + QString(LegalLinks::kMaxLinkLength - base.size(), QLatin1Char('a')), true},
      {base + QString(LegalLinks::kMaxLinkLength - base.size() + 1, QLatin1Char('a')), false},
  };
  for (const Row& row : rows) {
    // The padded links are very long, so a failure prints only their first 60 characters.
    EXPECT_EQ(LegalLinks::parse(row.link).has_value(), row.accepted)
        << row.link.left(60).toStdString();
  }
}

}  // namespace
}  // namespace nuvrel::app::test

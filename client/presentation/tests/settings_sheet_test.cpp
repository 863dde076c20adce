#include <QPushButton>

#include "client/presentation/settings/settings_sheet.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/controls.h"
#include "testing/screens/fake_account.h"

namespace nuvrel::app::test {
namespace {

using view::ActivationState;

class SettingsTest : public ScreenTest {
 protected:
  SettingsInputs inputs() {
    SettingsInputs in;
    in.lifecycle = &lifecycle_;
    in.account = &account_;
    in.startSecureSignOut = [this] {
      ++signOuts_;
      return Future<void>::ready();
    };
    in.legalLinks = links_;
    in.openLegalDocument = [this](const QUrl&) { return Future<bool>::ready(openAnswer_); };
    return in;
  }
  SettingsContent* make(bool embedded = true) {
    content_ = new SettingsContent(*scope_, inputs(), embedded, root_.get());
    layout_->addWidget(content_);
    show();
    pump();
    return content_;
  }
  QPushButton* button(const char* key) { return find<QPushButton>(QString::fromLatin1(key)); }

  testing::FakeLifecycle lifecycle_{view::LifecycleState{.loaded = true}};
  testing::FakeAccount account_;
  LegalLinks links_{QStringLiteral("https://nuvrel.example/terms"),
                    QStringLiteral("https://nuvrel.example/privacy")};
  bool openAnswer_ = true;
  int signOuts_ = 0;
  SettingsContent* content_ = nullptr;
};

TEST_F(SettingsTest, AccountStatusFollowsTheHolders) {
  struct Row {
    const char* name;
    ActivationState activation;
    view::StartupSafetyStatus startup;
    view::SecureSignOutStatus signOut;
    SettingsAccountStatus expected;
  } rows[] = {
      {"signed out",
       {},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::signedOut},
      {"busy signing in",
       {.busy = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::loading},
      {"starting",
       {.signedIn = true},
       view::StartupSafetyStatus::checking,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::loading},
      {"signing out",
       {.signedIn = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::pending,
       SettingsAccountStatus::loading},
      {"signed in",
       {.signedIn = true, .busy = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::signedIn},
      {"restore failed",
       {.restoreSessionFailed = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::restoreFailed},
  };
  make();
  for (const Row& row : rows) {
    activation_.push(row.activation);
    startup_.push({row.startup});
    signOut_.push({row.signOut});
    EXPECT_EQ(content_->accountStatus(), row.expected) << row.name;
  }
}

TEST_F(SettingsTest, WithoutHoldersOnlyWhatIsInScopeIsShown) {
  // A scope with the sign-in holder absent and no lifecycle: "Not signed in", no General card.
  ViewScope bare(ViewScopeHolders{}, scheduler_, [] { return QDateTime::currentDateTimeUtc(); });
  SettingsInputs in;
  SettingsContent content(bare, in, true);
  EXPECT_EQ(content.accountStatus(), SettingsAccountStatus::signedOut);
  EXPECT_EQ(content.findChild<QWidget*>("settings-general-card"), nullptr);
  EXPECT_EQ(content.findChild<QWidget*>("settings-sign-out"), nullptr);
}

TEST_F(SettingsTest, AFailedTrafficSaveKeepsTheOldValueWithTheErrorText) {
  make();
  lifecycle_.failSaves = true;
  find<ToggleSwitch>("settings-status-bar-traffic")->click();
  pump();
  EXPECT_FALSE(find<ToggleSwitch>("settings-status-bar-traffic")->isChecked());
  EXPECT_EQ(find<QLabel>("settings-status-bar-traffic-error")->text(),
            QStringLiteral("Unable to save this lifecycle setting."));
  lifecycle_.failSaves = false;
  find<ToggleSwitch>("settings-status-bar-traffic")->click();
  pump();
  EXPECT_TRUE(find<ToggleSwitch>("settings-status-bar-traffic")->isChecked());
  EXPECT_EQ(find<QLabel>("settings-status-bar-traffic-error"), nullptr);
}

TEST_F(SettingsTest, LegalLinksAreShownOnlyWhenTheyParseAndAFailedOpeningSaysSo) {
  const QString base = QStringLiteral("https://nuvrel.example/");
  const QString longest = base + QString(LegalLinks::kMaxLinkLength - base.size(), 'a');
  struct Row {
    QString link;
    bool shown;
  } rows[] = {{QStringLiteral("http://nuvrel.example/p"), false},
              {QStringLiteral("https://me@nuvrel.example/p"), false},
              {QStringLiteral("https://nuvrel.example:8443/p"), false},
              {longest, true},
              {longest + 'a', false}};
  for (const Row& row : rows) {
    LegalLinksCard card(*scope_, LegalLinks{QString(), row.link}, {});
    EXPECT_EQ(card.findChild<QPushButton*>("about-privacy-policy") != nullptr, row.shown)
        << row.link.left(40).toStdString();
  }
  openAnswer_ = false;
  make();
  button("about-terms-of-service")->click();
  pump();
  EXPECT_TRUE(find<QLabel>("legal-document-open-failed")->isVisible());
  openAnswer_ = true;
  content_->deleteLater();
  pump();
}

TEST_F(SettingsTest, SignOutReChecksAfterTheDialog) {
  activation_.push({.signedIn = true});
  make();
  button("settings-sign-out")->click();
  pump();
  // The sign-out became blocked while the dialog was open.
  device_.update([](view::DeviceState& s) { s.isLoading = true; });
  button("confirmation-dialog-confirm")->click();
  pump();
  EXPECT_EQ(signOuts_, 0);
  device_.update([](view::DeviceState& s) { s.isLoading = false; });
  pump();
  button("settings-sign-out")->click();
  pump();
  button("confirmation-dialog-confirm")->click();
  pump();
  EXPECT_EQ(signOuts_, 1);
}

TEST_F(SettingsTest, OnlyTheBottomSheetRecordsBillingPhasesAndSignOutClosesIt) {
  activation_.push({.signedIn = true});
  make(true);
  EXPECT_TRUE(account_.phases.isEmpty());
  content_->deleteLater();
  pump();
  showSettingsBottomSheet(*scope_, inputs());
  pump();
  EXPECT_EQ(account_.phases, QStringList{"settingsOpened"});
  ASSERT_TRUE(find<QWidget>("settings-bottom-sheet"));
  button("settings-sign-out")->click();
  pump();
  button("confirmation-dialog-confirm")->click();
  pump();
  EXPECT_EQ(signOuts_, 1);
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_EQ(account_.phases, (QStringList{"settingsOpened", "settingsClosed"}));
}

TEST_F(SettingsTest, WithoutALanguageHolderTheGeneralCardKeepsTheTrafficRowAlone) {
  make();
  EXPECT_EQ(find<QWidget>("settings-language-row"), nullptr);
  EXPECT_TRUE(find<QWidget>("settings-general-card"));
}

TEST_F(SettingsTest, DiagnosticsSlotsHoldTheTilesTheFactoriesMake) {
  make();
  EXPECT_EQ(find<QWidget>("settings-diagnostics-check-slot"), nullptr);
  delete content_;
  SettingsInputs in = inputs();
  in.connectionCheckTile = [](QWidget* parent) {
    auto* tile = new QPushButton(QStringLiteral("check"), parent);
    tile->setObjectName(QStringLiteral("check-tile"));
    return tile;
  };
  in.diagnosticsExportTile = [](QWidget* parent) {
    auto* tile = new QPushButton(QStringLiteral("export"), parent);
    tile->setObjectName(QStringLiteral("export-tile"));
    return tile;
  };
  content_ = new SettingsContent(*scope_, in, true, root_.get());
  layout_->addWidget(content_);
  pump();
  auto* check = find<QWidget>("settings-diagnostics-check-slot");
  auto* exporter = find<QWidget>("settings-diagnostics-export-slot");
  ASSERT_TRUE(check && exporter);
  EXPECT_TRUE(check->findChild<QPushButton*>(QStringLiteral("check-tile")));
  EXPECT_TRUE(exporter->findChild<QPushButton*>(QStringLiteral("export-tile")));
  EXPECT_LT(check->mapTo(root_.get(), QPoint()).y(), exporter->mapTo(root_.get(), QPoint()).y());
}

TEST(LanguageSegmentWidthTest, SharesTheRowUpTo450) {
  EXPECT_EQ(languageSegmentWidth(304), 100);
  EXPECT_EQ(languageSegmentWidth(450), 148);
  EXPECT_EQ(languageSegmentWidth(900), 148);
}

class SettingsLanguageTest : public WithLanguageHolder<SettingsTest> {};

TEST_F(SettingsLanguageTest, SegmentsFollowTheRowWidth) {
  make();
  for (int width : {360, 960}) {
    root_->resize(width, 680);
    pump();
    auto* row = find<QWidget>("settings-language-row");
    ASSERT_TRUE(row);
    const QMargins m = row->layout()->contentsMargins();
    const int expected = languageSegmentWidth(row->width() - m.left() - m.right());
    for (const char* key :
         {"settings-language-zh-hant", "settings-language-zh-hans", "settings-language-en"}) {
      EXPECT_EQ(button(key)->width(), expected) << key << " at " << width;
    }
  }
}

}  // namespace
}  // namespace nuvrel::app::test

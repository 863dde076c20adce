/*
 * Drives the export row with real mouse clicks and its dialog, against a fake host on an
 * in-process messenger. A test scripts the host's replies, builds the tile, picks a dialog button,
 * and then checks the calls the host received, the tile's state and the event log. The messenger
 * and the log run on the fixture's scheduler, so a test can wait out a silent host by advancing
 * that scheduler. Replies have to be scripted before the button is chosen, because choosing it
 * starts the calls.
 */
#include "client/presentation/diagnostics/diagnostics_export_tile.h"

#include <QAccessible>
#include "base/json.h"
#include "client/diagnostics/connection_events.h"

#include "client/presentation/tests/screen_fixture.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"

namespace nuvrel::app::test {
namespace {

using namespace std::chrono_literals;
using nuvrel::test::ScriptedReply;

constexpr const char* kChannel = DiagnosticsExportTile::kChannelName;

// Holds the event log, messenger and fake host that the tile under test works with.
class ExportTileTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    events_ = std::make_unique<ConnectionEvents>(scheduler_, [] { return 1767225600000; });
    nuvrel::test::runToCompletion(scheduler_, events_->initialize(nullptr));
    // The log starts with one event, so the clear test's check for an empty log proves that
    // something was removed.
    events_->record(DiagnosticStage::kAction, QStringLiteral("ok"), 0);
  }

  // The tile's settings carry a raw pointer to the log, so the log is released only after the base
  // fixture has been torn down.
  void TearDown() override {
    ScreenTest::TearDown();
    events_.reset();
  }

  // Puts the fixture's log into the settings, whatever the caller set there. The tile is parented
  // to root_, so the returned pointer is borrowed and must not be deleted by the test.
  DiagnosticsExportTile* makeTile(DiagnosticsExportTile::Settings settings) {
    settings.events = events_.get();
    auto* tile = new DiagnosticsExportTile(*scope_, std::move(settings), root_.get());
    layout_->addWidget(tile);
    layout_->addStretch(1);
    show();
    return tile;
  }

  // Defaults with neither a manifest nor a way to select an environment; a test fills in what it
  // needs. The export hook only counts its runs in snapshots_.
  DiagnosticsExportTile::Settings settings() {
    DiagnosticsExportTile::Settings s{.channel = MethodChannel(messenger_.app(), kChannel),
                                      .onBeforeExport = [this] { ++snapshots_; },
                                      .manifest = std::nullopt,
                                      .selectEnvironment = {},
                                      .snapshotReader = nullptr,
                                      .events = nullptr};
    return s;
  }

  // Opens the dialog from the row, then presses the button with the given object name. The first
  // pump lets the dialog appear before the lookup. A failed ASSERT leaves only this helper, not
  // the calling test.
  void choose(DiagnosticsExportTile* tile, const char* button) {
    QTest::mouseClick(tile, Qt::LeftButton);
    pump();
    auto* choice = find<QPushButton>(QString::fromLatin1(button));
    ASSERT_NE(choice, nullptr);
    QTest::mouseClick(choice, Qt::LeftButton);
    pump();
  }

  // The report travels as one JSON string argument and is parsed back here. The size check does
  // not stop the function, so the empty case returns before calls[0] is read.
  ValueMap sentReport() const {
    const auto calls = fake_.callsTo(kChannel, "export");
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    return parseJson(calls[0].arguments.asString()).asMap();
  }

  QString subtitle() const {
    return find<QLabel>(QStringLiteral("export-diagnostics-subtitle"))->text();
  }

  std::unique_ptr<ConnectionEvents> events_;
  InProcessMessenger messenger_{scheduler_};
  // Built from messenger_.host(), so it must stay declared after messenger_.
  nuvrel::test::FakeHost fake_{messenger_.host(), {kChannel}};
  int snapshots_ = 0;
};

TEST_F(ExportTileTest, CancelMakesNoCall) {
  DiagnosticsExportTile* tile = makeTile(settings());
  EXPECT_EQ(subtitle(), u"Save a safe report to help investigate connection problems.");
  choose(tile, ExportDiagnosticsDialog::kCancelName);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_FALSE(tile->busy());
  EXPECT_EQ(host_->depth(), 0);
}

// The three reads never answer, yet the export goes out once the wait is over. The gaps are
// visible in the report: the app source is partial, the extension is unavailable and the version
// is unknown.
TEST_F(ExportTileTest, ASilentHostStillGetsTheReport) {
  for (const char* method : {"metadata", "readJournal", "readUpdateJournal"}) {
    fake_.script(kChannel, method, ScriptedReply::never());
  }
  fake_.script(kChannel, "export", ScriptedReply::success(Value(true)));
  DiagnosticsExportTile::Settings s = settings();
  s.manifest = RuntimeEnvironmentCatalog::checkedIn().front();
  DiagnosticsExportTile* tile = makeTile(std::move(s));
  choose(tile, ExportDiagnosticsDialog::kExportName);
  EXPECT_TRUE(tile->busy());
  // No time has passed yet, so the tile is still waiting for the reads and has not sent the
  // report.
  EXPECT_TRUE(fake_.callsTo(kChannel, "export").empty());
  scheduler_.advance(2000ms);
  pump();
  const ValueMap report = sentReport();
  EXPECT_EQ(report.at("sources"),
            Value(ValueMap{{"app", "partial"}, {"extension", "unavailable"}}));
  EXPECT_EQ(report.at("environment"), Value("development"));
  EXPECT_EQ(report.at("appVersion"), Value("unknown"));
  // The snapshot read's events and the billing snapshot reach the report.
  bool sawExport = false;
  for (const Value& e : report.at("events").asList()) {
    sawExport =
        sawExport || (e.get("action") != nullptr && e.get("action")->asString() == "export");
  }
  EXPECT_TRUE(sawExport);
  // The hook from settings() ran exactly once for one export.
  EXPECT_EQ(snapshots_, 1);
  EXPECT_FALSE(tile->busy());
  EXPECT_FALSE(tile->failed());
}

// Covers three cases in turn: a selector that throws gives "unknown", a manifest wins although the
// selector would still throw, and without the manifest a whole export still succeeds with
// "unknown" in its report.
TEST_F(ExportTileTest, EnvironmentNamesFallBackToUnknown) {
  DiagnosticsExportTile::Settings s = settings();
  s.selectEnvironment = []() -> RuntimeEnvironmentManifest {
    throw RuntimeEnvironmentException("environment.manifest_invalid", QStringLiteral("none"));
  };
  EXPECT_EQ(DiagnosticsExportTile::environmentName(s), u"unknown");
  s.manifest = RuntimeEnvironmentCatalog::checkedIn().back();
  EXPECT_EQ(DiagnosticsExportTile::environmentName(s), u"production");

  fake_.fallback(kChannel, "export", ScriptedReply::success(Value(false)));
  s.manifest.reset();
  DiagnosticsExportTile* tile = makeTile(std::move(s));
  choose(tile, ExportDiagnosticsDialog::kExportName);
  pump();
  EXPECT_EQ(sentReport().at("environment"), Value("unknown"));
  EXPECT_FALSE(tile->failed()) << "a cancelled save panel is no failure";
}

// The first native clear answers false and the second is not implemented. Both are still called,
// in this order, and the app's own log is emptied regardless, so a native failure neither stops
// the later steps nor goes unreported.
TEST_F(ExportTileTest, AFailedNativeClearShowsTheFailureWhileTheLogIsEmptied) {
  fake_.script(kChannel, "clearJournal", ScriptedReply::success(Value(false)));
  fake_.script(kChannel, "clearUpdateJournal", ScriptedReply::notImplemented());
  DiagnosticsExportTile* tile = makeTile(settings());
  choose(tile, ExportDiagnosticsDialog::kClearName);
  pump();
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(tile->failed());
  EXPECT_EQ(subtitle(), u"Unable to export diagnostics. Try again.");
  EXPECT_EQ(fake_.methods(kChannel),
            (std::vector<std::string>{"clearJournal", "clearUpdateJournal"}));
}

TEST_F(ExportTileTest, TheRowStaysUnavailableButFocusedWhileTheSavePanelIsOpen) {
  // Keeps the export reply open until the test completes it, which stands for a save panel the
  // user has not closed.
  Completer<MethodReply> saved;
  fake_.script(kChannel, "export", ScriptedReply::late(saved.future()));
  fake_.fallback(kChannel, "metadata", ScriptedReply::success(ValueMap{{"appBuild", "318"}}));
  DiagnosticsExportTile* tile = makeTile(settings());
  choose(tile, ExportDiagnosticsDialog::kExportName);
  // The same wait as in the silent host test, after which the export call must have been sent.
  scheduler_.advance(2000ms);
  pump();
  EXPECT_EQ(fake_.callsTo(kChannel, "export").size(), 1u);
  EXPECT_TRUE(tile->busy());
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(tile);
  ASSERT_NE(spoken, nullptr);
  EXPECT_TRUE(spoken->state().disabled) << "assistive tools read the busy row as unavailable";
  EXPECT_TRUE(spoken->state().busy);
  EXPECT_TRUE(find<QWidget>(QStringLiteral("export-diagnostics-progress"))->isVisible());
  // Focus is set while the row is busy, so the key presses below really reach it.
  tile->setFocus();
  QTest::mouseClick(tile, Qt::LeftButton);
  QTest::keyClick(tile, Qt::Key_Space);
  QTest::keyClick(tile, Qt::Key_Return);
  pump();
  // An accepted click or key would have opened the dialog and raised the depth above 0.
  EXPECT_EQ(host_->depth(), 0) << "a busy row does not react";
  EXPECT_TRUE(tile->hasFocus()) << "the row keeps the focus while busy";
  // An error reply ends the busy state as a failure, which is also announced to assistive tools.
  saved.complete(MethodReply::error(MethodError{"diagnostics.invalid", std::nullopt, {}}));
  pump();
  EXPECT_TRUE(tile->isEnabled());
  EXPECT_FALSE(spoken->state().disabled);
  EXPECT_TRUE(tile->failed());
  EXPECT_EQ(announcer_->lastAnnouncement(), u"Unable to export diagnostics. Try again.");
  // The build comes from the metadata reply and stays in the log even though the export failed.
  EXPECT_EQ(events_->build(), std::optional<std::string>("318"));
}

// Plain Chinese shows the simplified title here, whereas the country name lookup gives it
// traditional names such as 台灣.
TEST_F(ExportTileTest, BaseChineseTakesTheSimplifiedTexts) {
  struct Case {
    AppLocalizations strings;
    const char16_t* title;
  };
  for (const Case& c :
       {Case{AppLocalizationsZh(), u"导出诊断"}, Case{AppLocalizationsZhHans(), u"导出诊断"},
        Case{AppLocalizationsZhHant(), u"匯出診斷"},
        Case{AppLocalizationsEn(), u"Export diagnostics"}}) {
    auto* dialog = new ExportDiagnosticsDialog(*host_, c.strings);
    const auto* confirm =
        dialog->findChild<QPushButton*>(QString::fromLatin1(ExportDiagnosticsDialog::kExportName));
    const auto* cancel =
        dialog->findChild<QPushButton*>(QString::fromLatin1(ExportDiagnosticsDialog::kCancelName));
    EXPECT_EQ(confirm->text(), QString::fromUtf16(c.title));
    EXPECT_EQ(cancel->text(), c.strings.ui(QStringLiteral("cancel")));
    delete dialog;
  }
  // The temporary dialog lives until the end of this statement, long enough for text() to return
  // its own copy.
  const QString traditional = ExportDiagnosticsDialog(*host_, AppLocalizationsZhHant())
                                  .findChild<QLabel*>(QStringLiteral("export-diagnostics-body"))
                                  ->text();
  // Paragraphs are separated by a blank line, so two separators mean three paragraphs.
  EXPECT_EQ(traditional.count(QStringLiteral("\n\n")), 2) << "three paragraphs";
}

}  // namespace
}  // namespace nuvrel::app::test

/*
 * Drives the diagnostics export controller through its method channel, from the app's end of an
 * in-process messenger, with a scripted panel in place of the save dialog. SetUp builds the
 * journal transport; a test then calls controller(), which builds the controller over that
 * transport and attaches it to the messenger's host end. Calls return futures, and answer() and
 * errorOf() run them to completion and unpack the result. Whatever a test changes in the options,
 * such as runtimeDir_, has to be set before controller() copies it. Report times are measured from
 * kNow, and the tests move the clock themselves.
 */
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/async/serial_work_queue.h"
#include "embedder/channel_error.h"
#include "host/diagnostics/diagnostics_composition.h"
#include "host/diagnostics/diagnostics_export_controller.h"
#include "host/diagnostics/macos_diagnostics_journal_transport.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/tests/scripted_save_panel.h"
#include "host/diagnostics/tests/transport_support.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

using test::kNow;
using test::reportOf;
using test::ScriptedSavePanel;
using test::with;
using C = DiagnosticsExportController;

// The snapshot is unavailable yet carries an active session, so JournalAnswers can tell that the
// session is not passed on to the app.
class FixedUpdateJournal final : public DiagnosticsUpdateJournal {
 public:
  ValueMap snapshot() override {
    return with(NativeDiagnosticsMessages::unavailableSnapshot(), "activeSession", test::session());
  }
  // A refused clear, which the channel must hand on as a plain false and not as an error.
  bool clear() override { return false; }
};

// The platform, environment, version and build here are those that reportOf writes, so an exported
// reportOf text should propose this name.
const char* kFileName = "Nuvrel-diagnostics-macos-production-v1.4.2-build318.json";

class DiagnosticsChannelTest : public test::TunnelFixture {
 protected:
  // The base SetUp runs first because the clock, the scheduler and the resolver handed to the
  // transport belong to the fixture.
  void SetUp() override {
    TunnelFixture::SetUp();
    MacOSDiagnosticsJournalTransport::Options options;
    options.clock = clock_;
    options.scheduler = &scheduler_;
    options.resolve = resolver();
    transport_ = MacOSDiagnosticsJournalTransport::create(std::move(options));
  }
  // The controller goes first because it uses the transport. The transport holds a bare pointer to
  // the fixture's scheduler, so its work must have come to rest before the fixture is destroyed.
  void TearDown() override {
    controller_.reset();
    transport_->shutdown();
    transport_->waitUntilIdle();
  }

  // Builds a new controller in place of any earlier one and attaches it. The panel, the transport
  // and runtimeDir_ are taken as they are at this moment.
  C& controller(
      std::shared_ptr<DiagnosticsUpdateJournal> updates = std::make_shared<FixedUpdateJournal>()) {
    C::Options options;
    options.bundle = std::make_shared<FixedBundleInfoSource>(
        BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.4.2"),
                   QStringLiteral("318"), QStringLiteral("/opt/nuvrel")});
    options.clock = clock_;
    options.journalTransport = transport_;
    options.updateJournal = std::move(updates);
    options.savePanel = panel_;
    // The short version "12" is deliberate: the metadata test expects it to come out filled up to
    // "12.0.0".
    options.osRelease = [] {
      return std::optional<QByteArray>("NAME=Debian\nVERSION_ID=\"12\"\n");
    };
    options.runtimeDirectory = runtimeDir_;
    controller_ = std::make_unique<C>(std::move(options));
    controller_->attach(messenger_.host());
    return *controller_;
  }

  // Does not wait, so a test can keep one export pending while it sends another.
  Future<Value> call(const std::string& method, Value arguments = {}) {
    return MethodChannel(messenger_.app(), C::kChannelName).invoke(method, std::move(arguments));
  }

  Value answer(const std::string& method, Value arguments = {}) {
    return nuvrel::test::runToCompletion(call(method, std::move(arguments)));
  }

  // Gives the code of a channel error, or "no error" on success so that a failed comparison reads
  // clearly. Exceptions of other types pass through and fail the test.
  std::string errorOf(const Future<Value>& future) {
    try {
      nuvrel::test::runToCompletion(future);
    } catch (const ChannelError& error) {
      return error.code();
    }
    return "no error";
  }

  // A file that cannot be opened reads as empty, just like an empty file, so tests for a missing
  // file ask QFile::exists instead.
  QByteArray saved(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QTemporaryDir out_;
  // None unless a test sets it before calling controller().
  std::optional<QString> runtimeDir_;
  std::shared_ptr<ScriptedSavePanel> panel_ = std::make_shared<ScriptedSavePanel>();
  std::shared_ptr<MacOSDiagnosticsJournalTransport> transport_;
  InProcessMessenger messenger_;
  std::unique_ptr<C> controller_;
};

TEST_F(DiagnosticsChannelTest, MetadataUnknownMethodsAndIgnoredArguments) {
  controller();
  const Value expected(ValueMap{{"appVersion", "1.4.2"},
                                {"appBuild", "318"},
                                {"osVersion", "12.0.0"},
                                {"platform", "macos"},
                                {"osBuild", "unknown"}});
  EXPECT_EQ(answer("metadata"), expected);
  EXPECT_EQ(answer("metadata", ValueMap{{"x", 1}}), expected);
  // A method the controller does not know ends as a missing handler, not as one of the diagnostics
  // error codes.
  EXPECT_THROW(nuvrel::test::runToCompletion(call("delete")), MissingHandlerError);
  // The stray argument 5 is ignored here too. The snapshot is the unavailable one because this
  // test has not called running().
  EXPECT_EQ(answer("readJournal", 5), Value(NativeDiagnosticsMessages::unavailableSnapshot()));
}

TEST_F(DiagnosticsChannelTest, JournalAnswers) {
  controller();
  const Value updates = answer("readUpdateJournal");
  EXPECT_EQ(updates.get("activeSession"), nullptr);
  EXPECT_EQ(updates.get("availability")->asString(), "unavailable");
  EXPECT_EQ(answer("clearUpdateJournal"), Value(false));
  // Here a failed clear is an error, unlike the false of the update journal above. The same call
  // answers true once running() has been called.
  EXPECT_EQ(errorOf(call("clearJournal")), "diagnostics.clear_failed");
  running();
  EXPECT_EQ(answer("clearJournal"), Value(true));
}

TEST_F(DiagnosticsChannelTest, TheInterimUpdateJournalRunsOverTheEngine) {
  NativeDiagnosticsJournal::Options options;
  // The bundle identifier selects the folder below the given root; the assertion that follows pins
  // the result before the options are moved away.
  options.directory =
      NativeDiagnosticsUpdateJournal::directory(QStringLiteral("com.nuvrel.client"), out_.path());
  options.clock = clock_;
  ASSERT_EQ(*options.directory,
            out_.path() + QStringLiteral("/Nuvrel/ProductionV2/UpdateDiagnostics"));
  controller(std::make_shared<NativeDiagnosticsUpdateJournal>(
      std::make_shared<NativeDiagnosticsJournal>(std::move(options))));
  EXPECT_EQ(answer("readUpdateJournal").get("availability")->asString(), "available");
  EXPECT_EQ(answer("clearUpdateJournal"), Value(true));
}

TEST_F(DiagnosticsChannelTest, ExportsAnswerOnceAndOneAtATime) {
  controller();
  const std::string report = reportOf({}, kNow - 10);
  const QString path = out_.filePath(QString::fromLatin1(kFileName));
  // The panel stays unanswered until answer() below, which leaves the first export in progress
  // while the second arrives.
  panel_->holdOpen();
  Future<Value> first = call("export", report);
  // The export reaches the panel through the event loop, so the test must let the loop turn.
  // Without this wait there might be no proposed name to read yet.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel_->isOpen(); }, 5000));
  EXPECT_EQ(panel_->proposedNames().back(), QString::fromLatin1(kFileName));
  // A second export during the first is refused at once and must leave the first one pending and
  // still able to finish.
  EXPECT_EQ(errorOf(call("export", report)), "diagnostics.invalid");
  EXPECT_FALSE(first.isReady());
  panel_->answer(path);
  EXPECT_EQ(nuvrel::test::runToCompletion(first), Value(true));
  EXPECT_EQ(saved(path).toStdString(), writeJson(parseJson(report), JsonStyle::SortedKeys));

  // A cancel answers false and writes nothing; the next export opens a new panel.
  QFile::remove(path);
  panel_->answerWith(std::nullopt);
  EXPECT_EQ(answer("export", report), Value(false));
  EXPECT_FALSE(QFile::exists(path));
  panel_->answerWith(path);
  EXPECT_EQ(answer("export", report), Value(true));
  // Three panels for four exports so far: the held one, the cancelled one and the last saved one.
  // The refused export opened none.
  EXPECT_EQ(panel_->proposedNames().size(), 3u);

  // Neither an argument that is not text nor a report stamped one millisecond ahead of the clock
  // is accepted.
  EXPECT_EQ(errorOf(call("export", 5)), "diagnostics.invalid");
  EXPECT_EQ(errorOf(call("export", reportOf({}, kNow + 1))), "diagnostics.invalid");
}

TEST_F(DiagnosticsChannelTest, AFailedWriteKeepsTheEarlierFile) {
  controller();
  const QString path = out_.filePath(QString::fromLatin1(kFileName));
  {
    // The scope closes the file, so "old" is on disk before the size limit is lowered.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
  }
  // Files may not grow past a few bytes: the write fails, also for root.
  struct rlimit previous {};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an ordinary error that the controller can report.
  auto* const previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // The three bytes of "old" fit in 16, the report does not. Lowering just the soft limit lets the
  // test raise it again without special rights.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  panel_->answerWith(path);
  // The code is kept and compared later, because a failing expectation may print to a log file,
  // which the small limit would also stop.
  const std::string code = errorOf(call("export", reportOf({}, kNow - 10)));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(code, "diagnostics.unavailable");
  EXPECT_EQ(saved(path), QByteArray("old"));
  // A failed export must also release the one-at-a-time hold, or later exports would be refused.
  EXPECT_FALSE(controller_->exporting());
}

TEST_F(DiagnosticsChannelTest, TheOldPrivateFolderGoesWithoutFollowingLinks) {
  QTemporaryDir runtime;
  ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
  QTemporaryDir elsewhere;
  QFile kept(elsewhere.filePath(QStringLiteral("kept")));
  ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
  kept.close();
  const QString name = runtime.filePath(QString::fromLatin1(C::kSafeDiagnosticsDirectoryName));
  ASSERT_TRUE(QFile::link(elsewhere.path(), name));
  runtimeDir_ = runtime.path();
  // Building the controller is what removes the old folder here; further down the removal is
  // called directly.
  controller();
  // QFileInfo::exists follows links and the target folder is still there, so false means that the
  // link itself is gone.
  EXPECT_FALSE(QFileInfo::exists(name));
  EXPECT_TRUE(QFile::exists(kept.fileName()));

  // A real folder goes with what it holds, links inside removed as links.
  QDir().mkpath(name + QStringLiteral("/inner"));
  ASSERT_TRUE(QFile::link(elsewhere.path(), name + QStringLiteral("/inner/link")));
  C::removeSafeDiagnosticsDirectory(runtime.path());
  EXPECT_FALSE(QFileInfo::exists(name));
  EXPECT_TRUE(QFile::exists(kept.fileName()));

  // A runtime folder others could write to is left alone.
  QDir().mkpath(name);
  ::chmod(QFile::encodeName(runtime.path()).constData(), 0755);
  // Mode 0755 gives others read and search rights but no write, and that already keeps the folder
  // from being removed.
  C::removeSafeDiagnosticsDirectory(runtime.path());
  EXPECT_TRUE(QFileInfo::exists(name));
}

TEST_F(DiagnosticsChannelTest, TheComposedControllerServesItsBuildsJournals) {
  // The bundle has no build number here, which the metadata must report as "unknown".
  auto composed = makeDiagnosticsExportController(
      {std::make_shared<FixedBundleInfoSource>(BundleInfo{QStringLiteral("com.nuvrel.client"),
                                                          QStringLiteral("1.0.0"), std::nullopt,
                                                          QStringLiteral("/opt/nuvrel")}),
       fake_.service(), nullptr, clock_, &scheduler_, out_.path(), nullptr});
  composed->attach(messenger_.host());
  running();
  EXPECT_EQ(answer("metadata").get("appBuild")->asString(), "unknown");
  EXPECT_EQ(answer("readJournal").get("availability")->asString(), "available");
  EXPECT_EQ(answer("readUpdateJournal").get("availability")->asString(), "available");
  // The two journals share the root that was passed in but keep separate folders, so neither
  // overwrites the other.
  EXPECT_TRUE(QFileInfo::exists(
      out_.filePath(QStringLiteral("Nuvrel/ProductionV2/UpdateDiagnostics/journal.json"))));
  EXPECT_TRUE(QFileInfo::exists(
      out_.filePath(QStringLiteral("Nuvrel/ProductionV2/ProviderDiagnostics/snapshot.json"))));
  composed.reset();
}

// Missing version parts are filled with 0 and parts are read as numbers, so 22.04 gives 22.4.0.
// Four parts, a word or a missing VERSION_ID give none.
TEST(DiagnosticsMetadataTest, OsVersionAndBuild) {
  const struct {
    const char* text;
    const char* version;
  } cases[] = {
      {"VERSION_ID=\"12\"\n", "12.0.0"}, {"VERSION_ID=22.04\n", "22.4.0"},
      {"VERSION_ID='1.2.3'", "1.2.3"},   {"VERSION_ID=\"1.2.3.4\"", nullptr},
      {"VERSION_ID=rolling", nullptr},   {"NAME=Arch\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto version = C::osVersionFromOsRelease(c.text);
    EXPECT_EQ(version, c.version ? std::optional(QString::fromLatin1(c.version)) : std::nullopt)
        << c.text;
  }
  const auto buildOf = [](std::optional<QByteArray> raw) {
    C::Options options;
    options.osBuildSource = [raw] { return raw; };
    options.runtimeDirectory = std::nullopt;
    return C(std::move(options)).readOSBuild();
  };
  // Length 6 takes in the closing NUL after the five characters, and the reader has to drop it
  // before checking the text.
  EXPECT_EQ(buildOf(QByteArray("23F79\0", 6)), QStringLiteral("23F79"));
  EXPECT_EQ(buildOf(QByteArray("23f79")), QStringLiteral("unknown"));
  EXPECT_EQ(buildOf(QByteArray(65, '1')), QStringLiteral("unknown"));
  EXPECT_EQ(buildOf(std::nullopt), QStringLiteral("unknown"));
}

TEST_F(DiagnosticsChannelTest, ExtensionEventsGoFromTheJournalIntoTheSavedReport) {
  controller();
  running();
  journal_->record("provider", "ok", ValueMap{{"reason", "startRequested"}});
  journal_->record("tunnelStart", "ok", ValueMap{{"outcome", "succeeded"}}, 120, true);
  // The report below is stamped kNow + 900, which passes because the clock has moved on by 1000.
  // Without this step it would lie in the future and be refused.
  clock_->advance(std::chrono::milliseconds(1000));
  const Value journal = answer("readJournal");
  ASSERT_EQ(journal.get("events")->asList().size(), 2u);
  const std::string report = reportOf(journal.get("events")->asList(), kNow + 900);
  const QString path = out_.filePath(QStringLiteral("report.json"));
  panel_->answerWith(path);
  EXPECT_EQ(answer("export", report), Value(true));
  EXPECT_EQ(saved(path).toStdString(), writeJson(parseJson(report), JsonStyle::SortedKeys));
}

}  // namespace
}  // namespace nuvrel::host

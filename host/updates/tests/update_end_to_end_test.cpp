/*
 * Runs one update from check to relaunch against a loopback TLS server, with virtual time for
 * delays and the real Qt loop for network work. The fixture owns the installed folder, the signing
 * key, the server and one event list that both recovery controllers write to. The test signs an
 * archive, queues the feed and the archive, and lets the controller drive a signed-feed updater up
 * to the stored relaunch callback. A second recovery controller over the same store then plays the
 * new build and consumes what the first one armed.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "base/crypto.h"
#include "host/platform/desktop/testing/recording_system_log.h"
#include "host/platform/updater/signed_feed_updater.h"
#include "host/platform/updater/tests/updater_test_support.h"
#include "host/secure_storage/tests/native_journal_fixture.h"
#include "host/updates/app_update_controller.h"
#include "host/updates/recovery/app_update_recovery_controller.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_tls_server.h"

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;

// Both recovery controllers report this one boot session, so the second stands for a new process
// within the same boot, not for a restarted machine.
constexpr const char* kBoot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The whole immediate road: the dialog answers install, the stand-in downloads and checks
// the archive, the controller stops the (fake) tunnel within the gate, the swap, the relaunch
// notice, and the relaunched copy consuming its one reconnect.
class UpdateEndToEndTest : public testing::NativeJournalTest {
 protected:
  UpdateEndToEndTest() {
    StoredNativeInstallRecord install;
    install.intent = testing::installIntent();
    // The reference is built from the intent's own operation id, so the intent and its material
    // name the same operation.
    install.materialReference = testing::referenceOf(install.intent.operationId, 1, "{}");
    install.materialReady = true;
    NativeConnectionJournalFiles(*journalStore).writeInstallRecord(install);

    installed = root.filePath(QStringLiteral("Nuvrel"));
    QDir().mkpath(installed);
    QFile info(installed + QStringLiteral("/bundle-info.json"));
    info.open(QIODevice::WriteOnly);
    info.write(updater_test::bundleInfoJson("100"));
    // Closing flushes the buffered JSON to disk before any other code reads the installed folder.
    info.close();
    const QByteArray publicKey =
        QByteArray(reinterpret_cast<const char*>(key.publicKey().data()), 32);
    // The source starts with an empty BundleInfo and is filled here because the install path and
    // server address exist only once the fixture is being built. Build 100 appears in the JSON
    // file, in this record and in the table below; keep the three equal.
    app->set(BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0"),
                        QStringLiteral("100"), installed});
    app->setInformationTable(
        ValueMap{{"CFBundleIdentifier", "com.nuvrel.client"},
                 {"CFBundleShortVersionString", "1.0"},
                 {"CFBundleVersion", "100"},
                 {"NuvrelUpdateChannel", "production"},
                 {"SUFeedURL",
                  server.url(QStringLiteral("/production/appcast.xml")).toString().toStdString()},
                 {"SUPublicEDKey", publicKey.toBase64().toStdString()}});
  }

  // Builds a controller over the fixture's store and auth service; only the build number differs
  // between calls, so a reconnect armed by one controller is visible to the next. The intent and
  // the controller both append to the same list, which makes their relative order testable. The
  // build pointer is captured as it is, so the text must outlive the controller; string literals
  // do.
  std::shared_ptr<AppUpdateRecoveryController> recoveryFor(const char* build) {
    AppUpdateRecoveryController::Options options;
    options.intent = std::make_shared<AppUpdateRecoveryIntent>(
        std::make_shared<KeychainAppUpdateRecoveryStore>(store), nullptr,
        [this](const QString& reason, const auto&, const auto&) { events.push_back(reason); });
    // The empty deleter makes this a borrowed pointer: the fixture keeps ownership, and the
    // controller must not use it after the fixture is gone.
    options.auth = std::shared_ptr<const AuthKeychainService>(auth.get(), [](auto*) {});
    options.record = [this](const QString& reason, const auto&, const auto&, const auto&) {
      events.push_back(reason);
    };
    options.currentBuild = [build] { return std::optional<QString>(QString::fromLatin1(build)); };
    options.bootSession = [] { return std::optional<QString>(QString::fromLatin1(kBoot)); };
    return AppUpdateRecoveryController::create(std::move(options));
  }

  ManualScheduler scheduler;
  // Declared after the scheduler it refers to, so it is also destroyed before it.
  ExecutorScope scope{scheduler};
  QTemporaryDir root;
  QString installed;
  nuvrel::test::LoopbackTlsServer server;
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  std::shared_ptr<FixedBundleInfoSource> app =
      std::make_shared<FixedBundleInfoSource>(BundleInfo{});
  std::vector<QString> events;
};

TEST_F(UpdateEndToEndTest, ImmediateInstallReconnectsOnceAfterTheRelaunch) {
  const QByteArray archive = updater_test::tarOf(
      {{"bundle-info.json", updater_test::bundleInfoJson("200")}, {"nuvrel", "new binary"}});
  const Bytes archiveBytes(archive.begin(), archive.end());
  // The signature covers exactly the bytes that are served. Any change to the archive has to
  // happen before this line, or the length and signature in the feed no longer match it.
  const Bytes signature = key.sign(archiveBytes);
  const QString feed =
      QStringLiteral(
          "<feed><item><displayVersion>2.0</displayVersion><version>200</version>"
          "<enclosure url=\"%1\" length=\"%2\" signature=\"%3\"/></item></feed>")
          .arg(server.url(QStringLiteral("/Nuvrel-2.0.tar")).toString())
          .arg(archive.size())
          .arg(QString::fromLatin1(
              QByteArray(reinterpret_cast<const char*>(signature.data()), 64).toBase64()));
  // The feed goes first because the updater learns the archive's address from it.
  server.enqueue(nuvrel::test::ScriptedHttpsReply::withBody(200, feed.toUtf8(), "application/xml"));
  server.enqueue(nuvrel::test::ScriptedHttpsReply::withBody(200, archive, "application/x-tar"));

  const auto recovery = recoveryFor("100");
  int tunnelStops = 0;
  std::function<void()> relaunch;
  auto driver = std::make_shared<updater_test::RecordingDriver>();
  AppUpdateController::Options options;
  // Captures the test's locals by reference, so the controller may call this only while the test
  // body runs. The completion is copied into the continuation because it is called after this
  // function has returned.
  options.prepareInstallation = [&](AppUpdateController::Completion done) {
    // The tunnel platform arms the reconnect and stops the connected tunnel; it goes down 5 s
    // later.
    recovery->arm(true);
    ++tunnelStops;
    scheduler.delay(5s).then([done](const Future<void>&) { done(true); });
  };
  options.cancelInstallationPreparation = [] {};
  options.observeRecoveryAllowed = [](AppUpdateController::Completion done) { done(true); };
  options.bundle = app;
  options.recovery = recovery;
  options.record = [this](const QString& reason, const auto&, const auto&, const auto&) {
    events.push_back(reason);
  };
  SignedFeedUpdater::Options updater;
  updater.feedURL = server.url(QStringLiteral("/production/appcast.xml"));
  updater.bundle = app;
  updater.tls = server.clientConfiguration();
  // Does nothing, so the test process stays alive where an app would exit.
  updater.requestQuit = [] {};
  // Keeps the start callback instead of running it; a non-empty value later shows that the updater
  // reached the relaunch step.
  updater.scheduleRelaunch = [&](std::function<void()> start) { relaunch = std::move(start); };
  options.updaterFactory = signedFeedUpdaterFactory(
      updater,
      QString::fromLatin1(
          QByteArray(reinterpret_cast<const char*>(key.publicKey().data()), 32).toBase64()));
  options.userDriverFactory = [driver](UserDriverHooks) { return driver; };
  options.scheduler = &scheduler;
  options.systemLog = std::make_shared<RecordingSystemLog>();
  const auto controller = AppUpdateController::create(std::move(options));
  ASSERT_NE(controller->updaterController(), nullptr);

  InProcessMessenger messenger;
  const MethodChannel host(messenger.host(), AppUpdateController::kChannelName);
  host.setMethodCallHandler([controller](const MethodCall& call, MethodResult result) {
    controller->handle(call, result);
  });
  const Future<Value> begin =
      MethodChannel(messenger.app(), AppUpdateController::kChannelName).invoke("beginUpdate");
  EXPECT_EQ(nuvrel::test::runToCompletion(begin).asMap().at("outcome"), Value("updateAvailable"));

  // Download and checking run on the real Qt loop, so the test waits here until preparation has
  // begun. Advancing the manual clock earlier would pass no time for a delay that is not yet
  // scheduled.
  nuvrel::test::runQtLoopUntil([&] { return tunnelStops == 1; });
  EXPECT_TRUE(controller->preparingInstallation());
  EXPECT_FALSE(relaunch);
  // Completes the 5 s delay, which answers the preparation with true and lets the swap go ahead.
  scheduler.advance(5s);
  nuvrel::test::runQtLoopUntil([&] { return static_cast<bool>(relaunch); });
  // The new binary is already in place although the relaunch callback has not been called: the
  // swap comes before the relaunch.
  EXPECT_EQ(updater_test::folderContents(installed).at(QStringLiteral("nuvrel")), "new binary");
  const std::vector<QString> expected{
      QStringLiteral("appStarted"), QStringLiteral("updateChosen"), QStringLiteral("updateArmed"),
      QStringLiteral("updateInstalled"), QStringLiteral("updateRelaunch")};
  EXPECT_EQ(events, expected);

  // The relaunched copy, the target build, over the same keychain.
  events.clear();
  const auto relaunched = recoveryFor("200");
  // The first consume takes the receipt and the second finds nothing, so one update gives at most
  // one reconnect. The empty attempt is still recorded, as recoveryMissing.
  const std::optional<ValueMap> receipt = relaunched->consume();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->at("mode"), Value("ai"));
  EXPECT_EQ(relaunched->consume(), std::nullopt);
  EXPECT_EQ(events, (std::vector<QString>{QStringLiteral("recoveryConsumed"),
                                          QStringLiteral("recoveryMissing")}));
}

}  // namespace
}  // namespace nuvrel::host

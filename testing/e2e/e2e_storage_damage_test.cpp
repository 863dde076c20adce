// The composed application started over each stored file damaged in each way: what the user
// sees, that the road can still be finished (sign-in when needed, connect, disconnect,
// sign-out), what was set aside, and that a link's target is never written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/user_defaults.h"
#include "client/connection/method_channel_native_connection_platform.h"
#include "client/l10n/app_localizations.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "client/presentation/nuvrel_app.h"
#include "embedder/method_channel.h"
#include "host/platform/keychain/keychain_vault.h"
#include "host/platform/process/atomic_file.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/storage_reserve.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/secure_storage/native_connection_metadata_store.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "host/shell/host_defaults.h"
#include "nuvrel_build_settings.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_roles.h"
#include "testing/e2e/e2e_window.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// Names the environment variable through which the parent test tells its child where the one-time
// code will be written.
constexpr const char* kCodeFileVariable = "NUVREL_E2E_CODE_FILE";
// What a child that ends as a crash would end it prints last.
constexpr const char* kCutShort = "[ CUT SHORT ]";

// ---- driving the window as a user does ------------------------------------------------------

// Every text the window shows now.
QString visibleText(AppLaunch& launch) {
  // Only labels are collected, so the text of a button has to be read from the button itself. The
  // line breaks keep the texts of neighbouring labels apart for the searches made in the result.
  QStringList texts;
  for (const QLabel* label : launch.window().findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) texts.push_back(label->text());
  }
  return texts.join(u'\n');
}

// Gives false when the budget runs out, so the caller decides whether that ends the test or leads
// to another try.
bool waitForTunnel(AppLaunch& launch, const char* status, std::chrono::milliseconds budget) {
  return runUntil([&] { return hostTunnelStatusName(launch) == QLatin1String(status); }, budget);
}

// Signs in through the sheet that the power button opened; `code` reads the one-time code.
void signInThroughTheSheet(AppLaunch& launch, const std::function<std::optional<QString>()>& code) {
  // An ASSERT leaves only this helper. The caller goes on, and a sign-in that failed shows up
  // again when its wait for the tunnel runs out.
  ASSERT_TRUE(
      runUntil([&] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 20s))
      << "the login sheet opens";
  QWidget* email = enabledWidget(launch, QStringLiteral("activation-email"));
  ASSERT_NE(email, nullptr);
  QTest::mouseClick(email, Qt::LeftButton);
  QTest::keyClicks(email, fake::kDemoEmail);
  if (auto* consent =
          qobject_cast<QCheckBox*>(launch.visibleWidget(QStringLiteral("signup-consent")));
      consent != nullptr && !consent->isChecked()) {
    // The click goes near the left edge because the middle of a wide check box can lie outside the
    // part that reacts.
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
  }
  // A code of an earlier sign-in is no answer to this one.
  const std::optional<QString> earlier = code();
  ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("send-email-otp")));
  std::optional<QString> issued;
  // The poll ends on a code that differs from the one read before the button was pressed. With no
  // earlier code the first one to appear is taken; with 111111 left from the first process, that
  // value is passed over until a new one replaces it.
  ASSERT_TRUE(runUntil(
      [&] {
        issued = code();
        return issued.has_value() && issued != earlier;
      },
      20s))
      << "a code came";
  QWidget* field = enabledWidget(launch, QStringLiteral("email-otp"));
  ASSERT_NE(field, nullptr);
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClicks(field, *issued);
  ASSERT_TRUE(runUntil(
      [&] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")) == nullptr; }, 30s))
      << "the sheet closes once signed in";
}

const QString kPower = QStringLiteral("connection-power-button");

// ---- the stored files -------------------------------------------------------------------------

enum class Stored {
  session,
  installJournal,
  retirementQueue,
  switchRecord,
  vpnProfiles,
  userDefaults
};
// What is done to a stored file before the application starts over it. An unreadable file keeps
// its bytes and has its reads failed; the other kinds change what stands at the path.
enum class Damage { empty, truncated, random, wrongShape, folder, unreadable, link };

// Gives the first half of a row's test name. The switch has no default, so a compiler that checks
// enum switches can point out a value added without a name.
const char* nameOf(Stored stored) {
  switch (stored) {
    case Stored::session:
      return "SessionItem";
    case Stored::installJournal:
      return "InstallJournal";
    case Stored::retirementQueue:
      return "RetirementQueue";
    case Stored::switchRecord:
      return "SwitchRecord";
    case Stored::vpnProfiles:
      return "VpnProfiles";
    case Stored::userDefaults:
      return "UserDefaults";
  }
  return "";
}

const char* nameOf(Damage damage) {
  switch (damage) {
    case Damage::empty:
      return "Empty";
    case Damage::truncated:
      return "CutInHalf";
    case Damage::random:
      return "RandomBytes";
    case Damage::wrongShape:
      return "WrongShape";
    case Damage::folder:
      return "AFolder";
    case Damage::unreadable:
      return "Unreadable";
    case Damage::link:
      return "ALink";
  }
  return "";
}

// The vault file of one item of the authentication keychain.
QString authItemPath(const char* account) {
  // The service name is built from the bundle and the host's own suffix, and the vault folder
  // comes from the environment. The run's folders must therefore have been exported before this is
  // called.
  const host::RunningBundleInfoSource bundle;
  const QString service = host::keychainServiceBase(bundle) +
                          QLatin1String(host::SystemKeychainDataStore::kAuthServiceSuffix);
  return host::VaultKeychain(qEnvironmentVariable("NUVREL_KEYCHAIN_VAULT_DIR"))
      .itemPath({service, QString::fromLatin1(account), std::nullopt});
}

// Where a stored file of this run lives (the environment points at the run's folders).
QString pathOf(Stored stored) {
  // The host's own classes are asked for the paths, so the damage lands on the file the
  // application opens. The container is looked up at each call because it follows the environment
  // of the current run.
  const host::RunningBundleInfoSource bundle;
  const QString container = host::appGroupContainerURL(bundle).value_or(QString());
  switch (stored) {
    case Stored::session:
      return authItemPath(host::AuthKeychainService::kSessionAccount);
    case Stored::installJournal:
      return host::NativeConnectionMetadataStore(container, bundle)
          .fileURL(QString::fromLatin1(host::NativeConnectionMetadataStore::kInstallKey));
    case Stored::retirementQueue:
      return host::NativeConnectionMetadataStore(container, bundle)
          .fileURL(QString::fromLatin1(host::NativeConnectionMetadataStore::kRetirementQueueKey));
    case Stored::switchRecord:
      return host::NativeConnectionMetadataStore(container, bundle)
          .fileURL(QString::fromLatin1(host::NativeConnectionMetadataStore::kSwitchIntentKey));
    case Stored::vpnProfiles:
      // This path is spelled out here and has to stay in step with the host's. If the host moved
      // the file, the damage would go to one that nobody reads, and the check for a copy set aside
      // would fail.
      return QDir(container).filePath(QStringLiteral("vpn/vpn-profiles-v1.json"));
    case Stored::userDefaults:
      return host::hostDefaultsPath(QString::fromLatin1(build::kApplicationId));
  }
  return {};
}

// A file that is empty, absent or cannot be opened gives the same empty result. Where the
// difference matters, the caller asks for the file's existence separately.
QByteArray contentsOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the bytes in place, following a link if one stands there. The file is closed on return,
// so a read straight afterwards sees the new bytes.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

// For "a.json" this lists names such as "a.json.damaged-1". Folders are included because a damaged
// entry can be one, and the System filter brings in links whose target is gone.
QStringList setAsideBeside(const QString& path) {
  const QFileInfo info(path);
  return info.dir().entryList({info.fileName() + QStringLiteral(".damaged-*")},
                              QDir::AllEntries | QDir::System | QDir::Hidden);
}

struct Row {
  Stored stored;
  Damage damage;
};

// The session file cut in half becomes "SessionItemCutInHalf". Parameter names must be unique and
// made of letters, digits and underscores, so both parts stay plain words.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(nameOf(info.param.stored)) + nameOf(info.param.damage);
}

// ---- the table -------------------------------------------------------------------------------

class StorageRoadTest : public ::testing::Test {
 protected:
  // The members exist before this body runs: the folders are exported and the control plane is up.
  // Its state is seeded and its origin exported before a test launches an application.
  StorageRoadTest() {
    fake::seedDemoState(controlPlane_.plane());
    exportControlPlaneOrigin(controlPlane_.origin());
  }
  ~StorageRoadTest() override {
    // The fault hooks belong to the process and not to the fixture. Left in place they would go on
    // failing the reads or writes of the next test.
    host::setStoredFileFaultForTesting({});
    UserDefaults::setFaultForTesting({});
  }

  // One watchdog serves the whole test; each step hands it the next name and budget, so a hang is
  // reported under the step that hung.
  void step(const char* name, std::chrono::seconds budget) {
    watchdog_.arm(QLatin1String(name), budget);
  }

  // The first process: signs in through the window, connects and disconnects, and ends. Its
  // one-time code is handed over in a file as the fake issues it.
  void prepareSignedInAndEnrolled() {
    // The name has to match the suite and test at the end of these tests exactly. With a name that
    // matches nothing the child runs no test, its output has no OK line and runChild fails.
    runChild(QStringLiteral("StorageDamageSetup.DISABLED_SignInConnectDisconnect"));
  }

  // Runs one of the disabled tests below as a process of its own over this run's folders.
  void runChild(const QString& test) {
    const QString codeFile = QDir(folders_.root()).filePath(QStringLiteral("code.txt"));
    QProcess process;
    // The copy already holds what the fixture exported for its folders; the three entries below
    // add what only a child needs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(RunFolders::kRootVariable), folders_.root());
    environment.insert(QLatin1String(ChildTest::kOriginVariable),
                       controlPlane_.origin().toString());
    environment.insert(QLatin1String(kCodeFileVariable), codeFile);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The child is this same test program, limited to one test. Disabled tests are skipped even
    // when the filter names them, so the second flag is needed.
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=") + test,
                   QStringLiteral("--gtest_also_run_disabled_tests")});
    // The condition also does work: while it waits for the child it writes the code to the file
    // once the fake has issued one. The child cannot see the fake's memory and polls that file. An
    // existing file is left alone, so a second child over the same folders finds the first code
    // there.
    const bool finished = runUntil(
        [&] {
          if (const auto code = controlPlane_.plane().lastCode(fake::kDemoEmail);
              code && !QFile::exists(codeFile)) {
            QFile out(codeFile);
            if (out.open(QIODevice::WriteOnly)) out.write(code->toUtf8());
          }
          return process.state() == QProcess::NotRunning;
        },
        110s);
    // Taken before the kill, so that a child that ran out of time is still reported with what it
    // had printed.
    const QString output = QString::fromUtf8(process.readAll());
    if (!finished) process.kill();
    // Exit code 0 alone proves little, as a run whose filter matches no test can also end with it.
    // The output must hold the test's OK line, or the marker of a child that ends itself before
    // the framework can print one.
    ASSERT_TRUE(finished && process.exitCode() == 0 &&
                (output.contains(QStringLiteral("[       OK ] ") + test) ||
                 output.contains(QLatin1String(kCutShort))))
        << output.toStdString();
  }

  // Damages the file; the unreadable case by an injected read failure, since the tests run as
  // root and root reads a mode-000 file.
  void damage(const QString& path, Damage how, Stored stored) {
    // The cut and the link are built from the original bytes, so these are read before anything is
    // changed.
    const QByteArray before = contentsOf(path);
    // The file may never have been written, and then its folder may not exist either.
    QDir().mkpath(QFileInfo(path).path());
    switch (how) {
      case Damage::empty:
        writeFile(path, {});
        break;
      case Damage::truncated:
        // Integer division, so 101 bytes leave the first 50. A file that is absent or empty ends
        // up as an empty one.
        writeFile(path, before.left(before.size() / 2));
        break;
      case Damage::random: {
        QByteArray junk;
        // A fixed formula in place of a random source, so that every run damages the file with the
        // same bytes. The first three are 17, 0 and 239, and all 256 values come round once every
        // 256 bytes, eight times in all.
        for (int i = 0; i < 2048; ++i) junk += static_cast<char>((i * 7919 + 17) % 256);
        writeFile(path, junk);
        break;
      }
      case Damage::wrongShape:
        // The content is well formed in the file's own format, INI for the defaults and JSON for
        // the rest. It gets past a parser, and only a check of the expected content can refuse it.
        writeFile(path, stored == Stored::userDefaults
                            ? QByteArray("[General]\nui.native-installation-id-v1=not-an-id\n")
                            : QByteArray("{\"unexpected\":[1,2,3]}"));
        break;
      case Damage::folder:
        // A folder cannot be made where a file stands, so the file goes first. The inner folder
        // keeps the new one from being empty, which means a plain removal of an empty folder will
        // not clear it.
        QFile::remove(path);
        ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
        break;
      case Damage::unreadable: {
        // The inode is needed below, so there has to be a file to look at.
        if (!QFile::exists(path)) writeFile(path, "{}");
        // This file, not whatever later stands at its name, is the unreadable one.
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
        // True only while the original inode stands at the path. Once the application has moved
        // the file aside and written a new one under that name, the new file reads normally and
        // the road can go on.
        const auto isTheFile = [path, inode = info.st_ino] {
          struct stat now {};
          return ::lstat(QFile::encodeName(path).constData(), &now) == 0 && now.st_ino == inode;
        };
        // The hook returns an errno to fail a step or 0 to let it through. Only reads of this one
        // path fail; moving the file or writing a new one is left alone.
        host::setStoredFileFaultForTesting([path, isTheFile](const char* step,
                                                             const std::string& file) {
          return std::string(step) == "read" && QString::fromStdString(file) == path && isTheFile()
                     ? EACCES
                     : 0;
        });
        // The user defaults have a hook of their own. Both are set for every row, and only the one
        // whose reader opens this path takes effect.
        UserDefaults::setFaultForTesting([path, isTheFile](const char* step, const QString& file) {
          return std::string(step) == "read" && file == path && isTheFile() ? EACCES : 0;
        });
        break;
      }
      case Damage::link:
        linkTarget_ = QDir(folders_.root()).filePath(QStringLiteral("link-target.txt"));
        // The target gets the file's real content where there is some, so the link leads to data
        // that could be used. The bytes are remembered to show later that nothing was written
        // through the link.
        writeFile(linkTarget_, before.isEmpty() ? QByteArray("kept as it is") : before);
        linkTargetBytes_ = contentsOf(linkTarget_);
        QFile::remove(path);
        ASSERT_TRUE(QFile::link(linkTarget_, path));
        break;
    }
    // Read directly with QFile, which the injected read failure does not touch. The test looks for
    // these bytes among the files set aside; a folder leaves them empty.
    damagedBytes_ = QFileInfo(path).isFile() ? contentsOf(path) : QByteArray();
  }

  Watchdog watchdog_;
  // Filled by a lambda so that the environment points at the new folders before the members after
  // it, and the constructor's body, are run.
  RunFolders folders_ = [] {
    RunFolders folders = RunFolders::fresh();
    folders.exportEnvironment();
    return folders;
  }();
  fake::InProcessControlPlane controlPlane_{roadControlPlaneOptions()};
  QString linkTarget_;
  QByteArray linkTargetBytes_;
  QByteArray damagedBytes_;
};

class StorageDamageTest : public StorageRoadTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StorageDamageTest, TheRoadCanBeFinishedAndTheDamageIsSetAside) {
  const Row row = GetParam();
  step("first process: signed in, enrolled, connected once", 120s);
  // Done in a process of its own, so the files are what an ended application left behind and this
  // process starts with nothing of that session in memory.
  prepareSignedInAndEnrolled();
  ASSERT_EQ(controlPlane_.plane().devices(fake::kDemoEmail).size(), 1u);

  step("damage the stored file", 10s);
  // The order matters: the first process has ended, so nothing writes the file any more, and the
  // launch comes only after the damage, so the start itself meets it.
  const QString path = pathOf(row.stored);
  damage(path, row.damage, row.stored);

  step("start over it: the window shows", 60s);
  AppLaunch launch;
  ASSERT_TRUE(runUntil(
      [&] { return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr; },
      30s));

  step("connect (signing in first when the session is gone)", 120s);
  ASSERT_NE(enabledWidget(launch, kPower, 30s), nullptr) << visibleText(launch).toStdString();
  const auto code = [this] { return controlPlane_.plane().lastCode(fake::kDemoEmail); };
  bool connected = false;
  // A damaged record fails the one step that found it, with its own message; the next try
  // runs on what is left.
  for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
    ASSERT_TRUE(clickWhenEnabled(launch, kPower)) << visibleText(launch).toStdString();
    // The 3 s decide which way the attempt goes. A sheet means that the stored session was lost
    // and a sign-in is needed; without one the click is taken as a plain connect and the tunnel is
    // waited for.
    if (runUntil([&] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 3s)) {
      signInThroughTheSheet(launch, code);
    }
    connected = waitForTunnel(launch, "connected", 30s);
    // The control plane's log is printed only on request through the environment, with each body
    // cut to 300 characters.
    if (!connected && qEnvironmentVariableIsSet("NUVREL_E2E_LOG")) {
      for (const auto& entry : controlPlane_.plane().log().entries()) {
        std::fprintf(stderr, "log: %s %s %d %s\n", entry.method.constData(), qPrintable(entry.path),
                     entry.status, qPrintable(entry.body.left(300)));
      }
    }
    if (!connected) {
      const QString seen = visibleText(launch);
      EXPECT_FALSE(seen.contains(QStringLiteral("VPN 權限")) ||
                   seen.contains(QStringLiteral("網絡")))
          << "no permission or network text for damaged storage: " << seen.toStdString();
      // The result is not checked. This only gives the page time to enable the button; if it stays
      // disabled, the click of the next attempt fails with the visible text.
      runUntil([&] { return enabledWidget(launch, kPower, 1s) != nullptr; }, 10s);
    }
  }
  ASSERT_TRUE(connected) << visibleText(launch).toStdString();

  step("disconnect", 60s);
  ASSERT_TRUE(clickWhenEnabled(launch, kPower));
  EXPECT_TRUE(waitForTunnel(launch, "disconnected", 40s));
  ASSERT_NE(enabledWidget(launch, kPower, 30s), nullptr);

  step("sign out", 90s);
  ASSERT_TRUE(askToSignOut(launch));
  // A session whose stored record could not be read at all cannot be revoked from here: the
  // one this launch signed in with must be.
  const auto live = controlPlane_.plane().liveSessionCount(fake::kDemoEmail);
  // The count has to fall, not reach zero. When the session file was damaged, the first process's
  // session can still be live beside the new one, so signing out takes the count from 2 to 1.
  EXPECT_TRUE(runUntil(
      [&] { return controlPlane_.plane().liveSessionCount(fake::kDemoEmail) < live; }, 40s))
      << "the sign-out reached the service";
  EXPECT_TRUE(runUntil(
      [&] { return launch.visibleWidget(QStringLiteral("top-account-action")) != nullptr; }, 20s))
      << "the sign-in is offered again";

  step("what was set aside, and the link's target", 10s);
  // Where the kept copy is looked for depends on the row. Damaged bytes in the session item are
  // kept as another item of the vault, a malformed value of the defaults stays inside the same
  // file, and other rows look beside the original name. Session rows with a folder, a read failure
  // or a link belong to that last group.
  if (row.stored == Stored::session &&
      (row.damage == Damage::truncated || row.damage == Damage::random ||
       row.damage == Damage::wrongShape)) {
    // The keychain keeps the damaged item under a key of its own: a vault file of those bytes.
    bool kept = false;
    const QDir vault(folders_.vault());
    for (const QString& name : vault.entryList(QDir::Files)) {
      kept = kept || contentsOf(vault.filePath(name)) == damagedBytes_;
    }
    EXPECT_TRUE(kept) << "the damaged item is kept in the keychain";
  } else if (row.stored == Stored::userDefaults && row.damage == Damage::wrongShape) {
    // A value of the wrong shape is kept under a key of its own and replaced.
    const QSettings stored(path, QSettings::IniFormat);
    QStringList kept;
    // The key's ending is not fixed, so keys are matched by their prefix. Comparing the whole list
    // also catches a value that was set aside twice.
    for (const QString& key : stored.allKeys()) {
      if (key.startsWith(QStringLiteral("ui.native-installation-id-v1.damaged-"))) {
        kept.push_back(stored.value(key).toString());
      }
    }
    EXPECT_EQ(kept, QStringList{QStringLiteral("not-an-id")});
  } else if (row.damage != Damage::empty ||
             (row.stored != Stored::userDefaults && row.stored != Stored::session)) {
    // An empty defaults file or keychain item holds nothing to keep.
    EXPECT_FALSE(setAsideBeside(path).isEmpty()) << "the damaged file is kept beside its name";
  }
  // Checked in addition to the branch taken above: the link has been moved aside, and its target
  // must still hold the same bytes.
  if (row.damage == Damage::link) {
    EXPECT_EQ(contentsOf(linkTarget_), linkTargetBytes_) << "the link's target is untouched";
  }
  watchdog_.disarm();
}

// Crosses six stored files with seven kinds of damage into 42 rows. A value added to either enum
// gets no test until it is listed here as well.
std::vector<Row> allRows() {
  std::vector<Row> rows;
  for (Stored stored : {Stored::session, Stored::installJournal, Stored::retirementQueue,
                        Stored::switchRecord, Stored::vpnProfiles, Stored::userDefaults}) {
    for (Damage damage : {Damage::empty, Damage::truncated, Damage::random, Damage::wrongShape,
                          Damage::folder, Damage::unreadable, Damage::link}) {
      rows.push_back({stored, damage});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryStoredFile, StorageDamageTest, ::testing::ValuesIn(allRows()),
                         rowName);

// ---- a full disk ------------------------------------------------------------------------------

// The window's texts: the catalogue's default language.
const app::AppLocalizations& texts() {
  // Built at the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const app::AppLocalizations catalogue = app::AppLocalizationsZhHant();
  return catalogue;
}

// Every write of a stored file fails as on a full disk: the journals, the vault keychain, the
// VPN profiles and the user defaults alike.
void fillTheDisk(bool full) {
  // Clearing takes both hooks off, including ones set by fillTheDiskUpToTheReserves, so this also
  // ends that kind of full disk.
  if (!full) {
    host::setStoredFileFaultForTesting({});
    UserDefaults::setFaultForTesting({});
    return;
  }
  // Only the step named "write" fails. Reads still work, so the application can load what it
  // already has.
  host::setStoredFileFaultForTesting([](const char* step, const std::string&) {
    return std::string(step) == "write" ? ENOSPC : 0;
  });
  UserDefaults::setFaultForTesting(
      [](const char* step, const QString&) { return std::string(step) == "write" ? ENOSPC : 0; });
}

// The two folders whose storage reserves the host keeps: the vault and the data folder.
QStringList reservedFolders() {
  const host::RunningBundleInfoSource bundle;
  // The order is relied upon: tests take the front as the vault and the back as the data folder.
  // The paths are cleaned so that the prefix comparison below is not misled by a trailing slash.
  return {QDir::cleanPath(qEnvironmentVariable("NUVREL_KEYCHAIN_VAULT_DIR")),
          QDir::cleanPath(host::appGroupContainerURL(bundle).value_or(QString()))};
}

QString reserveOf(const QString& folder) {
  return folder + QLatin1Char('/') + QLatin1String(host::StorageReserve::kFileName);
}

bool reservesStand() {
  for (const QString& folder : reservedFolders()) {
    // A reserve stands only as a regular file of exactly the default size. One that was released,
    // is still being made or has been replaced by a link does not count.
    const QFileInfo reserve(reserveOf(folder));
    if (!reserve.isFile() || reserve.isSymLink() ||
        reserve.size() != static_cast<qint64>(host::StorageReserve::kDefaultBytes)) {
      return false;
    }
  }
  return true;
}

// The disk as it is once full: no write finds room, except in a folder whose storage reserve
// was released, since that is what frees room there. The user defaults keep no reserve, so
// their writes fail throughout.
void fillTheDiskUpToTheReserves() {
  // The folders are captured by value because the hook goes on being called after this function
  // has returned.
  host::setStoredFileFaultForTesting(
      [folders = reservedFolders()](const char* step, const std::string& path) {
        if (std::string(step) != "write") return 0;
        const QString folder = QString::fromStdString(path);
        for (const QString& reserved : folders) {
          // The slash keeps a neighbour out: with "data/vault" reserved, "data/vault/item" matches
          // and "data/vault2/item" does not.
          if (folder == reserved || folder.startsWith(reserved + QLatin1Char('/'))) {
            // Looked up at every write, so deleting the reserve opens its folder from the next
            // write on. The other folder stays full until its own reserve goes.
            return QFileInfo::exists(reserveOf(reserved)) ? ENOSPC : 0;
          }
        }
        // Paths outside both folders have no reserve that could make room, so their writes keep
        // failing.
        return ENOSPC;
      });
  UserDefaults::setFaultForTesting(
      [](const char* step, const QString&) { return std::string(step) == "write" ? ENOSPC : 0; });
}

using StorageFullTest = StorageRoadTest;

// Whether the keychain holds a session, as the UI application reads it.
bool storedSession(AppLaunch& launch) {
  app::MethodChannelSecureAuthStore vault(MethodChannel(
      launch.window().appMessenger(), app::MethodChannelSecureAuthStore::kChannelName));
  return test::runToCompletion(vault.readSession(), 10s).has_value();
}

// The phase of the recorded sign-out, empty when none is recorded.
QString recordedSignOutPhase() {
  // Empty also covers a record that cannot be parsed or has no phase, since each of those steps
  // falls back to an empty value. An empty answer therefore means that no phase can be read, not
  // strictly that there is no file.
  const QByteArray stored =
      contentsOf(authItemPath(host::AuthKeychainService::kSignOutIntentAccount));
  if (stored.isEmpty()) return {};
  return QJsonDocument::fromJson(stored).object().value(QStringLiteral("phase")).toString();
}

TEST_F(StorageFullTest, ASignOutOnAFullDiskFinishesInTheRoomHeldBackForIt) {
  step("first process: signed in, enrolled, connected once", 120s);
  prepareSignedInAndEnrolled();
  ASSERT_EQ(controlPlane_.plane().liveSessionCount(fake::kDemoEmail), 1);
  {
    step("the disk fills; the user signs out and is signed out", 90s);
    AppLaunch launch;
    ASSERT_NE(enabledWidget(launch, kPower, 40s), nullptr);
    // Must hold before the disk is filled. The hook takes an absent reserve for a released one and
    // would let the writes through, and the test would then show nothing about the room held back.
    ASSERT_TRUE(runUntil(reservesStand, 20s)) << "the host made its storage reserves";
    fillTheDiskUpToTheReserves();
    ASSERT_TRUE(askToSignOut(launch));
    EXPECT_TRUE(runUntil(
        [this] { return controlPlane_.plane().liveSessionCount(fake::kDemoEmail) == 0; }, 40s))
        << "the session is revoked at the service";
    EXPECT_TRUE(runUntil(
        [&] { return launch.visibleWidget(QStringLiteral("top-account-action")) != nullptr; }, 20s))
        << "the sign-in is offered: " << visibleText(launch).toStdString();
    EXPECT_TRUE(runUntil([] { return recordedSignOutPhase().isEmpty(); }, 20s))
        << "nothing of the sign-out is left to do";
    EXPECT_FALSE(storedSession(launch)) << "no session is left in the vault";
    const QString seen = visibleText(launch);
    // Neither the text about a full disk nor the one about a pending sign-out may be on show: with
    // the reserve's room the sign-out has to look like any other.
    EXPECT_FALSE(seen.contains(texts().pick(app::InlineText::diskFull)) ||
                 seen.contains(texts().ui(app::MessageId::secureSignOutPendingBody)))
        << seen.toStdString();
    // The front folder is the vault. A reserve still standing there would mean that the sign-out's
    // writes had not needed it.
    EXPECT_FALSE(QFileInfo::exists(reserveOf(reservedFolders().front())))
        << "the vault's reserve made the room";
    // Lifted while the window still exists, so that whatever its teardown writes finds room. The
    // closing brace then ends this launch before the relaunch starts over the same folders.
    fillTheDisk(false);
  }

  step("relaunch with space back: signed out, and the room is held back again", 90s);
  // The fault hooks live in this process's memory, so the child has a working disk in any case and
  // can make the reserves again.
  const ChildResult relaunch =
      runChildRole(QLatin1String(kRelaunchShowsRootView), folders_,
                   {controlPlane_.origin().toString(), QLatin1String(kSignedOut)}, 80s);
  ASSERT_TRUE(relaunch.finished) << relaunch.output.toStdString();
  EXPECT_EQ(relaunch.exitCode, 0) << relaunch.output.toStdString();
  EXPECT_TRUE(reservesStand());
  watchdog_.disarm();
}

TEST_F(StorageFullTest, ASignOutCutShortOnAFullDiskIsKeptAndFinishedAtTheNextStart) {
  step("first process: signed in, enrolled, connected once", 120s);
  prepareSignedInAndEnrolled();

  step("second process: connected, the disk fills, the sign-out is cut short", 120s);
  // This child ends itself in the middle of the sign-out, so it is recognised by the marker it
  // prints and not by a line of the test framework.
  runChild(QStringLiteral("StorageDamageSetup.DISABLED_SignOutCutShortOnAFullDisk"));
  // Without the reserve nothing of it could have been written.
  EXPECT_FALSE(recordedSignOutPhase().isEmpty()) << "the sign-out is recorded where it stopped";
  EXPECT_FALSE(QFileInfo::exists(reserveOf(reservedFolders().front())));
  // The cut came before the service heard of it: the record is on disk and the session is still
  // live, which is the state the next start has to resolve.
  EXPECT_EQ(controlPlane_.plane().liveSessionCount(fake::kDemoEmail), 1);

  step("start with space back: the recorded sign-out runs to its end", 90s);
  // The full disk was set up inside the child and ended with it. From here on nothing is clicked,
  // so the session can only be revoked by the start taking up the recorded sign-out.
  AppLaunch launch;
  EXPECT_TRUE(runUntil(
      [this] { return controlPlane_.plane().liveSessionCount(fake::kDemoEmail) == 0; }, 60s))
      << "the session is revoked at the service: " << visibleText(launch).toStdString();
  EXPECT_NE(enabledWidget(launch, QStringLiteral("top-account-action"), 30s), nullptr)
      << "the sign-in is offered: " << visibleText(launch).toStdString();
  EXPECT_TRUE(runUntil([] { return recordedSignOutPhase().isEmpty(); }, 20s));
  EXPECT_FALSE(storedSession(launch)) << "no session is left in the vault";
  EXPECT_NE(hostTunnelStatusName(launch), QLatin1String("connected"));
  const QString seen = visibleText(launch);
  EXPECT_FALSE(seen.contains(texts().ui(app::MessageId::secureSignOutPendingBody)) ||
               seen.contains(texts().pick(app::InlineText::signOutStillPending)))
      << seen.toStdString();
  EXPECT_TRUE(runUntil(reservesStand, 20s)) << "made again at this start";
  watchdog_.disarm();
}

TEST_F(StorageFullTest, ADisconnectOnAFullDiskStopsTheTunnelAtTheHostAndTheService) {
  step("first process: signed in, enrolled, connected once", 120s);
  prepareSignedInAndEnrolled();

  step("connect", 90s);
  AppLaunch launch;
  ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
  ASSERT_TRUE(waitForTunnel(launch, "connected", 60s)) << visibleText(launch).toStdString();
  ASSERT_TRUE(runUntil(reservesStand, 20s));
  const std::vector<fake::Operation> before = controlPlane_.plane().operations();
  ASSERT_FALSE(before.empty());
  // The first process's connect has left an operation too, so the last entry is taken as the
  // connection running now. Its id is kept because the list can grow afterwards.
  const QString running = before.back().operationId;

  step("the disk fills; the user disconnects", 90s);
  fillTheDiskUpToTheReserves();
  ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
  EXPECT_TRUE(waitForTunnel(launch, "disconnected", 40s)) << visibleText(launch).toStdString();
  // Looks the operation up by id in a fresh copy of the list at each call. An id that is not found
  // counts as not stopped.
  const auto stopRequested = [&] {
    for (const fake::Operation& operation : controlPlane_.plane().operations()) {
      if (operation.operationId == running) return operation.stopRequestedAt.has_value();
    }
    return false;
  };
  EXPECT_TRUE(runUntil(stopRequested, 40s)) << "the service is told the connection stopped";
  app::ConnectionEvents events(Scheduler::defaultScheduler());
  app::MethodChannelNativeConnectionPlatform host(launch.window().appMessenger(),
                                                  Scheduler::defaultScheduler(), events);
  // Both must be empty at the same poll: no install is recorded, and no retirement waits in the
  // queue. An empty journal alone could mean that the clean-up is still queued.
  EXPECT_TRUE(runUntil(
      [&] {
        return !test::runToCompletion(host.readNativeConnectionJournal(), 10s).has_value() &&
               test::runToCompletion(host.readNativeRetirements(), 10s).empty();
      },
      40s))
      << "the install is retired and its clean-up done";
  EXPECT_FALSE(visibleText(launch).contains(texts().ui(app::MessageId::stopTunnelSafelyFailed)))
      << visibleText(launch).toStdString();
  // The back folder is the data folder. Here its reserve has to go, where the sign-out used up the
  // vault's.
  EXPECT_FALSE(QFileInfo::exists(reserveOf(reservedFolders().back())))
      << "the data folder's reserve made the room";
  // The stored profile can no longer start the tunnel: its authorization is retired.
  const QString profiles =
      QDir(reservedFolders().back()).filePath(QStringLiteral("vpn/vpn-profiles-v1.json"));
  // A search in the raw bytes, so it depends on how the profiles are serialised, down to the lack
  // of spaces. It shows that this write reached the disk although the disk was full.
  EXPECT_TRUE(
      contentsOf(profiles).contains(R"("nuvrelNativeAuthorizationRetired",{"t":"bool","v":true})"))
      << contentsOf(profiles).toStdString();

  fillTheDisk(false);
  watchdog_.disarm();
}

TEST_F(StorageFullTest, AConnectOnAFullDiskSaysSoAndLeavesNothingPreparedAtTheService) {
  step("first process: signed in, enrolled, connected once", 120s);
  prepareSignedInAndEnrolled();

  step("start, connect and disconnect until the host holds nothing more", 120s);
  AppLaunch launch;
  // One full round first, so that the application has started, the session has been used and the
  // host has given up its install before anything is counted.
  ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
  ASSERT_TRUE(waitForTunnel(launch, "connected", 60s)) << visibleText(launch).toStdString();
  ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
  ASSERT_TRUE(waitForTunnel(launch, "disconnected", 40s));
  app::ConnectionEvents events(Scheduler::defaultScheduler());
  app::MethodChannelNativeConnectionPlatform host(launch.window().appMessenger(),
                                                  Scheduler::defaultScheduler(), events);
  const auto settled = [&] {
    return !test::runToCompletion(host.readNativeConnectionJournal(), 10s).has_value() &&
           test::runToCompletion(host.readNativeRetirements(), 10s).empty();
  };
  // Work left over from this disconnect would mix with the operations counted below, so the test
  // does not go on without a settled host.
  ASSERT_TRUE(runUntil(settled, 40s)) << "the disconnect's give-up finishes";
  const std::size_t before = controlPlane_.plane().operations().size();
  // The connections prepared from here on that the service was not told to stop.
  const auto unstopped = [&] {
    // The length taken above marks where the new operations start. With 2 before and 5 now, the
    // entries 2, 3 and 4 are looked at, and the two older ones do not count even if they were
    // never stopped.
    const std::vector<fake::Operation> operations = controlPlane_.plane().operations();
    std::size_t count = 0;
    for (std::size_t i = before; i < operations.size(); ++i) {
      if (!operations[i].stopRequestedAt) ++count;
    }
    return count;
  };

  step("the disk fills; two connects each say so", 120s);
  // Unlike the disk filled up to the reserves, this one refuses every write, so releasing a
  // reserve does not help and the connect has to fail.
  fillTheDisk(true);
  const QString diskFull = texts().pick(app::InlineText::diskFull);
  // The second try shows that the first left the page usable: the button is enabled again and the
  // same message comes back.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
    EXPECT_TRUE(labelShows(launch, QStringLiteral("connection-message"), diskFull, 50s))
        << labelsOf(launch, QStringLiteral("connection-message"));
    EXPECT_NE(hostTunnelStatusName(launch), QLatin1String("connected"));
    ASSERT_NE(enabledWidget(launch, kPower, 30s), nullptr);
  }
  EXPECT_FALSE(visibleText(launch).contains(QStringLiteral("VPN 權限")))
      << visibleText(launch).toStdString();

  step("every connection prepared for them is stopped at the service", 60s);
  // The first prepared one; a later try may fail on the disk before it prepares anything.
  EXPECT_GE(controlPlane_.plane().operations().size(), before + 1);
  EXPECT_TRUE(runUntil([&] { return unstopped() == 0; }, 40s))
      << unstopped() << " prepared connections left at the service";
  // The journal could not be written, so an install found here would be one that the host believes
  // in although the connect failed.
  EXPECT_FALSE(test::runToCompletion(host.readNativeConnectionJournal(), 10s).has_value())
      << "the host recorded nothing of them";

  step("space returns: the road goes on", 120s);
  // The same launch goes on without a restart, so nothing from the failed connects may still block
  // it in memory.
  fillTheDisk(false);
  ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
  ASSERT_TRUE(waitForTunnel(launch, "connected", 60s)) << visibleText(launch).toStdString();
  ASSERT_TRUE(launch.clickWhenEnabled(kPower, 30s));
  EXPECT_TRUE(waitForTunnel(launch, "disconnected", 40s));
  // The starting index has not moved, so this counts the failed connects and the one that has just
  // worked together.
  EXPECT_TRUE(runUntil([&] { return unstopped() == 0; }, 40s));
  watchdog_.disarm();
}

// ---- a damaged sign-out record and a missing keychain ---------------------------------------

TEST_F(StorageFullTest, ADamagedSignOutRecordIsSetAsideAndTheSignOutAskedForAgain) {
  step("first process: signed in, enrolled, connected once", 120s);
  prepareSignedInAndEnrolled();

  step("the recorded sign-out is damaged", 10s);
  const QString path = authItemPath(host::AuthKeychainService::kSignOutIntentAccount);
  // Valid JSON up to the point where the value of "phase" should start. It cannot be parsed, yet
  // it is clearly the beginning of a record.
  const QByteArray damaged("{\"version\":1,\"phase\":");
  // Written before the launch, so the application meets the damaged record while it starts.
  writeFile(path, damaged);

  step("start: the window asks for the sign-out again", 60s);
  AppLaunch launch;
  const QString stillPending = texts().pick(app::InlineText::signOutStillPending);
  ASSERT_TRUE(runUntil([&] { return visibleText(launch).contains(stillPending); }, 40s))
      << visibleText(launch).toStdString();
  // The keychain keeps the damaged record under a key of its own: a vault file of those bytes.
  bool kept = false;
  const QDir vault(folders_.vault());
  for (const QString& name : vault.entryList(QDir::Files)) {
    // The key the record was moved to is not known here, so every file of the vault is compared by
    // its content.
    kept = kept || contentsOf(vault.filePath(name)) == damaged;
  }
  EXPECT_TRUE(kept) << "the damaged record is kept in the keychain";

  const QString action = QStringLiteral("connection-notice-action");
  // Asserted because the next check dereferences the button to read its text.
  ASSERT_NE(launch.enabledWidget(action), nullptr);
  EXPECT_EQ(qobject_cast<QAbstractButton*>(launch.visibleWidget(action))->text(),
            texts().ui(app::MessageId::retrySecureSignOut));
  // With the damaged record moved away its own name is free, so the next sign-out can write a
  // proper one there.
  EXPECT_FALSE(QFileInfo::exists(path)) << "no sign-out is left recorded";

  step("the sign-out asked for again runs to its end", 60s);
  // The sign-out is asked for through the notice's own button, not through the settings, since
  // that is the way the page offers here.
  ASSERT_TRUE(clickWhenEnabled(launch, action));
  EXPECT_TRUE(runUntil(
      [this] { return controlPlane_.plane().liveSessionCount(fake::kDemoEmail) == 0; }, 40s))
      << "the session is revoked at the service";
  EXPECT_TRUE(runUntil([&] { return !visibleText(launch).contains(stillPending); }, 20s))
      << visibleText(launch).toStdString();
  EXPECT_NE(enabledWidget(launch, QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";
  watchdog_.disarm();
}

TEST_F(StorageFullTest, AKeychainThatCannotBeOpenedShowsAWindowThatSaysSo) {
  step("start over an unknown keychain backend", 60s);
  // The variable belongs to the whole process, so its value is kept and put back for the tests
  // that run after this one.
  const QByteArray backend = qgetenv("NUVREL_KEYCHAIN");
  qputenv("NUVREL_KEYCHAIN", "no-such-keychain");
  AppLaunch launch;
  const QString unavailable = texts().pick(app::InlineText::keychainUnavailable);
  // The result is stored and checked only after the variable is restored. An ASSERT at this point
  // would leave the test with the unknown backend still set.
  const bool shown = runUntil([&] { return visibleText(launch).contains(unavailable); }, 40s);
  qputenv("NUVREL_KEYCHAIN", backend);
  EXPECT_TRUE(shown) << visibleText(launch).toStdString();
  // No update happened: nothing may say a connection could not be restored.
  EXPECT_FALSE(visibleText(launch).contains(texts().ui(app::MessageId::updateRecoveryFailed)))
      << visibleText(launch).toStdString();
  watchdog_.disarm();
}

// A sign-out asked for while connected on a full disk and cut short as a crash would cut it,
// once its record is written; run only as a child over the test's folders.
TEST(StorageDamageSetup, DISABLED_SignOutCutShortOnAFullDisk) {
  Watchdog watchdog;
  // The child's 100 s end before the parent's 110 s, so a hang is reported here under its own name
  // and not just as a child that was killed.
  watchdog.arm(QStringLiteral("a sign-out on a full disk"), 100s);
  AppLaunch launch;
  // No sign-in is needed, because an earlier child over the same folders has left a session.
  ASSERT_TRUE(clickWhenEnabled(launch, kPower));
  ASSERT_TRUE(waitForTunnel(launch, "connected", 40s)) << visibleText(launch).toStdString();
  // As in the test above, the reserves have to stand first, or the full disk would not hold back
  // any writes.
  ASSERT_TRUE(runUntil(reservesStand, 20s)) << "the host made its storage reserves";
  fillTheDiskUpToTheReserves();
  ASSERT_TRUE(askToSignOut(launch));
  // Any phase will do. The process ends as soon as the first one is on disk, which is the earliest
  // point from which a later start can resume.
  ASSERT_TRUE(runUntil([] { return !recordedSignOutPhase().isEmpty(); }, 40s))
      << visibleText(launch).toStdString();
  // The parent accepts this marker in place of an OK line. It has to be flushed by hand because
  // the exit below does not do so.
  std::fprintf(stdout, "%s\n", kCutShort);
  std::fflush(stdout);
  std::_Exit(0);
}

// The first process of a row, run only as a child over the row's folders.
TEST(StorageDamageSetup, DISABLED_SignInConnectDisconnect) {
  Watchdog watchdog;
  watchdog.arm(QStringLiteral("setup: sign in, connect, disconnect"), 100s);
  AppLaunch launch;
  ASSERT_TRUE(runUntil(
      [&] { return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr; },
      30s));
  ASSERT_TRUE(clickWhenEnabled(launch, kPower));
  // The path is handed down by the parent, which writes the code there after the fake has issued
  // it.
  const QString codeFile = qEnvironmentVariable(kCodeFileVariable);
  // A file that is absent or still empty means no code yet, so the helper goes on polling. That is
  // also the answer before the code is asked for, and the first code to appear then counts as new.
  signInThroughTheSheet(launch, [&codeFile]() -> std::optional<QString> {
    const QByteArray code = contentsOf(codeFile).trimmed();
    if (code.isEmpty()) return std::nullopt;
    return QString::fromUtf8(code);
  });
  ASSERT_TRUE(waitForTunnel(launch, "connected", 40s)) << visibleText(launch).toStdString();
  ASSERT_NE(enabledWidget(launch, kPower), nullptr);
  ASSERT_TRUE(clickWhenEnabled(launch, kPower));
  ASSERT_TRUE(waitForTunnel(launch, "disconnected", 40s));
  // The button is enabled again only when the page is done with the disconnect. Waiting for it
  // keeps the process from ending while that work is still changing the files the next launch
  // starts from.
  ASSERT_NE(enabledWidget(launch, kPower, 30s), nullptr);
  watchdog.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

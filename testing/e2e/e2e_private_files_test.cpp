/*
 * Checks that what the application writes is closed to group and others even under a permissive
 * umask. The fixture sets the umask and plants open folders; one test then takes the in-process
 * application through sign-in, export, disconnect and sign-out, the other starts the separate
 * executable. Both finish by walking the run's folder tree and testing the permission bits of each
 * entry, so the writes have to be waited for before the walk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <map>

#include "client/platform/method_channel_secure_auth_store.h"
#include "client/presentation/diagnostics/diagnostics_export_tile.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "embedder/method_channel.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"
#include "host/shell/app_lifecycle_controller.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_window.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const QString& path) {
  struct stat info {};
  // A failed lstat reports all bits set, so an entry that can't be examined fails the checks
  // instead of passing as private: 07777 & 077 is 077, not 0.
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// Every file and folder below `root` with its permission bits, links not followed.
std::map<QString, mode_t> modesBelow(const QString& root) {
  std::map<QString, mode_t> modes;
  // Hidden brings in dot files, and System brings in sockets, pipes and broken links, which the
  // iterator would otherwise leave out.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    modes[QDir(root).relativeFilePath(path)] = modeOf(path);
  }
  return modes;
}

// The road a desktop session runs, under its usual umask of 022, over the run's own folders;
// folders an earlier release left open are there before the start.
class PrivateFilesTest : public WindowRoadTest {
 protected:
  // Under 022 a file created with the usual 0666 ends up 0644 and a folder 0755, so code that
  // doesn't ask for private modes is exposed. The base fixture is constructed before this takes
  // effect.
  PrivateFilesTest() : sessionUmask_(::umask(022)) {
    // The explicit chmod gives these folders 0755 whatever mode they were created with, so a later
    // private mode proves that the start narrowed them.
    for (const char* left : {"config/com.nuvrel.client", "data/nuvrel"}) {
      QDir(folders_.root()).mkpath(QLatin1String(left));
      ::chmod(QFile::encodeName(path(left)).constData(), 0755);
    }
  }
  // The umask belongs to the whole process, so leaving it at 022 would carry over into the tests
  // that run afterwards.
  ~PrivateFilesTest() override { ::umask(sessionUmask_); }

  QString path(const char* relative) const {
    return QDir(folders_.root()).filePath(QLatin1String(relative));
  }

  // What umask() returned, that is the mask in force before the test, kept for the destructor; it
  // is not the 022 the test runs under.
  const mode_t sessionUmask_;
};

TEST_F(PrivateFilesTest, EverythingTheRoadWritesIsTheUsersAloneUnderTheSessionUmask) {
  step("start: the window shows the UI application's root view", 60s);
  AppLaunch launch;
  ASSERT_TRUE(runUntil(
      [&launch] {
        return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
      },
      30s));
  // A reference into the launched window's controller, so it and the lambda below are valid just
  // as long as `launch`.
  host::StatusBarPopoverPresentation& menuBar =
      launch.window().lifecycleController()->statusBarPopover().presentation();
  const auto tunnelIs = [&menuBar](const char* status) {
    return runUntil(
        [&menuBar, status] {
          // No snapshot yet counts as not in the wanted state, and the wait goes on.
          return menuBar.snapshot() &&
                 menuBar.snapshot()->string("tunnelStatus") == QLatin1String(status);
        },
        40s);
  };
  const QString power = QStringLiteral("connection-power-button");
  // Uses the navigation entry when the layout shows one and the keyboard shortcut otherwise, so
  // the road doesn't depend on the window's width.
  const auto openSettings = [&launch] {
    if (QWidget* settings = launch.visibleWidget(QStringLiteral("navigation-settings"))) {
      QTest::mouseClick(settings, Qt::LeftButton);
    } else {
      QTest::keyClick(&launch.window(), Qt::Key_Comma, Qt::ControlModifier);
    }
  };

  step("sign in through the sheet the power button opens", 90s);
  ASSERT_TRUE(requestCodeInSheet(launch, fake::kDemoEmail));
  ASSERT_TRUE(runUntil(
      [this] { return controlPlane_.plane().lastCode(fake::kDemoEmail).has_value(); }, 20s));
  ASSERT_TRUE(typeCodeInSheet(launch, *controlPlane_.plane().lastCode(fake::kDemoEmail)));

  step("the connect it was asked for goes on: the tunnel is connected", 60s);
  ASSERT_TRUE(tunnelIs("connected"));

  step("export the diagnostics through the save dialog into the home folder", 60s);
  openSettings();
  ASSERT_TRUE(clickWhenEnabled(launch, QLatin1String(app::DiagnosticsExportTile::kObjectName)));
  ASSERT_TRUE(clickWhenEnabled(launch, QLatin1String(app::ExportDiagnosticsDialog::kExportName)));
  auto* dialog =
      qobject_cast<QFileDialog*>(enabledWidget(launch, QStringLiteral("diagnosticsSavePanel")));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  dialog->setDirectory(path("home"));
  // This is the object name Qt gives the line edit in its own file dialog; a native dialog has no
  // such child.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  // The path is taken before Return is pressed, since the dialog and its line edit may be gone
  // once it is accepted.
  const QString report = QDir(path("home")).filePath(name->text());
  ASSERT_TRUE(name->text().endsWith(QStringLiteral(".json")));
  QTest::keyClick(name, Qt::Key_Return);
  // A missing file has size 0, so this waits for content and not just for a created file. A new
  // QFileInfo at each poll avoids a cached size.
  ASSERT_TRUE(runUntil([&report] { return QFileInfo(report).size() > 0; }, 20s));
  // The dialog keeps its recent folders in Qt's own settings file as it goes.
  ASSERT_TRUE(runUntil([this] { return QFileInfo::exists(path("config/QtProject.conf")); }, 20s));
  // Back to the connection page, from the sheet or the side navigation.
  if (QWidget* back = launch.visibleWidget(QStringLiteral("navigation-connection"))) {
    QTest::mouseClick(back, Qt::LeftButton);
  } else {
    ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("close-settings-sheet")));
  }

  step("disconnect with the power button", 60s);
  ASSERT_TRUE(clickWhenEnabled(launch, power));
  ASSERT_TRUE(tunnelIs("disconnected"));

  step("sign out through the settings", 60s);
  openSettings();
  ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("settings-sign-out")));
  ASSERT_TRUE(clickWhenEnabled(launch, QLatin1String(app::ConfirmDialog::kConfirmName)));
  // A second store on the same channel reads the session back through the application's messenger.
  // Sign-out counts as finished when no session is stored, so the walk below also covers what the
  // sign-out wrote.
  app::MethodChannelSecureAuthStore vault(MethodChannel(
      launch.window().appMessenger(), app::MethodChannelSecureAuthStore::kChannelName));
  ASSERT_TRUE(runUntil(
      [&vault] { return !test::runToCompletion(vault.readSession(), 10s).has_value(); }, 40s));

  step("no file or folder the road wrote grants group or others anything", 20s);
  const std::map<QString, mode_t> modes = modesBelow(folders_.root());
  // An empty or misdirected walk would pass the loop below without checking anything; these
  // entries and the minimum count rule that out.
  for (const char* written :
       {"config/com.nuvrel.client/user-defaults.conf", "config/QtProject.conf", "data/nuvrel",
        "data/nuvrel/app-groups", "vault"}) {
    EXPECT_TRUE(modes.contains(QLatin1String(written))) << written;
  }
  EXPECT_TRUE(modes.contains(QDir(folders_.root()).relativeFilePath(report)));
  EXPECT_GT(modes.size(), 15u) << "the walk sees what the road wrote";
  // The extension's environment lock keeps the shape its peers check (an empty, readable
  // file), inside the runtime folder, which is the user's alone.
  const QString environmentLock =
      QStringLiteral("run/") + QLatin1String(host::kPacketTunnelEnvironmentLockName);
  for (const auto& [entry, mode] : modes) {
    if (entry == environmentLock) {
      EXPECT_EQ(mode, 0644u);
      EXPECT_EQ(QFileInfo(path("run") + u'/' + QFileInfo(entry).fileName()).size(), 0);
      continue;
    }
    // The mask keeps the group and other bits: 0600 and 0700 give 0, while 0644 gives 044 and 0755
    // gives 055. The owner's bits are not judged here.
    EXPECT_EQ(mode & 077, 0u) << entry.toStdString() << " has mode 0" << std::oct << mode;
  }
  EXPECT_EQ(modeOf(path("run")), 0700u);
  watchdog_.disarm();
}

// `nuvrel` itself, as it ships: its start narrows what an earlier release left open and what it
// creates is private, under the session's umask.
TEST_F(PrivateFilesTest, TheShippedExecutableStartsPrivateUnderTheSessionUmask) {
  step("start nuvrel over the run's folders", 60s);
  QProcess nuvrel;
  // Error output is merged into standard output, so the readAll() in the failure message below
  // carries both.
  nuvrel.setProcessChannelMode(QProcess::MergedChannels);
  // The child inherits this process's environment and its umask of 022. The executable is expected
  // beside the test binary.
  nuvrel.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("nuvrel")));
  ASSERT_TRUE(nuvrel.waitForStarted(10000));
  const QString eventLog = path("config/com.nuvrel.client/connection-diagnostics-v1.json");
  EXPECT_TRUE(runUntil(
      [&] {
        // An early exit ends the wait at once instead of using up 40 s. The assertion after it
        // then tells a process that died from one that is merely slow.
        return nuvrel.state() != QProcess::Running ||
               (QFileInfo::exists(eventLog) && QFileInfo::exists(path("data/nuvrel/app-groups")));
      },
      40s));
  ASSERT_EQ(nuvrel.state(), QProcess::Running) << nuvrel.readAll().toStdString();
  // What the first seconds write: the UI application's event log, the group container.
  runUntil([] { return false; }, 2s);
  // The process is stopped before the walk so that the tree doesn't change while it is read. It
  // gets 20 s to end by itself before it is killed.
  nuvrel.terminate();
  if (!runUntil([&nuvrel] { return nuvrel.state() == QProcess::NotRunning; }, 20s)) {
    nuvrel.kill();
    nuvrel.waitForFinished(5000);
  }

  step("nothing it wrote grants group or others anything", 10s);
  const std::map<QString, mode_t> modes = modesBelow(folders_.root());
  EXPECT_TRUE(
      modes.contains(QStringLiteral("config/com.nuvrel.client/connection-diagnostics-v1.json")));
  EXPECT_TRUE(modes.contains(QStringLiteral("data/nuvrel/app-groups")));
  // Unlike the walk in the other test, this one exempts no entry.
  for (const auto& [entry, mode] : modes) {
    EXPECT_EQ(mode & 077, 0u) << entry.toStdString() << " has mode 0" << std::oct << mode;
  }
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

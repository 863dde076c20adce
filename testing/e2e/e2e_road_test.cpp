#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>
#include <chrono>

#include "base/value.h"
#include "client/presentation/nuvrel_app.h"
#include "embedder/method_channel.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_roles.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// The road on the real event loop, as a user would run it, each step under the watchdog.
class RoadTest : public ::testing::Test {
 protected:
  // The loaded UI application and the relaunch talk to this run's fake.
  RoadTest() { exportControlPlaneOrigin(controlPlane_.origin()); }

  void step(const char* name, std::chrono::seconds budget) {
    watchdog_.arm(QLatin1String(name), budget);
    SCOPED_TRACE(name);
  }

  Watchdog watchdog_;
  // Each test its own run: its folders are the process's from here on.
  RunFolders folders_ = [] {
    RunFolders folders = RunFolders::fresh();
    folders.exportEnvironment();
    return folders;
  }();
  fake::InProcessControlPlane controlPlane_;
};

TEST_F(RoadTest, TheWindowRunsTheUiApplicationOverTheStandInsAndARelaunchFindsTheSameRun) {
  step("the fake control plane answers on its loopback port", 20s);
  ASSERT_EQ(controlPlane_.origin().host(), QStringLiteral("127.0.0.1"));
  ASSERT_NE(controlPlane_.origin().port(), 8443) << "a free port, not the development one";
  EXPECT_EQ(httpGetStatus(controlPlane_.url(QStringLiteral("/v1/health/live")), 10s), 200);

  step("start: the window shows the UI application's root view", 60s);
  AppLaunch launch;
  ASSERT_TRUE(runUntil(
      [&launch] {
        return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
      },
      30s));
  EXPECT_EQ(launch.window()
                .content()
                ->findChild<QWidget*>(QLatin1String(app::NuvrelApp::kObjectName))
                ->parentWidget(),
            launch.window().content());

  step("signed out: the shell offers the sign-in, which opens the login sheet", 30s);
  // The button takes clicks once the start-up checks have settled.
  ASSERT_TRUE(runUntil(
      [&launch] {
        QWidget* power = launch.visibleWidget(QStringLiteral("connection-power-button"));
        return power != nullptr && power->isEnabled();
      },
      20s));
  EXPECT_NE(launch.visibleWidget(QStringLiteral("product-shell")), nullptr);
  QTest::mouseClick(launch.visibleWidget(QStringLiteral("connection-power-button")),
                    Qt::LeftButton);
  EXPECT_TRUE(runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 20s));

  step("the host's tunnel channel reads the stand-in's status", 30s);
  const MethodChannel tunnel(launch.window().appMessenger(), "com.nuvrel.client/tunnel");
  const Future<Value> status = tunnel.invoke("readStatus");
  ASSERT_TRUE(runUntil([&status] { return status.isReady(); }, 20s));
  ASSERT_FALSE(status.hasFailure());
  const Value& read = status.result();
  ASSERT_TRUE(read.isMap());
  ASSERT_NE(read.asMap().find("status"), nullptr);
  EXPECT_EQ(*read.asMap().find("status"), Value("disconnected"))
      << "no tunnel before the first connect";

  step("the keychain is the file vault in the run's folder", 10s);
  EXPECT_EQ(QFileInfo(folders_.vault()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions{});

  step("relaunch: a second process over the same folders", 90s);
  const ChildResult relaunch = runChildRole(QLatin1String(kRelaunchShowsRootView), folders_,
                                            {controlPlane_.origin().toString()}, 80s);
  ASSERT_TRUE(relaunch.finished) << relaunch.output.toStdString();
  EXPECT_EQ(relaunch.exitCode, 0) << relaunch.output.toStdString();
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

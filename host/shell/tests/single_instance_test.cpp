/*
 * Checks how a second start of the application finds the running copy through a local socket. One
 * test leaves a dead socket file behind and expects the first start to take over its path; the
 * other, built only when NUVREL_HOST_EXECUTABLE is defined, launches the real program against a
 * socket held by this process. Both rely on the fixture pointing XDG_RUNTIME_DIR at a private
 * folder before any SingleInstance exists.
 */
#include "host/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "host/shell/main_app_window.h"
#include "host/shell/tests/shell_test_support.h"
#include "host/shell/window_presentation.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

// This process plays the running copy, in a runtime folder of the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Mode 0700 matches the XDG rule that the runtime folder belongs to its user alone. The old
  // value is saved before it is overwritten, for the destructor to put back.
  SingleInstanceTest() {
    ::chmod(QFile::encodeName(runtime_.path()).constData(), 0700);
    previousRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
  }
  ~SingleInstanceTest() override { qputenv("XDG_RUNTIME_DIR", previousRuntime_); }

  QTemporaryDir runtime_;
  QByteArray previousRuntime_;
};

// Nothing accepts on the abandoned socket, so signalling must report no running copy, and listen()
// must still succeed although bind() refuses a path that already exists.
TEST_F(SingleInstanceTest, StaleSocketFileDoesNotBlockTheFirstStart) {
  SingleInstance first(QStringLiteral("com.nuvrel.test"));
  const QString path = *first.socketPath();
  EXPECT_TRUE(path.startsWith(runtime_.path()));
  // A socket bound and abandoned, as a crashed copy leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed so that the path, copied below without its terminator, still ends in a null byte.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray encoded = QFile::encodeName(path);
  std::memcpy(address.sun_path, encoded.constData(), encoded.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing the descriptor does not remove the file; without it there would be nothing stale to
  // test.
  ASSERT_TRUE(QFile::exists(path));

  EXPECT_FALSE(first.signalRunningInstance());
  EXPECT_TRUE(first.listen());
  // Only this user may talk to it.
  EXPECT_EQ(QFileInfo(path).permissions() &
                (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions());
}

#ifdef NUVREL_HOST_EXECUTABLE
TEST_F(SingleInstanceTest, SecondLaunchOfTheRealExecutableReopensTheWindow) {
  // Listens under the application's own id, so that the launched executable finds this socket.
  SingleInstance running{QLatin1String(build::kApplicationId)};
  ASSERT_TRUE(running.listen());
  ShellFakes fakes;
  MainAppWindow window(fakes.options());
  int reopens = 0;
  // The window is the connection's context object, so the handler is dropped once the window is
  // destroyed.
  QObject::connect(&running, &SingleInstance::reopenRequested, &window, [&] {
    ++reopens;
    presentWindow(window);
  });

  const auto launchSecond = [this] {
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(NUVREL_HOST_EXECUTABLE),
                 {QStringLiteral("--install-extension"), QStringLiteral("--install-extension")});
    // The second copy blocks on the socket, so this loop must keep answering meanwhile.
    test::runQtLoopUntil([&] { return second.state() == QProcess::NotRunning; },
                         std::chrono::seconds(20));
    // An exit code means something only after a normal exit, so both are returned and compared
    // together.
    return std::pair(second.exitStatus(), second.exitCode());
  };

  ASSERT_FALSE(window.isVisible());
  EXPECT_EQ(launchSecond(), std::pair(QProcess::NormalExit, 0));
  // Awaited, because the child's exit alone does not prove that the signal has been handled here.
  test::runQtLoopUntil([&] { return reopens == 1; });
  EXPECT_TRUE(window.isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Already visible: only raised and activated, still the one window.
  EXPECT_EQ(launchSecond(), std::pair(QProcess::NormalExit, 0));
  test::runQtLoopUntil([&] { return reopens == 2; });
  EXPECT_TRUE(window.isVisible());
}
#endif

}  // namespace
}  // namespace nuvrel::host

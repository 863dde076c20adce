#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "nuvrel_build_settings.h"
#include "testing/control_plane/control_plane_state.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/endpoint.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/quit/quit_harness.h"

// Starts the real `nuvrel` under a virtual X server with a private session bus (the tray's
// watcher lives in this process) against the fake control plane on a free loopback port, and
// quits it by every way out in every state the road has, with freed memory overwritten:
// each quit ends with status 0, nothing from the allocator or the runtime on standard error,
// and what is stored afterwards lets the next launch finish the road.
namespace nuvrel::quit {
namespace {

using namespace std::chrono_literals;

enum class QuitPath { kSigterm, kSigint, kSighup, kTrayQuit, kWindowQuit, kReopenThenQuit };
constexpr std::array<QuitPath, 6> kPaths{QuitPath::kSigterm,    QuitPath::kSigint,
                                         QuitPath::kSighup,     QuitPath::kTrayQuit,
                                         QuitPath::kWindowQuit, QuitPath::kReopenThenQuit};
constexpr int kQuitsPerState = 5;

const char* nameOf(QuitPath path) {
  switch (path) {
    case QuitPath::kSigterm:
      return "SIGTERM";
    case QuitPath::kSigint:
      return "SIGINT";
    case QuitPath::kSighup:
      return "SIGHUP (end of session)";
    case QuitPath::kTrayQuit:
      return "the tray menu's Quit";
    case QuitPath::kWindowQuit:
      return "the window's Ctrl+Q";
    case QuitPath::kReopenThenQuit:
      return "a second launch's reopen, then the tray's Quit";
  }
  return "?";
}

// The watcher is registered once per process, whichever test runs first.
StatusNotifierWatcher* sessionWatcher() {
  static StatusNotifierWatcher* const watcher = [] {
    auto* made = new StatusNotifierWatcher;
    if (!made->registerOnSessionBus()) {
      delete made;
      return static_cast<StatusNotifierWatcher*>(nullptr);
    }
    return made;
  }();
  return watcher;
}

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folders_.valid());
    ASSERT_NE(sessionWatcher(), nullptr) << "the test needs its private session bus";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the test needs its X server";
    fake::seedDemoState(controlPlane_.plane());
    connectTexts_ = catalogueTexts(QStringLiteral(NUVREL_SOURCE_DIR), QStringLiteral("connect"));
    disconnectTexts_ =
        catalogueTexts(QStringLiteral(NUVREL_SOURCE_DIR), QStringLiteral("disconnect"));
    ASSERT_EQ(connectTexts_.size(), 3);
    ASSERT_EQ(disconnectTexts_.size(), 3);
  }

  static fake::FakeControlPlane::Options controlPlaneOptions(const QString& codes) {
    fake::FakeControlPlane::Options options;
    options.tenantId = QString::fromLatin1(build::kServiceTenantId);
    // Long enough that a quit can land while the preparation or the stop is under way.
    options.preparationTime = 1500ms;
    options.stopTime = 1500ms;
    options.onCodeIssued = [codes](const QString& email, const QString& code) {
      QSaveFile file(codes);
      if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return;
      file.write((email + QLatin1Char(' ') + code + QLatin1Char('\n')).toUtf8());
      file.commit();
    };
    return options;
  }

  QProcessEnvironment appEnvironment() const {
    QProcessEnvironment environment = folders_.environment(
        controlPlane_.origin().toString(), QProcessEnvironment::systemEnvironment());
    // glibc overwrites freed memory: a use after free shows at once.
    environment.insert(QStringLiteral("MALLOC_PERTURB_"), QStringLiteral("165"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Under AddressSanitizer: LeakSanitizer's stop of the process's threads at exit fails now
    // and then in a container ("does not work under ptrace"); the memory errors stay checked.
    if (!environment.contains(QStringLiteral("ASAN_OPTIONS")))
      environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return environment;
  }

  std::unique_ptr<AppProcess> launch() const {
    return std::make_unique<AppProcess>(QStringLiteral(NUVREL_EXECUTABLE), QStringList{},
                                        appEnvironment());
  }

  // Prepares state over the run's folders with one of the end-to-end harness's roles.
  void runRole(const char* role) {
    QProcessEnvironment environment = appEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("MALLOC_PERTURB_"));
    QString output;
    const int status = runToEnd(QStringLiteral(NUVREL_E2E_EXECUTABLE),
                                {QStringLiteral("--e2e-child=") + QLatin1String(role),
                                 controlPlane_.origin().toString(), codes_},
                                environment, 150s, &output);
    ASSERT_EQ(status, 0) << role << ":\n" << output.toStdString();
  }

  // The tray item of `app`, once it registered and (with `published`) the UI application
  // published a state whose primary action is allowed.
  std::optional<TrayItem> readyTray(const AppProcess& app, bool published = true) const {
    std::optional<QString> service;
    if (!runUntil(
            [&] {
              service = sessionWatcher()->itemOf(app.pid());
              return service.has_value() || !app.running();
            },
            40s) ||
        !service) {
      return std::nullopt;
    }
    TrayItem tray(*service);
    const bool ready = runUntil(
        [&] {
          const std::optional<TrayMenuEntry> primary =
              HostTrayMenu::entry(tray, HostTrayMenu::kPrimary);
          lastPrimary_ = primary
                             ? primary->label + (primary->enabled ? " (enabled)" : " (disabled)")
                             : QStringLiteral("no menu");
          return !app.running() || (primary && (primary->enabled || !published));
        },
        40s);
    if (!ready || !app.running()) return std::nullopt;
    return tray;
  }

  bool primaryReads(const TrayItem& tray, const QStringList& texts) const {
    const std::optional<TrayMenuEntry> primary = HostTrayMenu::entry(tray, HostTrayMenu::kPrimary);
    return primary && primary->enabled && texts.contains(primary->label);
  }

  std::size_t served(fake::Endpoint endpoint) const {
    return controlPlane_.plane().log().entriesFor(endpoint).size();
  }

  // The service's side of a failure: the last requests it answered.
  std::string recentRequests() const {
    const std::vector<fake::LoggedRequest> entries = controlPlane_.plane().log().entries();
    std::string text = "the service's last requests:";
    for (std::size_t i = entries.size() > 25 ? entries.size() - 25 : 0; i < entries.size(); ++i) {
      text += "\n  " + entries[i].method.toStdString() + " " + entries[i].path.toStdString() +
              " -> " + std::to_string(entries[i].status);
    }
    return text;
  }

  // How often `word` occurs in the connection event log the host's defaults keep for the UI
  // application, wherever under the run's config folder they are.
  int storedEventMentions(const QString& word) const {
    QDirIterator files(QDir(folders_.root()).filePath(QStringLiteral("config")), QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile file(files.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QString text = QString::fromUtf8(file.readAll());
      if (text.contains(QLatin1String("connection-diagnostics-v1"))) return text.count(word);
    }
    return 0;
  }

  std::size_t signOutRequests() const {
    return served(fake::Endpoint::connectionStop) + served(fake::Endpoint::deviceRevoke) +
           served(fake::Endpoint::sessionRevoke) + served(fake::Endpoint::stopRead);
  }

  // Connects through the tray's primary entry; with `untilConnected` waits until the tunnel
  // is up and verified, otherwise only until the connect is under way (a preparation at the
  // service, or the restart of the installed connection).
  ::testing::AssertionResult connect(const TrayItem& tray, bool untilConnected) const {
    const std::size_t prepares =
        served(fake::Endpoint::connectionPrepare) + served(fake::Endpoint::vpnConnect);
    if (!runUntil([&] { return primaryReads(tray, connectTexts_); }, 30s))
      return ::testing::AssertionFailure() << "the tray never offered the connect";
    const std::optional<TrayMenuEntry> primary = HostTrayMenu::entry(tray, HostTrayMenu::kPrimary);
    if (!primary || !tray.click(primary->id))
      return ::testing::AssertionFailure() << "the connect entry does not take the click";
    QStringList seen;
    const auto label = [&] {
      const std::optional<TrayMenuEntry> now = HostTrayMenu::entry(tray, HostTrayMenu::kPrimary);
      const QString text = now ? now->label + (now->enabled ? "" : " (disabled)") : QString();
      if (seen.isEmpty() || seen.back() != text) seen.push_back(text);
      return now;
    };
    const bool underWay = runUntil(
        [&] {
          const std::optional<TrayMenuEntry> now = label();
          return served(fake::Endpoint::connectionPrepare) + served(fake::Endpoint::vpnConnect) >
                     prepares ||
                 (now && !connectTexts_.contains(now->label));
        },
        30s);
    if (!underWay)
      return ::testing::AssertionFailure()
             << "the connect never got under way; the tray read " << seen.join(", ").toStdString();
    if (!untilConnected) return ::testing::AssertionSuccess();
    const bool connected = runUntil(
        [&] {
          const std::optional<TrayMenuEntry> now = label();
          return now && now->enabled && disconnectTexts_.contains(now->label);
        },
        45s);
    if (!connected)
      return ::testing::AssertionFailure()
             << "the tunnel never came up; the tray read " << seen.join(", ").toStdString();
    // The engine's verification of the running configuration.
    runUntil([] { return false; }, 1s);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult beginDisconnect(const TrayItem& tray) const {
    const std::size_t stops = served(fake::Endpoint::connectionStop);
    const std::optional<TrayMenuEntry> primary = HostTrayMenu::entry(tray, HostTrayMenu::kPrimary);
    if (!primary || !disconnectTexts_.contains(primary->label) || !tray.click(primary->id))
      return ::testing::AssertionFailure() << "the tray offers no disconnect";
    if (!runUntil([&] { return served(fake::Endpoint::connectionStop) > stops; }, 30s))
      return ::testing::AssertionFailure() << "no stop reached the service";
    return ::testing::AssertionSuccess();
  }

  static bool pressWindowQuit(const AppProcess& app) {
    QString found;
    if (runToEnd(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--pid"), QString::number(app.pid())},
                 QProcessEnvironment::systemEnvironment(), 10s, &found) != 0) {
      return false;
    }
    const QString window = found.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).trimmed();
    if (window.isEmpty()) return false;
    return runToEnd(QStringLiteral("xdotool"),
                    {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                     QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                     QStringLiteral("ctrl+q")},
                    QProcessEnvironment::systemEnvironment(), 10s) == 0;
  }

  static void expectCleanEnd(AppProcess& app, const std::string& what) {
    ASSERT_TRUE(app.waitForExit(30s)) << what << ": the process did not end";
    const QString errors = app.standardError();
    EXPECT_TRUE(app.exitedNormally()) << what << ": crashed\n" << errors.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << what << "\n" << errors.toStdString();
    const std::optional<QString> complaint = runtimeComplaint(errors);
    EXPECT_FALSE(complaint.has_value())
        << what << ": \"" << complaint.value_or(QString()).toStdString() << "\" on stderr\n"
        << errors.toStdString();
  }

  void quitBy(QuitPath path, AppProcess& app, const TrayItem& tray, const std::string& what) {
    switch (path) {
      case QuitPath::kSigterm:
        ASSERT_TRUE(app.signal(SIGTERM));
        break;
      case QuitPath::kSigint:
        ASSERT_TRUE(app.signal(SIGINT));
        break;
      case QuitPath::kSighup:
        ASSERT_TRUE(app.signal(SIGHUP));
        break;
      case QuitPath::kTrayQuit:
      case QuitPath::kReopenThenQuit: {
        if (path == QuitPath::kReopenThenQuit) {
          const std::unique_ptr<AppProcess> second = launch();
          expectCleanEnd(*second, what + ", the second launch");
          ASSERT_TRUE(app.running()) << what << ": the reopen ended the running copy";
        }
        const std::optional<TrayMenuEntry> quit = HostTrayMenu::entry(tray, HostTrayMenu::kQuit);
        ASSERT_TRUE(quit.has_value()) << what << ": no Quit in the tray menu";
        ASSERT_TRUE(tray.click(quit->id)) << what;
        break;
      }
      case QuitPath::kWindowQuit:
        ASSERT_TRUE(pressWindowQuit(app)) << what << ": xdotool could not press Ctrl+Q";
        break;
    }
    expectCleanEnd(app, what);
  }

  enum class State { kSignedOut, kSignedIn, kConnecting, kConnected, kMidDisconnect, kMidSignOut };

  static const char* stateName(State state) {
    switch (state) {
      case State::kSignedOut:
        return "idle signed out";
      case State::kSignedIn:
        return "signed in";
      case State::kConnecting:
        return "connecting";
      case State::kConnected:
        return "connected";
      case State::kMidDisconnect:
        return "mid-disconnect";
      case State::kMidSignOut:
        return "mid-sign-out";
    }
    return "?";
  }

  // Five quits in `state`, by five of the ways out (a different five for each state).
  void quitFiveTimes(State state) {
    for (int i = 0; i < kQuitsPerState; ++i) {
      const QuitPath path =
          kPaths[(static_cast<std::size_t>(state) + static_cast<std::size_t>(i)) % kPaths.size()];
      const std::string what =
          std::string(stateName(state)) + ", quit " + std::to_string(i + 1) + " by " + nameOf(path);
      SCOPED_TRACE(what);
      const std::size_t signOutBefore = signOutRequests();
      const std::unique_ptr<AppProcess> app = launch();
      // A sign-out under way holds the primary action back.
      const std::optional<TrayItem> tray = readyTray(*app, state != State::kMidSignOut);
      ASSERT_TRUE(tray.has_value())
          << what << ": the application never came up (the tray's primary "
          << "entry: " << lastPrimary_.toStdString() << ")\n"
          << app->standardError().toStdString() << recentRequests();
      switch (state) {
        case State::kSignedOut:
          break;
        case State::kMidSignOut: {
          // The resumed sign-out reaches the service; once it finished, later launches start
          // signed out and quit after a short wait.
          runUntil([&] { return signOutRequests() > signOutBefore; }, 5s);
          break;
        }
        case State::kSignedIn:
          // The sign-in gate's bootstrap is under way or just done.
          runUntil([] { return false; }, 500ms);
          break;
        case State::kConnecting:
          ASSERT_TRUE(connect(*tray, false)) << what;
          break;
        case State::kConnected:
          ASSERT_TRUE(connect(*tray, true)) << what;
          break;
        case State::kMidDisconnect:
          ASSERT_TRUE(connect(*tray, true)) << what;
          ASSERT_TRUE(beginDisconnect(*tray)) << what;
          break;
      }
      quitBy(path, *app, *tray, what);
      if (HasFatalFailure()) return;
    }
  }

  // The next launch finishes the road: it connects, and quits cleanly while connected.
  void expectTheRoadFinishes() {
    const std::unique_ptr<AppProcess> app = launch();
    const std::optional<TrayItem> tray = readyTray(*app);
    ASSERT_TRUE(tray.has_value()) << app->standardError().toStdString();
    EXPECT_TRUE(connect(*tray, true)) << "the relaunch connects";
    EXPECT_EQ(controlPlane_.plane().devices(fake::kDemoEmail).size(), 1u)
        << "the relaunches kept the one enrolled device";
    quitBy(QuitPath::kSigterm, *app, *tray, "the relaunch that finishes the road");
  }

  QuitFolders folders_;
  QString codes_ = QDir(folders_.root()).filePath(QStringLiteral("one-time-codes.txt"));
  mutable fake::InProcessControlPlane controlPlane_{controlPlaneOptions(codes_)};
  QStringList connectTexts_;
  QStringList disconnectTexts_;
  mutable QString lastPrimary_;
};

TEST_F(QuitTest, IdleSignedOut) {
  quitFiveTimes(State::kSignedOut);
  EXPECT_GE(storedEventMentions(QStringLiteral("appStarted")), kQuitsPerState)
      << "every launch's start is in the stored event log";
  EXPECT_EQ(controlPlane_.plane().liveSessionCount(fake::kDemoEmail), 0u);
  EXPECT_TRUE(controlPlane_.plane().devices(fake::kDemoEmail).empty());
}

TEST_F(QuitTest, SignedIn) {
  runRole("signed-in");
  quitFiveTimes(State::kSignedIn);
  EXPECT_GE(storedEventMentions(QStringLiteral("appStarted")), kQuitsPerState + 1)
      << "every launch's start is in the stored event log";
  EXPECT_EQ(controlPlane_.plane().devices(fake::kDemoEmail).size(), 1u)
      << "every relaunch found the device's identity the quit before left";
  EXPECT_GE(controlPlane_.plane().liveSessionCount(fake::kDemoEmail), 1u)
      << "the session outlived the quits";
}

TEST_F(QuitTest, Connecting) {
  runRole("signed-in");
  quitFiveTimes(State::kConnecting);
  expectTheRoadFinishes();
}

TEST_F(QuitTest, Connected) {
  runRole("signed-in");
  quitFiveTimes(State::kConnected);
  expectTheRoadFinishes();
}

TEST_F(QuitTest, MidDisconnect) {
  runRole("signed-in");
  quitFiveTimes(State::kMidDisconnect);
  expectTheRoadFinishes();
}

TEST_F(QuitTest, MidSignOut) {
  runRole("sign-out-interrupted");
  ASSERT_GT(controlPlane_.plane().liveSessionCount(fake::kDemoEmail), 0u)
      << "the sign-out was cut off before it revoked the session";
  const std::size_t before = signOutRequests();
  quitFiveTimes(State::kMidSignOut);
  EXPECT_GT(signOutRequests(), before) << "the relaunches took the sign-out up again";
  // The next launch finishes the sign-out: nothing of the session is left at the service.
  const std::unique_ptr<AppProcess> app = launch();
  const std::optional<TrayItem> tray = readyTray(*app, false);
  ASSERT_TRUE(tray.has_value()) << app->standardError().toStdString();
  const fake::FakeControlPlane& plane = controlPlane_.plane();
  EXPECT_TRUE(runUntil(
      [&] {
        const std::vector<fake::Operation> operations = plane.operations();
        return plane.liveSessionCount(fake::kDemoEmail) == 0 &&
               std::all_of(operations.begin(), operations.end(),
                           [](const fake::Operation& o) { return o.stopRequestedAt.has_value(); });
      },
      60s))
      << "no session left unrevoked and no connection left prepared after the sign-out";
  quitBy(QuitPath::kTrayQuit, *app, *tray, "the relaunch that finishes the sign-out");
}

}  // namespace
}  // namespace nuvrel::quit

// Each run gets its own virtual X server and session bus: the main runs itself again inside
// them unless it already is (listing the tests needs neither).
int main(int argc, char** argv) {
  constexpr const char* kInside = "NUVREL_QUIT_TEST_INSIDE";
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= qstrcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && qEnvironmentVariableIsEmpty(kInside)) {
    qputenv(kInside, "1");
    std::vector<char*> wrapped{const_cast<char*>("dbus-run-session"),
                               const_cast<char*>("--"),
                               const_cast<char*>("xvfb-run"),
                               const_cast<char*>("-a"),
                               const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1280x800x24")};
    for (int i = 0; i < argc; ++i) wrapped.push_back(argv[i]);
    wrapped.push_back(nullptr);
    ::execvp(wrapped[0], wrapped.data());
    std::perror("quit test: dbus-run-session");
    return 2;
  }
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

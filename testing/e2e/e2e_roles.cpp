/*
 * Carries out the part of a child process in the end-to-end runs and turns its outcome into an
 * exit code. The dispatcher at the end picks a role by its name; the role checks its arguments,
 * arms a watchdog, starts an application over the run's folders and waits for its root view. From
 * there it either works the window with clicks and keys or drives the host through a HostRoad, and
 * it connects only after a sign-in. The fake control plane lives in another process, so one-time
 * codes are read from a file that is polled until the code appears. A failed check prints its
 * reason and gives 1, an unknown role gives 2.
 */
#include "testing/e2e/e2e_roles.h"

#include <time.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "client/platform/method_channel_secure_auth_store.h"
#include "client/presentation/nuvrel_app.h"
#include "embedder/method_channel.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_host_road.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// Returning the exit code lets a role report and leave in one statement. The text goes to stderr,
// which keeps it apart from the bench figures on stdout.
int fail(const char* what) {
  std::fprintf(stderr, "e2e role: %s\n", what);
  return 1;
}

// Gives false after 30 s without the view. The callers' watchdogs allow at least 60 s, so a window
// that never comes up ends in a message and an exit code.
bool rootViewShows(const AppLaunch& launch) {
  return runUntil(
      [&launch] {
        return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
      },
      30s);
}

// A second launch over the first one's folders comes up in the real window with the real UI
// application and reaches the control plane the first process talks to; with the second
// argument kSignedOut it must also start signed out, the sign-in offered.
int relaunchShowsRootView(const QStringList& arguments) {
  if (arguments.isEmpty() || arguments.size() > 2)
    return fail("expects the control plane's origin");
  Watchdog watchdog;
  watchdog.arm(QStringLiteral("relaunch: window up"), 60s);
  AppLaunch launch;
  if (!rootViewShows(launch)) return fail("the root view never showed");
  if (arguments.size() == 2 && arguments[1] == QLatin1String(kSignedOut)) {
    watchdog.arm(QStringLiteral("relaunch: signed out"), 30s);
    app::MethodChannelSecureAuthStore vault(MethodChannel(
        launch.window().appMessenger(), app::MethodChannelSecureAuthStore::kChannelName));
    // One read without a wait: over signed-out folders there must be no session to begin with. The
    // offer of the sign-in is polled instead, since the page needs time to show it.
    if (test::runToCompletion(vault.readSession(), 10s).has_value())
      return fail("a session was left in the vault");
    const bool offered = runUntil(
        [&launch] { return launch.visibleWidget(QStringLiteral("top-account-action")) != nullptr; },
        20s);
    if (!offered) return fail("the sign-in is not offered");
  }
  watchdog.arm(QStringLiteral("relaunch: control plane"), 30s);
  // The path is absolute, so it replaces any path of the origin while scheme, host and port stay
  // as they were given.
  const QUrl health = QUrl(arguments[0]).resolved(QUrl(QStringLiteral("/v1/health/live")));
  if (httpGetStatus(health, 10s) != 200) return fail("the control plane did not answer");
  return 0;
}

// Counts only the time the calling thread actually ran, so it has to be called on the main thread,
// and only differences between two calls mean anything. 2 s and 500000000 ns give 2000 + 500 =
// 2500 ms.
double mainThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Gives -1 when the status file cannot be opened or holds no such line, and the bench then prints
// that -1.
long long residentKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly | QIODevice::Text)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // The label is six characters long. From "VmRSS:   51200 kB" the cut leaves "51200 kB" after
    // trimming, and the part before the space gives 51200.
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLongLong();
  }
  return -1;
}

// The latest code for `email` in the fake's codes file ("<email> <code>" lines).
QString codeFrom(const QString& path, const QString& email) {
  // A file that does not exist yet gives an empty string, just as one without the address does, so
  // callers can poll this until the code arrives.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    // The first matching line decides. The space belongs to the match, so "ann" does not match a
    // line for "anna"; for "ann 123456" the cut starts at 3 + 1 and leaves "123456".
    if (line.startsWith(email + QLatin1Char(' '))) return line.mid(email.size() + 1).trimmed();
  }
  return {};
}

// The CPU time of the main thread covers the client's work and the host's on that thread; the
// fake runs in its own process and the waits for it and for the stand-ins cost no CPU time.
int benchConnected(const QStringList& arguments) {
  if (arguments.size() != 2) return fail("expects the control plane's origin and codes file");
  Watchdog watchdog;
  watchdog.arm(QStringLiteral("bench: window up"), 60s);
  AppLaunch launch;
  if (!rootViewShows(launch)) return fail("the root view never showed");
  watchdog.arm(QStringLiteral("bench: sign in and connect"), 90s);
  HostRoad road(launch, QUrl(arguments[0]));
  const QString codes = arguments[1];
  road.signIn(fake::kDemoEmail, [&codes] { return codeFrom(codes, fake::kDemoEmail); });
  const std::unique_ptr<app::TunnelControlCubit> control = road.makeControl();
  QElapsedTimer wall;
  std::optional<double> cpuAtStart;
  std::optional<qint64> wallAtStart;
  // The VPN service turns connecting when the start request reaches it.
  const Subscription starts =
      launch.vpn()->observeAnyStatus([&](const QString&, host::VpnStatus status) {
        // Only the first change to connecting is recorded. A later one would move the start mark
        // and make the start request look slower than it was.
        if (status != host::VpnStatus::kConnecting || cpuAtStart) return;
        cpuAtStart = mainThreadCpuMs();
        wallAtStart = wall.elapsed();
      });
  // Read after the subscription is in place, so that setting it up is not counted. The timer has
  // to be started before the connect because the callback reads it.
  const double cpuBefore = mainThreadCpuMs();
  wall.start();
  // The result of the wait is not looked at; whether the connect worked is judged below from the
  // cubit's state. Both clocks are read straight after it so that no later work is counted.
  test::runToCompletion(control->connect(), 60s);
  const double cpuMs = mainThreadCpuMs() - cpuBefore;
  const qint64 wallMs = wall.elapsed();
  // Both start marks are set together in the callback, so this one check covers the two values
  // dereferenced in the printed lines.
  if (!cpuAtStart) return fail("the VPN service saw no start");
  if (control->state().status != app::TunnelStatus::connected) return fail("not connected");
  watchdog.arm(QStringLiteral("bench: connected"), 30s);
  // The condition is never true, so the full 3 s pass before the memory is read.
  runUntil([] { return false; }, 3s);
  // The thread's CPU clock did not start at zero here, so the value before the connect is taken
  // off: 812.5 less 800.0 prints 12.50. The wall timer began with the connect and needs no such
  // step.
  std::printf("bench start-request-main-thread-cpu-ms %.2f\n", *cpuAtStart - cpuBefore);
  std::printf("bench start-request-wall-ms %lld\n", static_cast<long long>(*wallAtStart));
  std::printf("bench connect-main-thread-cpu-ms %.2f\n", cpuMs);
  std::printf("bench connect-wall-ms %lld\n", static_cast<long long>(wallMs));
  std::printf("bench connected-rss-kib %lld\n", residentKib());
  std::fflush(stdout);
  watchdog.disarm();
  return 0;
}

// Signs the demo account in as a user does: the power button opens the sheet, the e-mail and
// its code go in, and the connect it was asked for goes on to the end.
int signIn(AppLaunch& launch, const QString& codes) {
  if (!rootViewShows(launch)) return fail("the root view never showed");
  if (!launch.clickWhenEnabled(QStringLiteral("connection-power-button")))
    return fail("the power button never took a click");
  if (!launch.clickWhenEnabled(QStringLiteral("activation-email"))) return fail("no e-mail field");
  // The click before this has waited for the field to be enabled and put the focus there; the keys
  // are then sent to the widget directly.
  QTest::keyClicks(launch.visibleWidget(QStringLiteral("activation-email")), fake::kDemoEmail);
  if (auto* consent =
          qobject_cast<QCheckBox*>(launch.visibleWidget(QStringLiteral("signup-consent")));
      consent != nullptr && !consent->isChecked()) {
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
  }
  if (!launch.clickWhenEnabled(QStringLiteral("send-email-otp"))) return fail("no send button");
  QString code;
  // The assignment inside the condition keeps the text of the last read, so the code typed below
  // is the one that ended the wait.
  if (!runUntil([&] { return !(code = codeFrom(codes, fake::kDemoEmail)).isEmpty(); }, 20s))
    return fail("no one-time code was issued");
  if (!launch.clickWhenEnabled(QStringLiteral("email-otp"))) return fail("no code field");
  QTest::keyClicks(launch.visibleWidget(QStringLiteral("email-otp")), code);
  const bool closed = runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")) == nullptr; },
      30s);
  if (!closed) return fail("the sign-in sheet never closed");
  // The connect that opened the sheet reaches the host's tunnel.
  const bool connected = runUntil(
      [&launch] {
        // An answer that is not a map, or has no text under "status", counts as not connected yet
        // and the wait goes on. Each poll asks the host anew.
        const MethodChannel tunnel(launch.window().appMessenger(), "com.nuvrel.client/tunnel");
        const Value status = test::runToCompletion(tunnel.invoke("readStatus"), 10s);
        const Value* text = status.isMap() ? status.get("status") : nullptr;
        return text != nullptr && text->isString() && text->asString() == "connected";
      },
      60s);
  return connected ? 0 : fail("the connect after the sign-in never finished");
}

int signedIn(const QStringList& arguments) {
  if (arguments.size() != 2) return fail("expects the control plane's origin and codes file");
  Watchdog watchdog;
  watchdog.arm(QStringLiteral("signed-in: sign in"), 90s);
  AppLaunch launch;
  const int status = signIn(launch, arguments[1]);
  // The watchdog is stopped before the launch goes out of scope, so the window's ordinary teardown
  // follows without a budget. The role counts on that teardown to leave the folders as a normal
  // exit would.
  watchdog.disarm();
  return status;
}

int signOutInterrupted(const QStringList& arguments) {
  if (arguments.size() != 2) return fail("expects the control plane's origin and codes file");
  Watchdog watchdog;
  watchdog.arm(QStringLiteral("sign-out-interrupted: sign in and connect"), 120s);
  AppLaunch launch;
  HostRoad road(launch, QUrl(arguments[0]));
  if (!rootViewShows(launch)) return fail("the root view never showed");
  const QString& codes = arguments[1];
  road.signIn(fake::kDemoEmail, [&codes] { return codeFrom(codes, fake::kDemoEmail); });
  // Made before the sign-out cubit and destroyed after it, since that one is built over this
  // control.
  const std::unique_ptr<app::TunnelControlCubit> control = road.makeControl();
  test::runToCompletion(control->connect(), 60s);
  if (control->state().status != app::TunnelStatus::connected) return fail("not connected");
  watchdog.arm(QStringLiteral("sign-out-interrupted: sign-out under way"), 60s);
  const std::unique_ptr<app::SecureSignOutCubit> signOut = road.makeSecureSignOut(*control);
  // The future is held but not waited for, because the role has to stop while the sign-out is
  // still under way.
  const Future<void> signingOut = signOut->start();
  const bool stopped = runUntil(
      [&road] {
        // The stored record is polled, not the cubit's state, since only what is on disk outlives
        // the process. No record and a record still in its first phase both mean going on.
        const std::optional<app::SecureSignOutIntent> intent =
            test::runToCompletion(road.store_.readSignOutIntent(), 10s);
        return intent && intent->phase != app::SecureSignOutPhase::started;
      },
      50s);
  if (!stopped) return fail("the sign-out never recorded the tunnel stopped");
  // Killed as a crash or a power cut would end it: nothing runs down.
  std::fflush(stdout);
  // Ends the process without destructors or exit handlers and without flushing stdio, which is why
  // stdout is flushed first.
  std::_Exit(0);
}

}  // namespace

// Names are compared exactly. The 2 for an unknown name lets the parent tell a mistyped role from
// one that ran and failed with 1.
int runRole(const QString& role, const QStringList& arguments) {
  if (role == QLatin1String(kRelaunchShowsRootView)) return relaunchShowsRootView(arguments);
  if (role == QLatin1String(kBenchConnected)) return benchConnected(arguments);
  if (role == QLatin1String(kSignedIn)) return signedIn(arguments);
  if (role == QLatin1String(kSignOutInterrupted)) return signOutInterrupted(arguments);
  std::fprintf(stderr, "e2e: unknown role %s\n", qPrintable(role));
  return 2;
}

}  // namespace nuvrel::e2e

#include "testing/e2e/e2e_roles.h"

#include <QUrl>
#include <chrono>
#include <cstdio>

#include "client/presentation/nuvrel_app.h"
#include "testing/e2e/e2e_harness.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

int fail(const char* what) {
  std::fprintf(stderr, "e2e relaunch: %s\n", what);
  return 1;
}

// A second launch over the first one's folders comes up in the real window with the real UI
// application and reaches the control plane the first process talks to.
int relaunchShowsRootView(const QStringList& arguments) {
  if (arguments.size() != 1) return fail("expects the control plane's origin");
  Watchdog watchdog;
  watchdog.arm(QStringLiteral("relaunch: window up"), 60s);
  AppLaunch launch;
  if (!runUntil(
          [&launch] {
            return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
          },
          30s)) {
    return fail("the root view never showed");
  }
  watchdog.arm(QStringLiteral("relaunch: control plane"), 30s);
  const QUrl health = QUrl(arguments[0]).resolved(QUrl(QStringLiteral("/v1/health/live")));
  if (httpGetStatus(health, 10s) != 200) return fail("the control plane did not answer");
  return 0;
}

}  // namespace

int runRole(const QString& role, const QStringList& arguments) {
  if (role == QLatin1String(kRelaunchShowsRootView)) return relaunchShowsRootView(arguments);
  std::fprintf(stderr, "e2e: unknown role %s\n", qPrintable(role));
  return 2;
}

}  // namespace nuvrel::e2e

#include "host/platform/desktop/network_path_monitor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInformation>

namespace nuvrel::host {
namespace {

void runLoopFor(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Whatever this machine offers: with a backend the monitor reports the current path once at
// start (the changes that come with loading it folded in); without one it never reports.
TEST(QtNetworkPathMonitor, FirstReportIsTheCurrentPathOrNothingWithoutABackend) {
  int reports = 0;
  QtNetworkPathMonitor monitor;
  monitor.start([&reports](const NetworkPath&) { ++reports; });
  runLoopFor(50);
  EXPECT_EQ(reports, monitor.hasBackend() ? 1 : 0);
  monitor.stop();
  runLoopFor(10);
  EXPECT_EQ(reports, monitor.hasBackend() ? 1 : 0);
}

}  // namespace
}  // namespace nuvrel::host

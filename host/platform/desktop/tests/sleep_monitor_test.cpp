#include "host/platform/desktop/sleep_monitor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>

namespace nuvrel::host {
namespace {

TEST(LogindSleepMonitor, StaysSilentWithoutABus) {
  LogindSleepMonitor monitor(QDBusConnection(QStringLiteral("nuvrel-no-bus")));
  monitor.start([](PowerEvent) { ADD_FAILURE() << "an event without a bus"; });
  EXPECT_FALSE(monitor.listening());
  monitor.stop();
}

// Run by the session-bus wrapper (disabled in the plain run): a fake logind on a private
// session bus. Without one the case is skipped, never passed.
TEST(DISABLED_LogindSession, SleepAndWakeFromPrepareForSleep) {
  QDBusConnection monitorBus = QDBusConnection::sessionBus();
  if (!monitorBus.isConnected()) GTEST_SKIP() << "no session bus";
  QDBusConnection logind =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-login1"));
  ASSERT_TRUE(logind.isConnected());
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  std::vector<PowerEvent> events;
  LogindSleepMonitor monitor(monitorBus);
  monitor.start([&events](PowerEvent event) { events.push_back(event); });
  ASSERT_TRUE(monitor.listening());

  const auto prepare = [&logind](bool goingDown) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    signal << goingDown;
    ASSERT_TRUE(logind.send(signal));
  };
  const auto waitFor = [&events](std::size_t count) {
    QElapsedTimer timer;
    timer.start();
    while (events.size() < count && timer.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  };
  // Real sleeps are seconds apart; back-to-back sends may be reordered while the bus
  // resolves the well-known name's owner.
  prepare(true);
  waitFor(1);
  prepare(false);
  waitFor(2);
  EXPECT_EQ(events, (std::vector<PowerEvent>{PowerEvent::kWillSleep, PowerEvent::kDidWake}));

  // Stopped: nothing more arrives.
  monitor.stop();
  prepare(true);
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(events.size(), 2u);
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Subscribes to logind's sleep signal on the given bus and passes it to the handler as a
 * PowerEvent. start() stores the handler before it subscribes, and stop() undoes both.
 */
#include "host/platform/desktop/sleep_monitor.h"

namespace nuvrel::host {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

}  // namespace

LogindSleepMonitor::LogindSleepMonitor(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindSleepMonitor::~LogindSleepMonitor() { stop(); }

void LogindSleepMonitor::start(Handler handler) {
  handler_ = std::move(handler);
  // A repeated start() swaps the handler and keeps the subscription. If the connect below fails,
  // listening_ stays false and a later start() tries again.
  if (listening_ || !bus_.isConnected()) return;
  // Matching on the well-known name takes only logind's own signal, whoever else emits one.
  listening_ =
      bus_.connect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
}

void LogindSleepMonitor::stop() {
  handler_ = nullptr;
  if (!listening_) return;
  // These arguments must match those of the connect in start(), or the subscription stays.
  bus_.disconnect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
  listening_ = false;
}

void LogindSleepMonitor::prepareForSleep(bool goingDown) {
  if (handler_) handler_(goingDown ? PowerEvent::kWillSleep : PowerEvent::kDidWake);
}

}  // namespace nuvrel::host

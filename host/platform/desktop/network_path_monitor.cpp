/*
 * Turns Qt's network information into NetworkPath reports. start() stores the handler, loads a
 * backend if none is loaded yet, connects both change signals to scheduleReport() and queues the
 * first report. scheduleReport() posts one zero-delay timer, and report() reads the state only
 * when that fires, so the handler gets the values current at that moment. stop() clears the
 * handler, so a timer still queued finds nothing to call.
 */
#include "host/platform/desktop/network_path_monitor.h"

#include <QNetworkInformation>
#include <QTimer>

namespace nuvrel::host {
namespace {

NetworkPath currentPath(const QNetworkInformation& info) {
  const QNetworkInformation::Reachability reachability = info.reachability();
  NetworkPath path;
  // Disconnected, Local and Unknown reachability all leave the path unsatisfied.
  path.satisfied = reachability == QNetworkInformation::Reachability::Online ||
                   reachability == QNetworkInformation::Reachability::Site;
  switch (info.transportMedium()) {
    case QNetworkInformation::TransportMedium::WiFi:
      path.interface = NetworkInterfaceKind::kWifi;
      break;
    case QNetworkInformation::TransportMedium::Cellular:
      path.interface = NetworkInterfaceKind::kCellular;
      break;
    case QNetworkInformation::TransportMedium::Ethernet:
      path.interface = NetworkInterfaceKind::kWired;
      break;
    default:
      path.interface = NetworkInterfaceKind::kOther;
      break;
  }
  return path;
}

}  // namespace

QtNetworkPathMonitor::QtNetworkPathMonitor() = default;

QtNetworkPathMonitor::~QtNetworkPathMonitor() { stop(); }

bool QtNetworkPathMonitor::hasBackend() const { return QNetworkInformation::instance() != nullptr; }

void QtNetworkPathMonitor::start(Handler handler) {
  handler_ = std::move(handler);
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability |
                                                  QNetworkInformation::Feature::TransportMedium))
    return;
  const QNetworkInformation* info = QNetworkInformation::instance();
  if (!info) return;
  // A second start() would otherwise add connections beside the old ones. Disconnecting a
  // default-constructed connection, as on the first start(), does nothing.
  QObject::disconnect(reachability_);
  QObject::disconnect(medium_);
  reachability_ = connect(info, &QNetworkInformation::reachabilityChanged, this,
                          &QtNetworkPathMonitor::scheduleReport);
  medium_ = connect(info, &QNetworkInformation::transportMediumChanged, this,
                    &QtNetworkPathMonitor::scheduleReport);
  // The current path is the first report, as if the backend had told it.
  scheduleReport();
}

void QtNetworkPathMonitor::stop() {
  handler_ = nullptr;
  QObject::disconnect(reachability_);
  QObject::disconnect(medium_);
}

void QtNetworkPathMonitor::scheduleReport() {
  // The flag outlives stop(): after a stop() and start() in the same loop turn, the timer already
  // queued serves the new handler.
  if (reportPending_) return;
  reportPending_ = true;
  QTimer::singleShot(0, this, &QtNetworkPathMonitor::report);
}

void QtNetworkPathMonitor::report() {
  // Cleared before the handler runs, so that a change signalled during the call queues another
  // report.
  reportPending_ = false;
  const QNetworkInformation* info = QNetworkInformation::instance();
  if (info && handler_) handler_(currentPath(*info));
}

}  // namespace nuvrel::host

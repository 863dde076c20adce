#pragma once

#include <QObject>
#include <functional>

namespace nuvrel::host {

// The medium of the current network path, as far as the desktop tells it.
enum class NetworkInterfaceKind { kWifi, kCellular, kWired, kOther };

struct NetworkPath {
  // Online, or on a site network without the internet.
  bool satisfied = false;
  NetworkInterfaceKind interface = NetworkInterfaceKind::kOther;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// Reports the network path: once at start with the current path, then after every change.
// Main thread.
class NetworkPathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~NetworkPathMonitor() = default;
  virtual void start(Handler handler) = 0;
  virtual void stop() = 0;
};

// QNetworkInformation (NetworkManager on this desktop). Its reachability and medium change
// one after the other for one event, so both are folded into one report per loop turn. With
// no backend nothing is reported, not even the first path.
class QtNetworkPathMonitor final : public QObject, public NetworkPathMonitor {
  Q_OBJECT

 public:
  QtNetworkPathMonitor();
  ~QtNetworkPathMonitor() override;

  void start(Handler handler) override;
  void stop() override;
  bool hasBackend() const;

 private:
  void scheduleReport();
  void report();

  Handler handler_;
  bool reportPending_ = false;
  QMetaObject::Connection reachability_;
  QMetaObject::Connection medium_;
};

}  // namespace nuvrel::host

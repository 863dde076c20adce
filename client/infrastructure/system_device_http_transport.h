#pragma once

#include <cstdint>

#include "client/infrastructure/bounded_http_exchange.h"
#include "client/infrastructure/device_http_transport.h"

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::app {

// The device transport on QNetworkAccessManager: the manager is created on first use and
// replaced after a network change.
class SystemDeviceHttpTransport final : public DeviceHttpTransport {
 public:
  explicit SystemDeviceHttpTransport(Scheduler& scheduler, HttpExchangeLimits limits = {});

  Future<DeviceHttpResult> send(QString method, QUrl uri, QString body,
                                DeviceHttpHeaders headers) override;
  void networkChanged() override;
  void close() override;
  std::uint64_t generation() const override { return generation_; }

 private:
  Scheduler& scheduler_;
  HttpExchangeLimits limits_;
  NetworkAccessPool pool_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/future.h"

namespace nuvrel::app {

using DeviceHttpHeaders = std::vector<std::pair<QString, QString>>;

struct DeviceHttpResult {
  // The reply's x-request-id when it is 32 lower-case hexadecimal digits.
  std::optional<QString> requestId;
  int statusCode = 0;
  QString body;

  friend bool operator==(const DeviceHttpResult&, const DeviceHttpResult&) = default;
};

// One HTTPS exchange per send. Failures are DeviceFailure, told apart by code:
// "device.response_invalid" for a body over the cap, "device.unavailable" for everything else
// (a body that is not UTF-8, and every send once the transport is closed).
class DeviceHttpTransport {
 public:
  virtual ~DeviceHttpTransport() = default;

  virtual Future<DeviceHttpResult> send(QString method, QUrl uri, QString body,
                                        DeviceHttpHeaders headers) = 0;
  // Drops pooled connections; requests in flight finish on the connections they have.
  virtual void networkChanged() = 0;
  // Every later send fails with "device.unavailable".
  virtual void close() = 0;
  // How many network changes (and closes) the transport has seen.
  virtual std::uint64_t generation() const = 0;
};

}  // namespace nuvrel::app

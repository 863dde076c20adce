/*
 * Sends device requests through the bounded text exchange and turns its failures into the two
 * device codes. send() encodes its strings and passes them with the pooled manager to the
 * coroutine exchange(), which awaits the answer. A network change only drops the pool's manager,
 * while close() also makes later sends fail.
 */
#include "client/infrastructure/system_device_http_transport.h"

#include <QNetworkAccessManager>

#include "client/infrastructure/device_failure.h"

namespace nuvrel::app {

namespace {

// Value parameters live in the coroutine frame, so they outlast send(); the scheduler is a
// reference and must outlive the exchange.
Future<DeviceHttpResult> exchange(std::shared_ptr<QNetworkAccessManager> manager,
                                  HttpExchangeRequest request, HttpExchangeLimits limits,
                                  Scheduler& scheduler) {
  HttpTextExchangeResponse response;
  try {
    response =
        co_await runBoundedTextExchange(std::move(manager), std::move(request), limits, scheduler);
  } catch (const HttpExchangeFailure& failure) {
    throw DeviceFailure(failure.kind() == HttpExchangeFailure::Kind::responseTooLarge
                            ? "device.response_invalid"
                            : "device.unavailable");
  }
  co_return DeviceHttpResult{std::move(response.requestId), response.statusCode,
                             std::move(response.body)};
}

}  // namespace

SystemDeviceHttpTransport::SystemDeviceHttpTransport(Scheduler& scheduler,
                                                     HttpExchangeLimits limits)
    : scheduler_(scheduler), limits_(limits) {}

Future<DeviceHttpResult> SystemDeviceHttpTransport::send(QString method, QUrl uri, QString body,
                                                         DeviceHttpHeaders headers) {
  // Checked before pool_.manager(), which would create a new manager after close() dropped the old
  // one.
  if (closed_) return Future<DeviceHttpResult>::failed(DeviceFailure("device.unavailable"));
  HttpExchangeRequest request{method.toLatin1(), std::move(uri), body.toUtf8(), {}};
  request.headers.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    request.headers.emplace_back(name.toLatin1(), value.toUtf8());
  }
  return exchange(pool_.manager(), std::move(request), limits_, scheduler_);
}

void SystemDeviceHttpTransport::networkChanged() {
  ++generation_;
  pool_.drop();
}

void SystemDeviceHttpTransport::close() {
  closed_ = true;
  // Counts as a change too: closing a fresh transport leaves generation() at 1.
  networkChanged();
}

}  // namespace nuvrel::app

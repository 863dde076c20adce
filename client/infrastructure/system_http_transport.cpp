#include "client/infrastructure/system_http_transport.h"

#include <QNetworkAccessManager>

#include "base/encoding.h"

namespace nuvrel::app {
namespace {

Future<HttpPostResult> exchange(std::shared_ptr<QNetworkAccessManager> manager,
                                HttpExchangeRequest request, HttpExchangeLimits limits,
                                Scheduler& scheduler) {
  HttpExchangeResponse response;
  try {
    response =
        co_await runBoundedHttpExchange(std::move(manager), std::move(request), limits, scheduler);
  } catch (const HttpExchangeFailure& failure) {
    throw SignInTransportFailure(failure.kind() == HttpExchangeFailure::Kind::responseTooLarge
                                     ? "auth.response_invalid"
                                     : "auth.unavailable");
  }
  if (!isValidUtf8(std::string_view(response.body.constData(),
                                    static_cast<std::size_t>(response.body.size())))) {
    throw SignInTransportFailure("auth.unavailable");
  }
  co_return HttpPostResult{response.statusCode, QString::fromUtf8(response.body),
                           std::move(response.requestId)};
}

}  // namespace

SystemHttpTransport::SystemHttpTransport(Scheduler& scheduler, HttpExchangeLimits limits)
    : scheduler_(scheduler), limits_(limits) {}

Future<HttpPostResult> SystemHttpTransport::post(QUrl uri, QByteArray body,
                                                 HttpHeaderList headers) {
  if (closed_) return Future<HttpPostResult>::failed(SignInTransportFailure("auth.unavailable"));
  return exchange(pool_.manager(),
                  HttpExchangeRequest{"POST", std::move(uri), std::move(body), std::move(headers)},
                  limits_, scheduler_);
}

void SystemHttpTransport::networkChanged() {
  ++generation_;
  pool_.drop();
}

void SystemHttpTransport::close() {
  closed_ = true;
  networkChanged();
}

}  // namespace nuvrel::app

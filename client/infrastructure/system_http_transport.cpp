/*
 * Posts sign-in requests through the bounded text exchange and reports its failures as the two
 * auth codes. post() forwards its bytes and headers unconverted to the coroutine exchange(),
 * together with the pooled manager. networkChanged() and close() both drop that manager, and
 * close() is final because nothing resets closed_.
 */
#include "client/infrastructure/system_http_transport.h"

#include <QNetworkAccessManager>

namespace nuvrel::app {
namespace {

Future<HttpPostResult> exchange(std::shared_ptr<QNetworkAccessManager> manager,
                                HttpExchangeRequest request, HttpExchangeLimits limits,
                                Scheduler& scheduler) {
  HttpTextExchangeResponse response;
  try {
    response =
        co_await runBoundedTextExchange(std::move(manager), std::move(request), limits, scheduler);
  } catch (const HttpExchangeFailure& failure) {
    // An oversized body alone gets the invalid code; timeouts, broken connections and text that is
    // not UTF-8 share the other.
    throw SignInTransportFailure(failure.kind() == HttpExchangeFailure::Kind::responseTooLarge
                                     ? "auth.response_invalid"
                                     : "auth.unavailable");
  }
  co_return HttpPostResult{response.statusCode, std::move(response.body),
                           std::move(response.requestId)};
}

}  // namespace

SystemHttpTransport::SystemHttpTransport(Scheduler& scheduler, HttpExchangeLimits limits)
    : scheduler_(scheduler), limits_(limits) {}

Future<HttpPostResult> SystemHttpTransport::post(QUrl uri, QByteArray body,
                                                 HttpHeaderList headers) {
  // Returns an already failed future, so a closed transport touches neither the pool nor the
  // network.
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

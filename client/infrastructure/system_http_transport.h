#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

#include "base/async/future.h"
#include "base/failure.h"
#include "client/infrastructure/bounded_http_exchange.h"

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::app {

struct HttpPostResult {
  int statusCode = 0;
  QString body{};
  // The reply's x-request-id when it is exactly 32 lower-case hexadecimal digits.
  std::optional<QString> requestId{};
  friend bool operator==(const HttpPostResult&, const HttpPostResult&) = default;
};

// A failure of the sign-in transport, told apart by code: "auth.response_invalid" for a body
// over the cap, "auth.unavailable" for everything else. The sign-in gateways raise it as
// their own failure with the same code.
class SignInTransportFailure : public Failure {
 public:
  using Failure::Failure;
};

// The sign-in API's transport: one POST per call.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Future<HttpPostResult> post(QUrl uri, QByteArray body, HttpHeaderList headers) = 0;
};

// The sign-in transport on QNetworkAccessManager, with the same limits and pooled manager as
// the device transport; redirects are returned, never followed, so a bearer token never
// reaches another host.
class SystemHttpTransport final : public HttpTransport {
 public:
  explicit SystemHttpTransport(Scheduler& scheduler, HttpExchangeLimits limits = {});

  Future<HttpPostResult> post(QUrl uri, QByteArray body, HttpHeaderList headers) override;
  void networkChanged();
  void close();
  std::uint64_t generation() const { return generation_; }

 private:
  Scheduler& scheduler_;
  HttpExchangeLimits limits_;
  NetworkAccessPool pool_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace nuvrel::app

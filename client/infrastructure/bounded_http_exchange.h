#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/future.h"
#include "base/failure.h"

class QNetworkAccessManager;

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::app {

// The time and size limits of one HTTP exchange. QNetworkRequest::setTransferTimeout is only
// an idle timer, so each phase gets a timer of its own.
struct HttpExchangeLimits {
  // From the start until the request is on the wire.
  std::chrono::milliseconds open{15000};
  // From then until the response head has arrived.
  std::chrono::milliseconds head{15000};
  // Silence allowed between two chunks of the body; each chunk restarts it.
  std::chrono::milliseconds bodySilence{15000};
  // A body larger than this aborts the exchange.
  std::int64_t maxBodyBytes = 65536;
};

using HttpHeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpExchangeRequest {
  QByteArray method;
  QUrl url;
  QByteArray body;
  HttpHeaderList headers;
  // Replaces the default trust (tests: a loopback server's own certificate).
  std::optional<QSslConfiguration> tls{};
};

struct HttpExchangeResponse {
  int statusCode = 0;
  QByteArray body;
  // The reply's x-request-id when it is exactly 32 lower-case hexadecimal digits.
  std::optional<QString> requestId;
};

// Why an exchange failed. Each transport maps the kind to its own failure codes.
class HttpExchangeFailure : public Failure {
 public:
  enum class Kind { unavailable, responseTooLarge };

  explicit HttpExchangeFailure(Kind kind)
      : Failure(kind == Kind::unavailable ? "http.unavailable" : "http.response_too_large"),
        kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The request id a reply carries, when its x-request-id value has the service's form. A
// repeated header arrives joined and is therefore not of that form.
std::optional<QString> wellFormedRequestId(const QByteArray& headerValue);

// Runs one exchange on `manager` (which it keeps alive until the exchange ends) with the given
// limits, timed by `scheduler`. Redirects are returned as they are, never followed; no cookie
// is sent or stored. Fails with HttpExchangeFailure; the reply is aborted on every failure.
// Main thread only.
Future<HttpExchangeResponse> runBoundedHttpExchange(std::shared_ptr<QNetworkAccessManager> manager,
                                                    HttpExchangeRequest request,
                                                    HttpExchangeLimits limits,
                                                    Scheduler& scheduler);

struct HttpTextExchangeResponse {
  int statusCode = 0;
  QString body;
  std::optional<QString> requestId;
};

// runBoundedHttpExchange for a service that answers in UTF-8 text: a body that is not UTF-8
// fails as unavailable, like any other unusable answer.
Future<HttpTextExchangeResponse> runBoundedTextExchange(
    std::shared_ptr<QNetworkAccessManager> manager, HttpExchangeRequest request,
    HttpExchangeLimits limits, Scheduler& scheduler);

// A lazily created QNetworkAccessManager that a network change replaces. Exchanges already
// running keep the manager they started on, so dropping it aborts nothing in flight; the old
// manager (and its pooled connections) goes once its last exchange has ended.
class NetworkAccessPool {
 public:
  NetworkAccessPool() = default;
  NetworkAccessPool(const NetworkAccessPool&) = delete;
  NetworkAccessPool& operator=(const NetworkAccessPool&) = delete;

  std::shared_ptr<QNetworkAccessManager> manager();
  // Drops the pooled manager; the next manager() creates a new one.
  void drop();
  bool hasManager() const { return manager_ != nullptr; }

 private:
  std::shared_ptr<QNetworkAccessManager> manager_;
};

}  // namespace nuvrel::app

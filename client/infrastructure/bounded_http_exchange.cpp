#include "client/infrastructure/bounded_http_exchange.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <vector>

#include "base/async/scheduler.h"
#include "base/encoding.h"

namespace nuvrel::app {

namespace {

using Kind = HttpExchangeFailure::Kind;

// Qt reports an HTTP error status as a network error of its own once the whole reply has
// arrived (400 as ProtocolInvalidOperationError, 401 as AuthenticationRequiredError, 5xx as
// server errors, other 4xx as UnknownContentError, ...). Such a reply is the service's
// complete answer; every other error is a failure of the exchange itself: the connection, TLS,
// a body cut short or a broken protocol.
bool isStatusError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
      return true;
    default:
      return false;
  }
}

// Qt reports an error status even for a reply whose connection closed before the announced
// body had arrived, so such a body is checked against the length its head announced (unless it
// came encoded, when the length counts other bytes).
bool isCompleteReply(const QNetworkReply& reply, int status, qint64 bodySize) {
  const QNetworkReply::NetworkError error = reply.error();
  if (error == QNetworkReply::NoError) return true;
  if (status < 400 || !isStatusError(error)) return false;
  const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
  return !length.isValid() || reply.hasRawHeader("content-encoding") ||
         length.toLongLong() == bodySize;
}

// One running exchange. It owns itself through the reply's connections: when the exchange
// ends they are cut and the last reference goes.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<QNetworkAccessManager> manager, HttpExchangeLimits limits,
           Scheduler& scheduler)
      : manager_(std::move(manager)), limits_(limits), scheduler_(scheduler) {}

  Future<HttpExchangeResponse> start(const HttpExchangeRequest& request) {
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
                                QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute,
                                QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);
    if (request.tls.has_value()) networkRequest.setSslConfiguration(*request.tls);

    reply_ = request.method == "GET" && request.body.isEmpty()
                 ? manager_->get(networkRequest)
                 : manager_->sendCustomRequest(networkRequest, request.method, request.body);
    auto self = shared_from_this();
    connections_ = {
        QObject::connect(reply_, &QNetworkReply::requestSent, reply_, [self] { self->onSent(); }),
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_,
                         [self] { self->onHead(); }),
        QObject::connect(reply_, &QIODevice::readyRead, reply_, [self] { self->onChunk(); }),
        QObject::connect(reply_, &QNetworkReply::finished, reply_, [self] { self->onFinished(); })};
    arm(Phase::opening, limits_.open);
    return completer_.future();
  }

 private:
  enum class Phase { opening, awaitingHead, readingBody, done };

  void arm(Phase phase, std::chrono::milliseconds budget) {
    phase_ = phase;
    const std::uint64_t token = ++timerToken_;
    // One phase's timer at a time: the one it replaces would only wake the loop for nothing.
    timer_.cancel();
    timer_ = scheduler_.cancellableDelay(budget);
    timer_.elapsed().then([weak = weak_from_this(), token](const Future<void>& fired) {
      auto self = weak.lock();
      if (!self || self->timerToken_ != token || self->phase_ == Phase::done) return;
      if (fired.hasFailure()) return;  // the scheduler went away
      self->onTimer();
    });
  }

  void onTimer() {
    if (phase_ == Phase::readingBody) {
      const auto silent =
          std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - lastChunk_);
      if (silent < limits_.bodySilence) {
        arm(Phase::readingBody, limits_.bodySilence - silent);
        return;
      }
    }
    fail(Kind::unavailable);
  }

  void onSent() {
    if (phase_ == Phase::opening) arm(Phase::awaitingHead, limits_.head);
  }

  void onHead() {
    if (phase_ != Phase::opening && phase_ != Phase::awaitingHead) return;
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > limits_.maxBodyBytes) {
      fail(Kind::responseTooLarge);
      return;
    }
    lastChunk_ = scheduler_.now();
    arm(Phase::readingBody, limits_.bodySilence);
  }

  void onChunk() {
    if (phase_ == Phase::done) return;
    if (phase_ != Phase::readingBody) onHead();
    if (phase_ == Phase::done) return;
    lastChunk_ = scheduler_.now();
    readAvailable();
  }

  // False once the body has passed the cap (the exchange has failed then).
  bool readAvailable() {
    const qint64 room = limits_.maxBodyBytes - body_.size();
    body_.append(reply_->read(room + 1));
    if (body_.size() > limits_.maxBodyBytes) {
      fail(Kind::responseTooLarge);
      return false;
    }
    return true;
  }

  void onFinished() {
    if (phase_ == Phase::done) return;
    if (!readAvailable()) return;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || !isCompleteReply(*reply_, status.toInt(), body_.size())) {
      fail(Kind::unavailable);
      return;
    }
    HttpExchangeResponse response;
    response.statusCode = status.toInt();
    response.body = std::move(body_);
    response.requestId = wellFormedRequestId(reply_->rawHeader("x-request-id"));
    finish();
    completer_.complete(std::move(response));
  }

  void fail(Kind kind) {
    if (phase_ == Phase::done) return;
    if (reply_ != nullptr) {
      disconnectOwn();
      reply_->abort();
    }
    finish();
    completer_.fail(HttpExchangeFailure(kind));
  }

  // Only this exchange's own connections: the reply's internal ones carry the abort to the
  // connection that must be closed.
  void disconnectOwn() {
    for (const QMetaObject::Connection& connection : std::exchange(connections_, {})) {
      QObject::disconnect(connection);
    }
  }

  // Cuts the connections that keep this exchange alive; the manager reference goes with it.
  void finish() {
    phase_ = Phase::done;
    ++timerToken_;
    timer_.cancel();
    if (reply_ != nullptr) {
      disconnectOwn();
      std::exchange(reply_, nullptr)->deleteLater();
    }
  }

  std::shared_ptr<QNetworkAccessManager> manager_;
  HttpExchangeLimits limits_;
  Scheduler& scheduler_;
  Completer<HttpExchangeResponse> completer_;
  QNetworkReply* reply_ = nullptr;
  std::vector<QMetaObject::Connection> connections_;
  Phase phase_ = Phase::opening;
  std::uint64_t timerToken_ = 0;
  CancellableDelay timer_;
  Scheduler::Clock::time_point lastChunk_{};
  QByteArray body_;
};

}  // namespace

std::optional<QString> wellFormedRequestId(const QByteArray& headerValue) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
  const QString text = QString::fromLatin1(headerValue);
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  return text;
}

Future<HttpExchangeResponse> runBoundedHttpExchange(std::shared_ptr<QNetworkAccessManager> manager,
                                                    HttpExchangeRequest request,
                                                    HttpExchangeLimits limits,
                                                    Scheduler& scheduler) {
  auto exchange = std::make_shared<Exchange>(std::move(manager), limits, scheduler);
  return exchange->start(request);
}

Future<HttpTextExchangeResponse> runBoundedTextExchange(
    std::shared_ptr<QNetworkAccessManager> manager, HttpExchangeRequest request,
    HttpExchangeLimits limits, Scheduler& scheduler) {
  const Future<HttpExchangeResponse> exchange =
      runBoundedHttpExchange(std::move(manager), std::move(request), limits, scheduler);
  HttpExchangeResponse response = co_await exchange;
  if (!isValidUtf8(std::string_view(response.body.constData(),
                                    static_cast<std::size_t>(response.body.size())))) {
    throw HttpExchangeFailure(HttpExchangeFailure::Kind::unavailable);
  }
  co_return HttpTextExchangeResponse{response.statusCode, QString::fromUtf8(response.body),
                                     std::move(response.requestId)};
}

std::shared_ptr<QNetworkAccessManager> NetworkAccessPool::manager() {
  if (manager_ == nullptr) {
    // deleteLater: the last reference may go inside a signal of one of its replies.
    manager_ = std::shared_ptr<QNetworkAccessManager>(
        new QNetworkAccessManager(),
        [](QNetworkAccessManager* manager) { manager->deleteLater(); });
  }
  return manager_;
}

void NetworkAccessPool::drop() { manager_.reset(); }

}  // namespace nuvrel::app

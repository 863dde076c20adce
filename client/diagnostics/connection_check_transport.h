#pragma once

#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/failure.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace nuvrel::app {

// The check was cancelled (or its transport closed) before this step could finish.
class CheckCancelled : public Failure {
 public:
  CheckCancelled() : Failure("diagnostic.cancelled", QStringLiteral("Check cancelled")) {}
};

// Why a network step failed, as far as the check tells causes apart. Qt does not expose the
// OS error number, so there is never a transport code.
class CheckTransportFailure : public Failure {
 public:
  enum class Kind { kTlsHandshake, kTls, kSocket, kOther };
  CheckTransportFailure(Kind kind, QString message)
      : Failure("diagnostic.transport", std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A failure of https() with the step it happened in: "httpGetUrl" (before the request was on
// the wire) or "httpResponseHeaders".
class ObservedTransportFailure : public Failure {
 public:
  ObservedTransportFailure(std::exception_ptr inner, QString phase)
      : Failure("diagnostic.transport", phase),
        inner_(std::move(inner)),
        phase_(std::move(phase)) {}
  const std::exception_ptr& inner() const noexcept { return inner_; }
  const QString& phase() const noexcept { return phase_; }

 private:
  std::exception_ptr inner_;
  QString phase_;
};

// Single use: close() ends whatever is in flight, which then fails with CheckCancelled.
class ConnectionCheckTransport {
 public:
  virtual ~ConnectionCheckTransport() = default;
  // The status of the response head; the body is never read and no redirect is followed.
  virtual Future<int> https(QUrl uri) = 0;
  // The host's addresses (any family); an empty answer fails as a socket error.
  virtual Future<QList<QHostAddress>> lookup(QString host) = 0;
  virtual void close() = 0;
};

class ConnectionTraceTransport {
 public:
  virtual ~ConnectionTraceTransport() = default;
  // A 200 text/plain body of at most 2,048 bytes, read as Latin-1; anything else fails.
  virtual Future<QString> traceBody(QUrl uri) = 0;
  virtual void close() = 0;
};

using HostLookup = std::function<Future<QList<QHostAddress>>(QString host)>;

// QHostInfo over any address family.
Future<QList<QHostAddress>> systemHostLookup(QString host);

struct IoConnectionCheckTransportOptions {
  // Default: systemHostLookup.
  HostLookup lookup;
  // Default trust unless set.
  std::optional<QSslConfiguration> tls;
};

// Both transports over a QNetworkAccessManager of its own (so nothing is pooled or shared
// with the product's requests and closing it ends only its own work).
class IoConnectionCheckTransport final : public ConnectionCheckTransport,
                                         public ConnectionTraceTransport {
 public:
  static constexpr qint64 kMaxTraceBytes = 2048;

  explicit IoConnectionCheckTransport(IoConnectionCheckTransportOptions options = {});
  ~IoConnectionCheckTransport() override;

  Future<int> https(QUrl uri) override;
  Future<QList<QHostAddress>> lookup(QString host) override;
  Future<QString> traceBody(QUrl uri) override;
  void close() override;

  struct Exchange;

 private:
  std::shared_ptr<Exchange> start(const QUrl& uri, bool trace);

  IoConnectionCheckTransportOptions options_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
  std::unique_ptr<QNetworkAccessManager> manager_;
  std::vector<std::weak_ptr<Exchange>> exchanges_;
};

}  // namespace nuvrel::app

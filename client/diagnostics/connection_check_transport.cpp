/*
 * Carries out the network steps of the connection check on a QNetworkAccessManager of its own.
 * Each request gets an exchange that listens to the reply's signals and settles one future, with a
 * status code for a plain probe or the text for a trace page. The first outcome wins, and settling
 * also cuts the signals and drops the reply. Closing is final: it fails the open exchanges, and a
 * shared flag makes later calls and late lookup answers fail as cancelled.
 */
#include "client/diagnostics/connection_check_transport.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>

namespace nuvrel::app {

using Kind = CheckTransportFailure::Kind;

// One request on the transport's manager. Its completer takes whichever comes first: the
// head (or trace body), a failure, or close().
struct IoConnectionCheckTransport::Exchange {
  // Selects which completer is used: body for a trace request, status for any other. The unused
  // one is never settled.
  bool trace = false;
  QPointer<QNetworkReply> reply;
  Completer<int> status;
  Completer<QString> body;
  // Separates a failure to reach the server from a failure to get its answer, and so picks the
  // phase reported by failTransport().
  bool sent = false;
  bool certificateRejected = false;
  // Set before a completer is settled, so that a later signal or a close() cannot settle it a
  // second time.
  bool done = false;
  QByteArray bytes;

  void fail(std::exception_ptr failure) {
    if (done) return;
    done = true;
    if (trace) {
      body.fail(failure);
    } else {
      status.fail(failure);
    }
    abort();
  }

  void abort() {
    done = true;
    if (reply != nullptr) {
      // The order matters. QNetworkReply::abort() emits finished, so the signals are disconnected
      // first to keep onFinished() from running again. The member is cleared before that, and the
      // rest uses the local pointer. Deletion is deferred because this may run inside one of the
      // reply's own signals.
      QNetworkReply* r = reply;
      reply = nullptr;
      QObject::disconnect(r, nullptr, nullptr, nullptr);
      if (!r->isFinished()) r->abort();
      r->deleteLater();
    }
  }

  // Errors before the request was on the wire are the connection's; later ones the response's.
  void failTransport(QNetworkReply::NetworkError error, const QString& text) {
    Kind kind = Kind::kOther;
    // Tested first because Qt reports a rejected certificate as a failed handshake too; only the
    // flag set by sslErrors tells the two apart.
    if (certificateRejected) {
      kind = Kind::kTls;
    } else if (error == QNetworkReply::SslHandshakeFailedError) {
      kind = Kind::kTlsHandshake;
    } else if (error == QNetworkReply::ConnectionRefusedError ||
               error == QNetworkReply::RemoteHostClosedError ||
               error == QNetworkReply::HostNotFoundError || error == QNetworkReply::TimeoutError ||
               error == QNetworkReply::TemporaryNetworkFailureError ||
               error == QNetworkReply::NetworkSessionFailedError ||
               error == QNetworkReply::UnknownNetworkError) {
      kind = Kind::kSocket;
    }
    // A trace request fails with the plain cause, while an https() request wraps it together with
    // the phase.
    const std::exception_ptr inner = std::make_exception_ptr(CheckTransportFailure(kind, text));
    if (trace) {
      fail(inner);
    } else {
      fail(std::make_exception_ptr(ObservedTransportFailure(
          inner, sent ? QStringLiteral("httpResponseHeaders") : QStringLiteral("httpGetUrl"))));
    }
  }

  // May run several times for one reply, from metaDataChanged and again through onChunk(). It does
  // nothing until a status is known. A plain probe is then complete, and aborting at once keeps
  // the body from being downloaded.
  void onHead() {
    if (done || reply == nullptr) return;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid()) return;
    if (!trace) {
      done = true;
      status.complete(code.toInt());
      abort();
      return;
    }
    // Parameters and letter case are ignored: "Text/Plain; charset=UTF-8" becomes "text/plain".
    const QString type = reply->header(QNetworkRequest::ContentTypeHeader)
                             .toString()
                             .section(QLatin1Char(';'), 0, 0)
                             .trimmed()
                             .toLower();
    if (code.toInt() != 200 || type != QStringLiteral("text/plain")) {
      fail(std::make_exception_ptr(FormatError(QStringLiteral("Unexpected trace response"))));
    }
  }

  void onChunk() {
    if (done || reply == nullptr) return;
    // The head is checked before any byte is taken, so a body with the wrong status or type is not
    // collected.
    onHead();
    if (done) return;
    // Asks for one byte more than the limit allows, so an oversized body is noticed without
    // reading it all. With 2000 bytes held it reads at most 49: a total of 2048 passes and 2049
    // fails.
    bytes += reply->read(kMaxTraceBytes + 1 - bytes.size());
    if (bytes.size() > kMaxTraceBytes) {
      fail(std::make_exception_ptr(FormatError(QStringLiteral("Trace response too large"))));
    }
  }

  void onFinished() {
    if (done || reply == nullptr) return;
    // Qt also sets an error for answers such as 404. Having a status means the server did answer,
    // so only an error without one is a transport failure.
    if (reply->error() != QNetworkReply::NoError &&
        !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
      failTransport(reply->error(), reply->errorString());
      return;
    }
    // Takes the bytes still buffered when the reply ends, and may itself settle the exchange if
    // they break a rule.
    onChunk();
    if (done) return;
    if (!trace) {
      onHead();
      if (!done) failTransport(reply->error(), reply->errorString());
      return;
    }
    done = true;
    body.complete(QString::fromLatin1(bytes));
    abort();
  }
};

// A failed QHostInfo lookup has no addresses, so it completes here with an empty list; lookup() on
// the transport turns that into a failure.
Future<QList<QHostAddress>> systemHostLookup(QString host) {
  Completer<QList<QHostAddress>> completer;
  Future<QList<QHostAddress>> result = completer.future();
  QHostInfo::lookupHost(host, QCoreApplication::instance(), [completer](const QHostInfo& info) {
    completer.complete(info.addresses());
  });
  return result;
}

IoConnectionCheckTransport::IoConnectionCheckTransport(IoConnectionCheckTransportOptions options)
    : options_(std::move(options)), manager_(std::make_unique<QNetworkAccessManager>()) {
  if (!options_.lookup) options_.lookup = systemHostLookup;
}

IoConnectionCheckTransport::~IoConnectionCheckTransport() {
  // Runs first so that open requests fail with CheckCancelled while the manager still exists.
  close();
  // Later: the last owner may go while one of its replies is still signalling.
  manager_.release()->deleteLater();
}

std::shared_ptr<IoConnectionCheckTransport::Exchange> IoConnectionCheckTransport::start(
    const QUrl& uri, bool trace) {
  auto exchange = std::make_shared<Exchange>();
  exchange->trace = trace;
  // Kept as a weak pointer: the reply's connections own the exchange, and one that has already
  // ended simply no longer locks in close().
  exchanges_.push_back(exchange);
  QNetworkRequest request(uri);
  // The probe must see the server's direct answer. A 302 is reported as 302, no cached copy can
  // stand in for the network, and cookies are neither sent from the jar nor stored in it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (options_.tls.has_value()) request.setSslConfiguration(*options_.tls);
  QNetworkReply* reply = manager_->get(request);
  exchange->reply = reply;
  // The reply's signals hold the exchange; abort() cuts them.
  QObject::connect(reply, &QNetworkReply::requestSent, reply,
                   [exchange] { exchange->sent = true; });
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [exchange](const QList<QSslError>&) { exchange->certificateRejected = true; });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                   [exchange] { exchange->onHead(); });
  QObject::connect(reply, &QIODevice::readyRead, reply, [exchange] { exchange->onChunk(); });
  QObject::connect(reply, &QNetworkReply::finished, reply, [exchange] { exchange->onFinished(); });
  return exchange;
}

Future<int> IoConnectionCheckTransport::https(QUrl uri) {
  if (*closed_) return Future<int>::failed(CheckCancelled());
  return start(uri, false)->status.future();
}

Future<QString> IoConnectionCheckTransport::traceBody(QUrl uri) {
  if (*closed_) return Future<QString>::failed(CheckCancelled());
  return start(uri, true)->body.future();
}

Future<QList<QHostAddress>> IoConnectionCheckTransport::lookup(QString host) {
  if (*closed_) return Future<QList<QHostAddress>>::failed(CheckCancelled());
  Completer<QList<QHostAddress>> completer;
  Future<QList<QHostAddress>> result = completer.future();
  Future<QList<QHostAddress>> lookup = options_.lookup(std::move(host));
  // Captures the flag rather than this, since the answer may arrive after the transport is
  // destroyed. The flag is tested first, so a late answer fails as cancelled even if it holds
  // addresses.
  lookup.then([completer, closed = closed_](const Future<QList<QHostAddress>>& done) {
    if (*closed) {
      completer.fail(CheckCancelled());
    } else if (done.hasFailure()) {
      completer.fail(done.failure());
    } else if (done.result().isEmpty()) {
      completer.fail(CheckTransportFailure(Kind::kSocket, QStringLiteral("DNS unavailable")));
    } else {
      completer.complete(done.result());
    }
  });
  return result;
}

void IoConnectionCheckTransport::close() {
  if (*closed_) return;
  *closed_ = true;
  // The list is taken out and the flag is already set, so a call back into the transport from a
  // failing exchange cannot change the list being walked.
  for (const std::weak_ptr<Exchange>& weak : std::exchange(exchanges_, {})) {
    // The locked pointer keeps the exchange alive while fail() cuts the connections that owned it.
    if (const std::shared_ptr<Exchange> exchange = weak.lock()) {
      exchange->fail(std::make_exception_ptr(CheckCancelled()));
    }
  }
}

}  // namespace nuvrel::app

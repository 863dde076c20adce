/*
 * Puts a FakeControlPlane behind a real loopback listener. listenOnLoopback opens the port and
 * binds it to Qt's HTTP server, which then passes requests to handleRequest; origin gives a usable
 * address only after that. handleRequest converts the request, asks the plane for an answer with a
 * delivery mode, and either holds the answer back or gives it to deliver, at once or after a
 * delay. Normal answers go through Qt's responder, while cut-off ones are written to the socket by
 * hand. Sockets left hanging stay in silenced_ until the destructor aborts them.
 */
#include "testing/control_plane/control_plane_server.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSslServer>
#include <QTcpServer>
#include <QTimer>
#include <memory>

#include "base/failure.h"

namespace nuvrel::fake {
namespace {

QByteArray methodText(QHttpServerRequest::Method method) {
  switch (method) {
    case QHttpServerRequest::Method::Get:
      return "GET";
    case QHttpServerRequest::Method::Put:
      return "PUT";
    case QHttpServerRequest::Method::Delete:
      return "DELETE";
    case QHttpServerRequest::Method::Post:
      return "POST";
    case QHttpServerRequest::Method::Head:
      return "HEAD";
    case QHttpServerRequest::Method::Options:
      return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
      return "PATCH";
    case QHttpServerRequest::Method::Connect:
      return "CONNECT";
    case QHttpServerRequest::Method::Trace:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

// Header names are lower-cased here, so code that looks them up needs only one spelling.
HttpRequest toRequest(const QHttpServerRequest& request) {
  HttpRequest converted;
  converted.method = methodText(request.method());
  converted.path = request.url().path();
  converted.query = request.query();
  for (const auto& [name, value] : request.headers()) {
    converted.headers.emplace_back(name.toLower(), value);
  }
  converted.body = request.body();
  return converted;
}

// Builds the raw head for answers that bypass the responder. The content-length is that of the
// whole body, even though deliver sends only half of it.
QByteArray head(const HttpResponse& response) {
  QByteArray text = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "content-length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
  return text;
}

}  // namespace

ControlPlaneServer::ControlPlaneServer(FakeControlPlane& plane, QObject* parent)
    : QAbstractHttpServer(parent), plane_(plane) {}

ControlPlaneServer::~ControlPlaneServer() {
  for (const auto& socket : silenced_) {
    // A client may have hung up long ago, in which case the QPointer has become null.
    if (socket) socket->abort();
  }
}

quint16 ControlPlaneServer::listenOnLoopback(quint16 port, const QHostAddress& address,
                                             const std::optional<QSslConfiguration>& tls) {
  if (!address.isLoopback()) {
    throw ArgumentError(QStringLiteral("address"),
                        QStringLiteral("The fake control plane listens on loopback only."));
  }
  QTcpServer* server = nullptr;
  if (tls) {
    auto* secure = new QSslServer(this);
    secure->setSslConfiguration(*tls);
    server = secure;
  } else {
    server = new QTcpServer(this);
  }
  if (!server->listen(address, port)) {
    // The reason has to be copied before the delete, since it comes from the server object.
    const QString reason = server->errorString();
    delete server;
    throw StateError(QStringLiteral("Cannot listen: %1").arg(reason));
  }
  bind(server);
  address_ = address;
  // With port 0 the system picks the port, so the real number is known only after listen.
  port_ = server->serverPort();
  tls_ = tls.has_value();
  return port_;
}

QUrl ControlPlaneServer::origin() const {
  QUrl url;
  url.setScheme(tls_ ? QStringLiteral("https") : QStringLiteral("http"));
  url.setHost(address_.toString());
  url.setPort(port_);
  return url;
}

bool ControlPlaneServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  const HttpRequest converted = toRequest(request);
  const HandledRequest handled = plane_.handle(converted);
  if (observer_) observer_(converted, handled.response.status);
  // Only modes that leave the connection open are recorded; kDropMidBody closes its own socket in
  // deliver.
  if (handled.delivery.mode == Delivery::Mode::kSilent ||
      handled.delivery.mode == Delivery::Mode::kStallMidBody) {
    silenced_.emplace_back(socket);
  }
  // Returning true claims the request, so Qt sends no answer of its own and the client keeps
  // waiting.
  if (handled.delivery.mode == Delivery::Mode::kSilent) return true;
  // The request object does not outlive this call; a responder made now does.
  std::shared_ptr<QHttpServerResponder> responder;
  // A null responder is the sign by which deliver recognises a mid-body fault.
  if (handled.delivery.mode == Delivery::Mode::kNormal) {
    responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
  }
  const QPointer<QTcpSocket> alive(socket);
  if (handled.delivery.delay.count() > 0) {
    // The server is the timer's context object, so a delayed answer is dropped if the server is
    // destroyed first. The lambda copies what it needs because the locals are gone by then.
    QTimer::singleShot(handled.delivery.delay, this,
                       [alive, responder, handled] { deliver(alive, responder, handled); });
  } else {
    deliver(alive, responder, handled);
  }
  return true;
}

void ControlPlaneServer::deliver(const QPointer<QTcpSocket>& socket,
                                 const std::shared_ptr<QHttpServerResponder>& responder,
                                 const HandledRequest& handled) {
  // The client may have disconnected during the delay.
  if (!socket) return;
  const HttpResponse& response = handled.response;
  if (!responder) {
    // Half way through the body the server falls silent or hangs up: the head promises more
    // than ever arrives.
    socket->write(head(response) + response.body.left(response.body.size() / 2));
    if (handled.delivery.mode == Delivery::Mode::kDropMidBody) socket->disconnectFromHost();
    return;
  }
  responder->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
  for (const auto& [name, value] : response.headers) responder->writeHeader(name, value);
  responder->writeHeader("content-length", QByteArray::number(response.body.size()));
  responder->writeBody(response.body);
}

// Left empty because handleRequest returns true on each of its paths.
void ControlPlaneServer::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

}  // namespace nuvrel::fake

#pragma once

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTcpSocket>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "testing/control_plane/fake_control_plane.h"

namespace nuvrel::fake {

// Serves a FakeControlPlane over plain HTTP on a loopback address. The handler reaches the
// connection's socket, so the scripted faults that live below HTTP (an answer that never
// comes, a body cut off half way) run on the same listener as every other answer.
class ControlPlaneServer : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit ControlPlaneServer(FakeControlPlane& plane, QObject* parent = nullptr);
  ~ControlPlaneServer() override;

  // Listens on the loopback address and port (0 lets the system choose) and returns the port;
  // with a TLS configuration it speaks HTTPS. Refuses any address that is not loopback with
  // ArgumentError; throws StateError when the port cannot be bound.
  quint16 listenOnLoopback(quint16 port = 0,
                           const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
                           const std::optional<QSslConfiguration>& tls = std::nullopt);
  quint16 port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://" with TLS).
  QUrl origin() const;

  // Called after each answer is handed to the socket (or held back), for the terminal.
  void setObserver(std::function<void(const HttpRequest&, int status)> observer) {
    observer_ = std::move(observer);
  }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  static void deliver(const QPointer<QTcpSocket>& socket,
                      const std::shared_ptr<QHttpServerResponder>& responder,
                      const HandledRequest& handled);

  FakeControlPlane& plane_;
  QHostAddress address_;
  quint16 port_ = 0;
  bool tls_ = false;
  std::function<void(const HttpRequest&, int)> observer_;
  // Connections held open without an answer; closed when the server goes.
  std::vector<QPointer<QTcpSocket>> silenced_;
};

}  // namespace nuvrel::fake

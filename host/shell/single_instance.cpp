/*
 * Lets a new launch hand its request to the copy already running, over a local socket whose path
 * both sides build the same way. A launch should call signalRunningInstance first and listen only
 * after it gave false, since listen clears away a socket file that blocks it. Each accepted
 * connection passes a user check, gets a time limit and must send the expected word before
 * reopenRequested is emitted.
 */
#include "host/shell/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"

namespace nuvrel::host {
namespace {

constexpr int kWaitMilliseconds = 1000;
// The reader peeks one byte more than this, 17 at most, so extra bytes after the 7-byte word make
// the comparison fail.
constexpr qsizetype kMaxRequestBytes = 16;

bool peerIsThisUser(const QLocalSocket& socket) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                      &size) == 0 &&
         peer.uid == ::geteuid();
}

}  // namespace

SingleInstance::SingleInstance(QString applicationId, QObject* parent)
    : QObject(parent), applicationId_(std::move(applicationId)) {
  // Socket options take effect when listening starts, so they are set before listen can be called.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() = default;

std::optional<QString> SingleInstance::socketPath() const {
  const std::optional<QString> directory = packetTunnelRuntimeDirectory();
  if (!directory) return std::nullopt;
  return QDir(*directory).filePath(applicationId_ + QStringLiteral(".instance"));
}

bool SingleInstance::signalRunningInstance() const {
  const std::optional<QString> path = socketPath();
  if (!path) return false;
  QLocalSocket socket;
  socket.connectToServer(*path);
  if (!socket.waitForConnected(kWaitMilliseconds)) return false;
  socket.write(kReopenWord);
  const bool sent = socket.waitForBytesWritten(kWaitMilliseconds);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(kWaitMilliseconds);
  return sent;
}

bool SingleInstance::listen() {
  const std::optional<QString> path = socketPath();
  if (!path) return false;
  if (server_.listen(*path)) return true;
  // Nobody answered before this call, so a file in the way is a crashed copy's.
  if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
  QLocalServer::removeServer(*path);
  return server_.listen(*path);
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(*socket)) {
      socket->abort();
      continue;
    }
    // A peer that says nothing sensible soon is dropped.
    QTimer::singleShot(kWaitMilliseconds, socket, [socket] { socket->abort(); });
    // The handler's context is the socket, not this object, so the pointer is checked before the
    // signal is emitted.
    const QPointer<SingleInstance> self(this);
    connect(socket, &QLocalSocket::readyRead, socket, [self, socket] {
      const QByteArray request = socket->peek(kMaxRequestBytes + 1);
      const QByteArray word(kReopenWord);
      // A start such as "reo" waits for more. Peeking left it in the buffer, so the next readyRead
      // sees it again from the first byte.
      if (request.size() < word.size() && word.startsWith(request)) return;  // more to come
      socket->readAll();
      socket->abort();
      if (request == word && self) Q_EMIT self->reopenRequested();
    });
  }
}

}  // namespace nuvrel::host

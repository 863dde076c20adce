/*
 * Accepts loopback connections, cuts requests out of each connection's buffer and answers them
 * with scripted bytes. readFrom() records a complete request and takes the next queued response,
 * then answer() writes its chunks in turn and applies its ending. A keep-alive ending leads back
 * to readFrom(), which serves requests that arrived in the meantime. The connections share one
 * queue, so a response goes to whichever request is complete next, on whatever connection. All of
 * this happens in Qt callbacks, so the event loop has to run.
 */
#include "testing/support/loopback_http_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <stdexcept>

namespace nuvrel::test {

namespace {

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Headers keep their order and repeats; the closing blank line is added even when there are none.
QByteArray head(int status, const RawHeaderList& headers) {
  QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

}  // namespace

// An absent header and one with an empty value can look alike here; hasHeader() tells them apart.
QByteArray LoopbackHttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

bool LoopbackHttpRequest::hasHeader(const QByteArray& name) const {
  for (const auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

LoopbackHttpResponse LoopbackHttpResponse::reply(int status, QByteArray body,
                                                 RawHeaderList headers) {
  // Added after the caller's headers without looking for an existing one, so a Content-Length
  // passed in is sent as well.
  headers.emplace_back("Content-Length", QByteArray::number(body.size()));
  return raw(head(status, headers) + body);
}

LoopbackHttpResponse LoopbackHttpResponse::raw(QByteArray bytes) {
  LoopbackHttpResponse response;
  response.chunks_.push_back({std::chrono::milliseconds(0), std::move(bytes)});
  return response;
}

LoopbackHttpResponse LoopbackHttpResponse::silent() {
  LoopbackHttpResponse response;
  response.end_ = End::holdOpen;
  return response;
}

LoopbackHttpResponse LoopbackHttpResponse::stalledAfterHead(int status, qint64 announcedLength) {
  auto response = raw(head(status, {{"Content-Length", QByteArray::number(announcedLength)}}));
  response.end_ = End::holdOpen;
  return response;
}

LoopbackHttpResponse LoopbackHttpResponse::tooLong(qint64 bytes, bool announceLength) {
  RawHeaderList headers;
  if (announceLength) headers.emplace_back("Content-Length", QByteArray::number(bytes));
  return raw(head(200, headers) + QByteArray(bytes, 'a'));
}

LoopbackHttpResponse LoopbackHttpResponse::redirect(int status, QByteArray location) {
  return reply(status, {}, {{"Location", std::move(location)}});
}

LoopbackHttpResponse& LoopbackHttpResponse::thenAfter(std::chrono::milliseconds delay,
                                                      QByteArray bytes) {
  chunks_.push_back({delay, std::move(bytes)});
  return *this;
}

LoopbackHttpResponse& LoopbackHttpResponse::keepAlive() {
  end_ = End::keepAlive;
  return *this;
}

LoopbackHttpResponse& LoopbackHttpResponse::holdOpen() {
  end_ = End::holdOpen;
  return *this;
}

// Shared by the socket's slots and any pending chunk timer, so it lives as long as one of them
// does. The socket pointer does not own.
struct LoopbackHttpServer::Connection {
  QTcpSocket* socket = nullptr;
  int number = 0;
  // Bytes received but not yet consumed: part of a request, or several in a row.
  QByteArray buffer;
  // No further request is read while an answer is being written or held.
  bool answering = false;
  bool closed = false;
};

LoopbackHttpServer::LoopbackHttpServer()
    : server_(std::make_unique<QTcpServer>()), alive_(std::make_shared<bool>(true)) {
  // Port 0 lets the system pick a free port, which port() then reports.
  if (!server_->listen(QHostAddress::LocalHost, 0)) {
    throw std::runtime_error("loopback HTTP server cannot listen");
  }
  QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] { accept(); });
}

// Sockets destroyed with server_ may still signal a disconnect. Their slots hold a copy of this
// flag and, once it is false, leave the counters alone.
LoopbackHttpServer::~LoopbackHttpServer() { *alive_ = false; }

LoopbackHttpServer& LoopbackHttpServer::enqueue(LoopbackHttpResponse response) {
  queue_.push_back(std::move(response));
  return *this;
}

QUrl LoopbackHttpServer::url(const QString& pathAndQuery) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

quint16 LoopbackHttpServer::port() const { return server_->serverPort(); }

void LoopbackHttpServer::accept() {
  // One signal may stand for several waiting connections, so all are taken.
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->number = ++connections_;
    // Sockets are children of the server and go with it.
    QObject::connect(socket, &QTcpSocket::readyRead, socket,
                     [this, connection] { readFrom(connection); });
    // A reset arrives as an error, an orderly close as a disconnect; each counts once.
    auto closed = [this, alive = alive_, connection] {
      if (!*alive || connection->closed) return;
      connection->closed = true;
      ++closedConnections_;
    };
    QObject::connect(socket, &QTcpSocket::disconnected, socket, closed);
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, closed);
  }
}

void LoopbackHttpServer::readFrom(const std::shared_ptr<Connection>& connection) {
  // Bytes are collected even while an answer is in progress; only the parsing waits.
  connection->buffer += connection->socket->readAll();
  while (!connection->answering) {
    const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
    LoopbackHttpRequest request;
    const QList<QByteArray> requestLine = lines.front().trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    request.connection = connection->number;
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      QByteArray name = line.left(colon).trimmed();
      QByteArray value = line.mid(colon + 1).trimmed();
      // Without this header the length stays 0 and the request has no body; if it is repeated, the
      // last one counts.
      if (name.compare("content-length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Nothing is consumed until the body is complete. With a head of 60 bytes and a length of 10,
    // 74 bytes are needed; at 70 this returns, and the head is parsed again when more arrives.
    if (connection->buffer.size() < end + 4 + length) return;
    request.body = connection->buffer.mid(end + 4, length);
    // Removes just this request, so one sent right behind it stays in the buffer.
    connection->buffer.remove(0, end + 4 + length);
    requests_.push_back(std::move(request));

    LoopbackHttpResponse response = LoopbackHttpResponse::reply(404, {});
    if (!queue_.empty()) {
      response = std::move(queue_.front());
      queue_.pop_front();
    }
    // Must be set before answer(), which may finish at once and clear it again for a keep-alive
    // response.
    connection->answering = true;
    answer(connection, std::move(response), 0);
  }
}

void LoopbackHttpServer::answer(const std::shared_ptr<Connection>& connection,
                                LoopbackHttpResponse response, std::size_t chunk) {
  QTcpSocket* socket = connection->socket;
  if (chunk < response.chunks_.size()) {
    auto write = [this, connection, response, chunk]() mutable {
      connection->socket->write(response.chunks_[chunk].bytes);
      connection->socket->flush();
      answer(connection, std::move(response), chunk + 1);
    };
    const auto delay = response.chunks_[chunk].delay;
    // Chunks without a delay are written within this call, so a response made only of those is
    // finished before answer() returns.
    if (delay.count() == 0) {
      write();
    } else {
      // The socket is the timer's context, so the write is dropped if the socket is destroyed
      // first.
      QTimer::singleShot(delay, socket, std::move(write));
    }
    return;
  }
  switch (response.end_) {
    case LoopbackHttpResponse::End::close:
      socket->disconnectFromHost();
      break;
    case LoopbackHttpResponse::End::keepAlive:
      // Cleared first, because readFrom() parses nothing while it is set. The call is needed since
      // buffered bytes raise no new signal.
      connection->answering = false;
      readFrom(connection);
      break;
    case LoopbackHttpResponse::End::holdOpen:
      // The answering flag stays set, so later requests on this connection are buffered but never
      // recorded.
      break;
  }
}

}  // namespace nuvrel::test

#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace nuvrel::test {

using RawHeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

// One request as it reached the server.
struct LoopbackHttpRequest {
  QByteArray method;
  // Path and query exactly as sent.
  QByteArray target;
  RawHeaderList headers;
  QByteArray body;
  // Number of the connection it came on, from 1.
  int connection = 0;

  // The first value of the header (name compared without case), or a null array.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
};

// One scripted answer: raw chunks, each written after its own delay, then the connection is
// closed, kept for the next request, or held open without another byte.
class LoopbackHttpResponse {
 public:
  // A well-formed response with Content-Length; `headers` may repeat a name.
  static LoopbackHttpResponse reply(int status, QByteArray body, RawHeaderList headers = {});
  // Exactly these bytes.
  static LoopbackHttpResponse raw(QByteArray bytes);
  // Reads the request and never answers.
  static LoopbackHttpResponse silent();
  // Sends the head announcing `announcedLength` bytes, then nothing.
  static LoopbackHttpResponse stalledAfterHead(int status = 200, qint64 announcedLength = 100);
  // A body of `bytes` bytes; without an announced length it is sent until the close.
  static LoopbackHttpResponse tooLong(qint64 bytes, bool announceLength);
  static LoopbackHttpResponse redirect(int status, QByteArray location);

  // Appends a chunk written `delay` after the previous one.
  LoopbackHttpResponse& thenAfter(std::chrono::milliseconds delay, QByteArray bytes);
  // Keeps the connection for the next request instead of closing it.
  LoopbackHttpResponse& keepAlive();
  // Neither closes nor reads another request once the chunks are written.
  LoopbackHttpResponse& holdOpen();

 private:
  friend class LoopbackHttpServer;
  enum class End { close, keepAlive, holdOpen };
  struct Chunk {
    std::chrono::milliseconds delay;
    QByteArray bytes;
  };
  std::vector<Chunk> chunks_;
  End end_ = End::close;
};

// A raw HTTP/1.1 server on 127.0.0.1 for transport fault tests. Answers requests in arrival
// order from a queue of scripted responses; with the queue empty it answers 404. Runs on the
// Qt main loop.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  LoopbackHttpServer& enqueue(LoopbackHttpResponse response);

  // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
  QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
  quint16 port() const;

  const std::vector<LoopbackHttpRequest>& requests() const { return requests_; }
  int connectionCount() const { return connections_; }
  // Connections the client has closed so far.
  int closedConnectionCount() const { return closedConnections_; }

 private:
  struct Connection;
  void accept();
  void readFrom(const std::shared_ptr<Connection>& connection);
  void answer(const std::shared_ptr<Connection>& connection, LoopbackHttpResponse response,
              std::size_t chunk);

  std::unique_ptr<QTcpServer> server_;
  std::deque<LoopbackHttpResponse> queue_;
  std::vector<LoopbackHttpRequest> requests_;
  int connections_ = 0;
  int closedConnections_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace nuvrel::test

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QUrl>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

class QSslSocket;

namespace nuvrel::test {

// A self-signed certificate for 127.0.0.1 and localhost, made with OpenSSL when a test runs,
// so that no key is ever committed.
struct TestCertificate {
  QSslCertificate certificate;
  QSslKey key;

  // Throws std::runtime_error when OpenSSL cannot make one.
  static TestCertificate generate();

  // For a server that presents this certificate.
  QSslConfiguration serverConfiguration() const;
  // For a client that trusts this certificate and nothing else.
  QSslConfiguration clientConfiguration() const;
};

// What the server does with one request.
struct ScriptedHttpsReply {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // Reads the request and never answers (the connection stays open).
  bool silent = false;
  // Waits this long after reading the request before answering.
  std::chrono::milliseconds delay{0};

  static ScriptedHttpsReply withBody(int status, QByteArray body,
                                     QByteArray contentType = "application/json");
  static ScriptedHttpsReply silence();
  static ScriptedHttpsReply redirect(int status, QByteArray location);
};

// One request the server read.
struct ReceivedHttpsRequest {
  QByteArray method;
  QByteArray target;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
};

// An HTTPS server on 127.0.0.1 with a certificate of its own, answering each request with the
// next scripted reply (or the default one), one request per connection. Clients inject
// clientConfiguration(), which trusts this certificate and nothing else.
class LoopbackTlsServer : public QObject {
  Q_OBJECT

 public:
  LoopbackTlsServer();
  ~LoopbackTlsServer() override;

  quint16 port() const { return server_.serverPort(); }
  // "https://127.0.0.1:PORT" resolved with the path.
  QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
  QSslConfiguration clientConfiguration() const { return certificate_.clientConfiguration(); }
  // An https URL on a loopback port nothing listens on: connecting is refused.
  static QUrl refusingUrl(const QString& path = QStringLiteral("/"));
  const QSslCertificate& certificate() const { return certificate_.certificate; }

  void enqueue(ScriptedHttpsReply reply) { script_.push_back(std::move(reply)); }
  void setDefaultReply(ScriptedHttpsReply reply) { fallback_ = std::move(reply); }
  // Answers from the request itself once the script is used up (a reply that must echo a
  // nonce); replaces the default reply.
  void setResponder(std::function<ScriptedHttpsReply(const ReceivedHttpsRequest&)> responder) {
    responder_ = std::move(responder);
  }
  const std::vector<ReceivedHttpsRequest>& requests() const { return requests_; }

 private:
  void accept();
  void readFrom(QSslSocket* socket);

  TestCertificate certificate_;
  QSslServer server_;
  std::deque<ScriptedHttpsReply> script_;
  ScriptedHttpsReply fallback_ = ScriptedHttpsReply::withBody(404, {}, {});
  std::vector<ReceivedHttpsRequest> requests_;
  std::function<ScriptedHttpsReply(const ReceivedHttpsRequest&)> responder_;
};

}  // namespace nuvrel::test

#include "testing/support/loopback_tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>
#include <stdexcept>

namespace nuvrel::test {
namespace {

// Bounds head and body together: 1048576 buffered bytes still pass, one more aborts the
// connection.
constexpr qsizetype kMaxRequestBytes = 1 << 20;

// Fits only free functions that return void. That is why BIO is paired with BIO_free_all: BIO_free
// returns int and would not match the parameter.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Throwing unwinds through the unique_ptr owners, so a failure midway frees the key, certificate
// or BIO made so far.
void check(bool ok) {
  if (!ok) throw std::runtime_error("test certificate: OpenSSL failed");
}

void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr);
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a duplicate, so this one is still ours. Freeing it before the check keeps
  // a failed add from leaking it.
  X509_EXTENSION_free(extension);
  check(added == 1);
}

// The callback must return 1 on success, as the PEM_write_bio functions do.
QByteArray pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory. QByteArray copies the bytes before the BIO is
  // freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, size);
}

// A status outside the list still gets a well-formed line, such as "HTTP/1.1 302 Status"; clients
// act on the number.
QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Fills in every field first and signs last, because the signature covers them all.
TestCertificate TestCertificate::generate() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr);
  Certificate certificate(X509_new());
  check(certificate != nullptr);
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(certificate.get(), 2) == 1);
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1);
  // Starts a minute in the past, so the certificate is already valid when the first handshake
  // checks it.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60) != nullptr);
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60) != nullptr);
  // The name belongs to the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                   0) == 1);
  check(X509_set_issuer_name(certificate.get(), name) == 1);
  check(X509_set_pubkey(certificate.get(), key.get()) == 1);
  // Clients install this same certificate as their root, so it has to be a CA as well as a server
  // certificate.
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host against these entries. url() uses the IP address, so the IP entry is
  // the one it depends on.
  addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Returns the signature's size on success, hence the test for a positive number instead of 1.
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0);

  TestCertificate made;
  made.certificate = QSslCertificate(
      pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }), QSsl::Pem);
  made.key = QSslKey(pem([&](BIO* bio) {
                       return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr);
                     }),
                     QSsl::Ec, QSsl::Pem);
  // Qt reports PEM it cannot parse as a null object and throws nothing.
  check(!made.certificate.isNull() && !made.key.isNull());
  return made;
}

QSslConfiguration TestCertificate::serverConfiguration() const {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificate(certificate);
  configuration.setPrivateKey(key);
  // The server asks clients for no certificate.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  return configuration;
}

QSslConfiguration TestCertificate::clientConfiguration() const {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  // Setting the list replaces the system's roots and stops them loading on demand.
  configuration.setCaCertificates({certificate});
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return configuration;
}

ScriptedHttpsReply ScriptedHttpsReply::withBody(int status, QByteArray body,
                                                QByteArray contentType) {
  ScriptedHttpsReply reply;
  reply.status = status;
  reply.body = std::move(body);
  // An empty type adds no header at all; redirect() relies on this.
  if (!contentType.isEmpty()) reply.headers.append({"content-type", contentType});
  return reply;
}

ScriptedHttpsReply ScriptedHttpsReply::redirect(int status, QByteArray location) {
  ScriptedHttpsReply reply = withBody(status, {}, {});
  reply.headers.append({"location", std::move(location)});
  return reply;
}

QUrl LoopbackTlsServer::refusingUrl(const QString& path) {
  // The port of a server just closed: nothing else on this machine takes it that soon.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  // Has to be read before close(), after which serverPort() returns 0.
  const quint16 port = probe.serverPort();
  probe.close();
  return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)).resolved(QUrl(path));
}

ScriptedHttpsReply ScriptedHttpsReply::silence() {
  ScriptedHttpsReply reply;
  reply.silent = true;
  return reply;
}

LoopbackTlsServer::LoopbackTlsServer() : certificate_(TestCertificate::generate()) {
  server_.setSslConfiguration(certificate_.serverConfiguration());
  // QSslServer queues a socket after its handshake, and this signal follows the queueing.
  // newConnection can come earlier, when there is nothing to take yet.
  connect(&server_, &QTcpServer::pendingConnectionAvailable, this, &LoopbackTlsServer::accept);
  // Port 0 lets the system pick a free port, so servers in parallel tests don't collide; port()
  // tells which.
  if (!server_.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
    throw std::runtime_error("loopback TLS server: cannot listen");
  }
}

LoopbackTlsServer::~LoopbackTlsServer() { server_.close(); }

QUrl LoopbackTlsServer::url(const QString& pathAndQuery) const {
  QUrl origin;
  origin.setScheme(QStringLiteral("https"));
  origin.setHost(QStringLiteral("127.0.0.1"));
  origin.setPort(port());
  return origin.resolved(QUrl(pathAndQuery));
}

void LoopbackTlsServer::accept() {
  while (server_.hasPendingConnections()) {
    auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
    if (!socket) continue;
    // Moves ownership from server_ to this object; the socket is deleted on disconnect or with
    // this object.
    socket->setParent(this);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readFrom(socket); });
    // Bytes that came before the connect above have already had their readyRead, so they are read
    // now or might wait forever.
    if (socket->bytesAvailable() > 0) readFrom(socket);
  }
}

// Runs again for each batch of bytes and parses from the start each time, returning early until
// head and body are both there.
void LoopbackTlsServer::readFrom(QSslSocket* socket) {
  QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
  if (socket->property("answered").toBool()) return;
  if (buffer.size() > kMaxRequestBytes) {
    socket->abort();
    return;
  }
  socket->setProperty("buffer", buffer);
  const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return;
  ReceivedHttpsRequest request;
  // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. "GET /v1 HTTP/1.1"
  // gives method "GET" and target "/v1"; a missing part becomes empty.
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  const QList<QByteArray> start = lines.front().trimmed().split(' ');
  request.method = start.value(0);
  request.target = start.value(1);
  qsizetype length = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = lines[i].left(colon).trimmed().toLower();
    const QByteArray value = lines[i].mid(colon + 1).trimmed();
    // Without this header, or with a value that is no number, the body counts as empty. If it is
    // repeated, the last one wins.
    if (name == "content-length") length = value.toLongLong();
    request.headers.append({name, value});
  }
  // The 4 is the blank line's "\r\n\r\n". With headEnd 14 and length 5, the body starts at 18 and
  // 23 bytes are needed.
  if (buffer.size() < headEnd + 4 + length) return;
  request.body = buffer.mid(headEnd + 4, length);
  // Recorded before a reply is chosen, so silent and delayed requests show up in requests() too.
  requests_.push_back(request);
  // Later bytes on this connection are drained and ignored, so they cannot use up another scripted
  // reply.
  socket->setProperty("answered", true);

  // The script goes first, then the responder, then the fallback.
  ScriptedHttpsReply reply = fallback_;
  if (!script_.empty()) {
    reply = script_.front();
    script_.pop_front();
  } else if (responder_) {
    reply = responder_(request);
  }
  if (reply.silent) return;
  QByteArray response =
      "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  response += "content-length: " + QByteArray::number(reply.body.size()) +
              "\r\nconnection: close\r\n\r\n" + reply.body;
  // With a delay, the client may hang up first and the socket be deleted; the pointer then turns
  // null and nothing is written.
  const QPointer<QSslSocket> target(socket);
  const auto send = [target, response] {
    if (target.isNull()) return;
    target->write(response);
    // Closes only after the pending bytes have been written, so the response is not cut short.
    target->disconnectFromHost();
  };
  if (reply.delay.count() > 0) {
    QTimer::singleShot(reply.delay, socket, send);
  } else {
    send();
  }
}

}  // namespace nuvrel::test

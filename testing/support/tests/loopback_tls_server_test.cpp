/*
 * Drives the loopback server with a real Qt network client, covering trust, silence, delay,
 * redirect and refusal. get() makes one blocking request in an event loop that also serves the
 * server, since both live on the same thread. Scripted replies are used up in order, so the order
 * of the get() calls decides which reply each one meets.
 */
#include "testing/support/loopback_tls_server.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <optional>

namespace nuvrel::test {
namespace {

struct Fetched {
  QNetworkReply::NetworkError error;
  int status;
  QByteArray body;
};

// Leaving out tls keeps the system's roots. silenceMs aborts a transfer that makes no progress,
// and the 10-second timer ends the loop if finished never comes.
Fetched get(const QUrl& url, const std::optional<QSslConfiguration>& tls, int silenceMs = 5000) {
  QNetworkAccessManager network;
  QNetworkRequest request(url);
  if (tls) request.setSslConfiguration(*tls);
  request.setTransferTimeout(silenceMs);
  QNetworkReply* reply = network.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  // An aborted reply is closed and cannot be read, so its body is left empty. The status is 0 when
  // no response arrived.
  Fetched fetched{reply->error(),
                  reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                  reply->isOpen() ? reply->readAll() : QByteArray()};
  delete reply;
  return fetched;
}

TEST(LoopbackTlsServer, ServesScriptedRepliesToAClientThatTrustsOnlyItsCertificate) {
  LoopbackTlsServer server;
  server.enqueue(ScriptedHttpsReply::withBody(200, R"({"ok":true})"));
  server.enqueue(ScriptedHttpsReply::silence());

  const Fetched trusted = get(server.url("/v1/health/live"), server.clientConfiguration());
  EXPECT_EQ(trusted.error, QNetworkReply::NoError);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, R"({"ok":true})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().method, "GET");
  EXPECT_EQ(server.requests().front().target, "/v1/health/live");

  // Takes the silent reply; the short timeout of 200 ms keeps the wait brief.
  const Fetched silent = get(server.url("/"), server.clientConfiguration(), 200);
  EXPECT_NE(silent.error, QNetworkReply::NoError);
  EXPECT_EQ(silent.status, 0);

  // The system's roots do not know the certificate, and no other server's roots know it.
  EXPECT_EQ(get(server.url("/"), std::nullopt).error, QNetworkReply::SslHandshakeFailedError);
  // Both certificates carry the same name, but each server generates its own key, so trust in one
  // does not extend to the other.
  LoopbackTlsServer other;
  EXPECT_EQ(get(server.url("/"), other.clientConfiguration()).error,
            QNetworkReply::SslHandshakeFailedError);
}

TEST(LoopbackTlsServer, DelaysRedirectsAndRefusesAsScripted) {
  LoopbackTlsServer server;
  ScriptedHttpsReply late = ScriptedHttpsReply::withBody(200, "late", "text/plain");
  // 300 ms against the client's 100 ms timeout below. The reply leaves the queue when the request
  // is read, so the next request gets the redirect even though this one failed.
  late.delay = std::chrono::milliseconds(300);
  server.enqueue(late);
  server.enqueue(ScriptedHttpsReply::redirect(302, "https://127.0.0.1/elsewhere"));

  EXPECT_NE(get(server.url("/"), server.clientConfiguration(), 100).error, QNetworkReply::NoError)
      << "the reply comes after the client gave up";
  const Fetched moved = get(server.url("/"), server.clientConfiguration());
  // Only the status is checked, not what becomes of the redirect's target.
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(get(LoopbackTlsServer::refusingUrl(), server.clientConfiguration()).error,
            QNetworkReply::ConnectionRefusedError);
}

}  // namespace
}  // namespace nuvrel::test

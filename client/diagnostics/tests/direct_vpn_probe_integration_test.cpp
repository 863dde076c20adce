/*
 * Runs the direct VPN probe over real TLS against a loopback server and checks when it calls an
 * endpoint healthy. The server's responder reads the nonce from each request and answer() turns it
 * into a reply, because the probe accepts a body just if it repeats that nonce. healthy() supplies
 * the server's own TLS settings; without them the handshake fails and the probe throws instead of
 * returning false.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "base/async/scheduler.h"
#include "client/diagnostics/vpn_path_probe.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_tls_server.h"

namespace nuvrel::app {
namespace {

using test::ReceivedHttpsRequest;
using test::ScriptedHttpsReply;

// The target holds just the path and query, so a scheme and host go in front to make a full URL;
// their values don't affect the query.
QString nonceOf(const ReceivedHttpsRequest& request) {
  const QUrl url(QString::fromLatin1("https://127.0.0.1" + request.target));
  return QUrlQuery(url).queryItemValue(QStringLiteral("nonce"));
}

// version and extra go in as raw JSON text, which lets a case write a string where a number
// belongs or repeat a key.
QByteArray body(const QString& nonce, qsizetype size = 0, const char* version = "1",
                const char* extra = "") {
  QByteArray text =
      R"({"schemaVersion":)" + QByteArray(version) + R"(,"nonce":")" + nonce.toLatin1() + "\"" +
      extra +
      R"(,"magic":"nuvrel-vpn-probe","egressMatch":"matched","payload":"nuvrel-vpn-probe:)" +
      QByteArray(1007, 'x') + "\"";
  // One byte is kept for the closing brace: with 1100 bytes of text and a size of 4096 this adds
  // 2995 spaces, and the brace makes 4096. A size of 0 adds none.
  if (size > text.size() + 1) text += QByteArray(size - text.size() - 1, ' ');
  return text + "}";
}

class DirectVpnProbeTest : public ::testing::Test {
 protected:
  bool healthy(const QString& nodeId = QStringLiteral("node-7")) {
    return test::runToCompletion(directVpnProbeEndpointHealthy(
        server_.url(QStringLiteral("/")), nodeId,
        DirectProbeOptions{.scheduler = &Scheduler::defaultScheduler(),
                           .tls = server_.clientConfiguration()}));
  }

  void answer(std::function<QByteArray(const QString& nonce)> make, int status = 200) {
    server_.setResponder([make, status](const ReceivedHttpsRequest& request) {
      return ScriptedHttpsReply::withBody(status, make(nonceOf(request)));
    });
  }

  test::LoopbackTlsServer server_;
};

TEST_F(DirectVpnProbeTest, AcceptsOnlyTheExactBodyWithinFourKibibytes) {
  struct Case {
    const char* name;
    std::function<QByteArray(const QString&)> make;
    int status;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"exactly 4096 bytes", [](const QString& n) { return body(n, 4096); }, 200, true},
      {"4097 bytes", [](const QString& n) { return body(n, 4097); }, 200, false},
      {"nonce written twice",
       [](const QString& n) {
         return body(n, 0, "1", (",\"nonce\" :\"" + n.toLatin1() + "\"").constData());
       },
       200, false},
      {"nonce repeated through an escape",
       [](const QString& n) {
         // The escape u0063 is the letter c, so the key reads nonce once decoded, though its raw
         // bytes differ.
         return body(n, 0, "1", (",\"non\\u0063e\":\"" + n.toLatin1() + "\"").constData());
       },
       200, false},
      {"schemaVersion as text", [](const QString& n) { return body(n, 0, "\"1\""); }, 200, false},
      {"another nonce", [](const QString&) { return body(QString(32, QLatin1Char('0'))); }, 200,
       false},
      {"not 200", [](const QString& n) { return body(n); }, 503, false},
      {"not UTF-8", [](const QString& n) { return body(n).replace("matched", "m\xff"); }, 200,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.make, c.status);
    EXPECT_EQ(healthy(), c.healthy);
  }
}

TEST_F(DirectVpnProbeTest, SendsAnEncodedQueryAndNeverFollowsARedirect) {
  answer([](const QString& n) { return body(n); });
  EXPECT_TRUE(healthy(QStringLiteral("a+b&c=d#e é")));
  const QByteArray target = server_.requests().back().target;
  EXPECT_TRUE(target.startsWith("/v1/diagnostics/vpn-probe?nonce=")) << target.constData();
  EXPECT_TRUE(target.contains("&nodeId=a%2Bb%26c%3Dd%23e%20%C3%A9&schemaVersion=1"))
      << target.constData();

  ScriptedHttpsReply redirect = ScriptedHttpsReply::withBody(302, {});
  redirect.headers.append({"location", server_.url(QStringLiteral("/elsewhere")).toEncoded()});
  server_.enqueue(redirect);
  // This count tells a refused redirect from a followed one: following it would add a second
  // request, for /elsewhere.
  const std::size_t before = server_.requests().size();
  EXPECT_FALSE(healthy());
  EXPECT_EQ(server_.requests().size(), before + 1);
}

TEST_F(DirectVpnProbeTest, PlainHttpSendsNothingAndAFailedHandshakePropagates) {
  // Plain HTTP gives false, whereas the failed handshake below throws. In neither case does a
  // request reach the server.
  EXPECT_FALSE(test::runToCompletion(directVpnProbeEndpointHealthy(
      QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("node-7"))));
  // Default trust does not know the loopback certificate.
  EXPECT_ANY_THROW(test::runToCompletion(
      directVpnProbeEndpointHealthy(server_.url(QStringLiteral("/")), QStringLiteral("node-7"))));
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace nuvrel::app

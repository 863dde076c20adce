/*
 * Runs the real check transport against a TLS server on loopback, with LoopbackGuard in between,
 * and verifies how certificate errors, refused ports, redirects, unsuitable traces and closing are
 * reported. The server's replies are scripted before each request, and the Qt event loop must be
 * run for a future to become ready.
 */
#include <gtest/gtest.h>

#include "client/diagnostics/connection_check_transport.h"
#include "client/diagnostics/tests/check_fakes.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_tls_server.h"

namespace nuvrel::app {
namespace {

using Kind = CheckTransportFailure::Kind;
using nuvrel::test::ScriptedHttpsReply;

class CheckTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::LoopbackGuard> transport(bool trusted = true) {
    IoConnectionCheckTransportOptions options;
    options.lookup = test::loopbackLookup;
    // Without the server's client configuration the default TLS settings apply, and these do not
    // accept its certificate.
    if (trusted) options.tls = server_.clientConfiguration();
    return std::make_shared<test::LoopbackGuard>(
        std::make_shared<IoConnectionCheckTransport>(std::move(options)));
  }

  // The kind of the transport failure behind `future`'s failure, and its phase.
  template <class T>
  static std::pair<std::optional<Kind>, QString> failureOf(const Future<T>& future) {
    // Waits first, because the result is read only once the future is ready. A failure may come
    // wrapped, and then the kind is taken from the inner exception and the phase from the wrapper.
    // A bare failure has an empty phase, and a success has no kind.
    nuvrel::test::runQtLoopUntil([&] { return future.isReady(); });
    try {
      future.result();
    } catch (const ObservedTransportFailure& observed) {
      try {
        std::rethrow_exception(observed.inner());
      } catch (const CheckTransportFailure& failure) {
        return {failure.kind(), observed.phase()};
      }
    } catch (const CheckTransportFailure& failure) {
      return {failure.kind(), QString()};
    } catch (...) {
    }
    return {std::nullopt, QString()};
  }

  nuvrel::test::LoopbackTlsServer server_;
};

TEST_F(CheckTransportTest, ASelfSignedCertificateIsACertificateFailure) {
  server_.setDefaultReply(ScriptedHttpsReply::withBody(200, "{}"));
  const auto [kind, phase] = failureOf(transport(false)->https(server_.url("/v1/models")));
  EXPECT_EQ(kind, Kind::kTls);
  EXPECT_EQ(phase, QStringLiteral("httpGetUrl"));
  // The handshake fails before any HTTP request is sent, so the server must have seen none.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CheckTransportTest, ARefusedPortIsASocketFailure) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  // Read while still listening, since a closed QTcpServer reports port 0. Closing it then leaves a
  // port that was just free and refuses connections.
  const quint16 port = closed.serverPort();
  closed.close();
  const auto [kind, phase] =
      failureOf(transport()->https(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port))));
  EXPECT_EQ(kind, Kind::kSocket);
}

TEST_F(CheckTransportTest, TheStatusOfARedirectIsReturnedWithoutFollowingIt) {
  server_.enqueue(ScriptedHttpsReply::redirect(302, server_.url("/elsewhere").toEncoded()));
  // Following the redirect would end in this 200, so a result of 302 proves that it was not
  // followed.
  server_.setDefaultReply(ScriptedHttpsReply::withBody(200, "{}"));
  EXPECT_EQ(nuvrel::test::runToCompletion(transport()->https(server_.url("/"))), 302);
  // Gives a stray second request the chance to arrive before the requests are counted.
  nuvrel::test::drainMainLoop();
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CheckTransportTest, TracesMustBeSmallPlainText) {
  server_.enqueue(ScriptedHttpsReply::withBody(200, "fl=1\nloc=US\ncolo=LAX\n", "text/plain"));
  EXPECT_EQ(nuvrel::test::runToCompletion(transport()->traceBody(server_.url("/cdn-cgi/trace"))),
            QStringLiteral("fl=1\nloc=US\ncolo=LAX\n"));
  // Each reply breaks one rule: a body of 2049 bytes, a type other than plain text, and a status
  // of 404. All three must end in FormatError and not in a transport failure.
  for (const ScriptedHttpsReply& reply :
       {ScriptedHttpsReply::withBody(200, QByteArray(2049, 'a'), "text/plain; charset=utf-8"),
        ScriptedHttpsReply::withBody(200, "loc=US\n", "text/html"),
        ScriptedHttpsReply::withBody(404, "loc=US\n", "text/plain")}) {
    server_.enqueue(reply);
    // Held in a variable so that the transport lives until the body is ready.
    const auto t = transport();
    Future<QString> body = t->traceBody(server_.url("/cdn-cgi/trace"));
    nuvrel::test::runQtLoopUntil([&] { return body.isReady(); });
    EXPECT_THROW(body.result(), FormatError);
  }
}

TEST_F(CheckTransportTest, CloseEndsWhatIsInFlight) {
  server_.setDefaultReply(ScriptedHttpsReply::silence());
  auto t = transport();
  Future<int> pending = t->https(server_.url("/"));
  // Lets the request get under way, so that close() acts on one in flight.
  nuvrel::test::drainMainLoop();
  t->close();
  nuvrel::test::runQtLoopUntil([&] { return pending.isReady(); });
  EXPECT_THROW(pending.result(), CheckCancelled);
  // Closing is final: even a loopback name the guard lets through is refused afterwards.
  EXPECT_THROW(nuvrel::test::runToCompletion(t->lookup(QStringLiteral("localhost"))),
               CheckCancelled);
}

}  // namespace
}  // namespace nuvrel::app

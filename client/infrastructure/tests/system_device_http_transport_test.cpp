/*
 * Checks the device transport over real sockets against a loopback server that plays back queued
 * answers. A typical test queues an answer, sends, runs the event loop until the future completes,
 * and then compares the result, the failure code or what the server recorded. The server's
 * connection counts show whether a connection was reused, replaced or aborted. Timing tests are
 * built around kSilence: a stalled answer exceeds it, a slow but acceptable one pauses for half of
 * it.
 */
#include "client/infrastructure/system_device_http_transport.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "base/async/scheduler.h"
#include "client/infrastructure/device_failure.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_http_server.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpResponse;
using test::LoopbackHttpServer;

constexpr auto kSilence = 300ms;
const QString kRequestId = QStringLiteral("0123456789abcdef0123456789abcdef");

class SystemDeviceHttpTransportTest : public ::testing::Test {
 protected:
  // The path carries a query so that the recorded target shows whether both reach the wire. A
  // failed exchange leaves this helper as an exception.
  DeviceHttpResult send(const QString& method = QStringLiteral("GET"), const QString& body = {}) {
    return test::runToCompletion(transport_.send(method, server_.url(QStringLiteral("/v1/x?a=b")),
                                                 body, {{"authorization", "Bearer t"}}));
  }

  // Returns "none" when the send succeeds, so an unexpected success appears as a plain mismatch in
  // the comparison.
  std::string failureCode() {
    try {
      send();
    } catch (const DeviceFailure& failure) {
      return failure.code();
    }
    return "none";
  }

  LoopbackHttpServer server_;
  // Declared after the server, so it is destroyed first, while the server it talks to still
  // exists.
  SystemDeviceHttpTransport transport_{Scheduler::defaultScheduler(),
                                       HttpExchangeLimits{2000ms, kSilence, kSilence, 65536}};
};

TEST_F(SystemDeviceHttpTransportTest, SendsTheRequestAndReturnsStatusBodyAndRequestId) {
  server_.enqueue(LoopbackHttpResponse::reply(201, R"({"ok":true})",
                                              {{"x-request-id", kRequestId.toLatin1()}}));
  const DeviceHttpResult result = send(QStringLiteral("POST"), QStringLiteral(R"({"a":"é"})"));
  EXPECT_EQ(result, (DeviceHttpResult{kRequestId, 201, QStringLiteral(R"({"ok":true})")}));
  // Must stop the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto& request = server_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/x?a=b");
  EXPECT_EQ(request.header("authorization"), "Bearer t");
  // The é makes the encoding visible: it is two bytes in UTF-8 and would be a single byte in
  // Latin-1.
  EXPECT_EQ(request.body, QStringLiteral(R"({"a":"é"})").toUtf8());
  EXPECT_FALSE(request.hasHeader("cookie"));
}

TEST_F(SystemDeviceHttpTransportTest, RequestIdOnlyWhenWellFormed) {
  // In order: upper-case digits, 31 digits instead of 32, a valid id sent twice and so joined into
  // one longer value, and no header at all.
  const std::vector<test::RawHeaderList> cases = {
      {{"x-request-id", "0123456789ABCDEF0123456789ABCDEF"}},
      {{"x-request-id", "0123456789abcdef0123456789abcde"}},
      {{"x-request-id", kRequestId.toLatin1()}, {"x-request-id", kRequestId.toLatin1()}},
      {},
  };
  for (const auto& headers : cases) {
    server_.enqueue(LoopbackHttpResponse::reply(200, "{}", headers));
    EXPECT_EQ(send().requestId, std::nullopt);
  }
}

TEST_F(SystemDeviceHttpTransportTest, ErrorStatusesAndRedirectsAreResultsAndNotFollowed) {
  server_.enqueue(LoopbackHttpResponse::reply(503, R"({"error":{}})"));
  EXPECT_EQ(send().statusCode, 503);
  server_.enqueue(LoopbackHttpResponse::redirect(302, server_.url("/elsewhere").toEncoded()));
  EXPECT_EQ(send().statusCode, 302);
  // One request for the 503 and one for the 302; a followed redirect would add a third.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(SystemDeviceHttpTransportTest, FaultsMapToTheirCodes) {
  struct Case {
    const char* name;
    LoopbackHttpResponse response;
    std::string code;
  };
  // In the case that is not UTF-8, 0xC3 opens a two-byte sequence, but 0x28 is not a continuation
  // byte, so decoding fails although the exchange itself was complete.
  const std::vector<Case> cases = {
      {"silent", LoopbackHttpResponse::silent(), "device.unavailable"},
      {"stalled after head", LoopbackHttpResponse::stalledAfterHead(), "device.unavailable"},
      {"announced too long", LoopbackHttpResponse::tooLong(65537, true), "device.response_invalid"},
      {"too long until close", LoopbackHttpResponse::tooLong(70000, false),
       "device.response_invalid"},
      {"not UTF-8", LoopbackHttpResponse::reply(200, "\xc3\x28"), "device.unavailable"},
      {"closed mid-body",
       LoopbackHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       "device.unavailable"},
  };
  for (const auto& testCase : cases) {
    server_.enqueue(testCase.response);
    EXPECT_EQ(failureCode(), testCase.code) << testCase.name;
  }
}

TEST_F(SystemDeviceHttpTransportTest, AFailedRequestIsAbortedOnTheWire) {
  server_.enqueue(LoopbackHttpResponse::stalledAfterHead());
  EXPECT_EQ(failureCode(), "device.unavailable");
  // The server learns of the abort only through its own socket events, so the loop has to run
  // until the close is counted. The count is cumulative, hence 1 here and 2 below.
  test::runQtLoopUntil([&] { return server_.closedConnectionCount() == 1; });
  // A body without a length that never ends.
  server_.enqueue(LoopbackHttpResponse::tooLong(70000, false).holdOpen());
  EXPECT_EQ(failureCode(), "device.response_invalid");
  test::runQtLoopUntil([&] { return server_.closedConnectionCount() == 2; });
}

TEST_F(SystemDeviceHttpTransportTest, BodyOfExactlyTheCapIsAccepted) {
  // The cap is inclusive: 65536 bytes pass, while the 65537 of the fault cases are refused.
  server_.enqueue(LoopbackHttpResponse::tooLong(65536, false));
  EXPECT_EQ(send().body.size(), 65536);
}

TEST_F(SystemDeviceHttpTransportTest, EachChunkRestartsTheSilenceTimer) {
  auto response = LoopbackHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  // Five pauses of 150 ms add up to 750 ms, well past the 300 ms limit. The body arrives whole
  // only if the timer starts again with each chunk.
  for (const char* chunk : {"a", "b", "c", "d", "e"}) response.thenAfter(kSilence / 2, chunk);
  // With the connection held open, the end of the body must be recognised from Content-Length and
  // not from a close.
  server_.enqueue(response.holdOpen());
  EXPECT_EQ(send().body, QStringLiteral("abcde"));
}

TEST_F(SystemDeviceHttpTransportTest, RefusedConnectionIsUnavailable) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const QUrl closed(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
  probe.close();
  try {
    test::runToCompletion(transport_.send(QStringLiteral("GET"), closed, {}, {}));
    // Without this line a send that unexpectedly succeeded would let the test pass.
    FAIL() << "no failure";
  } catch (const DeviceFailure& failure) {
    EXPECT_EQ(failure.code(), "device.unavailable");
  }
}

TEST_F(SystemDeviceHttpTransportTest, NetworkChangeDropsThePoolButNotRepliesInFlight) {
  // Kept alive so that the connection stays in the manager's pool for the second request to reuse.
  server_.enqueue(LoopbackHttpResponse::reply(200, "{}").keepAlive());
  send();
  auto slow = LoopbackHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  server_.enqueue(slow.thenAfter(kSilence / 2, "{}").keepAlive());
  Future<DeviceHttpResult> inFlight = transport_.send(QStringLiteral("GET"), server_.url(), {}, {});
  // Waits until the server has the second request. Only then is it certainly in flight when the
  // network change comes.
  test::runQtLoopUntil([&] { return server_.requests().size() == 2; });
  EXPECT_EQ(server_.connectionCount(), 1);  // the pooled connection was reused

  transport_.networkChanged();
  EXPECT_EQ(transport_.generation(), 1u);
  // The exchange holds its own reference to the old manager, so its reply still arrives after the
  // pool has let go of it.
  EXPECT_EQ(test::runToCompletion(inFlight).body, QStringLiteral("{}"));

  server_.enqueue(LoopbackHttpResponse::reply(200, "{}"));
  send();
  // The new manager starts with an empty pool and has to open a second connection, even though the
  // first was kept alive.
  EXPECT_EQ(server_.connectionCount(), 2);
  // The old connection goes with its manager once the slow exchange has ended. At least one close
  // is expected, not exactly one, as the second connection may have closed by then too.
  test::runQtLoopUntil([&] { return server_.closedConnectionCount() >= 1; });
}

TEST_F(SystemDeviceHttpTransportTest, ClosedTransportFailsWithoutARequest) {
  transport_.close();
  EXPECT_EQ(transport_.generation(), 1u);
  // The failure alone would not show that nothing was sent, so the server's empty request list is
  // checked as well.
  EXPECT_EQ(failureCode(), "device.unavailable");
  EXPECT_TRUE(server_.requests().empty());
}

// Tests the server helper itself with a bare socket, because the abort test above relies on its
// count of closed connections.
TEST(LoopbackHttpServerTest, CountsConnectionsTheClientCloses) {
  LoopbackHttpServer server;
  server.enqueue(LoopbackHttpResponse::silent());
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, server.port());
  // Blocks without running the event loop. That is enough here, as the operating system completes
  // the handshake for a listening socket.
  ASSERT_TRUE(client.waitForConnected(2000));
  client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // write() only fills the socket's buffer; the request goes out and is recorded while this loop
  // runs.
  test::runQtLoopUntil([&] { return server.requests().size() == 1; });
  client.abort();
  test::runQtLoopUntil([&] { return server.closedConnectionCount() == 1; });
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Runs the transport against an HTTP server on the loopback interface and checks both the result
 * and what reached the wire. A test typically enqueues the server's reply first, then posts and
 * runs the Qt loop until the future settles, and last looks at the requests or connections the
 * server recorded. A failed exchange surfaces as an exception out of that wait, which the fixture
 * can turn into its code string. One test puts its own scheduler under the transport to count
 * timers still armed.
 */
#include "client/infrastructure/system_http_transport.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <memory>

#include "base/async/scheduler.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_http_server.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpResponse;
using test::LoopbackHttpServer;

// Halved to 150 ms where a reply must come late yet stay inside the limit.
constexpr auto kSilence = 300ms;
// The letters matter: with digits alone, the upper-case variant tested below would equal the
// accepted form.
const QByteArray kRequestId = "0123456789abcdef0123456789abcdef";

class SystemHttpTransportTest : public ::testing::Test {
 protected:
  HttpPostResult post() {
    return test::runToCompletion(
        transport_.post(server_.url(QStringLiteral("/v1/auth/sessions/revoke")), "{}",
                        {{"authorization", "Bearer t"}}));
  }

  // "none" means the post succeeded. An exception of another type is not caught here and fails the
  // test.
  std::string failureCode() {
    try {
      post();
    } catch (const SignInTransportFailure& failure) {
      return failure.code();
    }
    return "none";
  }

  // Declared before the transport, so the transport is destroyed first, while the server still
  // exists.
  LoopbackHttpServer server_;
  SystemHttpTransport transport_{Scheduler::defaultScheduler(),
                                 HttpExchangeLimits{2000ms, kSilence, kSilence, 65536}};
};

TEST_F(SystemHttpTransportTest, PostsTheBodyWithExactlyTheGivenHeaders) {
  server_.enqueue(LoopbackHttpResponse::reply(204, {}, {{"x-request-id", kRequestId}}));
  EXPECT_EQ(post(), (HttpPostResult{204, QString(), QString::fromLatin1(kRequestId)}));
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto& request = server_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/auth/sessions/revoke");
  EXPECT_EQ(request.header("authorization"), "Bearer t");
  EXPECT_EQ(request.body, "{}");
  EXPECT_FALSE(request.hasHeader("cookie"));
}

TEST_F(SystemHttpTransportTest, RequestIdOnlyWhenItOccursOnceInTheServiceForm) {
  const std::vector<std::pair<test::RawHeaderList, std::optional<QString>>> cases = {
      {{{"x-request-id", kRequestId}}, QString::fromLatin1(kRequestId)},
      {{{"x-request-id", kRequestId}, {"x-request-id", kRequestId}}, std::nullopt},
      {{{"x-request-id", kRequestId.toUpper()}}, std::nullopt},
  };
  for (const auto& [headers, expected] : cases) {
    server_.enqueue(LoopbackHttpResponse::reply(200, "{}", headers));
    // A rejected id leaves the exchange itself successful: post() returns and only requestId is
    // empty, even when the two repeated values are equal.
    EXPECT_EQ(post().requestId, expected);
  }
}

TEST_F(SystemHttpTransportTest, LimitsAndFaultsFailWithTheSignInCodes) {
  struct Case {
    const char* name;
    LoopbackHttpResponse response;
    std::string code;
  };
  // The size case is one byte over the fixture's 65536 limit. In the UTF-8 case 0xC3 opens a
  // two-byte sequence, but 0x28 is no continuation byte.
  const std::vector<Case> cases = {
      {"silent", LoopbackHttpResponse::silent(), "auth.unavailable"},
      {"body silence", LoopbackHttpResponse::stalledAfterHead(), "auth.unavailable"},
      {"65,537 bytes", LoopbackHttpResponse::tooLong(65537, false), "auth.response_invalid"},
      {"not UTF-8", LoopbackHttpResponse::reply(200, "\xc3\x28"), "auth.unavailable"},
  };
  for (const auto& testCase : cases) {
    server_.enqueue(testCase.response);
    EXPECT_EQ(failureCode(), testCase.code) << testCase.name;
  }
  // The limit is inclusive: exactly 65536 bytes still arrive whole.
  server_.enqueue(LoopbackHttpResponse::tooLong(65536, false));
  EXPECT_EQ(post().body.size(), 65536);
}

TEST_F(SystemHttpTransportTest, RedirectIsReturnedAndNotFollowed) {
  server_.enqueue(LoopbackHttpResponse::redirect(302, server_.url("/elsewhere").toEncoded()));
  EXPECT_EQ(post().statusCode, 302);
  // The redirect target is on this same server, so following it would show up as a second request.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SystemHttpTransportTest, NetworkChangeLetsTheRequestFinishAndTheNextUsesANewManager) {
  // The head promises two bytes that follow 150 ms later, which holds the request open without
  // reaching the 300 ms silence limit.
  auto slow = LoopbackHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  server_.enqueue(slow.thenAfter(kSilence / 2, "{}").keepAlive());
  Future<HttpPostResult> inFlight = transport_.post(server_.url(), "{}", {});
  // Waits until the server has the request, so that the network change meets an exchange truly in
  // flight.
  test::runQtLoopUntil([&] { return server_.requests().size() == 1; });
  transport_.networkChanged();
  EXPECT_EQ(transport_.generation(), 1u);
  EXPECT_EQ(test::runToCompletion(inFlight).body, QStringLiteral("{}"));
  server_.enqueue(LoopbackHttpResponse::reply(200, "{}"));
  post();
  // The first reply kept its connection alive, so a count of 2 shows that the second post did not
  // reuse it.
  EXPECT_EQ(server_.connectionCount(), 2);
}

// The real loop's timers, counted while armed: fired or called off, each leaves the count.
class CountingScheduler final : public Scheduler {
 public:
  void enqueue(std::function<void()> task) override { real_.enqueue(std::move(task)); }
  Future<void> delay(std::chrono::milliseconds duration) override {
    return cancellableDelay(duration).elapsed();
  }
  CancellableDelay cancellableDelay(std::chrono::milliseconds duration) override {
    CancellableDelay inner = real_.cancellableDelay(duration);
    ++*armed_;
    // The callback owns a share of the counter, so it may run even after this scheduler is gone.
    inner.elapsed().then([armed = armed_](const Future<void>&) { --*armed; });
    return inner;
  }
  Clock::time_point now() const override { return real_.now(); }
  int armed() const { return *armed_; }

 private:
  QtScheduler real_;
  std::shared_ptr<int> armed_ = std::make_shared<int>(0);
};

// A finished exchange leaves none of its phase timers behind to wake the idle app later:
// neither after an answer nor after a refused connection.
TEST_F(SystemHttpTransportTest, AFinishedExchangeLeavesNoTimerArmed) {
  CountingScheduler scheduler;
  // Limits of 15 s do not expire during the test, so a count of zero means the timers were called
  // off, not fired.
  SystemHttpTransport transport(scheduler, HttpExchangeLimits{15s, 15s, 15s, 65536});
  server_.enqueue(LoopbackHttpResponse::reply(204, {}, {{"x-request-id", kRequestId}}));
  EXPECT_EQ(test::runToCompletion(transport.post(server_.url(), "{}", {})).statusCode, 204);
  // Lets callbacks still queued on the loop lower the count before it is read.
  test::drainMainLoop();
  EXPECT_EQ(scheduler.armed(), 0);

  // A loopback port that was just free: nothing listens there now.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const QUrl refused(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
  probe.close();
  EXPECT_THROW(test::runToCompletion(transport.post(refused, "{}", {})), SignInTransportFailure);
  test::drainMainLoop();
  EXPECT_EQ(scheduler.armed(), 0);
}

TEST_F(SystemHttpTransportTest, NothingConnectsAfterClose) {
  transport_.close();
  EXPECT_EQ(failureCode(), "auth.unavailable");
  // The failure must come from the closed transport itself, before any connection is opened.
  EXPECT_EQ(server_.connectionCount(), 0);
}

}  // namespace
}  // namespace nuvrel::app

// Every HTTP status the service answers reaches the decoder through both real transports with
// its status, body and request id; only failures of the exchange itself are failures.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <string>
#include <variant>

#include "base/async/scheduler.h"
#include "base/json.h"
#include "client/infrastructure/device_failure.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/infrastructure/system_http_transport.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_http_server.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpResponse;
using test::LoopbackHttpServer;

// Used for both the head limit and the body silence limit, so a silent server costs a test about
// 300 ms.
constexpr auto kSilence = 300ms;
const QByteArray kRequestId = "0123456789abcdef0123456789abcdef";

// Common shape for HttpPostResult and DeviceHttpResult. Their members are ordered differently, so
// each adapter below copies them by name.
struct Answer {
  int status = 0;
  QString body;
  std::optional<QString> requestId;
};

// What the caller gets: the answer, or the failure code of the transport.
using Outcome = std::variant<Answer, std::string>;

// One of the two transports, behind one call.
struct TransportUnderTest {
  // Becomes part of the test name, so it must hold only characters that GoogleTest accepts there.
  const char* name;
  // Blocks until the exchange has ended. The callable owns its transport through the capture.
  std::function<Outcome(QUrl)> send;
  std::string unavailable;
  std::string tooLarge;
};

// Open, head, body silence and body cap, in that order. The cap is why the oversized cases below
// send 65537 and 70000 bytes.
const HttpExchangeLimits kLimits{2000ms, kSilence, kSilence, 65536};

// The transport sits behind a shared_ptr because std::function needs a copyable callable and the
// transport's pool cannot be copied. The captured pointer also keeps it alive after this factory
// returns.
TransportUnderTest signInTransport() {
  auto transport = std::make_shared<SystemHttpTransport>(Scheduler::defaultScheduler(), kLimits);
  return {"SystemHttpTransport",
          [transport](QUrl url) -> Outcome {
            try {
              const HttpPostResult result = test::runToCompletion(
                  transport->post(std::move(url), "{}", {{"content-type", "application/json"}}));
              return Answer{result.statusCode, result.body, result.requestId};
            } catch (const SignInTransportFailure& failure) {
              // Only the transport's own failure type becomes a code. An HttpExchangeFailure that
              // slipped through unmapped would escape this handler and fail the test.
              return failure.code();
            }
          },
          "auth.unavailable", "auth.response_invalid"};
}

// The device counterpart of signInTransport(). It passes strings where the sign-in side passes
// bytes, so the same {} body also goes through the encoding in send().
TransportUnderTest deviceTransport() {
  auto transport =
      std::make_shared<SystemDeviceHttpTransport>(Scheduler::defaultScheduler(), kLimits);
  return {"SystemDeviceHttpTransport",
          [transport](QUrl url) -> Outcome {
            try {
              const DeviceHttpResult result = test::runToCompletion(
                  transport->send(QStringLiteral("POST"), std::move(url), QStringLiteral("{}"),
                                  {{"authorization", "Bearer t"}}));
              return Answer{result.statusCode, result.body, result.requestId};
            } catch (const DeviceFailure& failure) {
              return failure.code();
            }
          },
          "device.unavailable", "device.response_invalid"};
}

// The service's error body.
QByteArray errorBody(const QString& code) {
  return QByteArray::fromStdString(
      writeJson(Value(ValueMap{{"error", ValueMap{{"code", code.toStdString()},
                                                  {"message", "Refused."},
                                                  {"requestId", kRequestId.toStdString()},
                                                  {"details", ValueList{}}}}}),
                JsonStyle::Compact));
}

// The code the decoder reads from a body of the service's error shape, or none.
std::optional<QString> decodedCode(const QString& body) {
  try {
    const Value value = parseJson(body.toStdString());
    const Value* error = value.get("error");
    const Value* code = error != nullptr ? error->get("code") : nullptr;
    // A missing error object leaves code null as well, so a missing error, a missing code and a
    // code that is not a string all end here.
    if (code == nullptr || !code->isString()) return std::nullopt;
    return QString::fromStdString(code->asString());
  } catch (const Failure&) {
    return std::nullopt;
  }
}

struct StatusRow {
  int status;
  const char* code;
};

// QNetworkReply reports statuses from 400 up as network errors even when the answer is complete.
// These rows check that such an answer is still delivered as an answer. The last three share one
// code, so only the status comparison tells them apart.
const std::vector<StatusRow>& statusRows() {
  static const std::vector<StatusRow> rows = {
      {200, "ok"},
      {201, "ok"},
      {202, "ok"},
      {400, "login.invalid"},
      {401, "authentication.token_invalid"},
      {403, "signup.registration_closed"},
      {404, "connection.not_found"},
      {405, "request.method_not_allowed"},
      {409, "connection.conflict"},
      {410, "connection.gone"},
      {412, "request.precondition_failed"},
      {413, "request.too_large"},
      {415, "request.unsupported_media_type"},
      {422, "request.validation_failed"},
      {429, "request.rate_limited"},
      {500, "internal_error"},
      {502, "connection.service_unavailable"},
      {503, "connection.service_unavailable"},
      {504, "connection.service_unavailable"},
  };
  return rows;
}

// The parameter is a factory function, not a transport: parameters are fixed when the tests are
// registered, while the fixture calls the factory again for each test and so gets a fresh
// transport and pool.
class HttpStatusTableTest : public ::testing::TestWithParam<TransportUnderTest (*)()> {
 protected:
  TransportUnderTest transport_ = GetParam()();
  LoopbackHttpServer server_;
};

TEST_P(HttpStatusTableTest, EveryStatusReachesTheDecoderWithItsCodeAndRequestId) {
  for (const StatusRow& row : statusRows()) {
    SCOPED_TRACE(row.status);
    const QByteArray body = errorBody(QLatin1String(row.code));
    // Queued before sending, because send() does not return until the exchange has ended.
    server_.enqueue(LoopbackHttpResponse::reply(row.status, body, {{"x-request-id", kRequestId}}));
    const Outcome outcome = transport_.send(server_.url(QStringLiteral("/v2/x")));
    // The streamed text is evaluated only if the assertion fails, which is when the outcome holds
    // the string that std::get asks for.
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome)) << std::get<std::string>(outcome);
    const Answer& answer = std::get<Answer>(outcome);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, QString::fromUtf8(body));
    EXPECT_EQ(decodedCode(answer.body), std::optional<QString>(QLatin1String(row.code)));
    EXPECT_EQ(answer.requestId, std::optional<QString>(QString::fromLatin1(kRequestId)));
  }
  // One request per row, 19 in all; a transport that retried error statuses would raise the count.
  EXPECT_EQ(server_.requests().size(), statusRows().size());
}

TEST_P(HttpStatusTableTest, NoContentArrivesWithItsRequestId) {
  // A 204 has no body, so this checks that an empty body counts as a complete answer and not as a
  // broken exchange.
  server_.enqueue(LoopbackHttpResponse::reply(204, {}, {{"x-request-id", kRequestId}}));
  const Outcome outcome = transport_.send(server_.url());
  ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
  EXPECT_EQ(std::get<Answer>(outcome).status, 204);
  EXPECT_TRUE(std::get<Answer>(outcome).body.isEmpty());
  EXPECT_EQ(std::get<Answer>(outcome).requestId,
            std::optional<QString>(QString::fromLatin1(kRequestId)));
}

TEST_P(HttpStatusTableTest, RedirectsAreReturnedAndNeverFollowed) {
  for (const int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    // The server is shared by the three rounds, so its request count starts at 0, 1 and 2; each
    // round compares against its own start.
    const std::size_t before = server_.requests().size();
    const QByteArray body = errorBody(QStringLiteral("request.moved"));
    // Location points back to this same server, so a followed redirect would show up in its
    // request list. Content-Length is computed from the body to make the answer complete.
    server_.enqueue(LoopbackHttpResponse::raw(
        "HTTP/1.1 " + QByteArray::number(status) + " Moved\r\nLocation: " +
        server_.url(QStringLiteral("/elsewhere")).toEncoded() + "\r\nx-request-id: " + kRequestId +
        "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body));
    const Outcome outcome = transport_.send(server_.url(QStringLiteral("/v2/x")));
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome)) << std::get<std::string>(outcome);
    const Answer& answer = std::get<Answer>(outcome);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(decodedCode(answer.body), std::optional<QString>(QStringLiteral("request.moved")));
    EXPECT_EQ(answer.requestId, std::optional<QString>(QString::fromLatin1(kRequestId)));
    // Give a followed redirect the time to arrive.
    QEventLoop wait;
    // A nested event loop instead of a sleep: Qt sockets make progress only while events are
    // processed, so a sleeping thread would hide a followed redirect.
    QTimer::singleShot(100ms, &wait, &QEventLoop::quit);
    wait.exec();
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(server_.requests().back().target, "/v2/x");
  }
}

TEST_P(HttpStatusTableTest, FailuresOfTheExchangeItselfAreFailures) {
  struct Case {
    const char* name;
    LoopbackHttpResponse response;
    bool tooLarge;
  };
  const QByteArray body = errorBody(QStringLiteral("login.invalid"));
  // The status alone does not make an answer. The first case delivers the whole head of a 400 but
  // only 20 of the 500 announced bytes, and must come out as unavailable. The silent case runs
  // into the head limit, and the one that stalls after its head runs into the body silence limit.
  // 65537 is a single byte over the cap.
  const std::vector<Case> cases = {
      {"closed mid-body of a 400",
       LoopbackHttpResponse::raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 500\r\n\r\n" +
                                 body.left(20)),
       false},
      {"closed mid-body of a 200",
       LoopbackHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), false},
      {"silent", LoopbackHttpResponse::silent(), false},
      {"silent after the head of a 503", LoopbackHttpResponse::stalledAfterHead(503), false},
      {"oversized 400", LoopbackHttpResponse::tooLong(65537, true), true},
      {"oversized until the close", LoopbackHttpResponse::tooLong(70000, false), true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    server_.enqueue(testCase.response);
    const Outcome outcome = transport_.send(server_.url());
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome),
              testCase.tooLarge ? transport_.tooLarge : transport_.unavailable);
  }
}

TEST_P(HttpStatusTableTest, RefusedConnectionIsUnavailable) {
  // Port 0 lets the system pick a free port. It is read before close(), since serverPort() returns
  // 0 once the server stops listening, and afterwards nothing accepts connections there.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const QUrl closed(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
  probe.close();
  const Outcome outcome = transport_.send(closed);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), transport_.unavailable);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, HttpStatusTableTest,
                         ::testing::Values(&signInTransport, &deviceTransport),
                         [](const ::testing::TestParamInfo<TransportUnderTest (*)()>& info) {
                           // The name is known only to the built value, so this creates a
                           // transport just to read it. That opens no connection, because the
                           // network manager is created on the first send.
                           return std::string(info.param().name);
                         });

}  // namespace
}  // namespace nuvrel::app

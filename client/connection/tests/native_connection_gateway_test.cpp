/*
 * Tests the HTTP gateway for nodes, registration, connection set-up, stop and the routing catalog
 * against a scripted transport. Arguments are checked before anything is sent; a reply is then
 * decoded strictly or mapped to a failure with a client code and, where there is one, a backend
 * subcode. The prepare and stop helpers build on the single requests, reading again at intervals
 * until a final status, the deadline or a caller that is no longer current. Queued replies are
 * used in order, and the manual clock makes intervals and recorded durations exact.
 */
#include "client/connection/native_connection_gateway.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <functional>

#include "client/connection/tests/connection_test_support.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "testing/support/scripted_device_transport.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The defaults agree with prepareRequest() on node, mode and revision, so changing one argument
// gives a reply that differs from the request in just that point.
QString configurationJson(const QString& nodeId = kNodeA, const QString& mode = "ai",
                          int revision = 3) {
  // Each arg call fills the lowest-numbered marker left: the operation id goes to %1, the revision
  // to %2, and the last call fills %3 to %5 together. Changing the order of the calls would put
  // values under the wrong keys.
  return QStringLiteral(
             R"({"operationId":"%1","generation":7,"configurationRevision":%2,"nodeId":"%3",)"
             R"("mode":"%4","node":{"hostname":"edge.example.net","port":443},)"
             R"("transport":{"credential":"%5","protocol":"vless_reality",)"
             R"("publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
             R"("serverName":"www.example.com","shortId":"0a1b"}})")
      .arg(kOperationId)
      .arg(revision)
      .arg(nodeId, mode, kCredential);
}

// The idempotency key is fixed here, so the header sent can be compared with a known text.
ConnectionPrepareRequest prepareRequest() {
  return {kRequestId,
          kDeviceId,
          kNodeA,
          TunnelRoutingMode::ai,
          3,
          kInstallationId,
          QStringLiteral("connection-prepare-0123456789abcdef0123456789abcdef")};
}

class NativeConnectionGatewayTest : public EventLogOnManualTime {
 protected:
  NativeConnectionGateway gateway_{transport_, QUrl(QStringLiteral("https://api.example.test")),
                                   false, scheduler_, log_};
  ScriptedDeviceTransport transport_;

  // Runs the waiting work before reading the outcome, so a call can be passed in directly. It does
  // not move past a deadline for the caller; timed tests advance the clock first.
  std::string code(const auto& future) {
    scheduler_.runUntilIdle();
    return failureCodeOf(future);
  }
  std::optional<QString> subcode(const auto& future) {
    try {
      future.result();
    } catch (const NativeConnectionFailure& failure) {
      return failure.backendSubcode();
    }
    return QStringLiteral("<none>");
  }
};

// Only the scheme differs from the address the fixture uses. The refusal comes from the
// constructor, so a gateway with such an origin never exists to send a request.
TEST_F(NativeConnectionGatewayTest, RejectsAnOriginTheCheckRefuses) {
  EXPECT_THROW(NativeConnectionGateway(transport_, QUrl(QStringLiteral("http://api.example.test")),
                                       false, scheduler_, log_),
               ArgumentError);
}

TEST_F(NativeConnectionGatewayTest, RequestShapes) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    QString path;
    bool authorized;
    // A null pattern means that the header must be missing, not that it goes unchecked.
    const char* keyPattern;
    QString body;
  };
  const AccountScope account{kTenantId, QStringLiteral("user-1")};
  // The platform in the first row holds a space, '&' and '='. They must arrive as %20, %26 and
  // %3D, or the value would split into a second query parameter.
  const std::vector<Case> cases = {
      {"E1",
       [&] { gateway_.publicNodes(QStringLiteral("mac os&x=1")); },
       "GET",
       "/v2/nodes/public?platform=mac%20os%26x%3D1",
       false,
       nullptr,
       {}},
      {"E2",
       [&] {
         // The gateway makes up this key itself, so the row gives a prefix and 32 hexadecimal
         // digits as a pattern. The prepare rows expect the exact key their request carries.
         gateway_.registerDevice(kToken, account, kInstallationId, "macos", "Nuvrel Mac",
                                 "1.0.122");
       },
       "POST", "/v2/devices/register", true, "device-register-[0-9a-f]{32}",
       QStringLiteral(R"({"installationId":"%1","platform":"macos","appVersion":"1.0.122",)"
                      R"("deviceName":"Nuvrel Mac"})")
           .arg(kInstallationId)},
      {"E3",
       [&] { gateway_.deviceNodes(kToken, kDeviceId); },
       "GET",
       "/v2/devices/" + kDeviceId + "/nodes",
       true,
       nullptr,
       {}},
      {"E4", [&] { gateway_.prepareConnection(kToken, prepareRequest()); }, "POST",
       "/v2/connections/prepare", true, "connection-prepare-0123456789abcdef0123456789abcdef",
       QStringLiteral(R"({"requestId":"%1","deviceId":"%2","nodeId":"%3","mode":"ai",)"
                      R"("configurationRevision":3,"installationId":"%4"})")
           .arg(kRequestId, kDeviceId, kNodeA, kInstallationId)},
      {"E5",
       [&] { gateway_.readOperation(kToken, kOperationId); },
       "GET",
       "/v2/operations/" + kOperationId,
       true,
       nullptr,
       {}},
      {"E6",
       [&] { gateway_.readConfiguration(kToken, kOperationId, prepareRequest()); },
       "GET",
       "/v2/connections/" + kOperationId + "/configuration",
       true,
       nullptr,
       {}},
      {"E7", [&] { gateway_.connectOpaque(kToken, prepareRequest()); }, "POST", "/v3/vpn/connect",
       true, "connection-prepare-0123456789abcdef0123456789abcdef",
       QStringLiteral(R"({"requestId":"%1","deviceId":"%2","nodeId":"%3","mode":"ai",)"
                      R"("configurationRevision":3,"installationId":"%4"})")
           .arg(kRequestId, kDeviceId, kNodeA, kInstallationId)},
      {"E8", [&] { gateway_.stopConnection(kToken, kOperationId, kRequestId, 7); }, "POST",
       "/v2/connections/" + kOperationId + "/stop", true,
       "connection-stop-55555555555545558555555555555555",
       QStringLiteral(R"({"requestId":"%1","generation":7})").arg(kRequestId)},
      {"E9",
       [&] { gateway_.readStop(kToken, kOperationId); },
       "GET",
       "/v2/connections/" + kOperationId + "/stop",
       true,
       nullptr,
       {}},
      {"E10",
       [&] { gateway_.fetchRoutingCatalog(); },
       "GET",
       "/v2/routing/catalog",
       false,
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the count of one below also shows that no row sends an extra
    // request.
    transport_.sent.clear();
    c.call();
    scheduler_.runUntilIdle();
    ASSERT_EQ(transport_.sent.size(), 1u) << c.name;
    const SentRequest& sent = transport_.sent.front();
    EXPECT_EQ(sent.method, QLatin1String(c.method)) << c.name;
    EXPECT_EQ(sent.uri.host(), QStringLiteral("api.example.test")) << c.name;
    // Without scheme and authority only the path and query remain. The encoded form is used
    // because a decoded one would hide whether the special characters were escaped.
    EXPECT_EQ(QString::fromLatin1(sent.uri.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)),
              c.path)
        << c.name;
    // The public node list and the routing catalog must go out with no token at all; the other
    // rows need the bearer header.
    EXPECT_EQ(sent.header("authorization"),
              c.authorized ? std::optional<QString>("Bearer " + kToken) : std::nullopt)
        << c.name;
    EXPECT_EQ(sent.header("X-Nuvrel-Client-Platform"), QStringLiteral("macos")) << c.name;
    const auto key = sent.header("idempotency-key");
    if (c.keyPattern == nullptr) {
      EXPECT_EQ(key, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(key.has_value()) << c.name;
      // The anchored pattern has to match the whole key. A plain search would accept a longer key
      // that merely contains a valid one.
      EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.keyPattern))
                      .match(*key)
                      .hasMatch())
          << c.name;
    }
    EXPECT_EQ(sent.body, c.body) << c.name;
    // A content type is sent only along with a body, so the GET rows must not have one.
    EXPECT_EQ(sent.header("content-type").has_value(), !c.body.isEmpty()) << c.name;
  }
}

TEST_F(NativeConnectionGatewayTest, TokenOutsideItsLengthMakesNoRequest) {
  // These lie just outside the allowed length on both sides: an empty token, and one character
  // more than the longest accepted.
  for (const QString& token : {QString(), QString(16385, QLatin1Char('t'))}) {
    EXPECT_EQ(code(gateway_.deviceNodes(token, kDeviceId)), "connection.login_required");
    EXPECT_EQ(code(gateway_.prepareConnection(token, prepareRequest())),
              "connection.login_required");
  }
  EXPECT_TRUE(transport_.sent.empty());
  // A refused token leaves no event either, so the log does not count calls that never became
  // requests.
  EXPECT_TRUE(events().empty());
  // 16384 characters is still accepted, which pins the upper limit together with the 16385 refused
  // above.
  gateway_.deviceNodes(QString(16384, QLatin1Char('t')), kDeviceId);
  scheduler_.runUntilIdle();
  EXPECT_EQ(transport_.sent.size(), 1u);
}

TEST_F(NativeConnectionGatewayTest, PathSegmentsMustBeCanonicalIds) {
  // Put into the path as it stands, "../admin" would lead to another endpoint. Ids are therefore
  // checked before the path is built, and nothing is sent.
  EXPECT_EQ(code(gateway_.deviceNodes(kToken, QStringLiteral("../admin"))),
            "connection.request_invalid");
  // This id has the right shape but is in capitals; only the lower-case form counts as canonical.
  EXPECT_EQ(
      code(gateway_.readOperation(kToken, QStringLiteral("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"))),
      "connection.request_invalid");
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(NativeConnectionGatewayTest, DecodesNodesAndConfiguration) {
  transport_.reply(200, nodesJson({nodeJson(kNodeA), nodeJson(kNodeB)}, '"' + kNodeB + '"'));
  const NativeNodeInventory inventory = run(gateway_.deviceNodes(kToken, kDeviceId));
  ASSERT_EQ(inventory.nodes.size(), 2u);
  EXPECT_EQ(inventory.suggestedNodeId, kNodeB);
  EXPECT_EQ(inventory.nodes[0].region, QStringLiteral("japan"));
  EXPECT_EQ(inventory.nodes[0].latencyProbe,
            (NativeLatencyEndpoint{QStringLiteral("probe.example.net"), 443}));

  transport_.reply(200, configurationJson());
  const ConnectionConfiguration configuration =
      run(gateway_.readConfiguration(kToken, kOperationId, prepareRequest()));
  EXPECT_EQ(configuration.generation(), 7);
  EXPECT_EQ(configuration.credential(), kCredential);
  // The printable form leaves out the credential and the node's host name, so printing a
  // configuration does not reveal them.
  EXPECT_FALSE(configuration.toString().contains(kCredential));
  EXPECT_FALSE(configuration.toString().contains(QStringLiteral("edge.example.net")));
}

TEST_F(NativeConnectionGatewayTest, StrictDecodingRefusesMalformedReplies) {
  QStringList many;
  // Each number is padded to twelve digits, so 500 ends the id as 000000000500. All 501 ids are
  // well formed and distinct, which leaves their number as the only reason for refusal.
  for (int i = 0; i < 501; ++i) {
    many << nodeJson(QStringLiteral("11111111-1111-4111-8111-%1").arg(i, 12, 10, QLatin1Char('0')));
  }
  QString missing = nodeJson(kNodeA);
  // The trailing comma goes with the key, so the text stays valid JSON and the missing key is the
  // only fault.
  missing.replace(QStringLiteral(R"("region":"japan",)"), QString());
  QString wrongType = nodeJson(kNodeA);
  wrongType.replace(QStringLiteral(R"("selectable":true)"), QStringLiteral(R"("selectable":1)"));
  QString revision0 = nodeJson(kNodeA);
  revision0.replace(QStringLiteral(R"("configurationRevision":3)"),
                    QStringLiteral(R"("configurationRevision":0)"));
  QString revisionHigh = nodeJson(kNodeA);
  // 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer can hold.
  revisionHigh.replace(QStringLiteral(R"("configurationRevision":3)"),
                       QStringLiteral(R"("configurationRevision":2147483648)"));
  QString control = nodeJson(kNodeA);
  control.replace(QStringLiteral("Tokyo 1"), QStringLiteral("Tokyo\\u0007"));
  QString floatRevision = nodeJson(kNodeA);
  // 3.0 has the same value as the valid revision 3, so the decoder must look at how the number is
  // written and not only at its value.
  floatRevision.replace(QStringLiteral(R"("configurationRevision":3)"),
                        QStringLiteral(R"("configurationRevision":3.0)"));
  const std::vector<std::pair<const char*, QString>> nodeCases = {
      {"key missing", nodesJson({missing})},
      {"extra key", nodesJson({nodeJson(kNodeA, QStringLiteral(R"(,"extra":1)"))})},
      {"wrong type", nodesJson({wrongType})},
      {"revision 0", nodesJson({revision0})},
      {"revision above the range", nodesJson({revisionHigh})},
      {"revision as a float", nodesJson({floatRevision})},
      {"control character in the name", nodesJson({control})},
      {"duplicate node id", nodesJson({nodeJson(kNodeA), nodeJson(kNodeA)})},
      {"suggested id not listed", nodesJson({nodeJson(kNodeA)}, '"' + kNodeB + '"')},
      {"501 nodes", nodesJson(many)},
      {"not JSON", QStringLiteral("{")},
      {"extra top-level key", QStringLiteral(R"({"nodes":[],"suggestedNodeId":null,"x":1})")},
  };
  for (const auto& [name, body] : nodeCases) {
    transport_.reply(200, body);
    const auto future = gateway_.deviceNodes(kToken, kDeviceId);
    EXPECT_EQ(code(future), "connection.response_invalid") << name;
  }
  // These bodies are well formed. They are refused because the request asked for mode ai, node A
  // and revision 3, and each reply answers with something else in one of them.
  const std::vector<std::pair<const char*, QString>> configurationCases = {
      {"other mode", configurationJson(kNodeA, QStringLiteral("full"))},
      {"other node", configurationJson(kNodeB)},
      {"other revision", configurationJson(kNodeA, QStringLiteral("ai"), 4)},
  };
  for (const auto& [name, body] : configurationCases) {
    transport_.reply(200, body);
    const auto future = gateway_.readConfiguration(kToken, kOperationId, prepareRequest());
    EXPECT_EQ(code(future), "connection.response_invalid") << name;
  }
  // The extra key is refused in a 202 reply too, so strict reading is not limited to the 200
  // replies above.
  transport_.reply(
      202, QStringLiteral(R"({"operationId":"%1","status":"pending","x":1})").arg(kOperationId));
  EXPECT_EQ(code(gateway_.prepareConnection(kToken, prepareRequest())),
            "connection.response_invalid");
}

TEST_F(NativeConnectionGatewayTest, ErrorMapping) {
  struct Case {
    int status;
    QString body;
    const char* code;
    // Empty when the failure carries no subcode. "unknown" stands in when there is one to report
    // but the backend's text is not a recognised code, so unfamiliar text is not passed on.
    std::optional<QString> subcode;
  };
  // A recognised backend code decides first: status 409 leads to five different results. Without
  // one the status decides, so 422 with some.validation becomes request_invalid. An empty 401 and
  // a 503 with HTML still map by status, but a 404 needs a readable error body to count as
  // not_found; an empty one is response_invalid.
  const std::vector<Case> cases = {
      {401, QString(), "connection.login_required", std::nullopt},
      {404, QString(), "connection.response_invalid", "unknown"},
      {404, errorJson("not_found_here"), "connection.not_found", "unknown"},
      {422, errorJson("some.validation"), "connection.request_invalid", "unknown"},
      {503, QStringLiteral("<html>"), "connection.unavailable", std::nullopt},
      {503, errorJson("connection.service_unavailable"), "connection.unavailable",
       "connection.service_unavailable"},
      {500, errorJson("internal_error"), "connection.unavailable", "internal_error"},
      {401, errorJson("authentication.session_revoked"), "connection.login_required",
       "authentication.session_revoked"},
      {403, errorJson("device.revoked"), "device.revoked", "device.revoked"},
      {409, errorJson("connection.device_limit_reached"), "connection.device_limit_reached",
       "connection.device_limit_reached"},
      {409, errorJson("connection.installation_conflict"), "connection.installation_conflict",
       "connection.installation_conflict"},
      {409, errorJson("connection.request_conflict"), "connection.conflict",
       "connection.request_conflict"},
      {409, errorJson("device.session_binding_conflict"), "connection.conflict",
       "device.session_binding_conflict"},
      {403, errorJson("quota.unallocated_bytes_exhausted"), "connection.access_denied",
       "quota.unallocated_bytes_exhausted"},
      {403, errorJson("device.entitlement_required"), "connection.access_denied",
       "device.entitlement_required"},
      {503, errorJson("connection.node_capacity"), "connection.node_unavailable",
       "connection.node_capacity"},
      {409, errorJson("connection.not_ready"), "connection.not_ready", "connection.not_ready"},
      {409, errorJson("connection.source_not_stopped"), "connection.local_stop_required",
       "connection.source_not_stopped"},
      {400, errorJson("request.validation_failed"), "connection.request_invalid",
       "request.validation_failed"},
      {409, errorJson("something.else"), "connection.unavailable", "unknown"},
      {400,
       QStringLiteral(R"({"error":{"code":"Bad","message":"m","requestId":"%1","details":[]}})")
           .arg(kHttpRequestId),
       "connection.response_invalid", "unknown"},
      {200, QStringLiteral("{}"), "connection.response_invalid", "unknown"},
  };
  for (const Case& c : cases) {
    transport_.reply(c.status, c.body);
    const auto future = gateway_.deviceNodes(kToken, kDeviceId);
    EXPECT_EQ(code(future), c.code) << c.status << " " << c.body.toStdString();
    // Reads the same future after code() has run the scheduler; before that there would be no
    // outcome to read.
    EXPECT_EQ(subcode(future), c.subcode) << c.status << " " << c.body.toStdString();
  }
  // The transport itself fails here, so there is no HTTP status to map. Its two codes lead to
  // different results: unavailable, and response_invalid with the subcode "unknown".
  transport_.fail("device.unavailable");
  EXPECT_EQ(code(gateway_.deviceNodes(kToken, kDeviceId)), "connection.unavailable");
  transport_.fail("device.response_invalid");
  const auto tooLarge = gateway_.deviceNodes(kToken, kDeviceId);
  EXPECT_EQ(code(tooLarge), "connection.response_invalid");
  EXPECT_EQ(subcode(tooLarge), QStringLiteral("unknown"));
}

TEST_F(NativeConnectionGatewayTest, RecordsOneEventPerRequestButTheCatalogFetch) {
  transport_.reply(200, nodesJson({nodeJson(kNodeA)}), kHttpRequestId);
  run(gateway_.deviceNodes(kToken, kDeviceId));
  transport_.reply(503, errorJson("connection.node_capacity"), QStringLiteral("not-an-id"));
  // code() is used because this call is meant to fail, and run() would throw the failure into the
  // test. Only the recorded event matters.
  code(gateway_.readOperation(kToken, kOperationId));
  transport_.reply(200, QStringLiteral("{}"));
  run(gateway_.fetchRoutingCatalog());

  const auto recorded = events();
  // Three requests were made and two events are expected: the catalog fetch leaves none.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(field(recorded[0], "stage"), "inventory");
  EXPECT_EQ(field(recorded[0], "operation"), "nodesRequest");
  EXPECT_EQ(field(recorded[0], "code"), "ok");
  EXPECT_EQ(field(recorded[0], "httpStatus"), "200");
  EXPECT_EQ(field(recorded[0], "requestId"), kHttpRequestId.toStdString());
  EXPECT_EQ(field(recorded[1], "stage"), "prepare");
  EXPECT_EQ(field(recorded[1], "operation"), "operationRead");
  // The event keeps both codes: the mapped one for the client and, next to it, the one the backend
  // sent.
  EXPECT_EQ(field(recorded[1], "code"), "connection.node_unavailable");
  EXPECT_EQ(field(recorded[1], "backendSubcode"), "connection.node_capacity");
  EXPECT_EQ(field(recorded[1], "httpStatus"), "503");
  // The reply's request id was "not-an-id". A malformed id is left out of the event instead of
  // being recorded as received.
  EXPECT_EQ(field(recorded[1], "requestId"), "<absent>");
}

TEST_F(NativeConnectionGatewayTest, RecordsTheMeasuredDuration) {
  Completer<DeviceHttpResult> held = transport_.hold();
  const auto future = gateway_.readStop(kToken, kOperationId);
  // The clock moves while the request is held open, so the whole 1234 ms belongs to it. The time
  // comes from the manual scheduler, which is why the duration can be compared exactly.
  scheduler_.advance(1234ms);
  held.complete(DeviceHttpResult{std::nullopt, 200, QStringLiteral(R"({"status":"stopped"})")});
  EXPECT_EQ(run(future), ConnectionStopStatus::stopped);
  EXPECT_EQ(field(events().back(), "durationMs"), "1234");
  EXPECT_EQ(field(events().back(), "stage"), "settlement");
}

TEST_F(NativeConnectionGatewayTest, RegistrationKeyIsKeptForRetriesAndNeverShared) {
  const AccountScope first{kTenantId, QStringLiteral("user-1")};
  const AccountScope second{kTenantId, QStringLiteral("user-2")};
  // Ignores how the registration ends and returns the key of the request just sent. Outcomes are
  // set by the replies queued before each call.
  auto registerAs = [&](const AccountScope& account) {
    code(gateway_.registerDevice(kToken, account, kInstallationId, "macos", "n", "v"));
    return *transport_.sent.back().header("idempotency-key");
  };
  // Neither a transport failure nor a 503 confirms the registration, so the next attempt must
  // repeat the key for the server to recognise it as the same request.
  transport_.fail("device.unavailable").reply(503, QString());
  const QString key = registerAs(first);
  EXPECT_EQ(registerAs(first), key);  // retried
  transport_.reply(200, QStringLiteral(R"({"deviceId":"%1"})").arg(kDeviceId));
  EXPECT_EQ(registerAs(first), key);  // confirmed by this 200
  // The 200 reply ended the use of the old key. The request that received it still carried that
  // key, and a new one starts only here.
  const QString afterConfirm = registerAs(first);
  EXPECT_NE(afterConfirm, key);
  const QString otherAccount = registerAs(second);
  EXPECT_NE(otherAccount, afterConfirm);
  // Going back to the first account must not pick up the key last used for the second, so keys are
  // held per account and not simply as the latest one.
  EXPECT_NE(registerAs(first), otherAccount);
  EXPECT_NE(ConnectionPrepareRequest::newIdempotencyKey(),
            ConnectionPrepareRequest::newIdempotencyKey());
}

class PreparePollingTest : public NativeConnectionGatewayTest {
 protected:
  // Without a value the retryAfterMs key is left out altogether, which makes the gateway fall back
  // to its own interval.
  QString pending(std::optional<int> retryAfter) {
    return retryAfter
               ? QStringLiteral(R"({"operationId":"%1","status":"pending","retryAfterMs":%2})")
                     .arg(kOperationId)
                     .arg(*retryAfter)
               : QStringLiteral(R"({"operationId":"%1","status":"pending"})").arg(kOperationId);
  }
  // Every polling test uses the same 30 second limit. The callback says whether the caller still
  // wants the result, and by default it does.
  Future<ConnectionConfiguration> prepare(std::function<bool()> isCurrent = [] { return true; }) {
    return gateway_.prepareAndAwaitConfiguration(kToken, prepareRequest(), 30s,
                                                 std::move(isCurrent));
  }
  // Times (ms from the start) at which each request was sent.
  std::vector<std::int64_t> sendTimes;
};

TEST_F(PreparePollingTest, ReadsAtTheRetryIntervalUntilSucceeded) {
  // Covers an interval shorter than the default, a longer one and none at all; 100 ms is used as
  // given and not raised to 500.
  for (const std::optional<int> retry :
       {std::optional<int>(100), std::optional<int>(5000), std::optional<int>()}) {
    transport_.sent.clear();
    // The first reply names no interval, so the first read is always due at 500 ms. The loop's
    // value is in the second reply and affects only the wait after it.
    transport_.reply(202, pending(std::nullopt))
        .reply(200, pending(retry))
        .reply(200,
               QStringLiteral(R"({"operationId":"%1","status":"succeeded"})").arg(kOperationId))
        .reply(200, configurationJson());
    const auto start = scheduler_.now();
    const auto future = prepare();
    scheduler_.advance(499ms);
    EXPECT_EQ(transport_.sent.size(), 1u);
    scheduler_.advance(1ms);
    EXPECT_EQ(transport_.sent.size(), 2u);
    // With 5000 the second read is due at 500 + 5000 = 5500 ms, with 100 at 600 ms, and with no
    // value at 1000 ms.
    const std::int64_t interval = retry.value_or(500);
    scheduler_.advance(std::chrono::milliseconds(interval - 1));
    EXPECT_EQ(transport_.sent.size(), 2u) << interval;
    scheduler_.advance(1ms);
    // The count goes from two to four in one step: the read that finds the operation succeeded is
    // followed by the configuration request with no wait between them.
    EXPECT_EQ(transport_.sent.size(), 4u) << interval;
    EXPECT_EQ(run(future).operationId(), kOperationId);
    EXPECT_EQ(scheduler_.now() - start, std::chrono::milliseconds(500 + interval));
    EXPECT_EQ(transport_.sent[3].path(), "/v2/connections/" + kOperationId + "/configuration");
  }
}

TEST_F(PreparePollingTest, PendingPastTheDeadlineTimesOut) {
  transport_.reply(202, pending(std::nullopt));
  // Reads fall at 500, 5500, 10500, 15500, 20500 and 25500 ms, and the next would be at 30500. Six
  // of the ten replies are therefore enough, and the deadline has to cut the last wait short.
  for (int i = 0; i < 10; ++i) transport_.reply(200, pending(5000));
  const auto start = scheduler_.now();
  const auto future = prepare();
  scheduler_.advance(29999ms);
  EXPECT_FALSE(future.isReady());
  scheduler_.advance(1ms);
  EXPECT_EQ(code(future), "connection.prepare_timeout");
  EXPECT_EQ(scheduler_.now() - start, 30s);
}

TEST_F(PreparePollingTest, AHungRequestTimesOutAtTheDeadline) {
  // The very first request never gets an answer, so the deadline must cover requests under way and
  // not only the waits between reads.
  transport_.hold();
  const auto future = prepare();
  scheduler_.advance(30s);
  EXPECT_EQ(code(future), "connection.prepare_timeout");
}

TEST_F(PreparePollingTest, FailedOperationGivesTheMappedCode) {
  // The HTTP status is 200 and the failure is in the body. Its code goes through the same mapping
  // as an error reply, and the backend's own code is kept as the subcode.
  transport_.reply(202, pending(std::nullopt))
      .reply(200,
             QStringLiteral(
                 R"({"operationId":"%1","status":"failed","code":"connection.node_unhealthy"})")
                 .arg(kOperationId));
  const auto future = prepare();
  scheduler_.advance(500ms);
  EXPECT_EQ(code(future), "connection.node_unavailable");
  EXPECT_EQ(subcode(future), QStringLiteral("connection.node_unhealthy"));
}

TEST_F(PreparePollingTest, StopsWhenNoLongerCurrent) {
  bool current = true;
  transport_.reply(202, pending(std::nullopt)).reply(200, pending(std::nullopt));
  const auto future = prepare([&] { return current; });
  scheduler_.advance(500ms);
  EXPECT_EQ(transport_.sent.size(), 2u);
  // Changed during the wait after the first read. The callback captures the variable by reference,
  // so the next check sees it.
  current = false;
  scheduler_.advance(5s);
  EXPECT_EQ(code(future), "connection.cancelled");
  // The next read was due at 1000 ms and the clock has gone well past that. The count still at two
  // shows that the callback is asked before sending, not just when a reply arrives.
  EXPECT_EQ(transport_.sent.size(), 2u);
}

TEST_F(NativeConnectionGatewayTest, StopReadsEverySecondWithinItsDeadline) {
  const QString stopping = QStringLiteral(R"({"status":"stopping"})");
  for (const auto deadline : {10s, 75s}) {
    transport_.sent.clear();
    transport_.reply(202, stopping);
    // More replies than the longer deadline can use, so a run cannot end early for want of one.
    // Those left over are drained before the next deadline is tried.
    for (int i = 0; i < 100; ++i) transport_.reply(200, stopping);
    const auto start = scheduler_.now();
    const auto future = gateway_.stopAndAwaitStopped(kToken, kOperationId, kRequestId, 7, deadline,
                                                     [] { return true; });
    scheduler_.advance(deadline - 1ms);
    EXPECT_FALSE(future.isReady());
    scheduler_.advance(1ms);
    EXPECT_EQ(code(future), "connection.stop_pending");
    EXPECT_EQ(scheduler_.now() - start, deadline);
    // For 10 seconds that is the stop request at 0 and reads at 1 to 9 seconds, ten in all; for 75
    // seconds it is one stop and 74 reads. Nothing is sent at the deadline itself.
    EXPECT_EQ(transport_.sent.size(), static_cast<std::size_t>(deadline / 1s));
    while (transport_.unused() > 0) transport_.send({}, {}, {}, {});
  }
  transport_.sent.clear();
  transport_.reply(202, stopping)
      .reply(200, stopping)
      .reply(200, QStringLiteral(R"({"status":"stopped"})"));
  const auto start = scheduler_.now();
  run(gateway_.stopAndAwaitStopped(kToken, kOperationId, kRequestId, 7, 10s, [] { return true; }));
  // The stop goes out at 0, the read at 1 second still says stopping and the one at 2 seconds says
  // stopped, so the wait ends there and not at the deadline.
  EXPECT_EQ(scheduler_.now() - start, 2s);
  // Waiting repeats the read and not the stop request, so the server is asked to stop only once.
  EXPECT_EQ(transport_.sent[1].method, QStringLiteral("GET"));
}

}  // namespace
}  // namespace nuvrel::app

// The fake control plane through real loopback sockets: one smoke test per gateway family,
// the socket-level faults, and the executable of the development run.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include "base/json.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/support/loopback_tls_server.h"

namespace nuvrel::fake {
namespace {

using namespace std::chrono_literals;

// The zero default of status carries meaning: a reply whose head never arrived has no status
// attribute, and an invalid variant converts to 0. Read together with error, it separates a
// connection that stayed silent (error set, status 0) from one that failed after its head (error
// set, status 200).
struct Fetched {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  int status = 0;
  QByteArray body;
  QByteArray requestId;
  qint64 elapsedMs = 0;
};

// One exchange over QNetworkAccessManager, as a client transport makes it; `silence` is the
// read-silence limit.
Fetched fetch(QNetworkAccessManager& network, const QByteArray& method, const QUrl& url,
              const QList<std::pair<QByteArray, QByteArray>>& headers = {},
              const QByteArray& body = {}, std::chrono::milliseconds silence = 5s,
              const std::optional<QSslConfiguration>& tls = std::nullopt) {
  QNetworkRequest request(url);
  if (tls) request.setSslConfiguration(*tls);
  // Redirects are handed back instead of followed, so a 3xx answer would show up as its own status
  // rather than as that of its target.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  // Qt counts this limit from the last transferred bytes, not from the start, so a slow but steady
  // body may take longer than the limit. When it expires the reply is aborted and finishes with an
  // error.
  request.setTransferTimeout(static_cast<int>(silence.count()));
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // Timing starts before the request is sent, so elapsedMs includes connecting and can only exceed
  // a delay made by the server.
  QElapsedTimer timer;
  timer.start();
  QNetworkReply* reply = network.sendCustomRequest(request, method, body);
  QEventLoop loop;
  // Connecting after the send loses nothing, because the reply reports its end from the event
  // loop, which first runs in exec() below.
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A backstop for a reply that never finishes. It only leaves the loop and does not abort the
  // reply. With the loop as its context, the timer dies with it and cannot fire into a later
  // fetch.
  QTimer::singleShot(10s, &loop, &QEventLoop::quit);
  loop.exec();
  Fetched fetched;
  fetched.elapsedMs = timer.elapsed();
  fetched.error = reply->error();
  fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // An aborted reply may already be closed, and reading a closed device yields only a warning;
  // body then stays empty.
  if (reply->isOpen()) fetched.body = reply->readAll();
  fetched.requestId = reply->rawHeader("x-request-id");
  // The reply is freed by the next event loop that runs, or with the network manager, which is its
  // parent.
  reply->deleteLater();
  return fetched;
}

// Callers dereference the result of get() directly, so a status assertion placed ahead of it stops
// the test before a body of another shape is read.
Value json(const Fetched& fetched) { return parseJson(fetched.body.toStdString()); }

// Returns a plain list so that tests can append their own headers to it.
QList<std::pair<QByteArray, QByteArray>> bearer(const QString& token) {
  return {{"authorization", "Bearer " + token.toUtf8()}};
}

// GoogleTest builds a new fixture for each test, so queued faults, registered devices and the
// moved clock of one test don't reach the next.
class LoopbackControlPlaneTest : public ::testing::Test {
 protected:
  LoopbackControlPlaneTest() { seedDemoState(fake.plane()); }

  // Declared before network and therefore destroyed after it: the client side goes away while the
  // server still exists.
  InProcessControlPlane fake;
  QNetworkAccessManager network;
};

TEST_F(LoopbackControlPlaneTest, SignInFamilyIssuesASessionForTheMailedCode) {
  const Fetched challenge =
      fetch(network, "POST", fake.url("/v2/auth/signup/email/challenges"),
            {{"content-type", "application/json"}}, R"({"email":"demo@nuvrel.test"})");
  ASSERT_EQ(challenge.status, 202) << challenge.body.toStdString();
  EXPECT_EQ(challenge.requestId.size(), 32);
  const std::string id = json(challenge).get("challengeId")->asString();
  // Built only after the challenge was answered, since both the challenge id and the mailed code
  // come out of that call. The code is read straight from the fake's state, under kDemoEmail,
  // which has to name the same address as the literals in the requests.
  const Value exchange = ValueMap{{"email", "demo@nuvrel.test"},
                                  {"challengeId", id},
                                  {"otp", fake.plane().lastCode(kDemoEmail)->toStdString()},
                                  {"operationId", std::string(43, 'o')},
                                  {"termsVersion", "2026-09-29"},
                                  {"privacyVersion", "2026-09-29"},
                                  {"acceptedAt", "2026-01-01T00:00:00.000Z"}};
  const Fetched session =
      fetch(network, "POST", fake.url("/v2/auth/signup/email/exchange"),
            {{"content-type", "application/json"}}, QByteArray::fromStdString(writeJson(exchange)));
  ASSERT_EQ(session.status, 200) << session.body.toStdString();
  EXPECT_EQ(json(session).get("userId")->asString(),
            fake.plane().account(kDemoEmail)->userId.toStdString());
}

TEST_F(LoopbackControlPlaneTest, CustomerFamilyReadsTheDemoAccount) {
  // Takes a session directly from the fake, which spares this test the challenge and exchange
  // round trips.
  const auto demo = fake.plane().issueSession(kDemoEmail, Session::Kind::kNative);
  const Fetched entitlement =
      fetch(network, "GET", fake.url("/v1/customer/entitlement"), bearer(demo.identityToken));
  ASSERT_EQ(entitlement.status, 200);
  EXPECT_EQ(json(entitlement).get("source")->asString(), "paid");
  const Fetched usage =
      fetch(network, "GET", fake.url("/v1/customer/usage"), bearer(demo.identityToken));
  ASSERT_EQ(usage.status, 200);
  EXPECT_EQ(json(usage).get("state")->asString(), "normal");
}

TEST_F(LoopbackControlPlaneTest, ConnectionFamilyPreparesAndServesAConfiguration) {
  const auto demo = fake.plane().issueSession(kDemoEmail, Session::Kind::kNative);
  auto headers = bearer(demo.identityToken);
  headers.push_back({"x-nuvrel-client-platform", "macos"});
  auto posting = headers;
  posting.push_back({"content-type", "application/json"});
  // The idempotency key has to stay the last entry, because the prepare step below replaces it
  // through back().
  posting.push_back({"idempotency-key", "device-register-0123456789abcdef0123456789abcdef"});
  const Fetched registered =
      fetch(network, "POST", fake.url("/v2/devices/register"), posting,
            R"({"installationId":"0f5e6d7c-8b9a-4c1d-9e2f-3a4b5c6d7e8f","platform":"macos",)"
            R"("appVersion":"1.0.122","deviceName":"Nuvrel Mac"})");
  ASSERT_EQ(registered.status, 200) << registered.body.toStdString();
  const std::string deviceId = json(registered).get("deviceId")->asString();
  const std::string nodeId = fake.plane().nodes().front().nodeId.toStdString();

  // Swaps the registration key for a new one, so that prepare counts as an operation of its own
  // while the other headers are reused.
  posting.back() = {"idempotency-key", "connection-prepare-0123456789abcdef0123456789abcdef"};
  // The deviceId and installationId must belong together: the id was issued above for this same
  // installation.
  const Value prepare = ValueMap{{"requestId", std::string(43, 'r')},
                                 {"deviceId", deviceId},
                                 {"nodeId", nodeId},
                                 {"mode", "full"},
                                 {"configurationRevision", 1},
                                 {"installationId", "0f5e6d7c-8b9a-4c1d-9e2f-3a4b5c6d7e8f"}};
  const Fetched prepared = fetch(network, "POST", fake.url("/v2/connections/prepare"), posting,
                                 QByteArray::fromStdString(writeJson(prepare)));
  ASSERT_EQ(prepared.status, 202) << prepared.body.toStdString();
  const QString operationId = QString::fromStdString(json(prepared).get("operationId")->asString());

  // Moves the fake's own clock instead of waiting, so the accepted operation is found finished at
  // the next poll without a real second passing.
  fake.plane().advanceClock(1s);
  EXPECT_EQ(json(fetch(network, "GET", fake.url("/v2/operations/" + operationId), headers))
                .get("status")
                ->asString(),
            "succeeded");
  const Fetched configuration =
      fetch(network, "GET", fake.url("/v2/connections/" + operationId + "/configuration"), headers);
  ASSERT_EQ(configuration.status, 200);
  EXPECT_EQ(json(configuration).get("mode")->asString(), "full");
}

TEST_F(LoopbackControlPlaneTest, ProbeEndpointsAnswerTheConnectionCheck) {
  const Fetched health = fetch(network, "GET", fake.url("/v1/health/live"));
  EXPECT_EQ(health.status, 200);
  const QString nodeId = fake.plane().nodes().front().nodeId;
  const Fetched probe = fetch(
      network, "GET",
      fake.url("/v1/diagnostics/vpn-probe?nonce=0123456789abcdef0123456789abcdef&nodeId=" + nodeId +
               "&schemaVersion=1"));
  ASSERT_EQ(probe.status, 200);
  // The cap is on the whole JSON body, while the payload field alone takes 1024 bytes, which
  // leaves 3072 for the other fields and the punctuation.
  EXPECT_LE(probe.body.size(), 4096);
  EXPECT_EQ(json(probe).get("payload")->asString().size(), 1024u);
}

TEST_F(LoopbackControlPlaneTest, ASilentConnectionTripsTheClientsReadSilenceLimit) {
  // Faults are queued per endpoint and must be in place before the request they are meant for.
  fake.plane().queueFault(Endpoint::healthLive, ScriptedFault::silent());
  const Fetched silent = fetch(network, "GET", fake.url("/v1/health/live"), {}, {}, 300ms);
  EXPECT_NE(silent.error, QNetworkReply::NoError);
  EXPECT_EQ(silent.status, 0);
  // The bound sits below the 300 ms limit because a coarse Qt timer may be 5 percent early, here
  // 15 ms.
  EXPECT_GE(silent.elapsedMs, 250);  // timers are coarse
  // Only the next call was scripted.
  EXPECT_EQ(fetch(network, "GET", fake.url("/v1/health/live")).status, 200);
}

TEST_F(LoopbackControlPlaneTest, AnOversizedBodyArrivesWholeForTheClientsSizeCap) {
  // One byte more than 64 KiB (65536). fetch sets no size cap, so the full count must come
  // through.
  fake.plane().queueFault(Endpoint::routingCatalog, ScriptedFault::oversizedBody(65537));
  const Fetched oversized = fetch(network, "GET", fake.url("/v2/routing/catalog"),
                                  {{"x-nuvrel-client-platform", "macos"}});
  EXPECT_EQ(oversized.status, 200);
  EXPECT_EQ(oversized.body.size(), 65537);
}

TEST_F(LoopbackControlPlaneTest, ADroppedBodyFailsButTheRequestWasApplied) {
  const auto demo = fake.plane().issueSession(kDemoEmail, Session::Kind::kNative);
  fake.plane().queueFault(Endpoint::deviceRegister, ScriptedFault::dropMidBody());
  auto headers = bearer(demo.identityToken);
  headers.append({{"x-nuvrel-client-platform", "macos"},
                  {"content-type", "application/json"},
                  {"idempotency-key", "device-register-0123456789abcdef0123456789abcdef"}});
  // Kept in a variable so that the first call and the retry send identical bytes under an
  // identical key.
  const QByteArray body =
      R"({"installationId":"0f5e6d7c-8b9a-4c1d-9e2f-3a4b5c6d7e8f","platform":"macos",)"
      R"("appVersion":"1.0.122","deviceName":"Nuvrel Mac"})";
  const Fetched dropped = fetch(network, "POST", fake.url("/v2/devices/register"), headers, body);
  EXPECT_NE(dropped.error, QNetworkReply::NoError);
  // The device exists although the client saw an error, which shows that the request took effect
  // before the connection broke. The assertion also guards front() below.
  ASSERT_EQ(fake.plane().devices(kDemoEmail).size(), 1u);
  // The retry with the same key gets the answer that was lost.
  const Fetched retried = fetch(network, "POST", fake.url("/v2/devices/register"), headers, body);
  ASSERT_EQ(retried.status, 200);
  EXPECT_EQ(json(retried).get("deviceId")->asString(),
            fake.plane().devices(kDemoEmail).front().deviceId.toStdString());
}

TEST_F(LoopbackControlPlaneTest, ABodyThatStallsHalfWayTripsTheReadSilenceLimit) {
  fake.plane().queueFault(Endpoint::routingCatalog, ScriptedFault::stallMidBody());
  const Fetched stalled = fetch(network, "GET", fake.url("/v2/routing/catalog"),
                                {{"x-nuvrel-client-platform", "macos"}}, {}, 300ms);
  // The status alone would look like success here, so the error is what reveals the incomplete
  // body.
  EXPECT_NE(stalled.error, QNetworkReply::NoError);
  EXPECT_EQ(stalled.status, 200);  // the head arrived; the rest never did
  EXPECT_GE(stalled.elapsedMs, 250);
}

// Stands outside the fixture because the server needs its TLS configuration at construction. The
// demo state isn't seeded, as the health endpoint is called without an account.
TEST(LoopbackControlPlaneTls, SpeaksHttpsWithATestCertificate) {
  const test::TestCertificate certificate = test::TestCertificate::generate();
  InProcessControlPlane fake(InProcessControlPlane::testOptions(),
                             certificate.serverConfiguration());
  EXPECT_EQ(fake.origin().scheme(), QStringLiteral("https"));
  QNetworkAccessManager network;
  const Fetched health = fetch(network, "GET", fake.url("/v1/health/live"), {}, {}, 5s,
                               certificate.clientConfiguration());
  EXPECT_EQ(health.error, QNetworkReply::NoError);
  EXPECT_EQ(health.status, 200);
}

TEST_F(LoopbackControlPlaneTest, ADelayedAnswerComesAfterTheDelay) {
  // 200 ms is far below the default silence limit of 5 s, so the answer is late but not aborted.
  fake.plane().queueFault(Endpoint::healthLive, ScriptedFault::delay(200ms));
  const Fetched delayed = fetch(network, "GET", fake.url("/v1/health/live"));
  EXPECT_EQ(delayed.status, 200);
  EXPECT_GE(delayed.elapsedMs, 200);
}

TEST(FakeControlPlaneExecutable, PrintsItsLoopbackOriginFirstAndAnswersThere) {
  QProcess process;
  // Port 0 lets the system choose a free port, so parallel runs don't collide. The real port is
  // known only from the printed origin.
  process.start(QStringLiteral(NUVREL_FAKE_CONTROL_PLANE_EXECUTABLE),
                {QStringLiteral("--port"), QStringLiteral("0")});
  ASSERT_TRUE(process.waitForStarted(5000));
  ASSERT_TRUE(process.waitForReadyRead(5000));
  // readLine keeps the line ending, which trimmed() removes before the anchored pattern and the
  // URL use the text.
  const QString origin = QString::fromUtf8(process.readLine()).trimmed();
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral(R"(^http://127\.0\.0\.1:\d+$)")).match(origin).hasMatch())
      << origin.toStdString();
  QNetworkAccessManager network;
  const Fetched nodes = fetch(network, "GET", QUrl(origin + "/v2/nodes/public?platform=macos"),
                              {{"x-nuvrel-client-platform", "macos"}});
  EXPECT_EQ(nodes.status, 200);
  EXPECT_EQ(json(nodes).get("nodes")->asList().size(), 2u);
  // Asks the process to exit, and the wait below confirms that it does so within five seconds.
  process.terminate();
  EXPECT_TRUE(process.waitForFinished(5000));
}

}  // namespace
}  // namespace nuvrel::fake

// State held by the fake control plane across requests: idempotency, operations on the fake's
// clock, sessions and their token forms, device removal, device proofs, the request log.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/failure.h"
#include "base/time.h"
#include "hysteria2bridge/policyupdate/policy.h"
#include "testing/control_plane/control_plane_server.h"
#include "testing/control_plane/routing_catalog_document.h"
#include "testing/control_plane/tests/control_plane_scenario.h"

namespace nuvrel::fake::test {
namespace {

using namespace std::chrono_literals;

// The key must exist in the body, because the result of get() is used without a check.
std::string text(const Value& body, const char* key) { return body.get(key)->asString(); }

// Only the token, the installation and the idempotency key vary, so two registrations can differ
// in just the parts a test cares about.
RequestBuilder registration(const QString& token, const QString& installationId,
                            const QString& key) {
  return RequestBuilder("POST", "/v2/devices/register")
      .bearer(token)
      .platform()
      .idempotencyKey(key)
      .json(ValueMap{{"installationId", installationId.toStdString()},
                     {"platform", "macos"},
                     {"appVersion", "1.0.122"},
                     {"deviceName", "Nuvrel Mac"}});
}

// The first two calls share key and body, so the second must return the stored answer and add no
// operation. The third changes the request id under the same key and has to be refused, not
// answered from the store.
TEST(ControlPlaneIdempotency, ReplaysTheFirstAnswerAndRefusesAnotherBodyUnderTheSameKey) {
  Scenario s;
  const QString key = Scenario::key("connection-prepare-");
  const HttpResponse first = s.send(s.prepare(Scenario::requestIdFor('a'), key));
  const HttpResponse again = s.send(s.prepare(Scenario::requestIdFor('a'), key));
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(s.plane.operations().size(), 1u);

  const HttpResponse other = s.send(s.prepare(Scenario::requestIdFor('b'), key));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorCodeOf(other), QStringLiteral("connection.request_conflict"));

  // Keys are the account's own: the same key from another account is a new request.
  s.plane.setEntitlement(kBlockedEmail, Entitlement::paidMonthly(s.plane.now()));
  // One key text is used for both accounts, with different installations, so a store shared
  // between accounts would show up as a conflict or a replay.
  const QString registerKey = Scenario::key("device-register-");
  const auto mine = s.send(registration(
      s.demo.identityToken, QStringLiteral("2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d"), registerKey));
  const auto theirs =
      s.send(registration(s.blocked.identityToken,
                          QStringLiteral("3a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d"), registerKey));
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(theirs.status, 200);
  // Two device ids prove that the second call was carried out by itself and did not receive the
  // other account's answer.
  EXPECT_NE(text(bodyOf(mine), "deviceId"), text(bodyOf(theirs), "deviceId"));
}

// Nothing sleeps here. The same operation is read before and after the clock is moved by exactly
// preparationTime, so the boundary itself is tested: the operation must be finished at that
// moment, not just after it.
TEST(ControlPlaneOperations, MovePendingToSucceededOnTheFakesClockAndServeTheConfiguration) {
  Scenario s;
  const QString operationId = s.prepareConnection(Scenario::requestIdFor('a'));
  const auto read = [&] {
    return s.send(RequestBuilder("GET", "/v2/operations/" + operationId)
                      .bearer(s.demo.identityToken)
                      .platform());
  };
  const Value pending = bodyOf(read());
  EXPECT_EQ(text(pending, "status"), "pending");
  EXPECT_GE(pending.get("retryAfterMs")->asInt(), 100);
  EXPECT_LE(pending.get("retryAfterMs")->asInt(), 5000);

  s.plane.advanceClock(s.plane.options().preparationTime);
  const Value done = bodyOf(read());
  // Comparing the whole value also proves that a finished operation no longer carries
  // retryAfterMs.
  EXPECT_EQ(done,
            Value(ValueMap{{"operationId", operationId.toStdString()}, {"status", "succeeded"}}));

  const HttpResponse configuration =
      s.send(RequestBuilder("GET", "/v2/connections/" + operationId + "/configuration")
                 .bearer(s.demo.identityToken)
                 .platform());
  ASSERT_EQ(configuration.status, 200);
  const Value body = bodyOf(configuration);
  std::vector<std::string> keys;
  for (const auto& entry : body.asMap()) keys.push_back(entry.first);
  // Vectors are compared element by element, so this fixes the order of the members as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "generation", "configurationRevision",
                                            "nodeId", "mode", "node", "transport"}));
  EXPECT_EQ(text(body, "nodeId"), s.nodeId.toStdString());
  EXPECT_EQ(text(body, "mode"), "ai");
  EXPECT_EQ(body.get("generation")->asInt(), 1);
  // The node's address stays on loopback and passes the host-name rule of the provisions.
  static const QRegularExpression hostname(QStringLiteral(
      R"(^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)"));
  // The pattern wants at least two labels joined by dots, and a label may consist of digits alone.
  // A dotted numeric loopback address therefore passes as a host name, while a single word such as
  // "localhost" would not.
  const QString host = QString::fromStdString(body.get("node")->get("hostname")->asString());
  EXPECT_TRUE(host.startsWith(QStringLiteral("127.")));
  EXPECT_TRUE(hostname.match(host).hasMatch());
  const Value& transport = *body.get("transport");
  // Three members are read below; the count of five makes the test fail if another one is added or
  // one goes.
  EXPECT_EQ(transport.asMap().size(), 5u);
  EXPECT_EQ(text(transport, "protocol"), "vless_reality");
  EXPECT_TRUE(base64UrlDecode(text(transport, "publicKey"), 32).has_value());
  EXPECT_TRUE(isCanonicalUuid(text(transport, "credential")));
}

// The failure is queued first and is picked up by the next preparation. The operation must then
// report the queued code, and asking for its configuration must give an error of its own, not the
// preparation's code.
TEST(ControlPlaneOperations, AQueuedFailureEndsThePreparationWithItsCode) {
  Scenario s;
  s.plane.queuePreparationFailure(QStringLiteral("connection.node_capacity"));
  const QString operationId = s.prepareConnection(Scenario::requestIdFor('a'));
  // A fixed second is used here and not preparationTime, so the failure has to be settled within
  // that second.
  s.plane.advanceClock(1s);
  const Value failed = bodyOf(s.send(RequestBuilder("GET", "/v2/operations/" + operationId)
                                         .bearer(s.demo.identityToken)
                                         .platform()));
  EXPECT_EQ(text(failed, "status"), "failed");
  EXPECT_EQ(text(failed, "code"), "connection.node_capacity");
  const auto configuration =
      s.send(RequestBuilder("GET", "/v2/connections/" + operationId + "/configuration")
                 .bearer(s.demo.identityToken)
                 .platform());
  EXPECT_EQ(errorCodeOf(configuration), QStringLiteral("connection.configuration_unavailable"));
}

// The queued callback edits the configuration map on its way out. It must touch a single reply and
// leave the stored operation alone, which is why the same operation is read twice.
TEST(ControlPlaneOperations, AQueuedCorruptionEditsOnlyTheNextConfiguration) {
  Scenario s;
  s.plane.queueConfigurationCorruption(
      [](ValueMap& configuration) { configuration.set("mode", "full"); });
  const QString operationId = s.prepareConnection(Scenario::requestIdFor('a'));
  s.plane.advanceClock(s.plane.options().preparationTime);
  const auto read = [&] {
    return bodyOf(s.send(RequestBuilder("GET", "/v2/connections/" + operationId + "/configuration")
                             .bearer(s.demo.identityToken)
                             .platform()));
  };
  // Each call of read() is a new request and the first one uses up the queued edit, so the order
  // of these two checks matters.
  EXPECT_EQ(text(read(), "mode"), "full") << "the corrupted reply";
  EXPECT_EQ(text(read(), "mode"), "ai") << "the next one is whole again";
}

// Follows one connection from stopping to stopped by moving the clock by stopTime, then prepares
// another in the same scenario.
TEST(ControlPlaneOperations, AStopSettlesOnTheFakesClockAndANewPreparationRaisesTheGeneration) {
  Scenario s;
  const QString operationId = s.prepareConnection(Scenario::requestIdFor('a'));
  // remove() edits in place and operationId is const, so the key is built from a copy. The request
  // id 'a' and generation 1 in the body are those of the preparation being stopped.
  const auto stop = [&] {
    return s.send(RequestBuilder("POST", "/v2/connections/" + operationId + "/stop")
                      .bearer(s.demo.identityToken)
                      .platform()
                      .idempotencyKey("connection-stop-" + QString(operationId).remove('-'))
                      .json(ValueMap{{"requestId", Scenario::requestIdFor('a').toStdString()},
                                     {"generation", 1}}));
  };
  const auto read = [&] {
    return bodyOf(s.send(RequestBuilder("GET", "/v2/connections/" + operationId + "/stop")
                             .bearer(s.demo.identityToken)
                             .platform()));
  };
  EXPECT_EQ(stop().status, 202);
  EXPECT_EQ(text(read(), "status"), "stopping");
  s.plane.advanceClock(s.plane.options().stopTime);
  EXPECT_EQ(text(read(), "status"), "stopped");

  // The new preparation is expected at the end of operations(), with its generation raised from 1
  // to 2.
  s.prepareConnection(Scenario::requestIdFor('b'));
  EXPECT_EQ(s.plane.operations().back().generation, 2);
}

// A pending trial has no running period until a connection is prepared. The checks compare with
// now() exactly, so they need the fake's clock to stand still between the preparation and the
// comparison.
TEST(ControlPlaneOperations, AClaimedTrialStartsWithTheFirstConnection) {
  Scenario s;
  s.plane.setEntitlement(kDemoEmail, Entitlement::pendingTrial());
  s.prepareConnection(Scenario::requestIdFor('a'));
  const Account* account = s.plane.account(kDemoEmail);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->entitlement.issuedAt, s.plane.now());
  EXPECT_EQ(account->entitlement.expiresAt, s.plane.now().addDays(7));
  // The allowance is counted in decimal units: 2 GB is 2,000,000,000 bytes, not the 2,147,483,648
  // of 2 GiB.
  EXPECT_EQ(account->usage->limitBytes, 2'000'000'000);
}

// Carries the one-time code next to the reply, because the request log test has to search for that
// code afterwards.
struct SignedIn {
  HttpResponse response;
  QString code;
};

// Runs both steps of a sign-in: it asks for a challenge, reads the code from the fake and posts
// the exchange to the given path. No status is checked here, so a caller has to look at
// response.status before reading the body.
SignedIn signIn(Scenario& s, const QString& path, const std::string& operationId,
                std::optional<QString> installationId = std::nullopt) {
  const Value challenge = bodyOf(s.send(RequestBuilder("POST", "/v2/auth/signup/email/challenges")
                                            .json(ValueMap{{"email", "new@example.com"}})));
  // The challenge reply holds only an id and a lifetime, so the code is taken from the fake
  // itself. The optional is dereferenced directly and needs the challenge to have succeeded.
  const QString code = *s.plane.lastCode(QStringLiteral("new@example.com"));
  ValueMap body{{"email", "new@example.com"},
                {"challengeId", text(challenge, "challengeId")},
                {"otp", code.toStdString()},
                {"operationId", operationId},
                {"termsVersion", "2026-09-29"},
                {"privacyVersion", "2026-09-29"},
                {"acceptedAt", formatIso8601Utc(s.plane.now()).toStdString()}};
  // Added only for the opaque route; the native exchange does not list this key among those it
  // expects.
  if (installationId) body.set("installationId", installationId->toStdString());
  return {s.send(RequestBuilder("POST", path).json(body)), code};
}

// Follows a native session through its life: issue, refresh, replay of the spent token, and the
// loss of the whole session. Each step uses a token from the one before, so the requests cannot be
// reordered.
TEST(ControlPlaneSessions, AnExchangeIssuesANativeSessionThatRefreshesUnderTheSameKey) {
  Scenario s;
  const SignedIn signedIn =
      signIn(s, QStringLiteral("/v2/auth/signup/email/exchange"), std::string(43, 'e'));
  ASSERT_EQ(signedIn.response.status, 200);
  const Value session = bodyOf(signedIn.response);
  EXPECT_EQ(text(session, "tokenType"), "Bearer");
  EXPECT_EQ(session.get("expiresIn")->asInt(), 3600);
  const QString refresh = QString::fromStdString(text(session, "refreshToken"));
  // The token reads n2, tenant, session, secret. Neither a UUID nor base64url text contains a dot,
  // so the split gives exactly four parts.
  const QStringList parts = refresh.split('.');
  ASSERT_EQ(parts.size(), 4);
  EXPECT_EQ(parts[0], "n2");
  EXPECT_EQ(parts[1], s.plane.options().tenantId);
  EXPECT_TRUE(isCanonicalUuid(parts[2]));
  EXPECT_TRUE(base64UrlDecode(parts[3], 32).has_value());

  // The identity token's claims name the user and the e-mail.
  const QStringList token = QString::fromStdString(text(session, "accessToken")).split('.');
  ASSERT_EQ(token.size(), 3);
  // The middle part of the three holds the claims as base64url JSON, so it can be read without
  // looking at the signature.
  const auto claimsBytes = base64UrlDecode(token[1]);
  ASSERT_TRUE(claimsBytes.has_value());
  const Value claims = parseJson(std::string(claimsBytes->begin(), claimsBytes->end()));
  EXPECT_EQ(text(claims, "sub"), text(session, "userId"));
  EXPECT_EQ(text(claims, "email"), "new@example.com");

  const auto refreshWith = [&](const QString& tokenText) {
    return s.send(RequestBuilder("POST", "/v1/auth/sessions/refresh")
                      .json(ValueMap{{"refreshToken", tokenText.toStdString()}}));
  };
  const HttpResponse refreshed = refreshWith(refresh);
  ASSERT_EQ(refreshed.status, 200);
  const QString rotated = QString::fromStdString(text(bodyOf(refreshed), "refreshToken"));
  EXPECT_NE(rotated, refresh);
  // Sections 0 to 2 are the prefix, tenant and session. They must survive the rotation, so the
  // difference found above can only lie in the secret.
  EXPECT_EQ(rotated.section('.', 0, 2), refresh.section('.', 0, 2));

  // The spent token coming back means a copy exists: the session goes.
  EXPECT_EQ(errorCodeOf(refreshWith(refresh)), QStringLiteral("authentication.session_replayed"));
  // The rotated token has not been used yet, so it fails only because the replay just before
  // revoked the session. In the opposite order it would have been refreshed normally.
  EXPECT_EQ(errorCodeOf(refreshWith(rotated)), QStringLiteral("authentication.session_revoked"));
}

// Sends the same exchange twice and then once under another operation id, all against one
// challenge. No second challenge is requested, so lastCode() keeps giving the same code on every
// call.
TEST(ControlPlaneSessions, ARetriedExchangeOfTheSameOperationReplaysTheSession) {
  Scenario s;
  const Value challenge = bodyOf(s.send(RequestBuilder("POST", "/v2/auth/signup/email/challenges")
                                            .json(ValueMap{{"email", "new@example.com"}})));
  const auto exchange = [&](const std::string& operationId) {
    return s.send(RequestBuilder("POST", "/v2/auth/signup/email/exchange")
                      .json(ValueMap{{"email", "new@example.com"},
                                     {"challengeId", text(challenge, "challengeId")},
                                     {"otp", s.plane.lastCode("new@example.com")->toStdString()},
                                     {"operationId", operationId},
                                     {"termsVersion", "2026-09-29"},
                                     {"privacyVersion", "2026-09-29"},
                                     {"acceptedAt", "2026-01-01T00:00:00.000Z"}}));
  };
  const HttpResponse first = exchange(std::string(43, 'a'));
  ASSERT_EQ(first.status, 200);
  // A new session would carry new random tokens, so equal bodies show that the stored reply was
  // returned. The next call has the right code too, but the code is already tied to operation 'a'.
  EXPECT_EQ(exchange(std::string(43, 'a')).body, first.body);
  EXPECT_EQ(errorCodeOf(exchange(std::string(43, 'b'))), QStringLiteral("login.invalid"));
}

// Uses the exchange route that also takes an installation id and checks the form of the token it
// returns.
TEST(ControlPlaneSessions, TheOpaqueExchangeIssuesAnN3TokenBoundToTheInstallation) {
  Scenario s;
  const SignedIn signedIn =
      signIn(s, QStringLiteral("/v3/auth/email/exchange"), std::string(43, 'e'),
             QStringLiteral("4a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d"));
  ASSERT_EQ(signedIn.response.status, 200);
  const Value session = bodyOf(signedIn.response);
  // Each {36} stands for a UUID with its dashes. The secret is 32 bytes, or 256 bits, which
  // unpadded base64url writes as 42 characters of 6 bits and one more for the last 4, hence {43}.
  static const QRegularExpression opaque(
      QStringLiteral(R"(^n3\.[0-9a-f-]{36}\.[0-9a-f-]{36}\.[A-Za-z0-9_-]{43}$)"));
  EXPECT_TRUE(opaque.match(QString::fromStdString(text(session, "accessToken"))).hasMatch());
  // The member is still present in the reply, as an empty string, so a client can read the same
  // set of fields for both kinds of session.
  EXPECT_EQ(text(session, "refreshToken"), "");
}

// All calls share one challenge, since the attempts are counted per challenge and a new one would
// start with a fresh count.
TEST(ControlPlaneSessions, WrongCodesBurnTheChallengeAfterFiveAttempts) {
  Scenario s;
  const Value challenge = bodyOf(s.send(RequestBuilder("POST", "/v2/auth/signup/email/challenges")
                                            .json(ValueMap{{"email", "new@example.com"}})));
  const std::string right = s.plane.lastCode("new@example.com")->toStdString();
  const auto exchange = [&](const std::string& code) {
    return s.send(RequestBuilder("POST", "/v2/auth/signup/email/exchange")
                      .json(ValueMap{{"email", "new@example.com"},
                                     {"challengeId", text(challenge, "challengeId")},
                                     {"otp", code},
                                     {"operationId", std::string(43, 'a')},
                                     {"termsVersion", "2026-09-29"},
                                     {"privacyVersion", "2026-09-29"},
                                     {"acceptedAt", "2026-01-01T00:00:00.000Z"}}));
  };
  // The real code is random and may itself be "000000", so the guess switches to "111111" in that
  // case and is sure to differ.
  const std::string wrong = right == "000000" ? "111111" : "000000";
  // Five wrong codes use up the attempts. The sixth call sends the right code and must still fail,
  // because the attempts are checked before the code is compared.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(wrong).status, 400);
  EXPECT_EQ(errorCodeOf(exchange(right)), QStringLiteral("login.invalid"));
}

// Sends requests that carry a code, an e-mail address, a refresh token and a bearer token, then
// searches all that was logged for those texts.
TEST(ControlPlaneRequestLog, KeepsRequestsInOrderWithEverySecretMasked) {
  Scenario s;
  const SignedIn signedIn =
      signIn(s, QStringLiteral("/v2/auth/signup/email/exchange"), std::string(43, 'e'));
  const std::string refresh = text(bodyOf(signedIn.response), "refreshToken");
  s.send(RequestBuilder("POST", "/v1/auth/sessions/refresh")
             .json(ValueMap{{"refreshToken", refresh}}));
  s.send(RequestBuilder("GET", "/v1/customer/entitlement").bearer(s.demo.identityToken));

  const auto entries = s.plane.log().entries();
  // The sign-in makes two requests and the lines above two more. Asserting this also protects the
  // reads of back() and of the entry before it further down.
  ASSERT_GE(entries.size(), 4u);
  // Path, query, body and header values go into one text, so a single search per secret covers
  // them all.
  std::string everything;
  for (const auto& entry : entries) {
    everything += entry.path.toStdString() + entry.query.toStdString() + entry.body.toStdString();
    for (const auto& [name, value] : entry.headers) everything += value.toStdString();
  }
  for (const std::string& secret :
       {signedIn.code.toStdString(), std::string("new@example.com"), refresh,
        s.demo.identityToken.toStdString(), s.demo.refreshToken.toStdString()}) {
    EXPECT_EQ(everything.find(secret), std::string::npos);
  }
  const auto last = entries.back();
  EXPECT_EQ(last.endpoint, Endpoint::entitlement);
  EXPECT_EQ(last.status, 200);
  // Compares both name and value: the header itself stays in the log under its lower-case name,
  // and its whole value, including the word Bearer, is replaced.
  EXPECT_EQ(last.headers.front(),
            (std::pair<QByteArray, QByteArray>("authorization", RequestLog::kMasked)));
  // Sequence numbers must rise with the order of arrival.
  EXPECT_LT(entries[entries.size() - 2].sequence, last.sequence);
  // Masking keeps the member names and replaces only the values. The expected text has no space
  // after the colon because the log writes compact JSON.
  const QString exchangeBody = s.plane.log().entriesFor(Endpoint::emailExchange).front().body;
  EXPECT_TRUE(exchangeBody.contains(QStringLiteral(R"("email":"<masked>")")));
  EXPECT_TRUE(exchangeBody.contains(QStringLiteral(R"("otp":"<masked>")")));
}

// Walks a device removal through its states: pending in the reply to the revoke call, processing
// half way, acknowledged at the end of removalTime.
TEST(ControlPlaneDevices, ARemovalIsAcknowledgedOnTheFakesClock) {
  Scenario s;
  const auto revoke =
      s.send(RequestBuilder("POST", "/v1/customer/devices/" + s.deviceId + "/revoke")
                 .bearer(s.demo.identityToken)
                 .idempotencyKey(QStringLiteral("revoke-0123456789abcdef"))
                 .json(ValueMap{{"confirmDeviceId", s.deviceId.toStdString()}}));
  ASSERT_EQ(revoke.status, 200);
  const Value revoked = bodyOf(revoke);
  const Value& first = *revoked.get("credentialState");
  EXPECT_EQ(text(first, "operation"), "remove");
  EXPECT_EQ(text(first, "status"), "pending");
  // Returns only the status text, so each check below is a new request that sees the clock as it
  // stands at that moment.
  const auto state = [&] {
    return text(bodyOf(s.send(RequestBuilder(
                                  "GET", "/v1/customer/devices/" + s.deviceId + "/credential-state")
                                  .bearer(s.demo.identityToken))),
                "status");
  };
  s.plane.advanceClock(s.plane.options().removalTime / 2);
  EXPECT_EQ(state(), "processing");
  s.plane.advanceClock(s.plane.options().removalTime / 2);
  EXPECT_EQ(state(), "acknowledged");
  const Value devices =
      bodyOf(s.send(RequestBuilder("GET", "/v1/customer/devices").bearer(s.demo.identityToken)));
  // A removed device stays in the list with revokedAt filled in, and it still counts as the
  // current one. Only calls made for the device, such as the node list below, are refused.
  const Value& device = devices.get("devices")->asList().front();
  EXPECT_FALSE(device.get("revokedAt")->isNull());
  EXPECT_TRUE(device.get("isCurrent")->asBool());
  EXPECT_EQ(errorCodeOf(s.send(RequestBuilder("GET", "/v2/devices/" + s.deviceId + "/nodes")
                                   .bearer(s.demo.identityToken)
                                   .platform())),
            QStringLiteral("device.revoked"));
}

// Builds a revoke request with its device proof. The signature covers the body, method, nonce,
// time and path, so the nonce and time in the headers and the path of the request must be the very
// values that were signed. The key is a parameter so that a test can also sign with one that was
// not enrolled.
RequestBuilder signedRevoke(Scenario& s, const Ed25519PrivateKey& key, const std::string& nonce) {
  const std::string occurredAt = formatIso8601Utc(s.plane.now()).toStdString();
  const Value body = ValueMap{{"tenantId", s.plane.options().tenantId.toStdString()},
                              {"operationId", std::string(43, 'p')}};
  const Value envelope = ValueMap{{"body", body},
                                  {"method", "POST"},
                                  {"nonce", nonce},
                                  {"occurredAt", occurredAt},
                                  {"path", "/v1/auth/session-operations/revoke"}};
  // A signature covers exact bytes. Sorting the keys gives one fixed text however the maps were
  // filled, so that the checking side can arrive at the same bytes.
  const std::string signedText = writeJson(envelope, JsonStyle::SortedKeys);
  const Bytes signature = key.sign(Bytes(signedText.begin(), signedText.end()));
  return RequestBuilder("POST", "/v1/auth/session-operations/revoke")
      .json(body)
      .header("x-nuvrel-device-key", QByteArray::fromStdString(base64UrlEncode(key.publicKey())))
      .header("x-nuvrel-device-nonce", QByteArray::fromStdString(nonce))
      .header("x-nuvrel-device-occurred-at", QByteArray::fromStdString(occurredAt))
      .header("x-nuvrel-device-signature", QByteArray::fromStdString(base64UrlEncode(signature)));
}

// Starts from one accepted request and then changes one thing at a time: a repeated nonce, another
// key, an altered body. All three must end in the same error code.
TEST(ControlPlaneDeviceProof, IsCheckedAgainstTheEnrolledKeyAndRefusedWhenReplayed) {
  Scenario s;
  s.plane.addSessionOperation(kDemoEmail, QString(43, 'p'));
  const Ed25519PrivateKey enrolled = Ed25519PrivateKey::generate();
  s.plane.enrollDeviceKey(kDemoEmail, enrolled.publicKey());

  // 18 bytes are 144 bits, which base64url writes as exactly 24 characters with no bits left over.
  const std::string nonce = base64UrlEncode(secureRandomBytes(18));
  const HttpResponse accepted = s.send(signedRevoke(s, enrolled, nonce));
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(bodyOf(accepted), Value(ValueMap{{"status", "accepted"}, {"retryAfter", 1}}));
  // Key, body and nonce are those of the accepted call, so the refusal comes from the nonce having
  // been used already.
  EXPECT_EQ(errorCodeOf(s.send(signedRevoke(s, enrolled, nonce))),
            QStringLiteral("authentication.device_proof_required"));

  // This request is correctly signed and has a fresh nonce, which leaves the key that was not
  // enrolled as the reason for the refusal.
  const Ed25519PrivateKey other = Ed25519PrivateKey::generate();
  EXPECT_EQ(errorCodeOf(s.send(signedRevoke(s, other, base64UrlEncode(secureRandomBytes(18))))),
            QStringLiteral("authentication.device_proof_required"));

  // A body changed after signing does not verify.
  HttpRequest tampered = signedRevoke(s, enrolled, base64UrlEncode(secureRandomBytes(18)));
  // Turns the first four of the 43 'p' characters in operationId into 'q' while the signature
  // stays as it was. The length does not change, so the id keeps its form.
  tampered.body.replace(tampered.body.indexOf("pppp"), 4, "qqqq");
  // The altered id, four 'q' and 39 'p', is registered as well. Otherwise the request would be
  // refused as an unknown operation before the proof was checked at all.
  s.plane.addSessionOperation(kDemoEmail, QStringLiteral("qqqq") + QString(39, 'p'));
  EXPECT_EQ(errorCodeOf(s.send(tampered)), QStringLiteral("authentication.device_proof_required"));
}

TEST(ControlPlaneScripting, AQueuedFailureIsAnsweredWithoutApplyingTheRequest) {
  Scenario s;
  // The last argument is how many calls get the fault, so the loop below meets it twice and the
  // call after the loop gets the normal answer.
  s.plane.queueFault(Endpoint::connectionPrepare,
                     ScriptedFault::failure(503, QStringLiteral("connection.service_unavailable")),
                     2);
  for (int i = 0; i < 2; ++i) {
    const auto refused =
        s.send(s.prepare(Scenario::requestIdFor('a'), Scenario::key("connection-prepare-")));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(errorCodeOf(refused), QStringLiteral("connection.service_unavailable"));
  }
  // An empty list after two refused calls shows that neither was applied.
  EXPECT_TRUE(s.plane.operations().empty());
  EXPECT_EQ(
      s.send(s.prepare(Scenario::requestIdFor('a'), Scenario::key("connection-prepare-"))).status,
      202);

  s.plane.queueFault(Endpoint::entitlement, ScriptedFault::oversizedBody());
  const auto oversized =
      s.send(RequestBuilder("GET", "/v1/customer/entitlement").bearer(s.demo.identityToken));
  // The default size is 65,537 bytes, one more than 64 KiB (65,536).
  EXPECT_EQ(oversized.body.size(), 65537);
}

TEST(ControlPlaneRoutingCatalog, ServesAValidSchemaTwoCatalog) {
  // Passes 3 and not the default 1, so the version check below proves that the argument reaches
  // the document. The document is read back with the policy decoder, which ties the catalog to the
  // format that decoder accepts.
  const QByteArray document = defaultRoutingCatalogDocument(3);
  const policy::Policy catalog = policy::decodePolicy(Bytes(document.begin(), document.end()));
  EXPECT_EQ(catalog.publicationVersion, 3);
  EXPECT_EQ(catalog.mandatoryPackIds, (std::vector<std::string>{"anthropic", "openai"}));
  EXPECT_EQ(catalog.packs.size(), 4u);
}

TEST(ControlPlaneServerBinding, RefusesEveryAddressButLoopback) {
  FakeControlPlane plane;
  ControlPlaneServer server(plane);
  // The wildcard address would accept connections on every interface, and the next one belongs to
  // a private network; both must be refused with an exception.
  EXPECT_THROW(server.listenOnLoopback(0, QHostAddress(QHostAddress::AnyIPv4)), ArgumentError);
  EXPECT_THROW(server.listenOnLoopback(0, QHostAddress(QStringLiteral("192.168.1.1"))),
               ArgumentError);
  // Port 0 asks the system for any free port, so the returned number is the real one and greater
  // than 0. The same server object is used after two refusals, which shows that a refused call
  // leaves it able to listen.
  EXPECT_GT(server.listenOnLoopback(0), 0);
  EXPECT_EQ(server.origin().host(), QStringLiteral("127.0.0.1"));
}

}  // namespace
}  // namespace nuvrel::fake::test

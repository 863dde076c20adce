/*
 * Pins the forms in which sign-in records are stored: decoders take the exact map or throw
 * "auth.secure_storage_invalid", and encoding gives the same map back. Small builders return a
 * valid map for each kind of record, and a case changes just the keys it is about, so a refusal
 * can be traced to that change. The remaining tests cover what surrounds the records: redacted
 * text forms, timestamps, the account's e-mail, token keys, session kinds, enumeration names and
 * operation ids.
 */
#include <gtest/gtest.h>

#include "client/auth/auth_enums.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_session.h"
#include "client/auth/pending_records.h"
#include "client/auth/secure_sign_out_intent.h"
#include "client/auth/tests/sign_in_test_support.h"

namespace nuvrel::app::test {
namespace {

// A valid UUID in the wrong case: the records take lower case only, so this serves the cases that
// must be refused.
const QString kUpperUuid = QStringLiteral("5D0C7F0E-4C1B-4B8E-9F3A-2B7C6D5E4F31");

// The fraction in the expiry matters: a session whose expiry ends in ":45Z" is refused, although a
// cleanup candidate may have one.
ValueMap sessionMap() {
  return {{"userId", kUserId.toStdString()},
          {"idToken", "id-token"},
          {"refreshToken", "refresh-token"},
          {"expiresAt", "2026-03-01T12:30:45.250Z"}};
}

// Version 2 goes without an installationId; the table adds one when it raises the version to 3.
ValueMap loginMap() {
  return {{"version", 2},
          {"operationId", std::string(43, 'A')},
          {"expectedSessionEpoch", 3},
          {"email", "user@example.com"},
          {"challengeId", kChallengeId.toStdString()},
          {"otp", "123456"},
          {"termsVersion", "2026-09-29"},
          {"privacyVersion", "2026-09-29"},
          {"acceptedAt", "2026-03-01T12:00:00.000Z"}};
}

// Has no fraction in its expiry on purpose, so that the round trip shows whether the text is kept
// as it came.
ValueMap candidateMap() {
  return {{"userId", kUserId.toStdString()},
          {"idToken", "id-token"},
          {"refreshToken", "refresh-token"},
          {"expiresAt", "2026-03-01T12:30:45Z"}};
}

ValueMap operationMap() {
  return {{"version", 1},
          {"tenantId", kTenantId.toStdString()},
          {"operationId", std::string(43, 'B')},
          {"flow", "refresh"},
          {"receipt", "rcpt-secret"},
          {"receiptExpiresAt", "2026-03-01T13:00:00Z"},
          {"expectedSessionEpoch", 0}};
}

// The refresh token has to be in the native form built from two UUIDs; a plain "rt" is refused.
// The UUIDs are made on each call.
ValueMap refreshMap() {
  return {{"version", 1},
          {"operationId", std::string(43, 'C')},
          {"expectedSessionEpoch", 2},
          {"refreshToken", nativeToken(uuid() + "." + uuid()).toStdString()}};
}

// Takes the map by value, so the caller's map stays as it was and calls can be nested to change
// several keys.
ValueMap with(ValueMap map, const std::string& key, Value value) {
  map.set(key, std::move(value));
  return map;
}
ValueMap without(ValueMap map, const std::string& key) {
  map.remove(key);
  return map;
}

// One row of the table: `accepted` set to false means the decoder must throw an AuthFailure with
// the storage code, and `name` tells the rows apart in a failure message.
struct DecodeCase {
  const char* name;
  std::function<void(const Value&)> decode;
  Value map;
  bool accepted;
};

// These wrappers drop the decoded record, which gives decoders with different return types the one
// signature the table needs.
void decodeSession(const Value& v) { AuthSession::fromMap(v); }
void decodeLogin(const Value& v) { PendingNativeEmailLogin::fromMap(v); }
void decodeCandidate(const Value& v) { SecureCleanupCandidate::fromMap(v); }
void decodeOperation(const Value& v) { PendingAuthOperation::fromMap(v); }
void decodeRefresh(const Value& v) { PendingNativeRefresh::fromMap(v); }

// Limits are probed on both sides: an id token of 16,384 characters passes and one of 16,385 does
// not. An expiry with an offset is fine, since 14:30:45.250+02:00 is the same instant as
// 12:30:45.250Z.
TEST(AuthRecordsTest, DecodersAcceptTheHostFormsAndNothingElse) {
  // Shared by the rows that pair an opaque id token with a refresh token: an empty one or
  // "opaque-v3" passes, "r" does not. With an ordinary id token the empty refresh token is
  // refused.
  const std::string opaque = opaqueToken().toStdString();
  // An optional key must be left out, not set to null: a session without deviceId decodes, one
  // with a null deviceId is refused. The version decides which keys belong: login 2 bars
  // installationId and login 3 demands it, while a key rotation passes as version 2 with its
  // public key and fails as version 1.
  const std::vector<DecodeCase> cases = {
      {"session", decodeSession, sessionMap(), true},
      {"session with bindings", decodeSession,
       with(with(sessionMap(), "installationId", kChallengeId.toStdString()), "deviceId",
            kChallengeId.toStdString()),
       true},
      {"session null binding", decodeSession, with(sessionMap(), "deviceId", nullptr), false},
      {"session extra key", decodeSession, with(sessionMap(), "extra", "x"), false},
      {"session upper-case binding", decodeSession,
       with(sessionMap(), "installationId", kUpperUuid.toStdString()), false},
      {"session id token of 16,384", decodeSession,
       with(sessionMap(), "idToken", std::string(16384, 'a')), true},
      {"session id token of 16,385", decodeSession,
       with(sessionMap(), "idToken", std::string(16385, 'a')), false},
      {"session expiry without fraction", decodeSession,
       with(sessionMap(), "expiresAt", "2026-03-01T12:30:45Z"), false},
      {"session expiry with offset", decodeSession,
       with(sessionMap(), "expiresAt", "2026-03-01T14:30:45.250+02:00"), true},
      {"token pair without refresh", decodeSession, with(sessionMap(), "refreshToken", ""), false},
      {"opaque with empty refresh", decodeSession,
       with(with(sessionMap(), "idToken", opaque), "refreshToken", ""), true},
      {"opaque with opaque-v3", decodeSession,
       with(with(sessionMap(), "idToken", opaque), "refreshToken", "opaque-v3"), true},
      {"opaque with another refresh", decodeSession,
       with(with(sessionMap(), "idToken", opaque), "refreshToken", "r"), false},
      {"malformed n3 token", decodeSession, with(sessionMap(), "idToken", "n3.x.y.z"), false},
      {"login", decodeLogin, loginMap(), true},
      {"login v3", decodeLogin,
       with(with(loginMap(), "version", 3), "installationId", kChallengeId.toStdString()), true},
      {"login v3 without installation", decodeLogin, with(loginMap(), "version", 3), false},
      {"login v2 with installation", decodeLogin,
       with(loginMap(), "installationId", kChallengeId.toStdString()), false},
      {"login upper-case challenge", decodeLogin,
       with(loginMap(), "challengeId", kUpperUuid.toStdString()), false},
      {"login capital e-mail", decodeLogin, with(loginMap(), "email", "User@example.com"), false},
      {"login null otp", decodeLogin, with(loginMap(), "otp", nullptr), false},
      {"login extra key", decodeLogin, with(loginMap(), "extra", 1), false},
      {"login negative epoch", decodeLogin, with(loginMap(), "expectedSessionEpoch", -1), false},
      {"candidate", decodeCandidate, candidateMap(), true},
      {"candidate extra key", decodeCandidate, with(candidateMap(), "deviceId", "x"), false},
      {"candidate missing key", decodeCandidate, without(candidateMap(), "expiresAt"), false},
      {"candidate refresh of 16,385", decodeCandidate,
       with(candidateMap(), "refreshToken", std::string(16385, 'r')), false},
      {"operation", decodeOperation, operationMap(), true},
      {"operation upper-case tenant", decodeOperation,
       with(operationMap(), "tenantId", kUpperUuid.toLower().toUpper().toStdString()), false},
      {"rotation v2 with key", decodeOperation,
       with(with(with(operationMap(), "version", 2), "flow", "device_key_rotation"),
            "rotationPublicKey", std::string(43, 'k')),
       true},
      {"rotation v1", decodeOperation, with(operationMap(), "flow", "device_key_rotation"), false},
      {"operation null key", decodeOperation, with(operationMap(), "rotationPublicKey", nullptr),
       false},
      {"operation receipt of 2,049 bytes", decodeOperation,
       with(operationMap(), "receipt", std::string(2049, 'r')), false},
      {"refresh", decodeRefresh, refreshMap(), true},
      {"refresh of a plain token", decodeRefresh, with(refreshMap(), "refreshToken", "rt"), false},
      {"refresh extra key", decodeRefresh, with(refreshMap(), "extra", 1), false},
  };
  for (const DecodeCase& testCase : cases) {
    // Stands unless the decoder throws; an exception of another type is not caught here and fails
    // the whole test.
    std::string outcome = "accepted";
    try {
      testCase.decode(testCase.map);
    } catch (const AuthFailure& failure) {
      outcome = failure.code();
    }
    EXPECT_EQ(outcome, testCase.accepted ? "accepted" : "auth.secure_storage_invalid")
        << testCase.name;
  }
}

TEST(AuthRecordsTest, ListsAreBoundedAndOperationIdsUnique) {
  // Both entries carry the same operationId, 43 times 'A', though each would decode on its own.
  EXPECT_THROW(PendingNativeEmailLogin::listFromValue(ValueList{loginMap(), loginMap()}),
               AuthFailure);
  ValueList seventeen;
  // Every entry is valid by itself, so the refusal must come from the list and its length of 17.
  for (int i = 0; i < 17; ++i) seventeen.push_back(candidateMap());
  EXPECT_THROW(SecureCleanupCandidate::listFromValue(seventeen), AuthFailure);
}

TEST(AuthRecordsTest, MapsRoundTripAndTheCandidateKeepsItsExpiryText) {
  const AuthSession session = AuthSession::fromMap(sessionMap());
  EXPECT_EQ(session.toMap(), Value(sessionMap()));
  EXPECT_EQ(PendingNativeEmailLogin::fromMap(loginMap()).toMap(), Value(loginMap()));
  // The expiry must come back as "12:30:45Z"; rewriting it with a fraction would break this
  // comparison.
  EXPECT_EQ(SecureCleanupCandidate::fromMap(candidateMap()).toMap(), Value(candidateMap()));
  EXPECT_EQ(PendingAuthOperation::fromMap(operationMap()).toMap(), Value(operationMap()));
}

TEST(AuthRecordsTest, TextFormsNeverShowATokenOrCode) {
  const AuthSession session = AuthSession::fromMap(sessionMap());
  EXPECT_EQ(session.toString(),
            QStringLiteral("AuthSession(userId: %1, credentials: <redacted>, expiresAt: "
                           "2026-03-01 12:30:45.250Z)")
                .arg(kUserId));
  const std::vector<QString> forms = {session.toString(),
                                      PendingNativeEmailLogin::fromMap(loginMap()).toString(),
                                      SecureCleanupCandidate::fromMap(candidateMap()).toString(),
                                      PendingAuthOperation::fromMap(operationMap()).toString(),
                                      PendingNativeRefresh::fromMap(refreshMap()).toString(),
                                      AuthFailure("auth.x").toString()};
  for (const QString& form : forms) {
    // The refresh record holds a generated token with no fixed text to look for, so the "n2."
    // prefix stands in for it.
    for (const char* secret : {"id-token", "refresh-token", "123456", "rcpt-secret", "n2."}) {
      EXPECT_FALSE(form.contains(QLatin1String(secret))) << form.toStdString();
    }
  }
  EXPECT_EQ(AuthFailure("auth.unavailable").toString(),
            QStringLiteral("AuthFailure(auth.unavailable)"));
}

TEST(AuthRecordsTest, TimestampsHaveThreeFractionDigitsOrSixWithMicroseconds) {
  using namespace std::chrono;
  // 250 microseconds do not fit in whole milliseconds, so the fraction grows to six digits:
  // ".000250".
  const sys_time<microseconds> at = sys_days(year(2026) / 3 / 1) + hours(12) + microseconds(250);
  EXPECT_EQ(clientTimestamp(at), QStringLiteral("2026-03-01T12:00:00.000250Z"));
  // 7 milliseconds leave no microseconds over, so three digits are enough: ".007".
  EXPECT_EQ(clientTimestamp(time_point_cast<microseconds>(sys_days(year(2026) / 3 / 1)) +
                            milliseconds(7)),
            QStringLiteral("2026-03-01T00:00:00.007Z"));
}

TEST(AuthRecordsTest, AccountTakesTheEmailOnlyFromThisUsersClaims) {
  // Only the id token varies, so differences in the e-mail come from its claims.
  const auto sessionWith = [](const QString& idToken) {
    return AuthSession::create(kUserId, idToken, QStringLiteral("r"),
                               QDateTime::currentDateTimeUtc());
  };
  // The leading space is not trimmed: the claim is dropped as a whole, unlike the capitals in the
  // next case, which are lowered.
  EXPECT_EQ(
      AuthenticatedAccount::fromSession(sessionWith(identityToken(kUserId, " User@Example.com")))
          .email,
      std::nullopt);  // the claim breaks the address form
  EXPECT_EQ(
      AuthenticatedAccount::fromSession(sessionWith(identityToken(kUserId, "User@Example.com")))
          .email,
      QStringLiteral("user@example.com"));
  // A well-formed claim for another user id is ignored, so a mismatched token cannot lend its
  // address to this account.
  EXPECT_EQ(AuthenticatedAccount::fromSession(sessionWith(identityToken(uuid(), kEmail))).email,
            std::nullopt);
  // An id token that cannot be read as claims is no error; the account just has no e-mail.
  EXPECT_EQ(AuthenticatedAccount::fromSession(sessionWith(QStringLiteral("a.b"))).email,
            std::nullopt);
  // The text form shows the user id alone, even though this account has an e-mail.
  EXPECT_EQ(
      AuthenticatedAccount::fromSession(sessionWith(identityToken(kUserId, kEmail))).toString(),
      QStringLiteral("AuthenticatedAccount(userId: %1)").arg(kUserId));
}

TEST(AuthRecordsTest, TokenKeysAndSessionKinds) {
  const QString a = uuid();
  const QString b = uuid();
  const QString secret = randomSecret();
  // The key is the two ids without the prefix and the secret, so "n2" and "n3" tokens with the
  // same ids share one key.
  EXPECT_EQ(tokenKey("n2." + a + "." + b + "." + secret), a + "." + b);
  EXPECT_EQ(tokenKey("n3." + a + "." + b + "." + secret), a + "." + b);
  // The form is strict: upper case, an all-zero first id or a fifth part each give no key.
  EXPECT_EQ(tokenKey("n2." + a.toUpper() + "." + b + "." + secret), std::nullopt);
  EXPECT_EQ(tokenKey("n2.00000000-0000-0000-0000-000000000000." + b + "." + secret), std::nullopt);
  EXPECT_EQ(tokenKey("n2." + a + "." + b + "." + secret + ".x"), std::nullopt);
  const QDateTime at = QDateTime::currentDateTimeUtc();
  // The kind follows from the tokens: "n2.x" is too short to have a key, yet its prefix on the
  // refresh token makes the session native. An opaque id token decides the next case, and a pair
  // with neither mark is a plain token pair.
  EXPECT_EQ(AuthSession::create(kUserId, "t", "n2.x", at).kind(), AuthSession::Kind::native);
  EXPECT_EQ(AuthSession::create(kUserId, opaqueToken(), "", at).kind(), AuthSession::Kind::opaque);
  EXPECT_EQ(AuthSession::create(kUserId, "t", "r", at).kind(), AuthSession::Kind::tokenPair);
}

TEST(AuthRecordsTest, EnumerationsPrintAsTypeAndValue) {
  EXPECT_EQ(toString(SessionOperationFlow::deviceKeyRotation),
            QStringLiteral("SessionOperationFlow.deviceKeyRotation"));
  // The wire name is a separate mapping and need not match the enumerator: legacyGoogle is sent as
  // "google".
  EXPECT_EQ(wireName(SessionOperationFlow::legacyGoogle), QStringLiteral("google"));
  EXPECT_EQ(toString(RegistrationStatus::full), QStringLiteral("RegistrationStatus.full"));
  EXPECT_EQ(toString(ActivationMessage::registrationFull),
            QStringLiteral("ActivationMessage.registrationFull"));
  // The printed type name has a leading underscore that the C++ type lacks, so it cannot be
  // derived from the C++ name.
  EXPECT_EQ(toString(AccessUse::secureSignOut), QStringLiteral("_AccessUse.secureSignOut"));
  EXPECT_EQ(toString(StartupSafetyPhase::restoringSession),
            QStringLiteral("StartupSafetyPhase.restoringSession"));
  EXPECT_EQ(toString(ProductInstallationGuard::appStorage),
            QStringLiteral("ProductInstallationGuard.appStorage"));
  EXPECT_EQ(toString(SecureSignOutPhase::sessionRevoked),
            QStringLiteral("SecureSignOutPhase.sessionRevoked"));
  EXPECT_EQ(toString(SessionReadStatus::temporarilyUnavailable),
            QStringLiteral("SessionReadStatus.temporarilyUnavailable"));
}

TEST(AuthRecordsTest, SessionOperationIdsAre43Base64UrlCharacters) {
  const QString first = newSessionOperationId();
  EXPECT_EQ(first.size(), 43);
  // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, so this is the unpadded length.
  EXPECT_TRUE(base64UrlDecode(first, 32).has_value());
  EXPECT_NE(first, newSessionOperationId());
}

}  // namespace
}  // namespace nuvrel::app::test

namespace nuvrel::app::test {
namespace {

// The event log records the codes of the account's failures and of no other kind.
static_assert(std::is_base_of_v<RecordedFailure, AuthFailure>);

}  // namespace
}  // namespace nuvrel::app::test

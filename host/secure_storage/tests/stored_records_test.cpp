/*
 * Checks the field rules of the stored records and how they are parsed from channel maps. The rule
 * tests start from a valid record, apply one named change to a copy and expect validate() either
 * to accept it or to throw kInvalid. The last test builds maps instead and checks which keys and
 * value types each parser takes. Length limits are tested at the edge, where one more or one less
 * character turns the verdict.
 */
#include <gtest/gtest.h>

#include <functional>

#include "host/secure_storage/stored_cleanup_entry.h"
#include "host/secure_storage/stored_pending_auth_operation.h"
#include "host/secure_storage/stored_sign_out_intent.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

// One row of a rule table. The first row of each table changes nothing, so a base record that is
// itself invalid shows up there and not as refusals that seem to be right.
template <typename Record>
struct Mutation {
  const char* name;
  std::function<void(Record&)> change;
  bool valid;
};

// Each row works on its own copy, so changes do not add up. Callers spell out Record, which lets
// them pass the base and the table as braced lists. An exception of another type is not caught and
// fails the whole test.
template <typename Record>
void expectValidation(const Record& base, const std::vector<Mutation<Record>>& cases) {
  for (const auto& c : cases) {
    Record record = base;
    c.change(record);
    bool valid = true;
    try {
      record.validate();
    } catch (const AuthKeychainFailure& failure) {
      // Checked for each refusal, so a record that fails for another reason, such as an
      // unavailable keychain, does not pass as invalid.
      EXPECT_EQ(failure.kind(), AuthKeychainFailure::Kind::kInvalid);
      valid = false;
    }
    EXPECT_EQ(valid, c.valid) << c.name;
  }
}

// For ASCII characters the length in characters equals the length in UTF-8 bytes, so the same
// helper serves limits stated in bytes.
QString repeat(char c, int n) { return QString(n, QLatin1Char(c)); }

TEST(StoredRecords, SessionRules) {
  // The id token decides the form. One that starts with n3 must be a whole token, and its refresh
  // token must be empty or opaque-v3; any other id token needs a refresh token that is not empty.
  // The last row has a 0 where the device id's version digit stands, in 0f60.
  expectValidation<StoredAuthSession>(
      opaqueSession(),
      {
          {"opaque, empty refresh", [](auto&) {}, true},
          {"opaque, opaque-v3", [](auto& s) { s.refreshToken = QStringLiteral("opaque-v3"); },
           true},
          {"opaque, other refresh", [](auto& s) { s.refreshToken = QStringLiteral("r"); }, false},
          {"n3 but not a whole token", [](auto& s) { s.idToken = QStringLiteral("n3.abc"); },
           false},
          {"other form, empty refresh", [](auto& s) { s.idToken = QStringLiteral("jwt"); }, false},
          {"other form",
           [](auto& s) {
             // Both tokens change together, because this form with the base's empty refresh token
             // is refused, as the row above shows.
             s.idToken = QStringLiteral("jwt");
             s.refreshToken = QStringLiteral("r");
           },
           true},
          {"user id 256 bytes", [](auto& s) { s.userId = repeat('u', 256); }, true},
          {"user id 257 bytes", [](auto& s) { s.userId = repeat('u', 257); }, false},
          {"user id empty", [](auto& s) { s.userId.clear(); }, false},
          {"id token 16385 bytes",
           [](auto& s) {
             // A valid refresh token goes with it, so the length of the id token is the only thing
             // left to refuse.
             s.idToken = repeat('t', 16385);
             s.refreshToken = QStringLiteral("r");
           },
           false},
          {"refresh 16385 bytes",
           [](auto& s) {
             // Here the id token is the valid one, and only the refresh token is a character too
             // long.
             s.idToken = QStringLiteral("jwt");
             s.refreshToken = repeat('r', 16385);
           },
           false},
          {"expiry without fraction",
           [](auto& s) { s.expiresAt = QStringLiteral("2026-03-01T12:30:45Z"); }, false},
          {"installation id",
           [](auto& s) {
             s.installationId = QStringLiteral("5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b");
           },
           true},
          {"installation id upper case",
           [](auto& s) {
             // Stored installation ids must be lower case, which is stricter than isCanonicalUUID.
             s.installationId = QStringLiteral("5B1F1D2C-3A4E-4F60-8A7B-9C0D1E2F3A4B");
           },
           false},
          {"device id version 0",
           [](auto& s) { s.deviceId = QStringLiteral("5b1f1d2c-3a4e-0f60-8a7b-9c0d1e2f3a4b"); },
           false},
      });
}

TEST(StoredRecords, EmailLoginRules) {
  // Version and installation id go together: version 3 must have one and version 2 must not. The
  // long address is 319 letters plus the two characters @b, which makes 321. White space outside
  // ASCII is refused like a plain space. Unlike a session's expiry, the acceptance time may come
  // with or without a fraction.
  expectValidation<StoredNativeEmailLogin>(
      emailLogin(1),
      {
          {"version 3", [](auto&) {}, true},
          {"version 2 without installation",
           [](auto& l) {
             // Changing the version alone is refused, as the next row shows, so the installation
             // id has to go as well.
             l.version = 2;
             l.installationId.reset();
           },
           true},
          {"version 2 with installation", [](auto& l) { l.version = 2; }, false},
          {"version 3 without installation", [](auto& l) { l.installationId.reset(); }, false},
          {"version 4", [](auto& l) { l.version = 4; }, false},
          {"upper-case e-mail", [](auto& l) { l.email = QStringLiteral("Ada@example.com"); },
           false},
          {"two @", [](auto& l) { l.email = QStringLiteral("a@b@c"); }, false},
          {"space", [](auto& l) { l.email = QStringLiteral("a b@c"); }, false},
          {"no-break space", [](auto& l) { l.email = QStringLiteral("a\u00a0b@c"); }, false},
          {"e-mail of 321 bytes",
           [](auto& l) { l.email = repeat('a', 319) + QStringLiteral("@b"); }, false},
          {"otp of 5", [](auto& l) { l.otp = QStringLiteral("12345"); }, false},
          {"missing terms", [](auto& l) { l.termsVersion.reset(); }, false},
          {"upper-case privacy", [](auto& l) { l.privacyVersion = QStringLiteral("V1"); }, false},
          {"missing accepted at", [](auto& l) { l.acceptedAt.reset(); }, false},
          {"accepted at with fraction",
           [](auto& l) { l.acceptedAt = QStringLiteral("2026-03-01T12:30:45.5Z"); }, true},
          {"negative epoch", [](auto& l) { l.expectedSessionEpoch = -1; }, false},
          {"operation id of 42", [](auto& l) { l.operationId.chop(1); }, false},
      });
}

TEST(StoredRecords, SignOutIntentRules) {
  // The key is the signout- prefix and 16 to 64 lower-case hexadecimal digits; the rows with 15
  // and 65 sit just outside. Phase names must match in case too.
  expectValidation<StoredSignOutIntent>(
      {1, QStringLiteral("signout-") + repeat('a', 16), QStringLiteral("started")},
      {
          {"16 digits", [](auto&) {}, true},
          {"64 digits",
           [](auto& i) { i.idempotencyKey = QStringLiteral("signout-") + repeat('0', 64); }, true},
          {"15 digits",
           [](auto& i) { i.idempotencyKey = QStringLiteral("signout-") + repeat('0', 15); }, false},
          {"65 digits",
           [](auto& i) { i.idempotencyKey = QStringLiteral("signout-") + repeat('0', 65); }, false},
          {"upper-case digits",
           [](auto& i) { i.idempotencyKey = QStringLiteral("signout-") + repeat('A', 16); }, false},
          {"final phase", [](auto& i) { i.phase = QStringLiteral("sessionRevoked"); }, true},
          {"phase in other case", [](auto& i) { i.phase = QStringLiteral("Started"); }, false},
          {"version 2", [](auto& i) { i.version = 2; }, false},
      });
}

TEST(StoredRecords, PendingAuthOperationRules) {
  // Valid as version 1: a refresh flow without a rotation key. Epoch 0 is the lowest allowed, and
  // the receipt's expiry needs no fraction.
  const StoredPendingAuthOperation base{1,
                                        QString::fromLatin1(kTenant),
                                        operationId(),
                                        QStringLiteral("refresh"),
                                        QStringLiteral("receipt"),
                                        QStringLiteral("2026-03-01T12:30:45Z"),
                                        0,
                                        std::nullopt};
  // Version, flow and rotation key form one rule: version 1 goes with refresh and no key, version
  // 2 with device_key_rotation and a key. The mixed rows each break one part of it.
  expectValidation<StoredPendingAuthOperation>(
      base,
      {
          {"refresh v1", [](auto&) {}, true},
          {"rotation v2",
           [](auto& o) {
             // All three fields change at once, since any of them left at its base value makes the
             // record invalid.
             o.version = 2;
             o.flow = QStringLiteral("device_key_rotation");
             o.rotationPublicKey = operationId('K');
           },
           true},
          {"rotation v1", [](auto& o) { o.flow = QStringLiteral("device_key_rotation"); }, false},
          {"refresh v2",
           [](auto& o) {
             // The key is supplied, so the refusal comes from the refresh flow under version 2 and
             // not from a missing key.
             o.version = 2;
             o.rotationPublicKey = operationId('K');
           },
           false},
          {"v1 with key", [](auto& o) { o.rotationPublicKey = operationId('K'); }, false},
          {"v2 without key",
           [](auto& o) {
             // The flow fits version 2 here, and only the key is missing.
             o.version = 2;
             o.flow = QStringLiteral("device_key_rotation");
           },
           false},
          {"upper-case tenant", [](auto& o) { o.tenantId = o.tenantId.toUpper(); }, false},
          {"nil tenant",
           [](auto& o) { o.tenantId = QStringLiteral("00000000-0000-0000-0000-000000000000"); },
           false},
          {"receipt 2048", [](auto& o) { o.receipt = repeat('r', 2048); }, true},
          {"receipt 2049", [](auto& o) { o.receipt = repeat('r', 2049); }, false},
          {"empty receipt", [](auto& o) { o.receipt.clear(); }, false},
          {"epoch -1", [](auto& o) { o.expectedSessionEpoch = -1; }, false},
          {"unknown flow", [](auto& o) { o.flow = QStringLiteral("apple"); }, false},
      });
}

TEST(StoredRecords, CleanupCandidateAndEntryRules) {
  // The token rules are those of a session, but the expiry may lack a fraction, which a session's
  // may not.
  const StoredCleanupCandidate base{QStringLiteral("user-1"), opaqueToken(), QString(),
                                    QStringLiteral("2026-03-01T12:30:45Z")};
  expectValidation<StoredCleanupCandidate>(
      base,
      {
          {"opaque, empty refresh", [](auto&) {}, true},
          {"opaque-v3", [](auto& c) { c.refreshToken = QStringLiteral("opaque-v3"); }, true},
          {"opaque, other refresh", [](auto& c) { c.refreshToken = QStringLiteral("x"); }, false},
          {"other form, empty refresh", [](auto& c) { c.idToken = QStringLiteral("jwt"); }, false},
          {"tokens of 16384",
           [](auto& c) {
             // 16384 is the largest accepted length, and it holds for each token separately, not
             // for both together.
             c.idToken = repeat('t', 16384);
             c.refreshToken = repeat('r', 16384);
           },
           true},
          {"id token of 16385",
           [](auto& c) {
             // One character over the limit, with a valid refresh token so that nothing else is
             // wrong.
             c.idToken = repeat('t', 16385);
             c.refreshToken = QStringLiteral("r");
           },
           false},
      });
  // A reservation carries an operation id of 16 to 128 characters and no candidate. The plus and
  // slash rows are 16 characters long, so the character is refused and not the length.
  expectValidation<StoredCleanupEntry>(
      StoredCleanupEntry::reservation(repeat('a', 16)),
      {
          {"16 characters", [](auto&) {}, true},
          {"128 characters", [](auto& e) { e.operationId = repeat('a', 128); }, true},
          {"15 characters", [](auto& e) { e.operationId = repeat('a', 15); }, false},
          {"plus", [](auto& e) { e.operationId = repeat('a', 15) + QLatin1Char('+'); }, false},
          {"slash", [](auto& e) { e.operationId = repeat('a', 15) + QLatin1Char('/'); }, false},
          {"reservation with candidate", [&](auto& e) { e.candidate = base; }, false},
          {"candidate with id",
           [&](auto& e) {
             // The operation id of the reservation is still set. An entry of the candidate kind
             // must not have one, just as a reservation must not hold a candidate.
             e.kind = StoredCleanupEntry::Kind::kCandidate;
             e.candidate = base;
           },
           false},
      });
}

// Channel maps in: exact key sets and types.
TEST(StoredRecords, ChannelParses) {
  const Value intent = ValueMap{
      {"version", 1}, {"idempotencyKey", "signout-0123456789abcdef"}, {"phase", "started"}};
  EXPECT_EQ(StoredSignOutIntent::fromChannel(intent).phase, QStringLiteral("started"));
  // The base map is valid, as the line above shows, so the added key alone causes the refusal.
  ValueMap extra = intent.asMap();
  extra.set("more", 1);
  EXPECT_AUTH_FAILURE(StoredSignOutIntent::fromChannel(extra), kInvalid);
  ValueMap textVersion = intent.asMap();
  // A version given as text is refused, not converted to a number.
  textVersion.set("version", "1");
  EXPECT_AUTH_FAILURE(StoredSignOutIntent::fromChannel(textVersion), kInvalid);

  // Session: unknown keys ignored, null optionals refused.
  ValueMap session = opaqueSession().channelValue().asMap();
  // Unlike the sign-out intent, a session tolerates keys it does not know.
  session.set("unknown", true);
  EXPECT_EQ(StoredAuthSession::fromChannel(session), opaqueSession());
  // Null does not stand for absent: a sender without a device id must leave the key out.
  session.set("deviceId", nullptr);
  EXPECT_AUTH_FAILURE(StoredAuthSession::fromChannel(session), kInvalid);

  // Pending operation: version 2 must name rotationPublicKey, version 1 must not.
  ValueMap operation{{"version", 1},
                     {"tenantId", kTenant},
                     {"operationId", operationId().toStdString()},
                     {"flow", "refresh"},
                     {"receipt", "r"},
                     {"receiptExpiresAt", "2026-03-01T12:30:45Z"},
                     {"expectedSessionEpoch", 0}};
  EXPECT_NO_THROW(StoredPendingAuthOperation::fromChannel(operation));
  ValueMap withNullKey = operation;
  // A key with a null value still counts as named, so version 1 refuses it.
  withNullKey.set("rotationPublicKey", nullptr);
  EXPECT_AUTH_FAILURE(StoredPendingAuthOperation::fromChannel(withNullKey), kInvalid);
  // Refused until the key is added below, which shows that version and flow alone are not enough.
  ValueMap rotation = operation;
  rotation.set("version", 2);
  rotation.set("flow", "device_key_rotation");
  EXPECT_AUTH_FAILURE(StoredPendingAuthOperation::fromChannel(rotation), kInvalid);
  rotation.set("rotationPublicKey", operationId('K').toStdString());
  EXPECT_EQ(StoredPendingAuthOperation::fromChannel(rotation).rotationPublicKey, operationId('K'));
  // Parsing and writing back gives an equal map, so no key is lost, added or changed in type.
  EXPECT_EQ(StoredPendingAuthOperation::fromChannel(rotation).channelValue(), Value(rotation));

  // E-mail login: key set exact; a wrong value type is a decoding failure, not invalid.
  const Value login = emailLogin(1).channelValue();
  EXPECT_EQ(StoredNativeEmailLogin::fromChannel(login), emailLogin(1));
  ValueMap wrongType = login.asMap();
  // The digits are right but the type is a number, and this parser reports that as FormatError.
  // Callers that catch only AuthKeychainFailure would miss it.
  wrongType.set("otp", 123456);
  EXPECT_THROW(StoredNativeEmailLogin::fromChannel(wrongType), FormatError);
  ValueMap missing = login.asMap();
  // A missing key, in contrast, throws kInvalid.
  missing.remove("installationId");
  EXPECT_AUTH_FAILURE(StoredNativeEmailLogin::fromChannel(missing), kInvalid);

  // Pending refresh: exactly four keys.
  ValueMap refresh{{"version", 1},
                   {"operationId", operationId().toStdString()},
                   {"expectedSessionEpoch", 3},
                   {"refreshToken", opaqueToken().toStdString()}};
  EXPECT_EQ(StoredPendingNativeRefresh::fromChannel(refresh).expectedSessionEpoch, 3);
  // The same map parsed just before, so the fifth key is the only cause.
  refresh.set("extra", 0);
  EXPECT_AUTH_FAILURE(StoredPendingNativeRefresh::fromChannel(refresh), kInvalid);

  // Cleanup candidate: exactly four texts.
  ValueMap candidate{{"userId", "u"},
                     {"idToken", "jwt"},
                     {"refreshToken", "r"},
                     {"expiresAt", "2026-03-01T12:30:45Z"}};
  EXPECT_NO_THROW(StoredCleanupCandidate::fromChannel(candidate));
  // A wrong type gives kInvalid here, where the e-mail login parser throws FormatError.
  candidate.set("refreshToken", 5);
  EXPECT_AUTH_FAILURE(StoredCleanupCandidate::fromChannel(candidate), kInvalid);
}

}  // namespace
}  // namespace nuvrel::host

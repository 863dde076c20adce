/*
 * Feeds channel maps to the fromChannel() parsers and compares what each answers, as one string,
 * with the expected outcome; a second test checks the maps that records give out. The helpers
 * build base maps, and the rows add, replace or drop entries to reach the rule under test. parse()
 * only wraps the call; outcomeOf() runs it and turns exceptions into text. The table therefore
 * tells acceptance from the kind of failure, but does not look at the decoded fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/secure_storage/device_provision.h"
#include "host/secure_storage/stored_cleanup_entry.h"
#include "host/secure_storage/stored_pending_auth_operation.h"
#include "host/secure_storage/tests/native_journal_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

// What a channel parse answers: "ok", the failure's code, or "decoding" for a FormatError.
std::string outcomeOf(const std::function<void()>& parse) {
  // Three exception types are translated. Any other one leaves this function and ends the test at
  // that row, so the rows after it do not run.
  try {
    parse();
    return "ok";
  } catch (const AuthKeychainFailure& failure) {
    return failure.code();
  } catch (const DeviceKeychainFailure& failure) {
    return failure.code();
  } catch (const FormatError&) {
    return "decoding";
  }
}

// The map moves into the closure and is parsed only when the closure is called. A parser that
// throws therefore does so inside outcomeOf() and not while the table is being built. Record
// cannot be deduced from the argument, so each row names it.
template <class Record>
std::function<void()> parse(ValueMap map) {
  return [map = std::move(map)] { Record::fromChannel(map); };
}

// Authentication and device records fail with different codes, so a row also pins down which kind
// of failure its parser throws.
constexpr const char* kInvalid = "auth.secure_storage_invalid";
constexpr const char* kDeviceInvalid = "device.secure_storage_invalid";

// The fixture's session has an empty refresh token and neither deviceId nor installationId, so the
// rows can add a deviceId, null or real, to an otherwise accepted map.
ValueMap sessionMap() { return opaqueSession().channelValue().asMap(); }

// The expiry has no fractional seconds. A candidate is accepted with it, while the session row
// with the same text is refused.
ValueMap candidateMap() {
  return ValueMap{{"userId", "user-1"},
                  {"idToken", opaqueToken().toStdString()},
                  {"refreshToken", ""},
                  {"expiresAt", "2027-01-01T00:00:00Z"}};
}

ValueMap intentMap() { return installIntent().channelValue().asMap(); }
ValueMap switchMap() { return switchIntent().channelValue().asMap(); }

// Builds the seven keys for any version and flow, including pairs that the parser refuses.
// rotationPublicKey is left out, so the rows that need the eighth key add it.
ValueMap operationMap(std::int64_t version, const char* flow) {
  return ValueMap{{"version", version},
                  {"tenantId", kTenant},
                  {"operationId", operationId().toStdString()},
                  {"flow", flow},
                  {"receipt", "receipt"},
                  {"receiptExpiresAt", "2026-03-01T12:30:45Z"},
                  {"expectedSessionEpoch", 0}};
}

// The argument 1 is not the record's version: the rows treat this map as version 3 and write 2
// over it for the older one.
ValueMap loginMap() { return emailLogin(1).channelValue().asMap(); }

ValueMap configurationMap() {
  return ValueMap{{"algorithm", "Ed25519"},
                  {"keyId", "config-key-1"},
                  {"payload", "eyJ9"},
                  {"signature", std::string(86, 'S')}};
}

// The default limit lies 24 hours and 5 minutes after lastValidatedAt: 86400 + 300 = 86700
// seconds, the longest span the rows accept. 12:05:01 is one second too far, and a limit equal to
// lastValidatedAt is refused as well.
ValueMap provisionMap(const char* offlineValidUntil = "2026-03-02T12:05:00Z") {
  return ValueMap{{"deviceId", kDevice},
                  {"credentialKind", "vless_reality"},
                  {"presentedToken", "9b2d3c4e-5f60-4a7b-8c9d-0e1f2a3b4c5d"},
                  {"configuration", configurationMap()},
                  {"entitlementStatus", "enabled"},
                  {"offlineValidUntil", offlineValidUntil},
                  {"lastValidatedAt", "2026-03-01T12:00:00Z"}};
}

// Parsers differ in what they tolerate, and the rows fix that record by record. A session and a
// provision accept an extra key, while a candidate and both intents refuse one. Beside an opaque
// id token the refresh token may be empty or "opaque-v3", but not "refresh". A version 1 operation
// takes neither the device_key_rotation flow nor a rotation key, and version 2 passes with both
// together. For an e-mail login, a value of the wrong type is a decoding failure, while a broken
// rule, such as a capital in the address, is an invalid record.
TEST(ChannelRecordMaps, ParsesAnswerTheRecordOrTheFailureOfTheirRow) {
  // The counters accept 2147483647, which is 2^31 - 1, and generation fails at 0 and at 2^31. The
  // values true, 7.0 and 1.0 fail by type, although the last two are whole numbers. The cast on
  // 2147483648 gives the literal one fixed type, since its own differs between platforms.
  const struct {
    const char* name;
    std::function<void()> parse;
    std::string expected;
  } cases[] = {
      {"session with an extra key", parse<StoredAuthSession>(withEntry(sessionMap(), "extra", 1)),
       "ok"},
      {"candidate with an extra key",
       parse<StoredCleanupCandidate>(withEntry(candidateMap(), "extra", 1)), kInvalid},
      {"session deviceId null",
       parse<StoredAuthSession>(withEntry(sessionMap(), "deviceId", nullptr)), kInvalid},
      {"session deviceId given",
       parse<StoredAuthSession>(
           withEntry(sessionMap(), "deviceId", "5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b")),
       "ok"},
      {"opaque session, empty refresh token", parse<StoredAuthSession>(sessionMap()), "ok"},
      {"opaque session, opaque-v3",
       parse<StoredAuthSession>(withEntry(sessionMap(), "refreshToken", "opaque-v3")), "ok"},
      {"opaque session, other refresh token",
       parse<StoredAuthSession>(withEntry(sessionMap(), "refreshToken", "refresh")), kInvalid},
      {"opaque session, malformed token",
       parse<StoredAuthSession>(withEntry(sessionMap(), "idToken", "n3.not-a-token")), kInvalid},
      {"session expiry without fraction",
       parse<StoredAuthSession>(withEntry(sessionMap(), "expiresAt", "2027-01-01T00:00:00Z")),
       kInvalid},
      {"candidate expiry without fraction", parse<StoredCleanupCandidate>(candidateMap()), "ok"},

      {"install intent", parse<StoredNativeInstallIntent>(intentMap()), "ok"},
      {"install intent, largest counters",
       parse<StoredNativeInstallIntent>(withEntry(withEntry(intentMap(), "generation", 2147483647),
                                                  "configurationRevision", 2147483647)),
       "ok"},
      {"generation 0", parse<StoredNativeInstallIntent>(withEntry(intentMap(), "generation", 0)),
       kInvalid},
      {"generation 2^31",
       parse<StoredNativeInstallIntent>(
           withEntry(intentMap(), "generation", static_cast<std::int64_t>(2147483648))),
       kInvalid},
      {"generation true",
       parse<StoredNativeInstallIntent>(withEntry(intentMap(), "generation", true)), kInvalid},
      {"generation 7.0",
       parse<StoredNativeInstallIntent>(withEntry(intentMap(), "generation", 7.0)), kInvalid},
      {"revision 1.0",
       parse<StoredNativeInstallIntent>(withEntry(intentMap(), "configurationRevision", 1.0)),
       kInvalid},
      {"mode in capitals", parse<StoredNativeInstallIntent>(withEntry(intentMap(), "mode", "AI")),
       kInvalid},
      {"install intent, eleventh key",
       parse<StoredNativeInstallIntent>(withEntry(intentMap(), "extra", "x")), kInvalid},
      {"install intent, nine keys",
       parse<StoredNativeInstallIntent>(withoutEntry(intentMap(), "configurationRevision")),
       kInvalid},

      {"switch intent", parse<StoredNativeSwitchIntent>(switchMap()), "ok"},
      {"switch intent, eighth key",
       parse<StoredNativeSwitchIntent>(withEntry(switchMap(), "extra", "x")), kInvalid},
      {"switch intent, mode in capitals",
       parse<StoredNativeSwitchIntent>(withEntry(switchMap(), "mode", "FULL")), kInvalid},

      {"operation version 2, flow refresh",
       parse<StoredPendingAuthOperation>(withEntry(operationMap(2, "refresh"), "rotationPublicKey",
                                                   operationId('K').toStdString())),
       kInvalid},
      {"operation version 1, flow device_key_rotation",
       parse<StoredPendingAuthOperation>(operationMap(1, "device_key_rotation")), kInvalid},
      {"operation version 1 with a rotation key",
       parse<StoredPendingAuthOperation>(withEntry(operationMap(1, "refresh"), "rotationPublicKey",
                                                   operationId('K').toStdString())),
       kInvalid},
      {"operation version 2, rotation with its key",
       parse<StoredPendingAuthOperation>(withEntry(operationMap(2, "device_key_rotation"),
                                                   "rotationPublicKey",
                                                   operationId('K').toStdString())),
       "ok"},

      {"e-mail login version 3", parse<StoredNativeEmailLogin>(loginMap()), "ok"},
      {"e-mail login version 2 with installationId",
       parse<StoredNativeEmailLogin>(withEntry(loginMap(), "version", 2)), kInvalid},
      {"e-mail login version 3 without installationId",
       parse<StoredNativeEmailLogin>(withoutEntry(loginMap(), "installationId")), kInvalid},
      {"e-mail in upper case",
       parse<StoredNativeEmailLogin>(withEntry(loginMap(), "email", "Ada@example.com")), kInvalid},
      {"e-mail login value of the wrong type",
       parse<StoredNativeEmailLogin>(withEntry(loginMap(), "otp", 123456)), "decoding"},
      {"e-mail login value without a JSON form",
       parse<StoredNativeEmailLogin>(withEntry(loginMap(), "challengeId", Bytes{1, 2})),
       "decoding"},

      {"provision 86700 s ahead", parse<StoredDeviceProvision>(provisionMap()), "ok"},
      {"provision one second more",
       parse<StoredDeviceProvision>(provisionMap("2026-03-02T12:05:01Z")), kDeviceInvalid},
      {"provision equal times", parse<StoredDeviceProvision>(provisionMap("2026-03-01T12:00:00Z")),
       kDeviceInvalid},
      {"provision with an extra key",
       parse<StoredDeviceProvision>(withEntry(provisionMap(), "x", 1)), "ok"},
      {"provision configuration as text",
       parse<StoredDeviceProvision>(withEntry(provisionMap(), "configuration", "{}")),
       kDeviceInvalid},
      {"provision configuration without signature",
       parse<StoredDeviceProvision>(withEntry(provisionMap(), "configuration",
                                              withoutEntry(configurationMap(), "signature"))),
       kDeviceInvalid},
      {"provision value null",
       parse<StoredDeviceProvision>(withEntry(provisionMap(), "entitlementStatus", nullptr)),
       kDeviceInvalid},
      {"unverified provision beside the verification keys",
       parse<UnverifiedDeviceProvision>(
           withEntry(withoutEntry(provisionMap(), "entitlementStatus"), "validatedAt", "x")),
       "ok"},
      {"unverified provision without configuration",
       parse<UnverifiedDeviceProvision>(withoutEntry(provisionMap(), "configuration")),
       kDeviceInvalid},
      {"signed configuration with a bad algorithm",
       parse<StoredSignedConfiguration>(withEntry(configurationMap(), "algorithm", "ed25519")),
       kDeviceInvalid},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.parse), c.expected) << c.name;
}

TEST(ChannelRecordMaps, OutFormsCarryTheirKeysAndNoNulls) {
  // The material reference, the digest and the retired flag are filled in so that the comparison
  // below proves they stay out of the channel map, which carries three keys.
  StoredNativeInstallRecord record;
  record.intent = installIntent();
  record.materialReference = referenceOf(record.intent.operationId, 1, "{}");
  record.materialReady = true;
  record.configurationDigest = QString(64, QLatin1Char('a'));
  record.retired = true;
  const Value expected = ValueMap{
      {"materialReady", true}, {"stopRequested", false}, {"intent", installIntent().toValue()}};
  EXPECT_EQ(record.channelValue(), expected);
  // The type matters on the way back: the parser refuses a generation of 7.0, so one written as a
  // floating-point number could not be read again.
  EXPECT_TRUE(record.channelValue().get("intent")->get("generation")->isInt());
  record.stopRequested = true;
  // The copy is taken after stopRequested was set and differs in generation alone, so the value 2
  // at index 1 shows that the list keeps its order.
  StoredNativeInstallRecord second = record;
  second.intent.generation = 2;
  const Value list = StoredNativeInstallRecord::channelValues({record, second});
  ASSERT_EQ(list.asList().size(), 2u);
  EXPECT_EQ(*list.asList()[0].get("stopRequested"), Value(true));
  EXPECT_EQ(*list.asList()[1].get("intent")->get("generation"), Value(2));
  // No records give an empty list, not a null value.
  EXPECT_EQ(StoredNativeInstallRecord::channelValues({}), Value(ValueList{}));

  // The unset last field appears as "cancelled": false instead of being left out or written as
  // null.
  StoredNativeSwitchRecord change{1, switchIntent(), true, std::nullopt};
  EXPECT_EQ(change.channelValue(), Value(ValueMap{{"version", 1},
                                                  {"intent", switchIntent().toValue()},
                                                  {"stopped", true},
                                                  {"cancelled", false}}));
  change.cancelled = true;
  EXPECT_EQ(*change.channelValue().get("cancelled"), Value(true));

  const Value provision = provisionMap();
  // A full round trip: parsing and writing must give back the same seven entries, the nested
  // configuration included.
  EXPECT_EQ(StoredDeviceProvision::fromChannel(provision).channelValue(), provision);
  // An unset id leaves no key at all. Writing null instead would break the way back, since the
  // session parser refuses a null deviceId.
  EXPECT_EQ(opaqueSession().channelValue().get("installationId"), nullptr);
  EXPECT_EQ(opaqueSession().channelValue().get("deviceId"), nullptr);
}

}  // namespace
}  // namespace nuvrel::host

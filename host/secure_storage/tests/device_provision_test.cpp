/*
 * Tests device provisions at three levels: the rules for the signed payload, the rules for the
 * stored record, and the store's verify, write, read and clear. Payload cases edit the valid
 * document from payloadV2 and pass it to check, which turns the result or exception into an
 * Outcome. Store cases sign the same document with a key made for each test and compare results
 * with provision(), the record that verification of it yields. Verifying does not save anything; a
 * separate write puts the record in the keychain.
 */
#include "host/secure_storage/device_provision.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "host/secure_storage/device_provision_payload.h"
#include "host/secure_storage/device_signing_keys.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host::testing {
namespace {

constexpr const char* kDeviceId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// Serves as both the transport credential in the payload and the presented token in the subject.
// The character at index 14 is the 4 of a version 4 UUID, which RecordRules overwrites.
constexpr const char* kToken = "9b2d3c4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kValidatedAt = "2026-03-01T12:00:00Z";
// Exactly 86400 s after kValidatedAt, which leaves 300 s before the longest accepted lease of
// 86700 s.
constexpr const char* kUntil = "2026-03-02T12:00:00Z";

using Edit = std::function<void(ValueMap&)>;

// Returns a reference into the map, so edits change the payload itself. The member must exist and
// hold an object, because the result of find is used without a test.
ValueMap& child(ValueMap& map, const char* key) { return map.find(key)->asMap(); }

// This form has no port of its own; the payload carries it in the node object.
Value realityTransport() {
  return ValueMap{{"credential", kToken},
                  {"protocol", "vless_reality"},
                  {"publicKey", base64UrlEncode(Bytes(32, 5))},
                  {"serverName", "www.example.com"},
                  {"shortId", "0a1b"}};
}

// Here the port belongs to the transport, the form is named by "kind" instead of "protocol", and
// the server name appears both at the top and inside "tls".
Value webSocketTransport() {
  return ValueMap{{"kind", "vless_ws_tls"},
                  {"version", 1},
                  {"credential", kToken},
                  {"host", "edge.example.com"},
                  {"serverName", "edge.example.com"},
                  {"port", 443},
                  {"path", "/ws"},
                  {"tls", ValueMap{{"enabled", true}, {"serverName", "edge.example.com"}}}};
}

// A valid "v2" document of the REALITY form.
ValueMap payloadV2() {
  // Returned by value, so each caller can edit its own copy. The order of authorizedModes matters:
  // the reversed list is refused.
  return ValueMap{{"apiVersion", "v2"},
                  {"platform", "macos"},
                  {"deviceId", kDeviceId},
                  {"entitlement", ValueMap{{"status", "enabled"}, {"offlineValidUntil", kUntil}}},
                  {"node", ValueMap{{"hostname", "node-1.example.com"},
                                    {"id", "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"},
                                    {"region", "eu-west"},
                                    {"port", 443}}},
                  {"routing", ValueMap{{"aiFailureMode", "closed"},
                                       {"authorizedModes", ValueList{"ai", "full"}},
                                       {"fullTraffic", "tunnel"},
                                       {"privateTraffic", "direct"},
                                       {"policyRevision", 1}}},
                  {"transport", realityTransport()}};
}

// Replaces the whole routing object, so an edit to a routing member must run after this one or it
// is lost.
void toV1(ValueMap& p) {
  p.set("apiVersion", "v1");
  p.remove("platform");
  p.set("routing",
        ValueMap{{"aiFailureMode", "closed"}, {"aiTraffic", "tunnel"}, {"nonAiTraffic", "direct"}});
}

// Changes just the transport and the node, so it can be applied to a v1 or a v2 document.
void toWebSocket(ValueMap& p) {
  p.set("transport", webSocketTransport());
  ValueMap& node = child(p, "node");
  // A web socket node that still has a port is refused, and so is a REALITY node with
  // configRevision, so the two members must be swapped together.
  node.remove("port");
  node.set("configRevision", 1);
}

// The result is used both as the payload text and as the signed message, so both must come from
// the same bytes.
Bytes encode(const ValueMap& payload) {
  const std::string text = writeJson(Value(payload));
  return Bytes(text.begin(), text.end());
}

DeviceProvisionSubject subject(const char* kind = "vless_reality") {
  return {QString::fromLatin1(kDeviceId), QString::fromLatin1(kind), QString::fromLatin1(kToken)};
}

// Keeps a document that parses but breaks a rule (kUntrusted) apart from text that the JSON reader
// refuses (kJsonError).
enum class Outcome { kAccepted, kUntrusted, kJsonError };

// Runs one payload check and names its result. Exceptions of other types pass through and fail the
// test.
Outcome check(const Bytes& payload, const DeviceProvisionSubject& s = subject(),
              const char* validatedAt = kValidatedAt) {
  try {
    checkDeviceProvisionPayload(payload, s, QString::fromLatin1(validatedAt));
    return Outcome::kAccepted;
  } catch (const DeviceKeychainFailure& failure) {
    // A failure of another kind is recorded as a test failure here, although the function still
    // returns kUntrusted.
    EXPECT_EQ(failure.kind(), DeviceKeychainFailure::Kind::kConfigurationUntrusted);
    return Outcome::kUntrusted;
  } catch (const FormatError&) {
    return Outcome::kJsonError;
  }
}

// The lease limit is tested to the second: from 12:00:00 on March 1 to 12:05:00 on March 2 is
// 86400 + 300 = 86700 s and passes, one second more fails, and a lease that ends at the moment of
// validation fails too. A region may have 32 characters, here 30 letters and "-9", but not one.
TEST(DeviceProvisionPayloadTest, DocumentRules) {
  // Builds an edit that runs later, so it captures by copy; value is a parameter and is gone once
  // this lambda returns.
  const auto set = [](const char* object, const char* key, Value value) -> Edit {
    return [=](ValueMap& p) { child(p, object).set(key, value); };
  };
  // The edits of a case run in the order listed. "v1 web socket with revision 1" depends on that,
  // because toV1 would otherwise throw away the policyRevision set on routing.
  const struct {
    const char* name;
    std::vector<Edit> edits;
    const char* kind;
    Outcome outcome;
  } cases[] = {
      {"v2 reality", {}, "vless_reality", Outcome::kAccepted},
      {"v1 reality", {toV1}, "vless_reality", Outcome::kAccepted},
      {"v2 web socket", {toWebSocket}, "vless_ws_tls", Outcome::kAccepted},
      {"v1 web socket with revision 1",
       {toV1, toWebSocket, set("routing", "policyRevision", 1)},
       "vless_ws_tls",
       Outcome::kAccepted},
      {"v1 with platform",
       {toV1, [](ValueMap& p) { p.set("platform", "macos"); }},
       "vless_reality",
       Outcome::kUntrusted},
      {"v2 platform macOS",
       {[](ValueMap& p) { p.set("platform", "macOS"); }},
       "vless_reality",
       Outcome::kUntrusted},
      {"v2 without platform",
       {[](ValueMap& p) { p.remove("platform"); }},
       "vless_reality",
       Outcome::kUntrusted},
      {"modes reversed",
       {set("routing", "authorizedModes", ValueList{"full", "ai"})},
       "vless_reality",
       Outcome::kUntrusted},
      {"modes repeated",
       {set("routing", "authorizedModes", ValueList{"ai", "full", "ai"})},
       "vless_reality",
       Outcome::kUntrusted},
      {"policy revision as text",
       {set("routing", "policyRevision", "1")},
       "vless_reality",
       Outcome::kUntrusted},
      {"lease of exactly 86700 s",
       {set("entitlement", "offlineValidUntil", "2026-03-02T12:05:00Z")},
       "vless_reality",
       Outcome::kAccepted},
      {"lease of 86701 s",
       {set("entitlement", "offlineValidUntil", "2026-03-02T12:05:01Z")},
       "vless_reality",
       Outcome::kUntrusted},
      {"lease ending at validation",
       {set("entitlement", "offlineValidUntil", kValidatedAt)},
       "vless_reality",
       Outcome::kUntrusted},
      {"unparsable timestamp",
       {set("entitlement", "offlineValidUntil", "2026-03-02 12:00:00")},
       "vless_reality",
       Outcome::kUntrusted},
      {"status revoked",
       {set("entitlement", "status", "revoked")},
       "vless_reality",
       Outcome::kUntrusted},
      {"reality port 8443", {set("node", "port", 8443)}, "vless_reality", Outcome::kUntrusted},
      {"reality with configRevision",
       {set("node", "configRevision", 1)},
       "vless_reality",
       Outcome::kUntrusted},
      {"web socket node with port",
       {toWebSocket, set("node", "port", 443)},
       "vless_ws_tls",
       Outcome::kUntrusted},
      {"device id in other case",
       {[](ValueMap& p) {
         // The same UUID with its letters in upper case: the id is compared as text, not by its
         // value.
         p.set("deviceId", QString::fromLatin1(kDeviceId).toUpper().toStdString());
       }},
       "vless_reality",
       Outcome::kUntrusted},
      {"region of 1 character", {set("node", "region", "e")}, "vless_reality", Outcome::kUntrusted},
      {"region with upper case",
       {set("node", "region", "EU-west")},
       "vless_reality",
       Outcome::kUntrusted},
      {"region of 32 characters",
       {set("node", "region", std::string(30, 'a') + "-9")},
       "vless_reality",
       Outcome::kAccepted},
      {"v1 web socket without revision", {toV1, toWebSocket}, "vless_ws_tls", Outcome::kUntrusted},
      {"v1 web socket with revision 2",
       {toV1, toWebSocket, set("routing", "policyRevision", 2)},
       "vless_ws_tls",
       Outcome::kUntrusted},
      {"reality credential kind with web socket payload",
       {toWebSocket},
       "vless_reality",
       Outcome::kUntrusted},
      {"without transport",
       {[](ValueMap& p) { p.remove("transport"); }},
       "vless_reality",
       Outcome::kUntrusted},
      {"extra root key",
       {[](ValueMap& p) { p.set("extra", 1); }},
       "vless_reality",
       Outcome::kUntrusted},
  };
  for (const auto& c : cases) {
    ValueMap payload = payloadV2();
    for (const Edit& edit : c.edits) edit(payload);
    // The kind in the subject is chosen apart from the payload's form, which lets one case pair a
    // REALITY subject with a web socket document.
    EXPECT_EQ(check(encode(payload), subject(c.kind)), c.outcome) << c.name;
  }
}

// Objects and arrays of the wrong shape get as far as the document rules and are untrusted. A bare
// number counts as a JSON error, and so does a repeated key, so neither of its two values wins.
TEST(DeviceProvisionPayloadTest, DocumentShapesAndJson) {
  EXPECT_EQ(check(bytesOf("{}")), Outcome::kUntrusted);
  EXPECT_EQ(check(bytesOf("[]")), Outcome::kUntrusted);
  EXPECT_EQ(check(bytesOf("[1]")), Outcome::kUntrusted);
  EXPECT_EQ(check(bytesOf("1")), Outcome::kJsonError);
  EXPECT_EQ(check(bytesOf("not json")), Outcome::kJsonError);
  EXPECT_EQ(check(bytesOf("{\"a\":1,\"a\":2}")), Outcome::kJsonError);
}

// The second accepted status, "grace", and a lease written with an offset come back unchanged.
// 13:00:00.250+01:00 is 12:00:00.250Z, or 86400.25 s after validation, so it is within the limit.
TEST(DeviceProvisionPayloadTest, ReturnsTheTextsAsWritten) {
  ValueMap payload = payloadV2();
  child(payload, "entitlement").set("status", "grace");
  child(payload, "entitlement").set("offlineValidUntil", "2026-03-02T13:00:00.250+01:00");
  const DeviceProvisionEntitlement entitlement =
      checkDeviceProvisionPayload(encode(payload), subject(), QString::fromLatin1(kValidatedAt));
  EXPECT_EQ(entitlement,
            (DeviceProvisionEntitlement{QStringLiteral("grace"),
                                        QStringLiteral("2026-03-02T13:00:00.250+01:00")}));
}

// Adds a signing key and a provision store to the keychain fixture, with helpers that build
// matching unverified and verified records.
class DeviceProvisionStoreTest : public SecureStorageTest {
 protected:
  // GoogleTest creates a new fixture object for every test, so each test signs with its own key.
  DeviceProvisionStoreTest() : signingKey(Ed25519PrivateKey::generate()) {}

  // Builds the input to verification. The kind is a separate argument, so a test can make it
  // disagree with the payload while the signature stays valid.
  UnverifiedDeviceProvision unverified(const ValueMap& payload = payloadV2(),
                                       const char* kind = "vless_reality") const {
    // The raw bytes are signed, not their base64url text, so verification has to decode the
    // payload before it checks the signature.
    const Bytes bytes = encode(payload);
    return {
        QString::fromLatin1(kDeviceId), QString::fromLatin1(kind), QString::fromLatin1(kToken),
        StoredSignedConfiguration{QStringLiteral("Ed25519"), QStringLiteral("config-key-1"),
                                  QString::fromStdString(base64UrlEncode(bytes)),
                                  QString::fromStdString(base64UrlEncode(signingKey.sign(bytes)))}};
  }
  // Status and lease are fixed here and not taken from the payload argument. Ed25519 signatures
  // are deterministic, so two calls in one test give equal records; comparisons with a second
  // provision() rely on this.
  StoredDeviceProvision provision(const ValueMap& payload = payloadV2()) const {
    const UnverifiedDeviceProvision u = unverified(payload);
    return {u.deviceId,
            u.credentialKind,
            u.presentedToken,
            u.configuration,
            QStringLiteral("enabled"),
            QString::fromLatin1(kUntil),
            QString::fromLatin1(kValidatedAt)};
  }
  // Supplies the matching public key and validation time, so the input record and the expected key
  // id are what a test varies.
  StoredDeviceProvision verify(const UnverifiedDeviceProvision& u,
                               const QString& keyId = QStringLiteral("config-key-1")) const {
    return DeviceProvisionStore::verifyDeviceProvision(
        u, QString::fromStdString(base64UrlEncode(signingKey.publicKey())), keyId,
        QString::fromLatin1(kValidatedAt));
  }
  // Writes past writeDeviceProvision and its checks, so that reads can meet records the store
  // would refuse to write.
  void putStored(const Value& json) {
    put(DeviceProvisionStore::kProvisionAccount, writeJson(json));
  }

  Ed25519PrivateKey signingKey;
  // Initialized from *store while the fixture is being constructed, so the base class must have
  // made the store by then; SetUp would be too late.
  DeviceProvisionStore provisions{*store};
};

TEST_F(DeviceProvisionStoreTest, RecordRules) {
  StoredSignedConfiguration configuration = provision().configuration;
  EXPECT_NO_THROW(configuration.validate());
  // 128 ASCII characters are 128 bytes, the longest accepted key id.
  configuration.keyId = QString(128, QLatin1Char('k'));
  EXPECT_NO_THROW(configuration.validate());
  // Still 128 characters, but the last one takes two bytes in UTF-8, which shows that the limit
  // counts bytes.
  configuration.keyId = QString(127, QLatin1Char('k')) + QChar(0x00e9);  // 129 bytes
  EXPECT_DEVICE_FAILURE(configuration.validate(), kInvalid);
  configuration = provision().configuration;
  // The algorithm name is case-sensitive.
  configuration.algorithm = QStringLiteral("ed25519");
  EXPECT_DEVICE_FAILURE(configuration.validate(), kInvalid);

  // Each edit breaks one field of an otherwise valid record. The lease case sets the end 86701 s
  // after lastValidatedAt, so the record keeps the same limit as the payload.
  const struct {
    const char* name;
    std::function<void(StoredDeviceProvision&)> edit;
  } broken[] = {
      {"device id all zero",
       [](auto& p) { p.deviceId = QStringLiteral("00000000-0000-0000-0000-000000000000"); }},
      {"credential kind", [](auto& p) { p.credentialKind = QStringLiteral("vless"); }},
      {"token not version 4", [](auto& p) { p.presentedToken[14] = QLatin1Char('1'); }},
      {"status", [](auto& p) { p.entitlementStatus = QStringLiteral("Enabled"); }},
      {"lease 86701 s",
       [](auto& p) { p.offlineValidUntil = QStringLiteral("2026-03-02T12:05:01Z"); }},
      {"signature length", [](auto& p) { p.configuration.signature.chop(1); }},
  };
  for (const auto& c : broken) {
    StoredDeviceProvision broken_provision = provision();
    c.edit(broken_provision);
    EXPECT_DEVICE_FAILURE(broken_provision.validate(), kInvalid);
    // Writing applies the same rules before it touches the keychain, so a refused record leaves no
    // item behind.
    EXPECT_DEVICE_FAILURE(provisions.writeDeviceProvision(broken_provision), kInvalid);
    EXPECT_FALSE(stored(DeviceProvisionStore::kProvisionAccount)) << c.name;
  }
}

TEST_F(DeviceProvisionStoreTest, WriteReadAndClear) {
  // An item under the legacy account is not converted: the read returns nothing and removes the
  // item on the way.
  put(DeviceProvisionStore::kLegacyProvisionAccount, "{}");
  EXPECT_EQ(provisions.readDeviceProvision(), std::nullopt);
  EXPECT_FALSE(stored(DeviceProvisionStore::kLegacyProvisionAccount));

  provisions.writeDeviceProvision(provision());
  EXPECT_EQ(provisions.readDeviceProvision(), provision());
  const Value json = storedJson(DeviceProvisionStore::kProvisionAccount);
  std::vector<std::string> keys;
  for (const auto& entry : json.asMap()) keys.push_back(entry.first);
  // Comparing lists checks the order of the members as well as their names, so moving a field in
  // the stored form fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "credentialKind", "presentedToken",
                                            "configuration", "entitlementStatus",
                                            "offlineValidUntil", "lastValidatedAt"}));

  // The legacy item is put back because the reads above removed it; clearing has to delete both
  // accounts.
  put(DeviceProvisionStore::kLegacyProvisionAccount, "{}");
  provisions.clearDeviceProvision();
  EXPECT_FALSE(stored(DeviceProvisionStore::kProvisionAccount));
  EXPECT_FALSE(stored(DeviceProvisionStore::kLegacyProvisionAccount));
}

TEST_F(DeviceProvisionStoreTest, StoredFormsOnRead) {
  const Value base = provision().toValue();
  // Edits a copy, so base stays valid for the next case.
  const auto edited = [&](const std::function<void(ValueMap&)>& edit) {
    Value copy = base;
    edit(copy.asMap());
    return copy;
  };
  // The same instant spelled differently, and a key outside the set, read back.
  putStored(
      edited([](ValueMap& m) { m.set("offlineValidUntil", "2026-03-02T13:00:00.000+01:00"); }));
  // 13:00+01:00 is the same instant as the payload's 12:00Z, so times are compared as instants.
  // The text differs from provision(), so the test asks just for a result.
  ASSERT_TRUE(provisions.readDeviceProvision());
  putStored(edited([](ValueMap& m) { m.set("future", true); }));
  // The unknown member is dropped: the record read back equals one that did not have it.
  EXPECT_EQ(provisions.readDeviceProvision(), provision());

  // "grace" is a valid status in itself, but the signed payload says "enabled", so a read must
  // compare the record with its payload. The other two cases are a missing member and a wrong
  // type.
  for (const Value& broken : {edited([](ValueMap& m) { m.set("entitlementStatus", "grace"); }),
                              edited([](ValueMap& m) { m.remove("lastValidatedAt"); }),
                              edited([](ValueMap& m) { m.set("deviceId", 7); })}) {
    putStored(broken);
    EXPECT_DEVICE_FAILURE(provisions.readDeviceProvision(), kInvalid);
    // A refused record stays in the keychain, so reading it again fails again until it is
    // overwritten or cleared.
    EXPECT_TRUE(stored(DeviceProvisionStore::kProvisionAccount)) << "left in place";
  }
  put(DeviceProvisionStore::kProvisionAccount, "not json");
  EXPECT_DEVICE_FAILURE(provisions.readDeviceProvision(), kInvalid);
}

TEST_F(DeviceProvisionStoreTest, WriteFailures) {
  ValueMap untrusted = payloadV2();
  // The record's own fields stay valid and the signature matches; the refusal comes from the port
  // inside the payload.
  child(untrusted, "node").set("port", 8443);
  EXPECT_DEVICE_FAILURE(provisions.writeDeviceProvision(provision(untrusted)),
                        kConfigurationUntrusted);

  StoredDeviceProvision notJson = provision();
  // The payload is valid base64url but decodes to text that is not JSON, so the parser's
  // FormatError reaches the caller instead of a DeviceKeychainFailure.
  notJson.configuration.payload = QString::fromStdString(base64UrlEncode(bytesOf("nope")));
  EXPECT_THROW(provisions.writeDeviceProvision(notJson), FormatError);

  StoredDeviceProvision otherStatus = provision();
  // A valid status that disagrees with the payload is a fault in the record, so the kind is
  // kInvalid and not kConfigurationUntrusted.
  otherStatus.entitlementStatus = QStringLiteral("grace");
  EXPECT_DEVICE_FAILURE(provisions.writeDeviceProvision(otherStatus), kInvalid);
  EXPECT_FALSE(stored(DeviceProvisionStore::kProvisionAccount));

  // The lock comes last because every call after it fails. Writing and clearing report a device
  // failure, while reading reports an authentication failure; the kind is kUnavailable in both.
  fakeKeychain->setLocked(true);
  EXPECT_DEVICE_FAILURE(provisions.writeDeviceProvision(provision()), kUnavailable);
  EXPECT_DEVICE_FAILURE(provisions.clearDevice(), kUnavailable);
  EXPECT_AUTH_FAILURE(provisions.readDeviceProvision(), kUnavailable);
}

TEST_F(DeviceProvisionStoreTest, ClearStopsAtTheFirstFailingDelete) {
  provisions.writeDeviceProvision(provision());
  // Clearing the device covers the signing key as well as the provision, so both items must exist
  // before the fault is set.
  DeviceSigningKeys(*store).loadOrCreateDevicePublicKey();
  // Limits the fault to removals, so other keychain calls go through as usual.
  fakeKeychain->failOnlyOperations({KeychainOperation::kRemove});
  fakeKeychain->failCallAt(2);  // the device key
  EXPECT_DEVICE_FAILURE(provisions.clearDevice(), kUnavailable);
  // The first delete is not undone when the second fails: the provision is gone and the key is
  // still there.
  EXPECT_FALSE(stored(DeviceProvisionStore::kProvisionAccount));
  EXPECT_TRUE(fakeKeychain->item(key(DeviceSigningKeys::kDeviceKeyAccount)));
  fakeKeychain->clearFaults();
  // The repeated call finds the provision already missing, accepts that, and goes on to delete the
  // key. A failed clear can therefore simply be run again.
  provisions.clearDevice();
  EXPECT_FALSE(fakeKeychain->item(key(DeviceSigningKeys::kDeviceKeyAccount)));
}

TEST_F(DeviceProvisionStoreTest, Verification) {
  const StoredDeviceProvision verified = verify(unverified());
  // The unverified record carries no status or lease, so equality shows that verification takes
  // both from the signed payload.
  EXPECT_EQ(verified, provision());
  EXPECT_FALSE(stored(DeviceProvisionStore::kProvisionAccount)) << "verification stores nothing";
  // The same instant as kValidatedAt written with an offset; the caller's text is stored as given,
  // not rewritten to UTC.
  EXPECT_EQ(DeviceProvisionStore::verifyDeviceProvision(
                unverified(), QString::fromStdString(base64UrlEncode(signingKey.publicKey())),
                QStringLiteral("config-key-1"), QStringLiteral("2026-03-01T13:00:00.000+01:00"))
                .lastValidatedAt,
            QStringLiteral("2026-03-01T13:00:00.000+01:00"));

  UnverifiedDeviceProvision otherBytes = unverified();
  // A real signature by the right key, but over the payload with one space added, so it does not
  // fit the bytes in the record.
  otherBytes.configuration.signature = QString::fromStdString(
      base64UrlEncode(signingKey.sign(bytesOf(textOf(encode(payloadV2())) + " "))));
  UnverifiedDeviceProvision badPayload = unverified();
  // The signature still belongs to the original payload.
  badPayload.configuration.payload = QStringLiteral("AR");
  // This document is signed correctly and valid in itself; it fails because it is paired with the
  // REALITY kind.
  ValueMap webSocketPayload = payloadV2();
  toWebSocket(webSocketPayload);

  // The record names config-key-1, so another expected key id is refused even though the public
  // key would match.
  EXPECT_DEVICE_FAILURE(verify(unverified(), QStringLiteral("config-key-2")),
                        kConfigurationUntrusted);
  EXPECT_DEVICE_FAILURE(verify(otherBytes), kConfigurationUntrusted);
  EXPECT_DEVICE_FAILURE(verify(badPayload), kConfigurationUntrusted);
  EXPECT_DEVICE_FAILURE(verify(unverified(webSocketPayload, "vless_reality")),
                        kConfigurationUntrusted);
  // A public key of the wrong form is reported with the same kind as a bad signature, so callers
  // have one failure to handle.
  EXPECT_DEVICE_FAILURE(DeviceProvisionStore::verifyDeviceProvision(
                            unverified(), QStringLiteral("short"), QStringLiteral("config-key-1"),
                            QString::fromLatin1(kValidatedAt)),
                        kConfigurationUntrusted);
}

}  // namespace
}  // namespace nuvrel::host::testing

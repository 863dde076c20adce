/*
 * Turns a device provision received from outside into a stored one and keeps it in the keychain.
 * verifyDeviceProvision checks the signature over the configuration payload and takes the
 * entitlement from that payload. writeDeviceProvision and readDeviceProvision then each validate
 * the record and compare it with its own payload, so a field changed apart from the payload is
 * refused. Failures are reported as DeviceKeychainFailure, whose kind separates bad content, an
 * unavailable keychain and an untrusted configuration.
 */
#include "host/secure_storage/device_provision.h"

#include <QRegularExpression>
#include <exception>

#include "base/crypto.h"
#include "base/decoding.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/device_signing_keys.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// validate() applies this to the base64url text, where four characters carry three bytes, so 65536
// characters give at most 49152 decoded bytes.
constexpr std::size_t kMaxPayloadBytes = 65536;

DeviceKeychainFailure deviceFailure(DeviceKeychainFailure::Kind kind) {
  return DeviceKeychainFailure(kind);
}

[[noreturn]] void invalid() { throw deviceFailure(DeviceKeychainFailure::Kind::kInvalid); }

void require(bool condition) {
  if (!condition) invalid();
}

const StrictDecoder& provisionDecoder() {
  // The callback throws instead of returning, so a missing or mistyped field ends the decoding
  // with kInvalid.
  static const StrictDecoder decoder([](const QString&, const QString&) { invalid(); });
  return decoder;
}

void validateSubject(const QString& deviceId, const QString& credentialKind,
                     const QString& presentedToken) {
  // A lower-case UUID of version 4: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  static const QRegularExpression kToken = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  require(isCanonicalUUID(deviceId));
  require(credentialKind == QLatin1String("vless_reality") ||
          credentialKind == QLatin1String("vless_ws_tls"));
  require(matchesPattern(kToken, presentedToken));
}

}  // namespace

void StoredSignedConfiguration::validate() const {
  // 86 characters are the unpadded base64url form of the 64 signature bytes: 512 bits at six a
  // character need 85.3, rounded up. The pattern looks at the form only; decoding happens in
  // verifyDeviceProvision.
  static const QRegularExpression kSignature = anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{86}"));
  require(algorithm == QLatin1String("Ed25519"));
  require(utf8SizeWithin(keyId, 1, 128));
  require(utf8SizeWithin(payload, 1, kMaxPayloadBytes));
  require(matchesPattern(kSignature, signature));
}

StoredSignedConfiguration StoredSignedConfiguration::fromValue(const Value& value) {
  const StrictMap map = provisionDecoder().map(value, QStringLiteral("configuration"));
  return {map.string("algorithm"), map.string("keyId"), map.string("payload"),
          map.string("signature")};
}

StoredSignedConfiguration StoredSignedConfiguration::fromChannel(const Value& value) {
  StoredSignedConfiguration configuration = fromValue(value);
  configuration.validate();
  return configuration;
}

Value StoredSignedConfiguration::toValue() const {
  return ValueMap{{"algorithm", toStd(algorithm)},
                  {"keyId", toStd(keyId)},
                  {"payload", toStd(payload)},
                  {"signature", toStd(signature)}};
}

void UnverifiedDeviceProvision::validate() const {
  validateSubject(deviceId, credentialKind, presentedToken);
  configuration.validate();
}

UnverifiedDeviceProvision UnverifiedDeviceProvision::fromChannel(const Value& value) {
  const StrictMap map = provisionDecoder().map(value, QStringLiteral("provision"));
  // The configuration is only decoded at this point; validate() below covers it together with the
  // outer fields.
  UnverifiedDeviceProvision provision{
      map.string("deviceId"), map.string("credentialKind"), map.string("presentedToken"),
      StoredSignedConfiguration::fromValue(map.value("configuration"))};
  provision.validate();
  return provision;
}

void StoredDeviceProvision::validate() const {
  validateSubject(deviceId, credentialKind, presentedToken);
  // Only these two states can be stored; a provision with any other entitlement status is refused
  // on write and on read.
  require(entitlementStatus == QLatin1String("enabled") ||
          entitlementStatus == QLatin1String("grace"));
  require(isOfflineLeaseWithinLimit(offlineValidUntil, lastValidatedAt));
  configuration.validate();
}

StoredDeviceProvision StoredDeviceProvision::fromValue(const Value& value) {
  const StrictMap map = provisionDecoder().map(value, QStringLiteral("provision"));
  return {map.string("deviceId"),
          map.string("credentialKind"),
          map.string("presentedToken"),
          StoredSignedConfiguration::fromValue(map.value("configuration")),
          map.string("entitlementStatus"),
          map.string("offlineValidUntil"),
          map.string("lastValidatedAt")};
}

StoredDeviceProvision StoredDeviceProvision::fromChannel(const Value& value) {
  StoredDeviceProvision provision = fromValue(value);
  provision.validate();
  return provision;
}

Value StoredDeviceProvision::toValue() const {
  return ValueMap{{"deviceId", toStd(deviceId)},
                  {"credentialKind", toStd(credentialKind)},
                  {"presentedToken", toStd(presentedToken)},
                  {"configuration", configuration.toValue()},
                  {"entitlementStatus", toStd(entitlementStatus)},
                  {"offlineValidUntil", toStd(offlineValidUntil)},
                  {"lastValidatedAt", toStd(lastValidatedAt)}};
}

// Needs no signing key: it compares the record with the payload it carries, while the signature
// itself is checked in verifyDeviceProvision.
void DeviceProvisionStore::checkStoredProvisionPayload(const StoredDeviceProvision& provision) {
  const std::optional<Bytes> payload =
      decodeCanonicalBase64URL(provision.configuration.payload, std::nullopt, kMaxPayloadBytes);
  if (!payload) invalid();
  // The time passed is the stored lastValidatedAt and not the present one, matching the
  // validatedAt that verifyDeviceProvision passed when the record was made.
  const DeviceProvisionEntitlement entitlement =
      checkDeviceProvisionPayload(*payload, provision.subject(), provision.lastValidatedAt);
  require(entitlement.status == provision.entitlementStatus);
  // The same instant may be spelled differently (fraction digits, offset).
  const std::optional<QDateTime> fromPayload = parseTimestamp(entitlement.offlineValidUntil);
  const std::optional<QDateTime> fromRecord = parseTimestamp(provision.offlineValidUntil);
  // Compared as instants, so 12:00:00Z equals 13:00:00+01:00. A timestamp that cannot be parsed on
  // either side fails.
  require(fromPayload && fromRecord && *fromPayload == *fromRecord);
}

// Both checks run before the keychain is touched, so a refused provision leaves the stored one in
// place. A DeviceKeychainFailure from the write keeps its kind, and other exceptions become
// kUnavailable.
void DeviceProvisionStore::writeDeviceProvision(const StoredDeviceProvision& provision) const {
  provision.validate();
  checkStoredProvisionPayload(provision);
  try {
    keychain_.write(encodeStoredJson(provision.toValue()), QString::fromLatin1(kProvisionAccount));
  } catch (const DeviceKeychainFailure&) {
    throw;
  } catch (const std::exception&) {
    throw deviceFailure(DeviceKeychainFailure::Kind::kUnavailable);
  }
}

std::optional<StoredDeviceProvision> DeviceProvisionStore::readDeviceProvision() const {
  // Every read first drops the legacy item, whose content is not used. If that removal throws, the
  // current item is not read.
  keychain_.remove(QString::fromLatin1(kLegacyProvisionAccount));
  const std::optional<Bytes> stored = keychain_.read(QString::fromLatin1(kProvisionAccount));
  if (!stored) return std::nullopt;
  // The keychain calls stand outside this block, so a storage failure keeps its own exception and
  // only bad content is reported as kInvalid.
  try {
    StoredDeviceProvision provision = StoredDeviceProvision::fromValue(parseStoredJson(*stored));
    provision.validate();
    checkStoredProvisionPayload(provision);
    return provision;
  } catch (const std::exception&) {
    // The item stays: a later write replaces it.
    invalid();
  }
}

// Removes in the given order and stops at the first failure: if the second of four fails, the
// third and fourth are still there.
void DeviceProvisionStore::removeAll(std::initializer_list<const char*> accounts) const {
  for (const char* account : accounts) {
    try {
      keychain_.remove(QString::fromLatin1(account));
    } catch (const std::exception&) {
      throw deviceFailure(DeviceKeychainFailure::Kind::kUnavailable);
    }
  }
}

void DeviceProvisionStore::clearDeviceProvision() const {
  removeAll({kProvisionAccount, kLegacyProvisionAccount});
}

void DeviceProvisionStore::clearDevice() const {
  // The provision goes before the keys, so a failure halfway can leave keys without a provision
  // but not a provision whose keys were removed.
  removeAll({kProvisionAccount, kLegacyProvisionAccount, DeviceSigningKeys::kDeviceKeyAccount,
             DeviceSigningKeys::kCandidateKeyAccount});
}

// Failures caught here, from a malformed field to a wrong signature, come out as the one kind
// kConfigurationUntrusted. The result is not stored; the caller hands it to writeDeviceProvision.
StoredDeviceProvision DeviceProvisionStore::verifyDeviceProvision(
    const UnverifiedDeviceProvision& unverified, const QString& configSigningPublicKey,
    const QString& configSigningKeyId, const QString& validatedAt) {
  const auto untrusted = [] {
    return deviceFailure(DeviceKeychainFailure::Kind::kConfigurationUntrusted);
  };
  try {
    unverified.validate();
    const StoredSignedConfiguration& configuration = unverified.configuration;
    if (configuration.keyId != configSigningKeyId) throw untrusted();
    // Ed25519 has 32-byte public keys and 64-byte signatures, so other lengths are refused before
    // verification.
    const auto publicKey = decodeCanonicalBase64URL(configSigningPublicKey, 32);
    const auto signature = decodeCanonicalBase64URL(configuration.signature, 64);
    const auto payload =
        decodeCanonicalBase64URL(configuration.payload, std::nullopt, kMaxPayloadBytes);
    if (!publicKey || !signature || !payload) throw untrusted();
    // The signature covers the decoded payload bytes and not their base64url text. The payload's
    // content is interpreted only after this passes.
    if (!ed25519Verify(*publicKey, *payload, *signature)) throw untrusted();
    const DeviceProvisionEntitlement entitlement =
        checkDeviceProvisionPayload(*payload, unverified.subject(), validatedAt);
    // The status and the offline limit come from the signed payload, as the unverified provision
    // has no such fields. validatedAt is the caller's and becomes lastValidatedAt, which the later
    // checks build on.
    return StoredDeviceProvision{
        unverified.deviceId, unverified.credentialKind, unverified.presentedToken,
        configuration,       entitlement.status,        entitlement.offlineValidUntil,
        validatedAt};
  } catch (const std::exception&) {
    throw untrusted();
  }
}

}  // namespace nuvrel::host

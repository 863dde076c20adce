/*
 * Turns the untyped value map of a device provision into typed records, and gives their text forms
 * with the secrets left out. DeviceProvision::fromMap reads the entitlement and the two times,
 * then hands the same flat map to DeviceProvisionCandidate::fromMap, which hands the nested map to
 * SignedDeviceConfiguration::fromMap. They share one strict decoder whose handler throws, so a bad
 * field at either depth ends the whole parse with one failure code and no partial record gets out.
 */
#include "client/device/device_provision.h"

#include <QHash>
#include <QRegularExpression>

#include "base/decoding.h"
#include "base/time.h"
#include "client/device/device_failure.h"

namespace nuvrel::app {
namespace {

const StrictDecoder& decoder() {
  // The handler drops both arguments, so callers see one code and not which field failed. It has
  // to throw: oneOf has no return after fail(), and utcDate dereferences its optional right after
  // it.
  static const StrictDecoder instance(
      [](const QString&, const QString&) { throw DeviceFailure("device.response_invalid"); });
  return instance;
}

// Lowercase hex only. The version digit is free, unlike in the presented token, which must have a
// 4 there; both require 8, 9, a or b as the variant digit.
const QRegularExpression& deviceIdPattern() {
  static const QRegularExpression pattern = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return pattern;
}

const QRegularExpression& presentedTokenPattern() {
  static const QRegularExpression pattern = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return pattern;
}

// An Ed25519 signature is 64 bytes, or 512 bits; at 6 bits a character that takes 86 base64url
// characters without padding. Only this shape is checked here.
const QRegularExpression& signaturePattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{86}"));
  return pattern;
}

QString oneOf(const StrictMap& map, std::string_view key,
              std::initializer_list<const char*> allowed) {
  const QString text = map.string(key);
  for (const char* candidate : allowed) {
    if (text == QLatin1String(candidate)) return text;
  }
  map.decoder().fail(map.fieldPath(key), QStringLiteral("is not an allowed value"));
}

QDateTime utcDate(const StrictMap& map, std::string_view key) {
  const std::optional<QDateTime> parsed = parseIso8601(map.string(key));
  // A time without a zone is refused rather than read as local time: "2026-03-02T12:00:00" fails,
  // the same text with a Z passes.
  if (!parsed) map.decoder().fail(map.fieldPath(key), QStringLiteral("is not a zoned time"));
  return *parsed;
}

}  // namespace

QString toString(DeviceAccessStatus status) {
  // Indexed by the enumerator's value, so the names must keep the order of DeviceAccessStatus, and
  // a new enumerator needs a name here.
  static const char* const kNames[] = {"uninitialized", "loading", "available",
                                       "confirmedUnavailable", "readError"};
  return QStringLiteral("DeviceAccessStatus.") +
         QLatin1String(kNames[static_cast<std::size_t>(status)]);
}

SignedDeviceConfiguration SignedDeviceConfiguration::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  SignedDeviceConfiguration configuration;
  configuration.algorithm_ = oneOf(map, "algorithm", {"Ed25519"});
  configuration.keyId_ = map.string("keyId", {.minChars = 1, .maxChars = 128});
  configuration.payload_ = map.string("payload", {.minChars = 1, .maxChars = 65536});
  configuration.signature_ = map.string("signature", {.pattern = &signaturePattern()});
  return configuration;
}

std::size_t SignedDeviceConfiguration::hash() const {
  // The algorithm is a constant because fromMap accepts no other. Equality leaves it out as well,
  // so equal configurations have equal hashes.
  return qHashMulti(0, QStringLiteral("Ed25519"), keyId_, payload_, signature_);
}

QString SignedDeviceConfiguration::toString() const {
  return QStringLiteral("SignedDeviceConfiguration(algorithm: %1, keyId: %2, payload: <redacted>)")
      .arg(algorithm_, keyId_);
}

DeviceProvisionCandidate DeviceProvisionCandidate::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  QString deviceId = map.string("deviceId", {.pattern = &deviceIdPattern()});
  QString kind = oneOf(map, "credentialKind", {"vless_reality", "vless_ws_tls"});
  QString token = map.string("presentedToken", {.pattern = &presentedTokenPattern()});
  // The result is dropped; the call is made for its check that the field is a map.
  map.map("configuration");
  // The nested map is copied so that the configuration owns nothing of the caller's value.
  const Value configuration = map.value("configuration");
  return DeviceProvisionCandidate(std::move(deviceId), std::move(kind), std::move(token),
                                  SignedDeviceConfiguration::fromMap(configuration));
}

QString DeviceProvisionCandidate::toString() const {
  return QStringLiteral(
             "DeviceProvisionCandidate(deviceId: %1, credential: <redacted>, configuration: "
             "<redacted>)")
      .arg(deviceId_);
}

DeviceProvision DeviceProvision::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  // Any other status fails the parse, so a provision that exists is either enabled or in grace.
  QString status = oneOf(map, "entitlementStatus", {"enabled", "grace"});
  QDateTime offlineValidUntil = utcDate(map, "offlineValidUntil");
  QDateTime lastValidatedAt = utcDate(map, "lastValidatedAt");
  return DeviceProvision(DeviceProvisionCandidate::fromMap(value), std::move(status),
                         std::move(offlineValidUntil), std::move(lastValidatedAt));
}

QString DeviceProvision::toString() const {
  return QStringLiteral(
             "DeviceProvision(deviceId: %1, entitlement: %2, credential: <redacted>, "
             "configuration: <redacted>)")
      .arg(deviceId(), entitlementStatus_);
}

}  // namespace nuvrel::app

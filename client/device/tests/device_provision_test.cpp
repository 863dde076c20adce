/*
 * Checks what DeviceProvision accepts, how provisions compare and what their text forms reveal.
 * configuration() and provision() build one valid map, and with() changes a single field of it, so
 * each rejected case has one cause.
 */
#include "client/device/device_provision.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/device/device_failure.h"

namespace nuvrel::app {
namespace {

// The signature has the right length and alphabet but signs nothing; parsing looks no further than
// its form.
ValueMap configuration() {
  return {{"algorithm", "Ed25519"},
          {"keyId", "service-key-1"},
          {"payload", "{\"nodes\":[]}"},
          {"signature", std::string(86, 's')}};
}

// Valid on purpose in its less usual parts: the device id has version digit 1, the two times write
// UTC in different ways, and an extra key is present that parsing must ignore.
ValueMap provision(ValueMap signedConfiguration = configuration()) {
  return {{"deviceId", "0b7e3c2a-1d4f-1a6b-8c9d-0e1f2a3b4c5d"},
          {"credentialKind", "vless_reality"},
          {"presentedToken", "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
          {"configuration", std::move(signedConfiguration)},
          {"entitlementStatus", "enabled"},
          {"offlineValidUntil", "2026-03-02T12:00:00Z"},
          {"lastValidatedAt", "2026-03-01T12:00:00.000+00:00"},
          {"ignored", true}};
}

// Takes the map by value, so the caller's map stays as it was.
ValueMap with(ValueMap map, const std::string& key, Value value) {
  map.set(key, std::move(value));
  return map;
}

// The length cases sit just past the limits: 129 characters for a key id of at most 128, an empty
// payload where one character is needed, and 85 and 87 around the exact 86 of a signature.
TEST(DeviceProvisionTest, ParsesOnlyWholeValidProvisions) {
  const std::vector<std::pair<const char*, Value>> rejected = {
      {"lease without zone", with(provision(), "offlineValidUntil", "2026-03-02T12:00:00")},
      {"status", with(provision(), "entitlementStatus", "expired")},
      {"token version 1",
       with(provision(), "presentedToken", "6f1e2d3c-4b5a-1978-8a6b-5c4d3e2f1a0b")},
      {"device id variant", with(provision(), "deviceId", "0b7e3c2a-1d4f-1a6b-7c9d-0e1f2a3b4c5d")},
      {"credential kind", with(provision(), "credentialKind", "wireguard")},
      {"keyId of 129", provision(with(configuration(), "keyId", std::string(129, 'k')))},
      {"empty payload", provision(with(configuration(), "payload", ""))},
      {"signature of 85", provision(with(configuration(), "signature", std::string(85, 's')))},
      {"signature of 87", provision(with(configuration(), "signature", std::string(87, 's')))},
      {"algorithm", provision(with(configuration(), "algorithm", "ECDSA"))},
      {"configuration not a map", with(provision(), "configuration", "x")},
      {"null status", with(provision(), "entitlementStatus", nullptr)},
  };
  for (const auto& [name, map] : rejected) {
    try {
      DeviceProvision::fromMap(map);
      // Records the failure and goes on, so one wrongly accepted case does not hide the others.
      ADD_FAILURE() << name << " accepted";
    } catch (const DeviceFailure& failure) {
      EXPECT_EQ(failure.code(), "device.response_invalid") << name;
    }
  }
  const DeviceProvision parsed = DeviceProvision::fromMap(provision());
  EXPECT_EQ(parsed.deviceId(), QStringLiteral("0b7e3c2a-1d4f-1a6b-8c9d-0e1f2a3b4c5d"));
  // The input ended in "+00:00"; the result must be plain UTC and not a time with a fixed offset.
  EXPECT_EQ(parsed.lastValidatedAt().timeSpec(), Qt::UTC);
  // Any version digit is accepted in a device id.
  EXPECT_NO_THROW(DeviceProvision::fromMap(
      with(provision(), "deviceId", "0b7e3c2a-1d4f-9a6b-8c9d-0e1f2a3b4c5d")));
}

// Two provisions that differ only in the payload must be unequal yet print the same text, since
// the payload is redacted.
TEST(DeviceProvisionTest, PayloadMakesProvisionsUnequalButNotTheirTextForms) {
  const DeviceProvision first = DeviceProvision::fromMap(provision());
  const DeviceProvision second =
      DeviceProvision::fromMap(provision(with(configuration(), "payload", "{\"other\":1}")));
  EXPECT_NE(first, second);
  EXPECT_NE(first.candidate().configuration().hash(), second.candidate().configuration().hash());
  EXPECT_EQ(first.toString(), second.toString());
  EXPECT_EQ(first.toString(),
            QStringLiteral("DeviceProvision(deviceId: 0b7e3c2a-1d4f-1a6b-8c9d-0e1f2a3b4c5d, "
                           "entitlement: enabled, credential: <redacted>, configuration: "
                           "<redacted>)"));
  // Looks for a piece of each secret: the token's first group, a word from the first payload and a
  // run of the signature's letters.
  for (const QString& form : {first.toString(), first.candidate().toString(),
                              first.candidate().configuration().toString()}) {
    EXPECT_FALSE(form.contains(QLatin1String("6f1e2d3c"))) << form.toStdString();
    EXPECT_FALSE(form.contains(QLatin1String("nodes"))) << form.toStdString();
    EXPECT_FALSE(form.contains(QLatin1String("sss"))) << form.toStdString();
  }
  EXPECT_EQ(toString(DeviceFailure("device.revoked")),
            QStringLiteral("DeviceFailure(device.revoked)"));
}

}  // namespace
}  // namespace nuvrel::app

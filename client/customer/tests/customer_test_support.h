/*
 * Supplies canned API bodies and a ready-wired gateway fixture for customer tests. The JSON
 * builders return complete objects with a few replaceable fields, and the device body embeds a
 * credential body. A test scripts the transport, calls the gateway, and then reads either the
 * failure code of the future or the fields of the logged events.
 */
#pragma once

#include <QString>
#include <string>

#include "base/async/future.h"
#include "base/failure.h"
#include "client/customer/customer_api_gateway.h"
#include "client/diagnostics/connection_events.h"
#include "testing/support/future_testing.h"
#include "testing/support/scripted_device_transport.h"

namespace nuvrel::app::test {

inline const QString kDeviceId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const QString kOtherDeviceId = QStringLiteral("1c6b1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b");
inline const QString kInstallationId = QStringLiteral("7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d");
inline const QString kKey = QStringLiteral("device-revoke-0123456789abcdef0123456789abcdef");

inline QString entitlementJson(const char* source = "paid", const char* state = "enabled") {
  // Without a plan the other fields become JSON null, which the quoted placeholders below could
  // not produce. The state argument is ignored in this case.
  if (QLatin1String(source) == QLatin1String("none")) {
    return QStringLiteral(
        R"({"planCode":null,"source":"none","state":"none","currentPeriodEnd":null,)"
        R"("cancelAtPeriodEnd":false,"graceUntil":null,"issuedAt":null,"expiresAt":null,)"
        R"("deviceLimit":null})");
  }
  return QStringLiteral(R"({"planCode":"personal_monthly_hkd","source":"%1","state":"%2",)"
                        R"("currentPeriodEnd":"2026-02-01T00:00:00Z","cancelAtPeriodEnd":false,)"
                        R"("graceUntil":null,"issuedAt":"2026-01-01T00:00:00Z","expiresAt":null,)"
                        R"("deviceLimit":3})")
      .arg(QLatin1String(source), QLatin1String(state));
}

// The numbers agree with each other: 1 used and 999 remaining make the limit of 1000, and the
// warning sits at 800.
inline QString usageJson() {
  return QStringLiteral(
      R"({"periodStart":"2026-01-01T00:00:00Z","periodEnd":"2026-02-01T00:00:00Z",)"
      R"("measuredAt":"2026-01-10T00:00:00Z","usedBytes":1,"remainingBytes":999,)"
      R"("limitBytes":1000,"warningAtBytes":800,"state":"normal"})");
}

inline QString credentialJson(const char* operation = "remove", const char* status = "pending") {
  return QStringLiteral(R"({"commandIds":[],"operation":"%1","generation":1,"status":"%2",)"
                        R"("updatedAt":"2026-01-01T00:00:00Z"})")
      .arg(QLatin1String(operation), QLatin1String(status));
}

inline QString deviceJson(const QString& id) {
  // The second placeholder has no quotes because it receives a whole JSON object from
  // credentialJson.
  return QStringLiteral(
             R"({"deviceId":"%1","displayName":"Office","platform":"macos",)"
             R"("appVersion":null,"lastSeenAt":null,"revokedAt":null,"credentialState":%2})")
      .arg(id, credentialJson("ensure", "acknowledged"));
}

inline QString errorBody(const char* code) {
  return QStringLiteral(R"({"error":{"code":"%1","message":"m","requestId":)"
                        R"("0123456789abcdef0123456789abcdef","details":[]}})")
      .arg(QLatin1String(code));
}

template <class T>
std::string codeOf(const Future<T>& future) {
  // A stored failure is thrown again by result(), which is how its code is read here. Exceptions
  // of other types pass through to the test, so "none" means that result() returned normally.
  try {
    future.result();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return "none";
}

// A gateway on a scripted transport with its own event log on virtual time.
class GatewayTest : public nuvrel::test::ManualTimeTest {
 protected:
  std::vector<ValueMap> events() const { return log_.events(); }
  // Returns text for every outcome, so a missing key and a value of an unexpected type show up as
  // different strings in a failed comparison.
  static std::string field(const ValueMap& event, std::string_view key) {
    const Value* value = event.find(key);
    if (value == nullptr) return "<absent>";
    if (value->isString()) return value->asString();
    if (value->isInt()) return std::to_string(value->asInt());
    return "<other>";
  }

  // The log and the transport are declared before the gateway because it is constructed from them,
  // and members are destroyed in reverse order. The log's clock returns a constant, which keeps
  // its readings the same between runs.
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1767225600000}; }};
  ScriptedDeviceTransport transport_;
  CustomerApiGateway gateway_{QUrl(QStringLiteral("https://api.example.test/base/")), transport_,
                              scheduler_, log_};
};

}  // namespace nuvrel::app::test

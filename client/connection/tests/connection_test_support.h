/*
 * Gives the connection tests their fixed ids, JSON bodies, an event log on manual time and a way
 * to compare failures by code.
 */
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "base/value.h"
#include "client/diagnostics/connection_events.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app::test {

// Each of these ids repeats a single digit of its own, so a failed comparison shows at once which
// id was used in place of another.
inline const QString kNodeA = QStringLiteral("11111111-1111-4111-8111-111111111111");
inline const QString kNodeB = QStringLiteral("22222222-2222-4222-8222-222222222222");
inline const QString kNodeC = QStringLiteral("33333333-3333-4333-8333-333333333333");
inline const QString kDeviceId = QStringLiteral("44444444-4444-4444-8444-444444444444");
inline const QString kOperationId = QStringLiteral("55555555-5555-4555-8555-555555555555");
inline const QString kInstallationId = QStringLiteral("66666666-6666-4666-8666-666666666666");
inline const QString kTenantId = QStringLiteral("77777777-7777-4777-8777-777777777777");
inline const QString kSessionId = QStringLiteral("88888888-8888-4888-8888-888888888888");
inline const QString kCredential = QStringLiteral("99999999-9999-4999-8999-999999999999");
inline const QString kRequestId = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
inline const QString kHttpRequestId = QStringLiteral("0123456789abcdef0123456789abcdef");
inline const QString kToken = QStringLiteral("id-token");

// `extra` lands directly before the closing brace, so it must start with a comma unless it is
// empty. The three values are filled in by one call, so a percent sign inside `extra` is not taken
// for a marker.
inline QString nodeJson(const QString& id, const QString& extra = {}, bool selectable = true) {
  return QStringLiteral(
             R"({"nodeId":"%1","displayName":"Tokyo 1","region":"japan","modes":["ai","full"],)"
             R"("selectable":%3,"reason":null,"configurationRevision":3,)"
             R"("latencyProbe":{"host":"probe.example.net","port":443}%2})")
      .arg(id, extra, selectable ? QStringLiteral("true") : QStringLiteral("false"));
}

// `suggested` goes in without quotation marks so that the default is a JSON null; an id has to
// bring its own.
inline QString nodesJson(const QStringList& nodes,
                         const QString& suggested = QStringLiteral("null")) {
  return QStringLiteral(R"({"nodes":[%1],"suggestedNodeId":%2})")
      .arg(nodes.join(QLatin1Char(',')), suggested);
}

inline QString errorJson(const QString& code) {
  return QStringLiteral(
             R"({"error":{"code":"%1","message":"m","requestId":"%2","details":[{"a":"b"}]}})")
      .arg(code, kHttpRequestId);
}

// A log on the test's virtual time.
class EventLogOnManualTime : public nuvrel::test::ManualTimeTest {
 protected:
  std::vector<ValueMap> events() const { return log_.events(); }
  // Turns a value into text for one kind of comparison: the integer 4 reads "4" and a true flag
  // "true". A missing key gives "<absent>", which keeps it apart from an empty string.
  static std::string field(const ValueMap& event, std::string_view key) {
    const Value* value = event.find(key);
    if (value == nullptr) return "<absent>";
    if (value->isString()) return value->asString();
    if (value->isInt()) return std::to_string(value->asInt());
    if (value->isBool()) return value->asBool() ? "true" : "false";
    return "<other>";
  }

  // The clock function returns the same number on each call, so it adds no variation between runs.
  // scheduler_ belongs to the base class and therefore exists before the log is built.
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1767225600000}; }};
};

// "none" means that result() returned normally. An exception that is not a Failure goes through to
// the test.
template <class T>
std::string failureCodeOf(const Future<T>& future) {
  try {
    future.result();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return "none";
}

}  // namespace nuvrel::app::test

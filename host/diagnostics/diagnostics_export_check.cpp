// The report check of schema version 1, the choice between the two schemas and the file name.

#include <algorithm>
#include <unordered_set>

#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/diagnostics_export_controller.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/report_checks.h"

namespace nuvrel::host {
namespace {

using report_checks::canonical;
using report_checks::headerValid;
using report_checks::isRequestId;
using report_checks::oneOf;
using report_checks::parseReportObject;

constexpr std::size_t kMaxLegacyEvents = 200;
// 86400000 ms is 24 hours; an event of exactly that age is already too old.
constexpr std::int64_t kMaxLegacyAgeMs = 86400000;

// The type test guards asString, so a number or null in place of a name counts as not listed.
bool contains(const std::vector<std::string_view>& list, const Value& value) {
  return value.isString() && std::find(list.begin(), list.end(), value.asString()) != list.end();
}

// Checks one schema 1 event against a closed shape: four required keys, two optional ones and
// nothing else. Any failed test refuses the event, and legacyExport then refuses the whole report.
bool legacyEventValid(const Value& item, std::int64_t hostTimeMs) {
  if (!item.isMap()) return false;
  const ValueMap& event = item.asMap();
  // Presence is settled here, so the at() calls for stage and code further down find their keys.
  for (const char* key : {"time", "stage", "durationMs", "code"}) {
    if (!event.contains(key)) return false;
  }
  // Unlisted keys are refused instead of being stripped, so extra data cannot travel along in an
  // exported report. A new event field has to be added here as well as checked below.
  for (const auto& entry : event) {
    if (entry.first != "time" && entry.first != "stage" && entry.first != "durationMs" &&
        entry.first != "code" && entry.first != "httpStatus" && entry.first != "requestId") {
      return false;
    }
  }
  const auto time = jsonInteger(event.find("time"));
  // The future test comes before the subtraction, so the age is not negative. With host time
  // 100000000, time 13600000 has age 86400000 and is refused, while 13600001 passes.
  if (!time || *time > hostTimeMs || hostTimeMs - *time >= kMaxLegacyAgeMs) return false;
  const auto duration = jsonInteger(event.find("durationMs"));
  // jsonInteger has already refused negative numbers and fractions, so only the upper bound is
  // left; 600000 itself passes.
  if (!duration || *duration > 600000) return false;
  if (!contains(DiagnosticsExportController::exportStages(), event.at("stage")) ||
      !contains(DiagnosticsExportController::exportCodes(), event.at("code"))) {
    return false;
  }
  // Absence is fine, but a key that is present must hold a valid value: a null or "404" as a
  // string yields no integer and refuses the event. 100 and 599 are both accepted.
  if (const Value* status = event.find("httpStatus")) {
    const auto n = jsonInteger(status);
    if (!n || *n < 100 || *n > 599) return false;
  }
  if (const Value* id = event.find("requestId"); id != nullptr && !isRequestId(*id)) {
    return false;
  }
  return true;
}

// Accepts or refuses a schema 1 report as a whole and returns its canonical text. The cheap shape
// and header tests run before the walk over the events.
std::optional<std::string> legacyExport(std::string_view text, std::int64_t hostTimeMs) {
  const std::optional<Value> parsed = parseReportObject(text);
  if (!parsed) return std::nullopt;
  const ValueMap& doc = parsed->asMap();
  // Seven entries plus the seven names tested next means exactly these keys, so an unknown extra
  // key is refused without a separate search for it.
  if (doc.size() != 7) return std::nullopt;
  for (const char* key :
       {"schemaVersion", "appVersion", "appBuild", "osVersion", "osBuild", "platform", "events"}) {
    if (!doc.contains(key)) return std::nullopt;
  }
  // An empty optional does not equal 1, so a missing, textual or fractional version fails here
  // too; 1.0 counts as 1.
  if (jsonInteger(doc.find("schemaVersion")) != 1 || !headerValid(doc)) return std::nullopt;
  const Value& events = doc.at("events");
  // An empty list is valid and 200 events still pass. The limit is tested before the loop, so an
  // oversized list costs no per-event work.
  if (!events.isList() || events.asList().size() > kMaxLegacyEvents) return std::nullopt;
  for (const Value& event : events.asList()) {
    // One bad event refuses the report; events are not dropped one by one, so the saved report
    // does not silently differ from the one handed in.
    if (!legacyEventValid(event, hostTimeMs)) return std::nullopt;
  }
  return canonical(text);
}

}  // namespace

std::optional<std::string> DiagnosticsExportController::validatedExport(std::string_view text,
                                                                        std::int64_t hostTimeMs) {
  // The journal's own export format is tried first, and the older check sees only text which that
  // one refused. Both judge the same text against the same host time.
  if (std::optional<std::string> document =
          NativeDiagnosticsJournal::exportDocument(text, hostTimeMs)) {
    return document;
  }
  return legacyExport(text, hostTimeMs);
}

// Builds the suggested file name only from checked parts: platform and environment must be on
// short lists, and both version fields must pass the journal's own rule. One bad part gives no
// name at all, which exportReport treats as an invalid report.
std::optional<QString> DiagnosticsExportController::exportFileName(const QString& platform,
                                                                   const QString& environment,
                                                                   const QString& appVersion,
                                                                   const QString& appBuild) {
  const Value p(platform.toStdString());
  const Value e(environment.toStdString());
  const ValueMap versions{{"appVersion", appVersion.toStdString()},
                          {"appBuild", appBuild.toStdString()}};
  if (!oneOf(&p, {"ios", "macos", "unknown"}) ||
      !oneOf(&e, {"production", "staging", "development", "unknown"}) ||
      !NativeDiagnosticsJournal::versionFieldsValid({"appVersion", "appBuild"}, versions)) {
    return std::nullopt;
  }
  // The four-argument form of arg fills the places in one pass, so a percent sign in one value is
  // not expanded by a later one. Macos, production, 1.2.3 and 45 give
  // "Nuvrel-diagnostics-macos-production-v1.2.3-build45.json".
  return QStringLiteral("Nuvrel-diagnostics-%1-%2-v%3-build%4.json")
      .arg(platform, environment, appVersion, appBuild);
}

// The stage names a schema 1 event may carry, compared exactly and with case. An event with a
// stage missing from this list makes its whole report unexportable, so a new stage must be added
// here before it is recorded. The list is built on first use and lives until the process ends,
// which keeps the returned reference valid.
const std::vector<std::string_view>& DiagnosticsExportController::exportStages() {
  static const std::vector<std::string_view> kStages = {"selectNode",
                                                        "bootstrap",
                                                        "token",
                                                        "register",
                                                        "inventory",
                                                        "localStop",
                                                        "settlement",
                                                        "prepare",
                                                        "configuration",
                                                        "installedStart",
                                                        "install",
                                                        "tunnelStart",
                                                        "pause",
                                                        "restore",
                                                        "usageRefresh",
                                                        "subscriptionRefresh",
                                                        "deviceInventory",
                                                        "authAuthenticating",
                                                        "authRecoveringDevice",
                                                        "authenticatedReady",
                                                        "authRevoked",
                                                        "authError"};
  return kStages;
}

// The result codes accepted next to those stages, also matched as whole strings: a known prefix
// such as "connection." is not enough. Like an unlisted stage, an unlisted code refuses the entire
// report.
const std::vector<std::string_view>& DiagnosticsExportController::exportCodes() {
  static const std::vector<std::string_view> kCodes = {
      "ok",
      "unknown",
      "auth.secure_storage_unavailable",
      "auth.secure_storage_invalid",
      "auth.invalid_session",
      "auth.unavailable",
      "authentication.required",
      "authentication.token_invalid",
      "authentication.session_revoked",
      "authentication.session_replayed",
      "authentication.refresh_reused",
      "authentication.device_proof_required",
      "authentication.reauthentication_required",
      "authentication.authorization_restart_required",
      "authentication.device_binding_required",
      "authentication.installation_conflict",
      "customer.request_invalid",
      "customer.response_invalid",
      "customer.entitlement_unavailable",
      "customer.usage_unavailable",
      "customer.not_configured",
      "customer.not_found",
      "customer.device_not_found",
      "device.entitlement_required",
      "device.not_registered",
      "device.revoked",
      "device.unavailable",
      "policy.invalid",
      "policy.untrusted",
      "routing.selection_changed",
      "routing.selection_unavailable",
      "connection.access_denied",
      "connection.device_revoked",
      "connection.cancelled",
      "connection.catalog_unavailable",
      "connection.conflict",
      "connection.device_limit_reached",
      "connection.installation_conflict",
      "connection.install_failed",
      "connection.local_stop_required",
      "connection.login_required",
      "connection.material_invalid",
      "connection.native_invalid",
      "connection.native_unavailable",
      "connection.node_unavailable",
      "connection.not_found",
      "connection.not_prepared",
      "connection.not_ready",
      "connection.owner_changed",
      "connection.prepare_timeout",
      "connection.request_invalid",
      "connection.response_invalid",
      "connection.stop_pending",
      "connection.start_failed",
      "connection.unavailable"};
  return kCodes;
}

}  // namespace nuvrel::host

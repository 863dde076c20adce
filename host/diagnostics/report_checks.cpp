/*
 * Small checks for parts of a diagnostics report, which report bad input as false or none instead
 * of letting a JSON failure escape. They share no state and can be called in any order.
 */
#include "host/diagnostics/report_checks.h"

#include <QRegularExpression>
#include <algorithm>

#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/native_diagnostics_journal.h"

namespace nuvrel::host::report_checks {

// The size limit is applied before parsing, and a valid JSON text whose top value is not an object
// is refused too.
std::optional<Value> parseReportObject(std::string_view text) {
  if (text.size() > kMaxReportBytes) return std::nullopt;
  try {
    Value parsed = parseJson(text);
    if (!parsed.isMap()) return std::nullopt;
    return parsed;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// Applies neither the size limit nor the object check of parseReportObject.
std::optional<std::string> canonical(std::string_view text) {
  try {
    return sortJsonKeys(text);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// A missing value or one that is not a string fails; the comparison is exact, including case.
bool oneOf(const Value* value, std::initializer_list<const char*> texts) {
  if (value == nullptr || !value->isString()) return false;
  return std::any_of(texts.begin(), texts.end(),
                     [value](const char* text) { return value->asString() == text; });
}

bool isBuildText(const Value* value) {
  if (value == nullptr || !value->isString()) return false;
  // Anchored so that the whole text must match: "21A5291h" passes, while "21a5" and "x21A5" fail.
  // Built once and reused.
  static const QRegularExpression kBuild(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,3}[A-Z][0-9]{1,6}[a-z]?")));
  const QString text = QString::fromStdString(value->asString());
  return text == QLatin1String("unknown") || kBuild.match(text).hasMatch();
}

// Exactly 32 lower-case hex digits, so capitals or a UUID with dashes are refused.
bool isRequestId(const Value& value) {
  if (!value.isString() || value.asString().size() != 32) return false;
  return std::all_of(value.asString().begin(), value.asString().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks only at these five fields; other keys in the document do not affect the result.
bool headerValid(const ValueMap& document) {
  return isBuildText(document.find("osBuild")) &&
         oneOf(document.find("platform"), {"ios", "macos", "unknown"}) &&
         NativeDiagnosticsJournal::versionFieldsValid({"appVersion", "appBuild", "osVersion"},
                                                      document);
}

}  // namespace nuvrel::host::report_checks

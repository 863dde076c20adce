#include "host/diagnostics/diagnostic_values.h"

#include <QRegularExpression>
#include <QString>

namespace nuvrel::host {

bool isAttemptId(const std::optional<Value>& value) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  if (!value || !value->isString()) return false;
  return pattern.match(QString::fromStdString(value->asString())).hasMatch();
}

ValueMap copyDiagnosticAttemptId(ValueMap options, const std::optional<Value>& value) {
  if (isAttemptId(value)) options.set("diagnosticAttemptId", *value);
  return options;
}

}  // namespace nuvrel::host

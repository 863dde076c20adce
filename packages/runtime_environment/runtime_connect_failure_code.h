#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace nuvrel::app {

// The connection failure codes that may leave the connection engine in diagnostics: the 26
// "connection." codes and the 12 codes of other areas that the engine passes through.
const QStringList& runtimeConnectFailureCodes();

// The code unchanged when it is one of runtimeConnectFailureCodes(), else "unknown". Pure and
// never fails, so it can sit on every diagnostics path.
QString safeRuntimeConnectFailureCode(const QString& code);

// "stage=<stage or bootstrap> code=<kept code or unknown>", the device holder's bootstrap note.
QString safeBootstrapDiagnostic(const std::optional<QString>& stageName, const QString& code);

// "nuvrel.connect.failure stage=<stage> code=<kept code or unknown>" while diagnostics are
// visible, none otherwise.
std::optional<QString> safeConnectionDiagnostic(bool visible, const QString& code,
                                                const QString& stage);

}  // namespace nuvrel::app

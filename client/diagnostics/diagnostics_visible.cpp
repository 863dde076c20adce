#include "client/diagnostics/diagnostics_visible.h"

#include "nuvrel_build_settings.h"

namespace nuvrel::app {

bool diagnosticsVisible() {
  return diagnosticsVisibleFor(QString::fromUtf8(build::kRuntimeEnvironment));
}

bool diagnosticsVisibleFor(const QString& environmentName) {
  return environmentName.trimmed() == QStringLiteral("staging");
}

}  // namespace nuvrel::app

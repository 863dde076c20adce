/*
 * Matches the trimmed name exactly and case-sensitively, so "Staging" yields false.
 */
#include "client/diagnostics/diagnostics_visible.h"

namespace nuvrel::app {

bool diagnosticsVisibleFor(const QString& environmentName) {
  return environmentName.trimmed() == QStringLiteral("staging");
}

}  // namespace nuvrel::app

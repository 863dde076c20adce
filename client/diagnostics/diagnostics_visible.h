#pragma once

#include <QString>

namespace nuvrel::app {

// Whether this build shows diagnostics: only the staging environment does.
bool diagnosticsVisible();
// The same rule for a given environment name (surrounding white space ignored).
bool diagnosticsVisibleFor(const QString& environmentName);

}  // namespace nuvrel::app

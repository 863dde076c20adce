#pragma once

#include <QString>

// diagnosticsVisible() itself, the rule for this build, lives with the runtime environment.
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {

// The build's rule for a given environment name (surrounding white space ignored): only
// staging shows diagnostics.
bool diagnosticsVisibleFor(const QString& environmentName);

}  // namespace nuvrel::app

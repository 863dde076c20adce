#pragma once

#include <QString>

#include "host/platform/process/bundle_info.h"

namespace nuvrel::host {

// "Nuvrel Staging" for the staging bundle, else "Nuvrel" (also with no identifier). Told from
// the same bundle as the keychain services, so the title and the stores can never disagree.
QString hostDisplayName(const BundleInfoSource& bundle);

}  // namespace nuvrel::host

/*
 * Holds the one fence instance that the whole process shares.
 */
#include "host/tunnel_platform/app_update_preparation_fence.h"

namespace nuvrel::host {

AppUpdatePreparationFence& AppUpdatePreparationFence::shared() {
  // Initialization is thread-safe, so concurrent first callers get the same fence.
  static AppUpdatePreparationFence fence;
  return fence;
}

}  // namespace nuvrel::host

/*
 * Plays the user's answer and the restart by calling the base class's own steps directly, so the
 * delegate hears of an answer before approve() or deny() returns.
 */
#include "host/platform/system_extension/testing/system_extension_fake.h"

namespace nuvrel::host {

bool FakeSystemExtensionService::approve(const QString& identifier) {
  const std::optional<Pending> pending = takeAwaitingApproval(identifier);
  if (!pending) return false;
  completeActivation(*pending);
  return true;
}

bool FakeSystemExtensionService::deny(const QString& identifier) {
  const std::optional<Pending> pending = takeAwaitingApproval(identifier);
  if (!pending) return false;
  // Dropped before the callback, so a delegate that looks at installed() no longer finds it.
  dropCopyAwaitingApproval(identifier);
  failRequest(*pending, SystemExtensionErrorCode::kAuthorizationRequired);
  return true;
}

void FakeSystemExtensionService::reboot() {
  for (SystemExtensionProperties& copy : afterReboot_) setInstalledCopy(std::move(copy));
  afterReboot_.clear();
}

}  // namespace nuvrel::host

/*
 * Plays the user's and the system's part in extension approval. approve() and deny() settle the
 * first waiting request with a matching identifier, and reboot() installs the copies held for it.
 */
#include "host/platform/system_extension_fake.h"

namespace nuvrel::host {

bool FakeSystemExtensionService::approve(const QString& identifier) {
  for (auto it = awaitingApproval_.begin(); it != awaitingApproval_.end(); ++it) {
    if (it->request->identifier() == identifier) {
      // Copied first, because erasing invalidates the iterator.
      Pending pending = *it;
      awaitingApproval_.erase(it);
      completeActivation(pending);
      return true;
    }
  }
  return false;
}

bool FakeSystemExtensionService::deny(const QString& identifier) {
  for (auto it = awaitingApproval_.begin(); it != awaitingApproval_.end(); ++it) {
    if (it->request->identifier() == identifier) {
      Pending pending = *it;
      awaitingApproval_.erase(it);
      // An installed copy with the same identifier that needs no approval stays.
      std::erase_if(installed_, [&](const auto& c) {
        return c.bundleIdentifier == identifier && c.awaitingUserApproval;
      });
      failRequest(pending, SystemExtensionErrorCode::kAuthorizationRequired);
      return true;
    }
  }
  return false;
}

void FakeSystemExtensionService::reboot() {
  for (SystemExtensionProperties& copy : afterReboot_) setInstalledCopy(std::move(copy));
  afterReboot_.clear();
}

}  // namespace nuvrel::host

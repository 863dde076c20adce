#pragma once

#include "host/platform/system_extension/system_extension_service.h"

namespace nuvrel::host {

// The system-extension service with the user and the machine under the test's control:
// installed copies set up front, approvals and denials that arrive later, and a reboot.
class FakeSystemExtensionService : public SystemExtensionService {
 public:
  using SystemExtensionService::SystemExtensionService;

  // An installed copy as if from an earlier run (replaces any copy of the same identifier).
  void install(SystemExtensionProperties copy) { setInstalledCopy(std::move(copy)); }
  void uninstallAll() { installed_.clear(); }

  // The user answers the pending approval of `identifier`; false when none is pending.
  bool approve(const QString& identifier);
  bool deny(const QString& identifier);
  std::size_t pendingApprovals() const { return awaitingApproval_.size(); }

  // The machine restarts: copies that waited for it take over.
  void reboot();
};

}  // namespace nuvrel::host

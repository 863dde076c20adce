/*
 * Scripted registration and removal: each call is counted first, then either throws with the
 * status unchanged or moves the status on.
 */
#include "host/platform/desktop/testing/fake_login_item_service.h"

namespace nuvrel::host {

void FakeLoginItemService::registerItem() {
  ++registerCalls_;
  if (failRegister_) throw LoginItemError(QStringLiteral("Registration refused."));
  status_ = afterRegister_;
}

void FakeLoginItemService::unregisterItem() {
  ++unregisterCalls_;
  if (failUnregister_) throw LoginItemError(QStringLiteral("Removal refused."));
  status_ = LoginItemStatus::kNotRegistered;
}

}  // namespace nuvrel::host

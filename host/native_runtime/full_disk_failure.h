#pragma once

#include <exception>

#include "host/platform/vpn/vpn_types.h"
#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {

// A write on a full disk anywhere the runtime stores: the secure stores' own failures, or a
// VPN profile save, which the secure stores know nothing of.
inline bool isFullDiskFailure(const std::exception_ptr& failure) {
  if (isStorageFullFailure(failure)) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const VpnError& error) {
    return error.isStorageFull();
  } catch (...) {
  }
  return false;
}

}  // namespace nuvrel::host

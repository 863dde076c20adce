#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "base/async/future.h"
#include "host/platform/process/storage_reserve.h"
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

// Runs a write that stopping the tunnel or signing out must be able to make: when it fails on
// a full disk, the reserve of its folder is released and the write runs once more. Without a
// reserve to release, the failure passes on. Every such write is idempotent, so a first try
// that got half way is finished by the second.
template <typename Write>
auto writeUsingReserve(const std::shared_ptr<StorageReserves>& reserves,
                       StorageReserves::Folder folder, Write&& write) -> decltype(write()) {
  try {
    return write();
  } catch (...) {
    if (!reserves || !isFullDiskFailure(std::current_exception()) || !reserves->release(folder)) {
      throw;
    }
  }
  return write();
}

// The same for a VPN profile save of a stop, in the data folder.
Future<void> saveUsingReserve(std::function<Future<void>()> save,
                              std::shared_ptr<StorageReserves> reserves);

}  // namespace nuvrel::host

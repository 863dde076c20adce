/*
 * Runs an asynchronous save and, when it fails on a full disk, gives up the data folder's reserve
 * and runs the save once more.
 */
#include "host/native_runtime/full_disk_failure.h"

namespace nuvrel::host {

Future<void> saveUsingReserve(std::function<Future<void>()> save,
                              std::shared_ptr<StorageReserves> reserves) {
  {
    const Future<void> first = save();
    try {
      co_await first;
      co_return;
    } catch (...) {
      if (!reserves || !isFullDiskFailure(std::current_exception()) ||
          !reserves->release(StorageReserves::Folder::data)) {
        throw;
      }
    }
  }
  // The retry stands outside the handler because co_await is not allowed inside a catch block.
  const Future<void> second = save();
  co_await second;
}

}  // namespace nuvrel::host

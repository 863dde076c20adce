/*
 * Tells whether a captured exception means that storage is full, by rethrowing it and asking the
 * error types that can say so.
 */
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {

bool isStorageFullFailure(const std::exception_ptr& failure) {
  // std::rethrow_exception requires a non-null pointer; no failure counts as not full.
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const FileSystemError& error) {
    return isStorageFull(error);
  } catch (const KeychainError& error) {
    return error.isStorageFull();
  } catch (const AuthKeychainFailure& error) {
    return error.isStorageFull();
  } catch (...) {
  }
  return false;
}

}  // namespace nuvrel::host

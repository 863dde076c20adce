#pragma once

#include <exception>
#include <utility>

#include "base/failure.h"

namespace nuvrel::host {

// Whether the failure is a write that the full disk refused, in whichever store it happened
// (a journal file, the vault keychain, the VPN profiles): the channels answer it as
// "storage.full".
bool isStorageFullFailure(const std::exception_ptr& failure);

// Failures of the host's secure storage. The authentication channel answers the first two
// families with their code and the message "Secure storage failed."; the text never says
// more, so no stored value can leak through a reply.
class AuthKeychainFailure : public Failure {
 public:
  enum class Kind { kUnavailable, kInvalid };

  explicit AuthKeychainFailure(Kind kind)
      : Failure(kind == Kind::kUnavailable ? "auth.secure_storage_unavailable"
                                           : "auth.secure_storage_invalid",
                QStringLiteral("Secure storage failed.")),
        kind_(kind) {}

  static AuthKeychainFailure unavailable() { return AuthKeychainFailure(Kind::kUnavailable); }
  static AuthKeychainFailure invalid() { return AuthKeychainFailure(Kind::kInvalid); }
  // Unavailable because a write found the disk full; the channels say so instead.
  static AuthKeychainFailure storageFull() {
    AuthKeychainFailure failure(Kind::kUnavailable);
    failure.storageFull_ = true;
    return failure;
  }

  Kind kind() const noexcept { return kind_; }
  bool isStorageFull() const noexcept { return storageFull_; }

 private:
  Kind kind_;
  bool storageFull_ = false;
};

class DeviceKeychainFailure : public Failure {
 public:
  enum class Kind { kUnavailable, kInvalid, kConfigurationUntrusted };

  explicit DeviceKeychainFailure(Kind kind)
      : Failure(codeOf(kind), QStringLiteral("Secure storage failed.")), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  static const char* codeOf(Kind kind) {
    switch (kind) {
      case Kind::kUnavailable:
        return "device.secure_storage_unavailable";
      case Kind::kInvalid:
        return "device.secure_storage_invalid";
      case Kind::kConfigurationUntrusted:
        break;
    }
    return "device.configuration_untrusted";
  }
  Kind kind_;
};

class PolicyKeychainFailure : public Failure {
 public:
  enum class Kind { kUnavailable };

  explicit PolicyKeychainFailure(Kind kind = Kind::kUnavailable)
      : Failure("policy.storage_unavailable", QStringLiteral("Secure storage failed.")),
        kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Runs work; an AuthKeychainFailure passes with its case, any other failure becomes `other`.
template <typename F>
auto withAuthFailures(AuthKeychainFailure::Kind other, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const AuthKeychainFailure&) {
    throw;
  } catch (const std::exception&) {
    if (isStorageFullFailure(std::current_exception())) throw AuthKeychainFailure::storageFull();
    throw AuthKeychainFailure(other);
  }
}

// The "mapped" rule: AuthKeychainFailure kept, anything else unavailable.
template <typename F>
auto mappedAuthFailures(F&& work) -> decltype(work()) {
  return withAuthFailures(AuthKeychainFailure::Kind::kUnavailable, std::forward<F>(work));
}

}  // namespace nuvrel::host

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"
#include "host/secure_storage/stored_auth_session.h"
#include "host/secure_storage/stored_native_email_login.h"
#include "host/secure_storage/stored_pending_native_refresh.h"

namespace nuvrel::host {

// The content of the session item: the session, its change counter and the write-ahead
// entries of unfinished refreshes and e-mail sign-ins.
struct StoredAuthSessionRecord {
  static constexpr std::size_t kMaxEmailLogins = 16;

  std::int64_t epoch = 0;
  std::optional<StoredAuthSession> session;
  std::optional<StoredPendingNativeRefresh> nativeRefresh;
  // Absent and empty differ: an empty list is written as [], an absent one is left out.
  std::optional<std::vector<StoredNativeEmailLogin>> nativeEmailLogins;
  // Set when the stored item still carried the retired member "nativeGoogleLogins"; never
  // encoded.
  bool hasRetiredGoogleLogins = false;

  friend bool operator==(const StoredAuthSessionRecord&, const StoredAuthSessionRecord&) = default;

  // Types only ("epoch" required); throws AuthKeychainFailure::invalid.
  static StoredAuthSessionRecord fromJsonValue(const Value& value);
  Value toJsonValue() const;

  // The record rules, in order; throws AuthKeychainFailure::invalid.
  void validate() const;

  const std::vector<StoredNativeEmailLogin>& emailLoginsOrEmpty() const;
  // Copies with one change.
  StoredAuthSessionRecord withSession(std::int64_t newEpoch,
                                      std::optional<StoredAuthSession> newSession) const;
};

}  // namespace nuvrel::host

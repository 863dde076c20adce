#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/value.h"
#include "client/auth/auth_session.h"
#include "client/auth/pending_records.h"
#include "client/auth/secure_sign_out_intent.h"
#include "client/device/device_provision.h"

namespace nuvrel::app {

// The host's secure store as the account layer uses it. Authentication operations fail with
// AuthFailure ("auth.secure_storage_invalid" or "auth.secure_storage_unavailable"), device
// operations with DeviceFailure. One instance serves every caller and holds no state.
class SecureAuthStore {
 public:
  virtual ~SecureAuthStore() = default;

  virtual Future<std::optional<AuthSession>> readSession() = 0;
  virtual Future<std::int64_t> readSessionEpoch() = 0;
  virtual Future<bool> clearSessionIfCurrentEpoch(std::int64_t epoch) = 0;
  virtual Future<bool> writeSessionIfCurrentEpoch(AuthSession session, std::int64_t epoch) = 0;
  virtual Future<void> clearSession() = 0;

  virtual Future<std::optional<PendingNativeRefresh>> beginNativeRefresh(
      PendingNativeRefresh refresh) = 0;
  virtual Future<bool> completeNativeRefresh(PendingNativeRefresh refresh, AuthSession session) = 0;

  virtual Future<std::vector<PendingNativeEmailLogin>> readNativeEmailLogins() = 0;
  virtual Future<void> saveNativeEmailLogin(PendingNativeEmailLogin login) = 0;
  virtual Future<bool> completeNativeEmailLogin(PendingNativeEmailLogin login,
                                                AuthSession session) = 0;
  virtual Future<void> removeNativeEmailLogin(QString operationId) = 0;

  virtual Future<std::vector<PendingAuthOperation>> readPendingAuthOperations() = 0;
  virtual Future<void> removePendingAuthOperation(QString operationId) = 0;
  virtual Future<void> discardDeviceKeyRotationCandidate(QString publicKey) = 0;

  virtual Future<std::vector<SecureCleanupCandidate>> readCleanupCandidates() = 0;
  virtual Future<void> appendCleanupCandidateIfAbsent(SecureCleanupCandidate candidate) = 0;
  virtual Future<void> removeCleanupCandidateExact(SecureCleanupCandidate candidate) = 0;

  virtual Future<void> writeSignOutIntent(SecureSignOutIntent intent) = 0;
  virtual Future<std::optional<SecureSignOutIntent>> readSignOutIntent() = 0;
  virtual Future<void> clearSignOutIntent() = 0;

  virtual Future<void> writeCheckoutRecoveryExpiry(QDateTime expiry) = 0;
  virtual Future<std::optional<QDateTime>> readCheckoutRecoveryExpiry() = 0;
  virtual Future<void> clearCheckoutRecoveryExpiry() = 0;

  virtual Future<void> clearDevice() = 0;
  virtual Future<std::optional<DeviceProvision>> readProvision() = 0;
  // The device signing key, created on first use; 43 base64url characters.
  virtual Future<QString> loadOrCreateDevicePublicKey() = 0;
  // 1 to 65,536 bytes; the signature in 86 base64url characters.
  virtual Future<QString> signDeviceRequest(Bytes bytes) = 0;
};

}  // namespace nuvrel::app

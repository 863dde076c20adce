/*
 * Declares a store that keeps no session, key or pending operation of its own: its state is a
 * channel and a clock, and each override makes at most one call to the host. Nothing is cached, so
 * two reads make two calls. Failed calls surface as AuthFailure, or as DeviceFailure in the last
 * four operations.
 */
#pragma once

#include "client/auth/secure_auth_store.h"
#include "client/auth/utc_clock.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// The client of the host's secure store on "com.nuvrel.client/auth". Checks what it sends
// before the call (a failed check makes no call), reads every answer strictly and maps every
// failure onto the store's few codes.
class MethodChannelSecureAuthStore final : public SecureAuthStore {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/auth";

  // Passing another clock lets a caller fix the "now" that checkout expiries are compared with.
  explicit MethodChannelSecureAuthStore(MethodChannel channel, UtcClock clock = systemUtcNow);

  Future<std::optional<AuthSession>> readSession() override;
  // The value is zero or more and can be passed back to the two epoch-bound methods that follow.
  Future<std::int64_t> readSessionEpoch() override;
  Future<bool> clearSessionIfCurrentEpoch(std::int64_t epoch) override;
  Future<bool> writeSessionIfCurrentEpoch(AuthSession session, std::int64_t epoch) override;
  Future<void> clearSession() override;
  Future<std::optional<PendingNativeRefresh>> beginNativeRefresh(
      PendingNativeRefresh refresh) override;
  Future<bool> completeNativeRefresh(PendingNativeRefresh refresh, AuthSession session) override;
  Future<std::vector<PendingNativeEmailLogin>> readNativeEmailLogins() override;
  Future<void> saveNativeEmailLogin(PendingNativeEmailLogin login) override;
  Future<bool> completeNativeEmailLogin(PendingNativeEmailLogin login,
                                        AuthSession session) override;
  Future<void> removeNativeEmailLogin(QString operationId) override;
  Future<std::vector<PendingAuthOperation>> readPendingAuthOperations() override;
  Future<void> removePendingAuthOperation(QString operationId) override;
  // Despite the device key in its name, this one reports failures as AuthFailure.
  Future<void> discardDeviceKeyRotationCandidate(QString publicKey) override;
  Future<std::vector<SecureCleanupCandidate>> readCleanupCandidates() override;
  Future<void> appendCleanupCandidateIfAbsent(SecureCleanupCandidate candidate) override;
  Future<void> removeCleanupCandidateExact(SecureCleanupCandidate candidate) override;
  Future<void> writeSignOutIntent(SecureSignOutIntent intent) override;
  Future<std::optional<SecureSignOutIntent>> readSignOutIntent() override;
  Future<void> clearSignOutIntent() override;
  // Refuses an expiry that is invalid or not later than the clock's time.
  Future<void> writeCheckoutRecoveryExpiry(QDateTime expiry) override;
  Future<std::optional<QDateTime>> readCheckoutRecoveryExpiry() override;
  Future<void> clearCheckoutRecoveryExpiry() override;
  Future<void> clearDevice() override;
  Future<std::optional<DeviceProvision>> readProvision() override;
  Future<QString> loadOrCreateDevicePublicKey() override;
  // Takes 1 to 65536 bytes and gives the signature as text that fits the expected pattern.
  Future<QString> signDeviceRequest(Bytes bytes) override;

 private:
  MethodChannel channel_;
  UtcClock clock_;
};

}  // namespace nuvrel::app

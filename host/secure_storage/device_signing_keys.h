#pragma once

#include <QString>
#include <cstddef>
#include <optional>

#include "base/crypto.h"
#include "base/value.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// Canonical unpadded base64url: nothing for an empty text, a text outside [A-Za-z0-9_-], a
// length that leaves 1 modulo 4, non-zero unused trailing bits, or a decoded length other than
// exactByteCount / above maximumByteCount.
std::optional<Bytes> decodeCanonicalBase64URL(const QString& text,
                                              std::optional<std::size_t> exactByteCount = {},
                                              std::optional<std::size_t> maximumByteCount = {});

// The device's Ed25519 signing key and the rotation candidate, kept as raw 32-byte seeds in
// the authentication item store. Private keys never leave this class: callers get public keys
// and signatures as unpadded base64url. Each operation is a few single-item store calls with
// no atomicity across items; commit-then-discard is what makes a rotation resumable.
class DeviceSigningKeys {
 public:
  static constexpr const char* kDeviceKeyAccount = "device-signing-private-key-v1";
  static constexpr const char* kCandidateKeyAccount = "device-signing-private-key-v1-candidate";
  static constexpr std::size_t kMaxPayloadBytes = 65536;

  explicit DeviceSigningKeys(KeychainDataStore& keychain) : keychain_(keychain) {}

  QString loadOrCreateDevicePublicKey() const;
  QString signDeviceRequest(const Bytes& payload) const;
  QString prepareDeviceKeyRotationCandidate() const;
  QString signDeviceKeyRotationCandidate(const Bytes& payload) const;
  void commitDeviceKeyRotationCandidate(const QString& candidatePublicKey) const;
  void discardDeviceKeyRotationCandidate(const QString& candidatePublicKey) const;

  Ed25519PrivateKey loadOrCreateDeviceSigningKey() const;

 private:
  // The candidate key; AuthKeychainFailure::invalid when absent or unusable.
  Ed25519PrivateKey requireCandidate() const;

  KeychainDataStore& keychain_;
};

}  // namespace nuvrel::host

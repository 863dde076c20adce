#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/value.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// Publication and source policy versions of an activation entry or a pending receipt.
struct PolicyVersions {
  std::int64_t publicationVersion = 0;
  std::int64_t sourcePolicyVersion = 0;
  friend bool operator==(const PolicyVersions&, const PolicyVersions&) = default;
};

// Standard padded base64 in its one canonical spelling, decoding to 1 to maxBytes bytes.
bool isCanonicalBase64(const Value& value, std::size_t maxBytes);

// The routing policy's activation state: one JSON document in the policy item store, validated
// in full on every read and write. The host never builds a state of its own beyond clearing a
// matching pending receipt. Every failure is PolicyKeychainFailure::unavailable, except that
// validateState passes the JSON reader's failure on.
class PolicyKeychainService {
 public:
  static constexpr const char* kStateAccount = "activation-state-v1";
  static constexpr std::size_t kMaxStateBytes = 4194304;

  explicit PolicyKeychainService(std::shared_ptr<KeychainDataStore> keychain)
      : keychain_(std::move(keychain)) {}

  KeychainDataStore& keychain() const { return *keychain_; }

  // The stored bytes exactly as stored, or none.
  std::optional<Bytes> readState() const;
  // Validates and stores the document's bytes unchanged.
  void writeState(const Bytes& document) const;
  void acknowledgeReceipt(std::int64_t publicationVersion) const;

  static ValueMap validateState(const Bytes& document);
  static std::optional<PolicyVersions> validateActivationEntry(const Value& entry);
  static std::optional<PolicyVersions> validatePendingReceipt(const Value& receipt);

 private:
  std::shared_ptr<KeychainDataStore> keychain_;
};

}  // namespace nuvrel::host

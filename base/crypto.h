#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvrel {

// From the operating system's CSPRNG (getrandom); throws Failure
// "crypto.random_unavailable" when it cannot deliver.
Bytes secureRandomBytes(std::size_t count);

Bytes sha256(const Bytes& data);
Bytes sha256(std::string_view data);
// Lower-case hex of the digest.
std::string sha256Hex(const Bytes& data);
std::string sha256Hex(std::string_view data);

// An Ed25519 signing key. Copies share the underlying OpenSSL key, which is immutable.
class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // Throws Failure "crypto.random_unavailable" or "crypto.failed".
  static Ed25519PrivateKey generate();
  // Nullopt unless seed has exactly 32 bytes.
  static std::optional<Ed25519PrivateKey> fromSeed(const Bytes& seed);

  // The 32-byte raw seed; callers own wiping their copy.
  Bytes seed() const;
  Bytes publicKey() const;
  // Deterministic 64-byte signature (RFC 8032, pure Ed25519).
  Bytes sign(const Bytes& message) const;

 private:
  struct Key;
  explicit Ed25519PrivateKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

// False on any malformed key or signature; never throws.
bool ed25519Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature);

}  // namespace nuvrel

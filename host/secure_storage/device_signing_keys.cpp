/*
 * Keeps two seeds in the item store, the device key and a rotation candidate, and signs with
 * either. A rotation runs prepare, sign with the candidate, commit, then discard; commit copies
 * the candidate's seed over the device key, and discard removes the candidate item. Each operation
 * reads the store again, so no key is held between calls.
 */
#include "host/secure_storage/device_signing_keys.h"

#include <exception>

#include "base/encoding.h"
#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

QString keyText(const Bytes& bytes) { return QString::fromStdString(base64UrlEncode(bytes)); }

bool payloadSizeAllowed(const Bytes& payload) {
  return !payload.empty() && payload.size() <= DeviceSigningKeys::kMaxPayloadBytes;
}

// Builds a key from stored item data; a seed of the wrong length is not a key.
std::optional<Ed25519PrivateKey> keyFromItem(const Bytes& data) {
  return Ed25519PrivateKey::fromSeed(data);
}

// For paths where an item exists but may not hold a usable seed; absence is handled by the
// callers.
Ed25519PrivateKey keyOrInvalid(const Bytes& data) {
  std::optional<Ed25519PrivateKey> key = keyFromItem(data);
  if (!key) throw AuthKeychainFailure::invalid();
  return *key;
}

// Stores the key's seed; the copy is wiped whether or not the write succeeds.
void storeSeed(KeychainDataStore& keychain, const Ed25519PrivateKey& key, const char* account) {
  Bytes seed = key.seed();
  try {
    keychain.write(seed, QString::fromLatin1(account));
  } catch (...) {
    std::fill(seed.begin(), seed.end(), 0);
    throw;
  }
  std::fill(seed.begin(), seed.end(), 0);
}

// The key is returned only after its seed is stored. If the write throws, no caller sees a public
// key whose private half was never kept.
Ed25519PrivateKey generateAndStore(KeychainDataStore& keychain, const char* account) {
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  storeSeed(keychain, key, account);
  return key;
}

}  // namespace

std::optional<Bytes> decodeCanonicalBase64URL(const QString& text,
                                              std::optional<std::size_t> exactByteCount,
                                              std::optional<std::size_t> maximumByteCount) {
  if (text.isEmpty()) return std::nullopt;
  // The base decoder already refuses padding, foreign characters, a length of 1 mod 4 and
  // non-zero unused bits, which together make the encoding unique.
  return base64UrlDecode(text, exactByteCount, maximumByteCount);
}

// A new key is made only when the item is absent. An unusable item throws and is left as it is, so
// the device's identity is not replaced silently.
Ed25519PrivateKey DeviceSigningKeys::loadOrCreateDeviceSigningKey() const {
  const std::optional<Bytes> stored = keychain_.read(QString::fromLatin1(kDeviceKeyAccount));
  if (stored) return keyOrInvalid(*stored);
  return generateAndStore(keychain_, kDeviceKeyAccount);
}

QString DeviceSigningKeys::loadOrCreateDevicePublicKey() const {
  return keyText(loadOrCreateDeviceSigningKey().publicKey());
}

QString DeviceSigningKeys::signDeviceRequest(const Bytes& payload) const {
  const DeviceKeychainFailure invalid(DeviceKeychainFailure::Kind::kInvalid);
  if (!payloadSizeAllowed(payload)) throw invalid;
  // This read stands outside the try block, so a store failure reaches the caller unchanged, while
  // a standard exception raised during signing becomes invalid.
  const std::optional<Bytes> stored = keychain_.read(QString::fromLatin1(kDeviceKeyAccount));
  // Signing never creates the key: the client asks for the public key first.
  if (!stored) throw invalid;
  try {
    const std::optional<Ed25519PrivateKey> key = keyFromItem(*stored);
    if (!key) throw invalid;
    return keyText(key->sign(payload));
  } catch (const DeviceKeychainFailure&) {
    throw;
  } catch (const std::exception&) {
    throw invalid;
  }
}

// Repeated calls give the same public key while the candidate item exists. The device key is
// untouched, so signDeviceRequest goes on using the old key until the commit.
QString DeviceSigningKeys::prepareDeviceKeyRotationCandidate() const {
  return mappedAuthFailures([&] {
    const std::optional<Bytes> stored = keychain_.read(QString::fromLatin1(kCandidateKeyAccount));
    if (stored) return keyText(keyOrInvalid(*stored).publicKey());
    return keyText(generateAndStore(keychain_, kCandidateKeyAccount).publicKey());
  });
}

Ed25519PrivateKey DeviceSigningKeys::requireCandidate() const {
  const std::optional<Bytes> stored = keychain_.read(QString::fromLatin1(kCandidateKeyAccount));
  if (!stored) throw AuthKeychainFailure::invalid();
  return keyOrInvalid(*stored);
}

// Needs an earlier prepare, since a missing candidate is a failure here and is not created. The
// payload limits are those of signDeviceRequest: 1 to 65536 bytes.
QString DeviceSigningKeys::signDeviceKeyRotationCandidate(const Bytes& payload) const {
  return withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] {
    if (!payloadSizeAllowed(payload)) throw AuthKeychainFailure::invalid();
    return keyText(requireCandidate().sign(payload));
  });
}

// The caller names the candidate by its public key, and the device key is overwritten only after
// that name matches the stored candidate. Running it again before the discard stores the same seed
// once more.
void DeviceSigningKeys::commitDeviceKeyRotationCandidate(const QString& candidatePublicKey) const {
  mappedAuthFailures([&] {
    // An Ed25519 public key has 32 bytes, which makes 43 base64url characters without padding.
    const std::optional<Bytes> expected =
        decodeCanonicalBase64URL(candidatePublicKey, Ed25519PrivateKey::kPublicKeySize);
    if (!expected) throw AuthKeychainFailure::invalid();
    const Ed25519PrivateKey candidate = requireCandidate();
    if (candidate.publicKey() != *expected) throw AuthKeychainFailure::invalid();
    // The candidate item stays: the discard that follows removes it, and a prepare after an
    // interruption returns the same key.
    storeSeed(keychain_, candidate, kDeviceKeyAccount);
  });
}

// Also serves to abandon a rotation: called before the commit, it drops the candidate and leaves
// the device key as it was.
void DeviceSigningKeys::discardDeviceKeyRotationCandidate(const QString& candidatePublicKey) const {
  mappedAuthFailures([&] {
    const std::optional<Bytes> expected =
        decodeCanonicalBase64URL(candidatePublicKey, Ed25519PrivateKey::kPublicKeySize);
    if (!expected) throw AuthKeychainFailure::invalid();
    const std::optional<Bytes> stored = keychain_.read(QString::fromLatin1(kCandidateKeyAccount));
    // An absent candidate counts as done, so a discard can be repeated after an interruption. The
    // text must still decode first.
    if (!stored) return;
    // A candidate other than the one named stays in the store.
    if (keyOrInvalid(*stored).publicKey() != *expected) throw AuthKeychainFailure::invalid();
    keychain_.remove(QString::fromLatin1(kCandidateKeyAccount));
  });
}

}  // namespace nuvrel::host

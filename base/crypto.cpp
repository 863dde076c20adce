/*
 * Provides SHA-256, random bytes and Ed25519 signatures. Hashing goes through Qt and random bytes
 * come from the kernel, while key objects, signing and verification use OpenSSL. A new key is a
 * random seed passed through fromSeed(), so generated and restored keys are built the same way.
 * Operations on an existing private key throw when OpenSSL fails, whereas fromSeed() and
 * ed25519Verify() report a refusal through their return value.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <QCryptographicHash>
#include <cerrno>

#include "base/encoding.h"
#include "base/failure.h"

namespace nuvrel {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every way out, including the throw in
// cryptoFailed().
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void cryptoFailed() { throw Failure("crypto.failed"); }

// Digests and random bytes are what start-up needs; taking them from Qt and the kernel
// leaves OpenSSL uninitialised (its providers, tables and random generator cost about 2 MB
// resident) until a key is used.
Bytes digest(const void* data, std::size_t size) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(static_cast<const char*>(data), static_cast<qsizetype>(size)));
  const QByteArrayView result = hash.resultView();
  // A SHA-256 digest has 32 bytes; any other length throws instead of being passed on.
  if (result.size() != 32) cryptoFailed();
  return Bytes(result.begin(), result.end());
}

}  // namespace

// Key copies share this struct through a shared_ptr, so the EVP_PKEY is freed with the last copy.
struct Ed25519PrivateKey::Key {
  PkeyPtr pkey;
};

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  // getrandom may deliver less than was asked for. If a request for 600 bytes yields 256, the next
  // pass asks for 344 at offset 256. A count of zero skips the loop and gives an empty result.
  while (filled < count) {
    // Blocks only until the kernel's generator is first seeded.
    const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so filled is still right and
      // the same request is repeated.
      if (errno == EINTR) continue;
      throw Failure("crypto.random_unavailable");
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

Bytes sha256(const Bytes& data) { return digest(data.data(), data.size()); }
Bytes sha256(std::string_view data) { return digest(data.data(), data.size()); }
std::string sha256Hex(const Bytes& data) { return hexEncode(sha256(data)); }
std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  Bytes seed = secureRandomBytes(kSeedSize);
  auto key = fromSeed(seed);
  // Wiped before the check below, so the seed is also cleared when no key came back. A plain
  // memset on a buffer about to be freed could be optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) cryptoFailed();
  return *key;
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromSeed(const Bytes& seed) {
  if (seed.size() != kSeedSize) return std::nullopt;
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return std::nullopt;
  return Ed25519PrivateKey(std::make_shared<Key>(Key{std::move(pkey)}));
}

Bytes Ed25519PrivateKey::seed() const {
  Bytes out(kSeedSize);
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out,
  // hence the second check.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key_->pkey.get(), out.data(), &len) != 1 || len != kSeedSize)
    cryptoFailed();
  return out;
}

Bytes Ed25519PrivateKey::publicKey() const {
  Bytes out(kPublicKeySize);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), out.data(), &len) != 1 || len != kPublicKeySize)
    cryptoFailed();
  return out;
}

Bytes Ed25519PrivateKey::sign(const Bytes& message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. OpenSSL supports it only through the
  // one-shot EVP_DigestSign, not through update and final calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1)
    cryptoFailed();
  Bytes sig(kSignatureSize);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != kSignatureSize)
    cryptoFailed();
  return sig;
}

bool ed25519Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature) {
  if (publicKey.size() != Ed25519PrivateKey::kPublicKeySize ||
      signature.size() != Ed25519PrivateKey::kSignatureSize)
    return false;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a valid signature. Zero is a mismatch and a negative value may report an error,
  // so using the result directly as a bool would accept errors.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace nuvrel

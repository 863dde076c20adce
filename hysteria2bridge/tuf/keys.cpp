/*
 * Turns key entries of TUF metadata into OpenSSL public keys and checks signatures with them.
 * Key::fromValue accepts fixed pairs of key type and scheme, loads the key, confirms its
 * algorithm, curve or size, and stores its DER form for comparing keys. Loading reports problems
 * by throwing through malformed(), whereas Key::verify answers false for each failure.
 */
#include "hysteria2bridge/tuf/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/decoding.h"
#include "base/encoding.h"
#include "hysteria2bridge/tuf/tuf_error.h"

namespace nuvrel::policy::tuf {

// Sole owner of the OpenSSL key. Copying is disabled because two owners would free it twice; Key
// copies share one Handle through shared_ptr.
struct Key::Handle {
  explicit Handle(EVP_PKEY* k) : key(k) {}
  ~Handle() { EVP_PKEY_free(key); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  EVP_PKEY* key;
};

namespace {

constexpr std::size_t kMinRsaBits = 2048;
// Also keeps the size well within the int that BIO_new_mem_buf takes.
constexpr std::size_t kMaxPemBytes = 16384;

// The caller owns the returned key. The BIO is freed before the null check because malformed()
// throws.
EVP_PKEY* readPem(const std::string& pem) {
  if (pem.empty() || pem.size() > kMaxPemBytes) malformed("key PEM is empty or too large");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) malformed("key PEM could not be read");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) malformed("key PEM is not a public key");
  return key;
}

// With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it must be released
// with OPENSSL_free.
Bytes derOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) malformed("key cannot be encoded");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  // OpenSSL's name for P-256.
  return std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

Key Key::fromValue(const Value& value) {
  // Further fields (such as "keyid_hash_algorithms" of older tooling) are allowed by TUF.
  const StrictMap map = metadataDecoder().map(value, QStringLiteral("key"));
  const std::string keytype = map.string("keytype").toStdString();
  const std::string scheme = map.string("scheme").toStdString();
  const StrictMap keyval = map.map("keyval");
  const std::string publicText = keyval.string("public").toStdString();

  EVP_PKEY* key = nullptr;
  if (keytype == "ed25519" && scheme == "ed25519") {
    const auto raw = hexDecode(publicText);
    if (!raw || raw->size() != 32) malformed("ed25519 public key must be 64 hex digits");
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
    if (key == nullptr) malformed("ed25519 public key is invalid");
  } else if ((keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") &&
             scheme == "ecdsa-sha2-nistp256") {
    key = readPem(publicText);
    if (!isP256(key)) {
      // No Handle owns the key yet, so it has to be freed before the throw.
      EVP_PKEY_free(key);
      malformed("ecdsa key is not on P-256");
    }
  } else if (keytype == "rsa" && scheme == "rsassa-pss-sha256") {
    key = readPem(publicText);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        static_cast<std::size_t>(EVP_PKEY_get_bits(key)) < kMinRsaBits) {
      EVP_PKEY_free(key);
      malformed("rsa key is not an RSA key of at least 2048 bits");
    }
  } else {
    malformed("unsupported key type or scheme");
  }
  auto handle = std::make_shared<Handle>(key);
  // The Handle already owns the key here, so a throw from derOf does not leak it.
  return Key(scheme, handle, derOf(key));
}

bool Key::verify(const Bytes& signature, std::string_view message) const {
  if (signature.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 takes the message whole and must be given no digest; the other schemes hash with
  // SHA-256.
  const EVP_MD* md = scheme_ == "ed25519" ? nullptr : EVP_sha256();
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, handle_->key) == 1;
  if (ok && scheme_ == "rsassa-pss-sha256") {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         // Signers differ in the salt they choose (digest length, maximum); PSS is sound with
         // any, so the length is read from the signature.
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // Compared with 1 because OpenSSL may return a negative value on error, which a plain truth test
  // would take for success.
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) == 1;
  // Releases pctx as well, which belongs to ctx.
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace nuvrel::policy::tuf

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvrel::policy::tuf {

// A public key of TUF metadata: ed25519 (hex public key), ecdsa-sha2-nistp256 and
// rsassa-pss-sha256 (PEM SubjectPublicKeyInfo). Copies share one immutable OpenSSL key.
class Key {
 public:
  // Throws TufError(Format) for an unknown key type or scheme and for key material that does
  // not parse or is of the wrong algorithm, curve or size.
  static Key fromValue(const Value& value);

  const std::string& scheme() const { return scheme_; }
  // The DER SubjectPublicKeyInfo; two key ids with equal material are one signer.
  const Bytes& material() const { return material_; }

  // False on any malformed or wrong signature; never throws.
  bool verify(const Bytes& signature, std::string_view message) const;

 private:
  struct Handle;
  Key(std::string scheme, std::shared_ptr<Handle> handle, Bytes material)
      : scheme_(std::move(scheme)), handle_(std::move(handle)), material_(std::move(material)) {}

  std::string scheme_;
  std::shared_ptr<Handle> handle_;
  Bytes material_;
};

}  // namespace nuvrel::policy::tuf

#pragma once

#include <QDateTime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "hysteria2bridge/policyupdate/verify.h"

namespace nuvrel::policy::testing {

enum class KeyScheme { Ed25519, EcdsaP256, RsaPss };

// A signing key generated at run time; no private key ever leaves the process.
class TestKey {
 public:
  static TestKey generate(KeyScheme scheme);
  // One key per scheme and slot, generated once per process (RSA generation is slow).
  static TestKey shared(KeyScheme scheme, int slot);

  KeyScheme scheme() const { return scheme_; }
  // The TUF key object {keytype, scheme, keyval: {public}}.
  Value publicValue() const;
  // SHA-256 of the canonical key object, as TUF names keys.
  std::string keyId() const;
  // pssSaltLength (RSA only): a byte count or one of OpenSSL's RSA_PSS_SALTLEN_* values; the
  // default is the digest length.
  Bytes sign(std::string_view message, int pssSaltLength = -1) const;

 private:
  struct Handle;
  TestKey(KeyScheme scheme, std::shared_ptr<Handle> handle)
      : scheme_(scheme), handle_(std::move(handle)) {}
  KeyScheme scheme_;
  std::shared_ptr<Handle> handle_;
};

// How one role's document is produced.
struct RoleState {
  std::int64_t version = 1;
  QDateTime expires = QDateTime::currentDateTimeUtc().addDays(30);
  // Keys that sign the document; by default the role's keys.
  std::optional<std::vector<TestKey>> signers;
  // Edits of the "signed" map before it is signed, and of the signature list after.
  std::function<void(ValueMap&)> editSigned;
  std::function<void(ValueList&)> editSignatures;
};

struct RoleKeys {
  std::vector<TestKey> keys;
  std::int64_t threshold = 1;
};

// A small policy repository: root, timestamp, snapshot and targets metadata and the target
// "policy.json", with a hook at every step so that tests can build each kind of attack.
class TestRepository {
 public:
  // Root keys ed25519 and ecdsa (threshold 2), timestamp ecdsa, snapshot rsa, targets ed25519
  // and rsa (threshold 2): every scheme signs something. `slot` picks an independent key set.
  static TestRepository standard(int slot = 0);

  std::map<std::string, RoleKeys> roles;
  RoleState root;
  RoleState timestamp;
  RoleState snapshot;
  RoleState targets;
  Bytes policy;
  // Whether timestamp and snapshot meta entries list length and hashes (optional in TUF).
  bool metaLengthAndHashes = true;

  Bytes rootBytes() const;
  // A rotated root: this repository's root also signed by a threshold of `previous` root keys.
  Bytes rootBytesSignedAlsoBy(const TestRepository& previous) const;
  MetadataSet build() const;

  // Signs an arbitrary signed map with the given keys into a metadata document.
  static Bytes sign(const ValueMap& signedPart, const std::vector<TestKey>& keys);

 private:
  ValueMap rootSigned() const;
  Bytes signRole(const std::string& role, ValueMap signedPart, const RoleState& state,
                 const std::vector<TestKey>& extraSigners = {}) const;
};

// A metadata document as text, for edits of the raw bytes.
std::string text(const Bytes& bytes);
Bytes bytesOf(std::string_view text);
Bytes jsonBytes(const Value& value);
std::string expiresText(const QDateTime& instant);

// Policy documents accepted by the verifier, as values to edit.
ValueMap schemaOnePolicy(std::int64_t publicationVersion = 1);
ValueMap schemaTwoPolicy(std::int64_t publicationVersion = 1, std::int64_t sourcePolicyVersion = 5);

}  // namespace nuvrel::policy::testing

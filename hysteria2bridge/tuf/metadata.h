#pragma once

#include <QDateTime>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "hysteria2bridge/tuf/keys.h"

namespace nuvrel::policy::tuf {

inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kTimestamp = "timestamp";
inline constexpr std::string_view kSnapshot = "snapshot";
inline constexpr std::string_view kTargets = "targets";

struct Signature {
  std::string keyid;
  Bytes sig;
};

// A signed document: the "signed" part with the fields every role has, and its signatures.
// Signatures are over the canonical JSON of "signed", so what was verified is exactly what
// the typed fields were read from.
class Envelope {
 public:
  // Throws TufError(Format) unless the bytes are one metadata document of expectedType.
  static Envelope parse(const Bytes& bytes, std::string_view expectedType);

  const std::string& type() const { return type_; }
  std::int64_t version() const { return version_; }
  const QDateTime& expires() const { return expires_; }
  const Value& signedValue() const { return signed_; }
  const std::string& canonicalSigned() const { return canonical_; }
  const std::vector<Signature>& signatures() const { return signatures_; }
  // Expired from the instant of "expires" on.
  bool isExpired(const QDateTime& reference) const { return reference >= expires_; }

 private:
  Envelope() = default;
  std::string type_;
  std::int64_t version_ = 0;
  QDateTime expires_;
  Value signed_;
  std::string canonical_;
  std::vector<Signature> signatures_;
};

struct DelegatedRole {
  std::vector<std::string> keyids;
  std::int64_t threshold = 1;
};

// The keys and roles that a delegator (root, or a targets role) hands down.
class Delegations {
 public:
  Delegations(std::map<std::string, Key> keys, std::map<std::string, DelegatedRole> roles)
      : keys_(std::move(keys)), roles_(std::move(roles)) {}

  const std::map<std::string, Key>& keys() const { return keys_; }
  const std::map<std::string, DelegatedRole>& roles() const { return roles_; }

  // Counts valid signatures over distinct key ids of the role, and a key listed under two ids
  // only once. Throws TufError(Signature) below the threshold, TufError(Repository) for a role
  // that is not delegated here.
  void verifyDelegate(std::string_view roleName, const Envelope& document) const;

 private:
  std::map<std::string, Key> keys_;
  std::map<std::string, DelegatedRole> roles_;
};

// Hash algorithm name to lower-case hex digest.
using Hashes = std::map<std::string, std::string>;

// An entry of the timestamp's or the snapshot's "meta".
struct MetaFile {
  std::int64_t version = 0;
  std::optional<std::int64_t> length;
  Hashes hashes;

  // Checks what the entry lists; throws TufError(LengthOrHash).
  void verifyLengthAndHashes(const Bytes& data) const;
};

// An entry of a targets document's "targets". Hashes are never empty: an entry with only a
// length would authenticate nothing.
struct TargetFile {
  std::int64_t length = 0;
  Hashes hashes;

  void verifyLengthAndHashes(const Bytes& data) const;
};

struct RootMetadata {
  Envelope envelope;
  std::optional<bool> consistentSnapshot;
  Delegations delegations;

  static RootMetadata fromBytes(const Bytes& bytes);
};

struct TimestampMetadata {
  Envelope envelope;
  MetaFile snapshotMeta;

  static TimestampMetadata fromBytes(const Bytes& bytes);
};

struct SnapshotMetadata {
  Envelope envelope;
  std::map<std::string, MetaFile> meta;

  static SnapshotMetadata fromBytes(const Bytes& bytes);
};

struct TargetsMetadata {
  Envelope envelope;
  std::map<std::string, TargetFile> targets;
  std::optional<Delegations> delegations;

  static TargetsMetadata fromBytes(const Bytes& bytes);
};

}  // namespace nuvrel::policy::tuf

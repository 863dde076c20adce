/*
 * Parses the four TUF metadata roles from bytes and provides the checks that link them: signatures
 * against a role's keys, and lengths and hashes against data. Each fromBytes first runs
 * Envelope::parse, which handles the parts common to all roles, and then reads its own fields from
 * the signed value. Parsing proves neither signatures nor freshness: a caller must pass the
 * envelope to Delegations::verifyDelegate and compare the expiry itself. Failures leave as
 * TufError, whose kind tells format, signature, repository and length or hash problems apart.
 */
#include "hysteria2bridge/tuf/metadata.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "hysteria2bridge/tuf/tuf_error.h"

namespace nuvrel::policy::tuf {

std::string TufError::codeFor(TufErrorKind kind) {
  switch (kind) {
    case TufErrorKind::Expired:
      return "tuf.expired";
    case TufErrorKind::BadVersion:
      return "tuf.bad_version";
    case TufErrorKind::Signature:
      return "tuf.signature";
    case TufErrorKind::LengthOrHash:
      return "tuf.length_or_hash";
    case TufErrorKind::Format:
      return "tuf.format";
    case TufErrorKind::Repository:
      return "tuf.repository";
  }
  // Reached only for a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "tuf.repository";
}

// Never returns, and callers rely on that: they use the checked value straight after the call
// without a return of their own.
void malformed(const char* reason) {
  throw TufError(TufErrorKind::Format, QString::fromLatin1(reason));
}

// One shared decoder whose callback turns each complaint into a Format error that names the field.
const StrictDecoder& metadataDecoder() {
  static const StrictDecoder instance([](const QString& field, const QString& reason) {
    throw TufError(TufErrorKind::Format, field + QStringLiteral(": ") + reason);
  });
  return instance;
}

namespace {

// Metadata of a small repository; anything larger is refused before parsing.
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
// A document within the size limit could still nest very deeply, so depth has its own bound.
constexpr std::size_t kMaxDepth = 16;

// Accepts "1.0" and "1.0.31" but not "2.0": another major version may change the meaning of
// fields.
const QRegularExpression& specVersionPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("1\\.[0-9]+(\\.[0-9]+)?"));
  return pattern;
}

// Checks the shape alone. Month 13 would match, so Envelope::parse also needs parseIso8601 to
// accept the instant.
const QRegularExpression& expiresPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  return pattern;
}

// Algorithm names are not judged here. An unknown one is stored and makes digest() throw when the
// hashes are checked.
Hashes readHashes(const StrictMap& owner, std::string_view key) {
  const StrictMap map = owner.map(key);
  if (map.entries().empty()) malformed("hashes must not be empty");
  Hashes hashes;
  for (const auto& [algorithm, digest] : map.entries()) {
    if (!digest.isString() || !hexDecode(digest.asString()) || digest.asString().empty()) {
      malformed("hash must be lower-case hex");
    }
    hashes.emplace(algorithm, digest.asString());
  }
  return hashes;
}

// Length and hashes may be absent and then stay empty, but the version is required, so an entry
// always pins at least that.
MetaFile readMetaFile(const StrictMap& map) {
  MetaFile file;
  file.version = map.integer("version", {.min = 1});
  file.length = map.optionalInteger("length", {.min = 0}, NullMeans::Invalid);
  if (map.has("hashes")) file.hashes = readHashes(map, "hashes");
  return file;
}

std::map<std::string, MetaFile> readMeta(const StrictMap& owner) {
  const StrictMap meta = owner.map("meta");
  std::map<std::string, MetaFile> out;
  for (const auto& [name, value] : meta.entries()) {
    out.emplace(name, readMetaFile(metadataDecoder().map(value, meta.fieldPath(name))));
  }
  return out;
}

std::vector<std::string> readKeyIds(const StrictMap& role, const std::map<std::string, Key>& keys) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const QString& id : role.list("keyids").strings()) {
    std::string text = id.toStdString();
    // Guarantees that the keys_.at() lookup in verifyDelegate finds every id a role lists.
    if (!keys.contains(text)) malformed("role lists a key id that has no key");
    if (!seen.insert(text).second) malformed("role lists a key id twice");
    ids.push_back(std::move(text));
  }
  return ids;
}

std::map<std::string, Key> readKeys(const StrictMap& owner) {
  const StrictMap keysMap = owner.map("keys");
  std::map<std::string, Key> keys;
  for (const auto& [keyid, value] : keysMap.entries()) {
    if (keyid.empty()) malformed("key id must not be empty");
    // Ids are taken as given and not compared with the key, so two ids can hold the same key;
    // verifyDelegate allows for that.
    keys.emplace(keyid, Key::fromValue(value));
  }
  return keys;
}

Bytes digest(const std::string& algorithm, const Bytes& data) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha256") md = EVP_sha256();
  if (algorithm == "sha512") md = EVP_sha512();
  // An unknown algorithm is an error and not a skipped entry, otherwise a file listing only
  // unknown hashes would pass unchecked.
  if (md == nullptr) {
    throw TufError(TufErrorKind::LengthOrHash, QStringLiteral("unsupported hash algorithm"));
  }
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    throw TufError(TufErrorKind::LengthOrHash, QStringLiteral("digest failed"));
  }
  return out;
}

// Every listed hash must match, not just one. The comparison is on text, so the expected digest
// has to be in the form hexEncode writes. An empty map passes.
void verifyHashes(const Hashes& hashes, const Bytes& data) {
  for (const auto& [algorithm, expected] : hashes) {
    if (hexEncode(digest(algorithm, data)) != expected) {
      throw TufError(TufErrorKind::LengthOrHash, QStringLiteral("hash mismatch"));
    }
  }
}

void verifyLength(std::int64_t length, const Bytes& data) {
  // The cast cannot turn a negative number into a large one, since the readers require lengths of
  // at least 0.
  if (static_cast<std::uint64_t>(length) != data.size()) {
    throw TufError(TufErrorKind::LengthOrHash, QStringLiteral("length mismatch"));
  }
}

}  // namespace

Envelope Envelope::parse(const Bytes& bytes, std::string_view expectedType) {
  if (bytes.empty() || bytes.size() > kMaxDocumentBytes) malformed("document size out of range");
  Value document;
  try {
    document =
        parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  {.maxDepth = kMaxDepth});
  } catch (const Failure&) {
    malformed("document is not strict JSON");
  }
  // TUF lets every object of its formats carry further fields for compatible extensions:
  // they are read past here, and inside "signed" they are covered by the signatures.
  const StrictMap top = metadataDecoder().map(document, QStringLiteral("metadata"));

  Envelope envelope;
  std::set<std::string> seen;
  for (const StrictMap& entry : top.list("signatures").maps()) {
    Signature signature{entry.string("keyid").toStdString(), {}};
    const auto sig = hexDecode(entry.string("sig").toStdString());
    if (!sig) malformed("signature must be lower-case hex");
    signature.sig = *sig;
    // Refused even if both signatures are valid, so each key id stands for at most one signature.
    if (!seen.insert(signature.keyid).second) malformed("two signatures carry one key id");
    envelope.signatures_.push_back(std::move(signature));
  }

  const StrictMap body = top.map("signed");
  envelope.type_ = body.string("_type").toStdString();
  // Keeps a validly signed document of one role from being used as another, for example a snapshot
  // offered as targets.
  if (envelope.type_ != expectedType) malformed("document is of another role");
  body.string("spec_version", {.pattern = &specVersionPattern()});
  envelope.version_ = body.integer("version", {.min = 1});
  const QString expires = body.string("expires", {.pattern = &expiresPattern()});
  const auto instant = parseIso8601(expires);
  if (!instant) malformed("expires is not a valid instant");
  envelope.expires_ = *instant;
  envelope.signed_ = top.value("signed");
  try {
    // Signatures are checked over this re-encoded form and not over the received bytes, so white
    // space or key order in the file does not matter.
    envelope.canonical_ = writeJson(envelope.signed_, JsonStyle::Canonical);
  } catch (const Failure&) {
    malformed("signed part has no canonical form");
  }
  return envelope;
}

// Counts distinct keys with a valid signature and throws if they are fewer than the threshold.
// With threshold 2, one key listed under two ids and signing under both counts once, and 1 < 2
// fails.
void Delegations::verifyDelegate(std::string_view roleName, const Envelope& document) const {
  const auto role = roles_.find(std::string(roleName));
  if (role == roles_.end()) {
    throw TufError(TufErrorKind::Repository, QStringLiteral("role is not delegated here"));
  }
  // Roles list a handful of keys, so a linear scan over the signers found is enough.
  std::vector<const Bytes*> signers;
  for (const std::string& keyid : role->second.keyids) {
    for (const Signature& signature : document.signatures()) {
      // Signatures by ids the role does not list are passed over, so extra signers do not spoil a
      // document.
      if (signature.keyid != keyid) continue;
      const Key& key = keys_.at(keyid);
      const bool counted = std::any_of(signers.begin(), signers.end(),
                                       [&](const Bytes* m) { return *m == key.material(); });
      // A bad signature is just not counted; the document still passes if enough other keys
      // verify.
      if (!counted && key.verify(signature.sig, document.canonicalSigned())) {
        signers.push_back(&key.material());
      }
    }
  }
  // Thresholds are read with a minimum of 1, so a document without a valid signature cannot pass.
  if (static_cast<std::int64_t>(signers.size()) < role->second.threshold) {
    throw TufError(TufErrorKind::Signature, QStringLiteral("signature threshold not met"));
  }
}

void MetaFile::verifyLengthAndHashes(const Bytes& data) const {
  // An entry with neither length nor hashes accepts any data, which leaves its version as the only
  // tie.
  if (length) verifyLength(*length, data);
  verifyHashes(hashes, data);
}

void TargetFile::verifyLengthAndHashes(const Bytes& data) const {
  verifyLength(length, data);
  verifyHashes(hashes, data);
}

RootMetadata RootMetadata::fromBytes(const Bytes& bytes) {
  Envelope envelope = Envelope::parse(bytes, kRoot);
  const StrictMap body = metadataDecoder().map(envelope.signedValue(), QStringLiteral("signed"));
  const auto consistent = body.optionalBoolean("consistent_snapshot", NullMeans::Invalid);
  // The keys come before the roles because readKeyIds checks each role's ids against them.
  std::map<std::string, Key> keys = readKeys(body);
  const StrictMap rolesMap = body.map("roles");
  // Further roles are allowed and are parsed under the same rules as these four.
  rolesMap.requireKeys({kRoot, kTimestamp, kSnapshot, kTargets});
  std::map<std::string, DelegatedRole> roles;
  for (const auto& [name, value] : rolesMap.entries()) {
    const StrictMap role = metadataDecoder().map(value, rolesMap.fieldPath(name));
    roles.emplace(name,
                  DelegatedRole{readKeyIds(role, keys), role.integer("threshold", {.min = 1})});
  }
  return RootMetadata{std::move(envelope), consistent,
                      Delegations(std::move(keys), std::move(roles))};
}

TimestampMetadata TimestampMetadata::fromBytes(const Bytes& bytes) {
  Envelope envelope = Envelope::parse(bytes, kTimestamp);
  const StrictMap body = metadataDecoder().map(envelope.signedValue(), QStringLiteral("signed"));
  const StrictMap meta = body.map("meta");
  // The one meta entry a timestamp may describe.
  meta.exactKeys({"snapshot.json"});
  MetaFile snapshotMeta = readMetaFile(meta.map("snapshot.json"));
  return TimestampMetadata{std::move(envelope), std::move(snapshotMeta)};
}

SnapshotMetadata SnapshotMetadata::fromBytes(const Bytes& bytes) {
  Envelope envelope = Envelope::parse(bytes, kSnapshot);
  const StrictMap body = metadataDecoder().map(envelope.signedValue(), QStringLiteral("signed"));
  // Unlike the timestamp, any file names are allowed and none is required, so a caller must look
  // for the entry it needs.
  auto meta = readMeta(body);
  return SnapshotMetadata{std::move(envelope), std::move(meta)};
}

TargetsMetadata TargetsMetadata::fromBytes(const Bytes& bytes) {
  Envelope envelope = Envelope::parse(bytes, kTargets);
  const StrictMap body = metadataDecoder().map(envelope.signedValue(), QStringLiteral("signed"));
  const StrictMap targetsMap = body.map("targets");
  std::map<std::string, TargetFile> targets;
  for (const auto& [name, value] : targetsMap.entries()) {
    const StrictMap entry = metadataDecoder().map(value, targetsMap.fieldPath(name));
    TargetFile file;
    file.length = entry.integer("length", {.min = 0});
    // Hashes are mandatory for targets, so verifyLengthAndHashes compares at least one digest.
    file.hashes = readHashes(entry, "hashes");
    targets.emplace(name, std::move(file));
  }
  std::optional<Delegations> delegations;
  if (const auto map = body.optionalMap("delegations", NullMeans::Invalid)) {
    // Delegated roles refer to keys listed beside them in this document, not to those of the root.
    std::map<std::string, Key> keys = readKeys(*map);
    std::map<std::string, DelegatedRole> roles;
    for (const StrictMap& role : map->list("roles").maps()) {
      const std::string name = role.string("name").toStdString();
      // These roles arrive as a list, where a name can repeat; emplace would silently keep the
      // first, so the repetition is refused.
      if (name.empty() || roles.contains(name)) malformed("delegated role names must be unique");
      roles.emplace(name,
                    DelegatedRole{readKeyIds(role, keys), role.integer("threshold", {.min = 1})});
    }
    delegations.emplace(std::move(keys), std::move(roles));
  }
  return TargetsMetadata{std::move(envelope), std::move(targets), std::move(delegations)};
}

}  // namespace nuvrel::policy::tuf

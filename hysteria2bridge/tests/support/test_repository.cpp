/*
 * Makes signing keys at run time and builds signed TUF metadata documents from them, so that tests
 * need no stored fixtures. A test takes a repository from standard(), changes its roles, role
 * states or policy, and then asks for rootBytes() or build(). Both end in signRole(), which
 * applies the edit hooks around the signing step and writes the finished bytes. Keys from
 * TestKey::shared() live in one cache for the whole process, so repositories with the same slot
 * trust each other's documents.
 */
#include "hysteria2bridge/tests/support/test_repository.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace nuvrel::policy::testing {

// Sole owner of the OpenSSL key. Copies of a TestKey share one Handle through a shared_ptr, so the
// key is freed once, with the last copy. Copying is deleted because a second Handle on the same
// pointer would free it twice.
struct TestKey::Handle {
  explicit Handle(EVP_PKEY* k) : key(k) {}
  ~Handle() { EVP_PKEY_free(key); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  EVP_PKEY* key;
};

namespace {

// A failure leaves as std::runtime_error, so a test that catches only TufError can't take a broken
// fixture for a refusal by the code under test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

ValueList strings(std::initializer_list<const char*> items) {
  ValueList out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// Describes a document by its finished bytes, so those must be final: a later change to them no
// longer matches the length and hash. Without the flag only the version is listed.
ValueMap metaEntry(std::int64_t version, const Bytes& bytes, bool withLengthAndHashes) {
  ValueMap entry{{"version", version}};
  if (withLengthAndHashes) {
    entry.set("length", static_cast<std::int64_t>(bytes.size()));
    entry.set("hashes", ValueMap{{"sha256", sha256Hex(bytes)}});
  }
  return entry;
}

// The buffer is exactly the 64 bytes of a SHA-512 digest, so the returned size isn't needed.
std::string sha512Hex(const Bytes& bytes) {
  Bytes out(64);
  unsigned int size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha512(), nullptr) == 1,
        "sha512");
  return hexEncode(out);
}

}  // namespace

TestKey TestKey::generate(KeyScheme scheme) {
  EVP_PKEY* key = nullptr;
  switch (scheme) {
    case KeyScheme::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyScheme::EcdsaP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyScheme::RsaPss:
      // The function is variadic and reads the RSA bit count as a size_t. A plain int literal
      // would have the wrong type there, and the compiler wouldn't convert it.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
      break;
  }
  // Tested before a Handle exists, so a Handle made here holds a real key.
  check(key != nullptr, "key generation");
  return TestKey(scheme, std::make_shared<Handle>(key));
}

TestKey TestKey::shared(KeyScheme scheme, int slot) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, TestKey> cache;
  // Held during generation too, so two threads asking for the same id can't both generate a key
  // and every caller gets the same one.
  const std::lock_guard lock(mutex);
  const auto id = std::make_pair(static_cast<int>(scheme), slot);
  auto it = cache.find(id);
  if (it == cache.end()) it = cache.emplace(id, generate(scheme)).first;
  return it->second;
}

// Ed25519 keys are given as the 64 hex digits of their 32 raw bytes, the other two schemes as PEM
// text.
Value TestKey::publicValue() const {
  std::string keytype;
  std::string schemeName;
  std::string publicText;
  if (scheme_ == KeyScheme::Ed25519) {
    Bytes raw(32);
    std::size_t length = raw.size();
    check(EVP_PKEY_get_raw_public_key(handle_->key, raw.data(), &length) == 1, "raw key");
    keytype = "ed25519";
    schemeName = "ed25519";
    publicText = hexEncode(raw);
  } else {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_PUBKEY(bio, handle_->key) == 1, "pem");
    char* data = nullptr;
    // Yields a pointer into the BIO's own memory, so the text has to be copied before BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    publicText.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    keytype = scheme_ == KeyScheme::EcdsaP256 ? "ecdsa" : "rsa";
    schemeName = scheme_ == KeyScheme::EcdsaP256 ? "ecdsa-sha2-nistp256" : "rsassa-pss-sha256";
  }
  return ValueMap{
      {"keytype", keytype}, {"scheme", schemeName}, {"keyval", ValueMap{{"public", publicText}}}};
}

// Computed from the public value on each call, so a key object edited by a test no longer matches
// the id of its TestKey.
std::string TestKey::keyId() const {
  return sha256Hex(writeJson(publicValue(), JsonStyle::Canonical));
}

Bytes TestKey::sign(std::string_view message, int pssSaltLength) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
  const EVP_MD* md = scheme_ == KeyScheme::Ed25519 ? nullptr : EVP_sha256();
  check(EVP_DigestSignInit(ctx, &pctx, md, nullptr, handle_->key) == 1, "sign init");
  // The PSS settings can only follow the init call, which creates pctx. That context belongs to
  // ctx and isn't freed separately.
  if (scheme_ == KeyScheme::RsaPss) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSaltLength) == 1,
          "pss");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = 0;
  // With a null output this call only reports an upper bound for the size. ECDSA signatures are
  // DER encoded and can come out shorter, hence the resize after the real call.
  check(EVP_DigestSign(ctx, nullptr, &length, data, message.size()) == 1, "sign size");
  Bytes out(length);
  check(EVP_DigestSign(ctx, out.data(), &length, data, message.size()) == 1, "sign");
  out.resize(length);
  EVP_MD_CTX_free(ctx);
  return out;
}

TestRepository TestRepository::standard(int slot) {
  TestRepository repo;
  // Each slot gets a block of eight key numbers, of which the first six are used: slot 0 takes 0
  // to 5 and slot 3 takes 24 to 29, so different slots share no keys.
  const int base = slot * 8;
  repo.roles["root"] = {
      {TestKey::shared(KeyScheme::Ed25519, base), TestKey::shared(KeyScheme::EcdsaP256, base + 1)},
      2};
  repo.roles["timestamp"] = {{TestKey::shared(KeyScheme::EcdsaP256, base + 2)}, 1};
  repo.roles["snapshot"] = {{TestKey::shared(KeyScheme::RsaPss, base + 3)}, 1};
  repo.roles["targets"] = {
      {TestKey::shared(KeyScheme::Ed25519, base + 4), TestKey::shared(KeyScheme::RsaPss, base + 5)},
      2};
  repo.root.expires = QDateTime::currentDateTimeUtc().addYears(5);
  repo.policy = jsonBytes(schemaOnePolicy(1));
  return repo;
}

Bytes TestRepository::sign(const ValueMap& signedPart, const std::vector<TestKey>& keys) {
  // Signatures cover the canonical form of the signed part, while the document itself is written
  // in the default JSON style. A verifier therefore has to serialize "signed" again before
  // checking.
  const std::string canonical = writeJson(signedPart, JsonStyle::Canonical);
  ValueList signatures;
  for (const TestKey& key : keys) {
    signatures.push_back(ValueMap{{"keyid", key.keyId()}, {"sig", hexEncode(key.sign(canonical))}});
  }
  return jsonBytes(ValueMap{{"signatures", signatures}, {"signed", signedPart}});
}

Bytes TestRepository::signRole(const std::string& role, ValueMap signedPart, const RoleState& state,
                               const std::vector<TestKey>& extraSigners) const {
  // Runs before serialization, so the signatures cover the edit and the document stays validly
  // signed.
  if (state.editSigned) state.editSigned(signedPart);
  // An empty list counts as set and gives a document without signatures. The fallback is evaluated
  // either way, so the role must exist in `roles` even when signers are given.
  std::vector<TestKey> signers = state.signers.value_or(roles.at(role).keys);
  signers.insert(signers.end(), extraSigners.begin(), extraSigners.end());
  const std::string canonical = writeJson(signedPart, JsonStyle::Canonical);
  ValueList signatures;
  for (const TestKey& key : signers) {
    signatures.push_back(ValueMap{{"keyid", key.keyId()}, {"sig", hexEncode(key.sign(canonical))}});
  }
  // Comes after signing, so a test can drop, repeat or relabel signatures without changing what
  // was signed.
  if (state.editSignatures) state.editSignatures(signatures);
  return jsonBytes(ValueMap{{"signatures", signatures}, {"signed", signedPart}});
}

ValueMap TestRepository::rootSigned() const {
  ValueMap keys;
  ValueMap roleMap;
  // Only these four roles are written, and at() throws if one is missing.
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    const RoleKeys& entry = roles.at(role);
    ValueList ids;
    for (const TestKey& key : entry.keys) {
      keys.set(key.keyId(), key.publicValue());
      ids.emplace_back(key.keyId());
    }
    roleMap.set(role, ValueMap{{"keyids", ids}, {"threshold", entry.threshold}});
  }
  return ValueMap{{"_type", "root"},
                  {"spec_version", "1.0.31"},
                  {"consistent_snapshot", false},
                  {"version", root.version},
                  {"expires", expiresText(root.expires)},
                  {"keys", keys},
                  {"roles", roleMap}};
}

Bytes TestRepository::rootBytes() const { return signRole("root", rootSigned(), root); }

Bytes TestRepository::rootBytesSignedAlsoBy(const TestRepository& previous) const {
  // Adds every root key of `previous`, whatever its threshold. A key found in both roots would
  // sign twice.
  return signRole("root", rootSigned(), root, previous.roles.at("root").keys);
}

// Builds from the inside out: the snapshot entry needs the final targets bytes, and the timestamp
// entry needs the final snapshot bytes. ECDSA and PSS signatures are randomized, so two calls give
// different bytes; documents that must match by hash have to come from the same set.
MetadataSet TestRepository::build() const {
  MetadataSet set;
  set.target = policy;
  // Always carries the length and both hashes; metaLengthAndHashes affects only the snapshot and
  // timestamp entries.
  ValueMap targetEntry{
      {"length", static_cast<std::int64_t>(policy.size())},
      {"hashes", ValueMap{{"sha256", sha256Hex(policy)}, {"sha512", sha512Hex(policy)}}}};
  set.targets = signRole("targets",
                         ValueMap{{"_type", "targets"},
                                  {"spec_version", "1.0.31"},
                                  {"version", targets.version},
                                  {"expires", expiresText(targets.expires)},
                                  {"targets", ValueMap{{"policy.json", targetEntry}}}},
                         targets);
  set.snapshot = signRole(
      "snapshot",
      ValueMap{{"_type", "snapshot"},
               {"spec_version", "1.0.31"},
               {"version", snapshot.version},
               {"expires", expiresText(snapshot.expires)},
               {"meta", ValueMap{{"targets.json",
                                  metaEntry(targets.version, set.targets, metaLengthAndHashes)}}}},
      snapshot);
  set.timestamp = signRole(
      "timestamp",
      ValueMap{{"_type", "timestamp"},
               {"spec_version", "1.0.31"},
               {"version", timestamp.version},
               {"expires", expiresText(timestamp.expires)},
               {"meta", ValueMap{{"snapshot.json", metaEntry(snapshot.version, set.snapshot,
                                                             metaLengthAndHashes)}}}},
      timestamp);
  return set;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes jsonBytes(const Value& value) { return bytesOf(writeJson(value)); }

std::string expiresText(const QDateTime& instant) {
  // Converts to UTC first because the Z is literal text, and drops fractions of a second:
  // 2030-01-01T01:30:00.750+02:00 becomes 2029-12-31T23:30:00Z.
  return instant.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'")).toStdString();
}

ValueMap schemaOnePolicy(std::int64_t publicationVersion) {
  return ValueMap{{"schemaVersion", 1},
                  {"sourcePolicyVersion", 1},
                  {"publicationVersion", publicationVersion},
                  {"defaultRoute", "Direct"},
                  {"supportedAiRoute", "AI Tunnel"},
                  {"unknownProviderRoute", "Block"},
                  {"packIds", strings({"openai", "anthropic"})},
                  {"domainSuffixes", strings({"openai.com", "anthropic.com", "claude.ai"})},
                  {"guardLabels", strings({"openai", "anthropic"})}};
}

// The top-level host, suffix and label lists repeat the entries of the mandatory packs only:
// github.com and raw.githubusercontent.com appear in the github pack but not above it. packIds
// names all three packs. A test that edits a pack has to edit these lists too if the document is
// to stay consistent.
ValueMap schemaTwoPolicy(std::int64_t publicationVersion, std::int64_t sourcePolicyVersion) {
  // One flag sets both category and selectionPolicy, so the two agree in every pack built here.
  const auto pack = [](const char* id, const char* name, bool mandatory, ValueList hosts,
                       ValueList suffixes, ValueList labels) {
    return Value(ValueMap{{"packId", id},
                          {"packVersion", 1},
                          {"displayName", name},
                          {"category", mandatory ? "ai" : "popular"},
                          {"selectionPolicy", mandatory ? "mandatory" : "optional"},
                          {"exactHosts", std::move(hosts)},
                          {"domainSuffixes", std::move(suffixes)},
                          {"guardLabels", std::move(labels)}});
  };
  ValueList packs{pack("anthropic", "Anthropic", true, strings({"api.anthropic.com"}),
                       strings({"claude.ai"}), strings({"anthropic"})),
                  pack("github", "GitHub", false, strings({"raw.githubusercontent.com"}),
                       strings({"github.com"}), strings({})),
                  pack("openai", "OpenAI", true, strings({}),
                       strings({"chatgpt.com", "openai.com"}), strings({"openai"}))};
  return ValueMap{{"schemaVersion", 2},
                  {"sourcePolicyVersion", sourcePolicyVersion},
                  {"publicationVersion", publicationVersion},
                  {"defaultRoute", "Direct"},
                  {"supportedAiRoute", "AI Tunnel"},
                  {"unknownProviderRoute", "Block"},
                  {"packIds", strings({"anthropic", "github", "openai"})},
                  {"domainSuffixes", strings({"chatgpt.com", "claude.ai", "openai.com"})},
                  {"guardLabels", strings({"anthropic", "openai"})},
                  {"mandatoryPackIds", strings({"anthropic", "openai"})},
                  {"exactHosts", strings({"api.anthropic.com"})},
                  {"packs", packs}};
}

}  // namespace nuvrel::policy::testing

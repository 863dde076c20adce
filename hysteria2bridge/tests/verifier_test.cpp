/*
 * Checks Verify from outside: a repository fixture is altered, built into a metadata set, and
 * passed in with a root, an optional previous set and the active policy version, and the result is
 * compared as a short code. Edits made on the fixture before build() end up signed, while edits on
 * the built set change bytes after signing, so the two reach different checks. Two tables hold
 * most refusals, one for a first update with nothing previous and one for the version rules
 * between a previous and a candidate set. "policy.untrusted" stands for metadata that fails,
 * "policy.invalid" for bad arguments or policy content, and "policy.rollback" for a publication
 * that goes back or changes under the same number.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "base/json.h"
#include "hysteria2bridge/policyupdate/verify.h"
#include "hysteria2bridge/tests/support/test_repository.h"

namespace nuvrel::policy {
namespace {

using testing::jsonBytes;
using testing::KeyScheme;
using testing::schemaOnePolicy;
using testing::schemaTwoPolicy;
using testing::TestKey;
using testing::TestRepository;

// Flattens both alternatives of the result into one string, so a table row can name "ok" or a
// failure code and a mismatch prints readably.
std::string outcome(const VerifyResult& result) {
  if (std::holds_alternative<VerifiedUpdate>(result)) return "ok";
  return std::get<VerifyFailure>(result).code;
}

// A whole day back, so small differences between clock readings cannot make the instant still
// valid.
QDateTime past() { return QDateTime::currentDateTimeUtc().addDays(-1); }

// Replaces one hex digit of the first signature so that it no longer verifies.
void corruptFirstSignature(ValueList& signatures) {
  // Swaps '0' for '1' and anything else for '0', so the digit changes in every case and the text
  // stays lower-case hex. The document therefore still parses, and it is the signature check that
  // has to refuse it.
  std::string sig = signatures.front().asMap().at("sig").asString();
  sig[10] = sig[10] == '0' ? '1' : '0';
  signatures.front().asMap().set("sig", sig);
}

// Returns a reference into the document, so a set() or remove() on it edits the part about to be
// signed. The entry must already exist, because the lookups are dereferenced unchecked.
ValueMap& metaEntry(ValueMap& signedPart, const char* name) {
  return signedPart.find("meta")->asMap().find(name)->asMap();
}

ValueMap& policyTarget(ValueMap& signedPart) {
  return signedPart.find("targets")->asMap().find("policy.json")->asMap();
}

// The document with its first `"key":"value",` pair written twice in a row.
Bytes withPairRepeated(const Bytes& document, const std::string& key) {
  // Works on the text because a parsed map could not hold the key twice. With key "keyid",
  // `"keyid":"ab",` becomes `"keyid":"ab","keyid":"ab",`. The pair must be written without spaces
  // and be followed by a comma; otherwise the document comes back unchanged or with more text
  // repeated.
  std::string text = testing::text(document);
  const std::size_t start = text.find("\"" + key + "\":\"");
  // The offset skips the opening quote, the key and the three characters `":"`, which is
  // key.size() + 4, so the search starts at the first character of the value.
  const std::size_t end = text.find("\",", start + key.size() + 4);
  if (start == std::string::npos || end == std::string::npos) return document;
  const std::string pair = text.substr(start, end + 2 - start);
  text.insert(end + 2, pair);
  return testing::bytesOf(text);
}

TEST(VerifyTest, AcceptsFreshRepositoriesOfBothSchemas) {
  for (const ValueMap& document : {schemaOnePolicy(1), schemaTwoPolicy(1)}) {
    TestRepository repo = TestRepository::standard();
    repo.policy = jsonBytes(document);
    const MetadataSet set = repo.build();
    const VerifyResult result = Verify(repo.rootBytes(), std::nullopt, set, 0);
    // Has to be an ASSERT: std::get on the next step would throw if the result held a failure.
    ASSERT_EQ(outcome(result), "ok");
    const auto& update = std::get<VerifiedUpdate>(result);
    EXPECT_EQ(update.trusted, set);
    EXPECT_EQ(update.policy.schemaVersion, document.at("schemaVersion").asInt());
  }
}

// Adds a field that this client does not know to a map, as a later format version might.
void extend(ValueMap& map) { map.set("x-later-field", ValueMap{{"note", "ignored"}}); }

// Every object the metadata readers visit gets an extra field, added through editSigned where the
// object lies inside the signed part so that the signatures cover it. A reader that insisted on
// exact keys in one of these places would turn the first "ok" into a failure.
TEST(VerifyTest, ToleratesFieldsThatLaterFormatsAdd) {
  TestRepository repo = TestRepository::standard();
  repo.root.editSigned = [](ValueMap& s) {
    extend(s);
    ValueMap keys;
    for (const auto& [id, key] : s.at("keys").asMap()) {
      ValueMap copy = key.asMap();
      copy.set("keyid_hash_algorithms", ValueList{Value("sha256"), Value("sha512")});
      extend(copy);
      // The entry keeps its old id although its content has grown. This holds because readKeys
      // takes ids as plain names and does not derive them from the key.
      keys.set(id, copy);
    }
    s.set("keys", keys);
    extend(s.find("roles")->asMap().find("targets")->asMap());
    // An unknown role with no keys is acceptable in a root: the four standard roles are required,
    // and others are only parsed. With threshold 1 and no key ids, nothing could ever be verified
    // under it.
    s.find("roles")->asMap().set("x-later-role",
                                 ValueMap{{"keyids", ValueList{}}, {"threshold", 1}});
  };
  repo.timestamp.editSigned = [](ValueMap& s) {
    extend(s);
    extend(metaEntry(s, "snapshot.json"));
  };
  repo.snapshot.editSigned = [](ValueMap& s) {
    extend(s);
    extend(metaEntry(s, "targets.json"));
  };
  repo.targets.editSigned = [](ValueMap& s) {
    extend(s);
    extend(policyTarget(s));
  };
  repo.targets.editSignatures = [](ValueList& sigs) {
    for (Value& sig : sigs) extend(sig.asMap());
  };
  MetadataSet set = repo.build();
  // Outside "signed" nothing is hashed here, so the timestamp's envelope can grow too.
  ValueMap envelope = parseJson(testing::text(set.timestamp)).asMap();
  extend(envelope);
  set.timestamp = jsonBytes(envelope);
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), std::nullopt, set, 0)), "ok");
  // Passing the same set as previous and candidate runs the extended documents through the
  // handling of the previous set as well.
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), set, set, 1)), "ok");

  // The added fields are signed like every other.
  std::string tampered = testing::text(set.timestamp);
  // Both words have seven letters, so the JSON stays well formed. The first match has to lie
  // inside "signed" for the refusal to follow, since the copy added to the envelope is not covered
  // by a signature.
  tampered.replace(tampered.find("ignored"), 7, "changed");
  set.timestamp = testing::bytesOf(tampered);
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), std::nullopt, set, 0)), "policy.untrusted");
}

// One row of the refusal table. editRepository runs before build(), so its changes are signed and
// hashed consistently unless it breaks that itself; editSet runs on the finished bytes. Either may
// be left empty.
struct AttackCase {
  const char* name;
  std::function<void(TestRepository&)> editRepository;
  std::function<void(MetadataSet&)> editSet;
  const char* expected;
};

TEST(VerifyTest, RefusesEachAttackOnAFreshRepository) {
  const TestKey stranger = TestKey::shared(KeyScheme::Ed25519, 99);
  // Another slot gives a repository that is consistent in itself but does not verify under the
  // root of slot 0.
  const TestRepository other = TestRepository::standard(1);
  const std::vector<AttackCase> cases = {
      {"wrong timestamp signature",
       [](TestRepository& r) { r.timestamp.editSignatures = corruptFirstSignature; },
       {},
       "policy.untrusted"},
      {"no snapshot signature",
       [](TestRepository& r) { r.snapshot.signers.emplace(); },
       {},
       "policy.untrusted"},
      {"signed by a key outside the root",
       [&](TestRepository& r) { r.timestamp.signers = std::vector{stranger}; },
       {},
       "policy.untrusted"},
      {"targets threshold not met",
       [](TestRepository& r) { r.targets.signers = std::vector{r.roles["targets"].keys[0]}; },
       {},
       "policy.untrusted"},
      {"one targets key signing twice",
       [](TestRepository& r) {
         const TestKey key = r.roles["targets"].keys[0];
         // Both signatures would carry the same key id, which Envelope::parse refuses before any
         // threshold is counted.
         r.targets.signers = std::vector{key, key};
       },
       {},
       "policy.untrusted"},
      {"one key under two ids counted twice",
       [](TestRepository& r) {
         // The root lists one public key under its real id and under "alias", and the targets
         // signature is copied under the second id. Both signatures verify, so only the comparison
         // of key material in verifyDelegate keeps the count at one signer.
         const TestKey key = r.roles["targets"].keys[0];
         r.root.editSigned = [key](ValueMap& s) {
           s.find("keys")->asMap().set("alias", key.publicValue());
           s.find("roles")->asMap().find("targets")->asMap().set(
               "keyids", ValueList{Value(key.keyId()), Value("alias")});
         };
         r.targets.signers = std::vector{key};
         r.targets.editSignatures = [](ValueList& sigs) {
           ValueMap copy = sigs.front().asMap();
           copy.set("keyid", "alias");
           sigs.push_back(copy);
         };
       },
       {},
       "policy.untrusted"},
      {"expired root", [](TestRepository& r) { r.root.expires = past(); }, {}, "policy.untrusted"},
      {"expired timestamp",
       [](TestRepository& r) { r.timestamp.expires = past(); },
       {},
       "policy.untrusted"},
      {"expired snapshot",
       [](TestRepository& r) { r.snapshot.expires = past(); },
       {},
       "policy.untrusted"},
      {"expired targets",
       [](TestRepository& r) { r.targets.expires = past(); },
       {},
       "policy.untrusted"},
      {"snapshot version other than the timestamp lists",
       [](TestRepository& r) { r.snapshot.editSigned = [](ValueMap& s) { s.set("version", 2); }; },
       {},
       "policy.untrusted"},
      {"snapshot hash other than the timestamp lists",
       [](TestRepository& r) {
         r.timestamp.editSigned = [](ValueMap& s) {
           // The digest is well formed but belongs to other data, so the entry parses and the
           // comparison is what fails.
           metaEntry(s, "snapshot.json").set("hashes", ValueMap{{"sha256", sha256Hex("x")}});
         };
       },
       {},
       "policy.untrusted"},
      {"targets version other than the snapshot lists",
       [](TestRepository& r) {
         r.snapshot.editSigned = [](ValueMap& s) {
           metaEntry(s, "targets.json").set("version", 4);
         };
       },
       {},
       "policy.untrusted"},
      {"target of another length",
       {},
       [](MetadataSet& s) { s.target.push_back(' '); },
       "policy.untrusted"},
      {"target of another hash",
       {},
       [](MetadataSet& s) { s.target[s.target.size() - 2] ^= 1; },
       "policy.untrusted"},
      {"target entry with a length alone",
       [](TestRepository& r) {
         // A target entry must have hashes, unlike a meta entry, where readMetaFile treats them as
         // optional.
         r.targets.editSigned = [](ValueMap& s) { policyTarget(s).remove("hashes"); };
       },
       {},
       "policy.untrusted"},
      {"target entry with an unknown hash only",
       [](TestRepository& r) {
         r.targets.editSigned = [](ValueMap& s) {
           // "00" is valid hex, so the entry parses. The refusal comes later, because digest()
           // throws on an algorithm it does not know instead of skipping it.
           policyTarget(s).set("hashes", ValueMap{{"md5", "00"}});
         };
       },
       {},
       "policy.untrusted"},
      {"second target",
       [](TestRepository& r) {
         r.targets.editSigned = [](ValueMap& s) {
           // The extra entry is a copy of a good one, and TargetsMetadata::fromBytes accepts any
           // number of entries, so Verify itself has to refuse the second.
           s.find("targets")->asMap().set("extra.json", policyTarget(s));
         };
       },
       {},
       "policy.untrusted"},
      {"target under another name",
       [](TestRepository& r) {
         r.targets.editSigned = [](ValueMap& s) {
           // The entry is copied out first because the next step replaces the map that holds it.
           Value entry = policyTarget(s);
           s.set("targets", ValueMap{{"rules.json", entry}});
         };
       },
       {},
       "policy.untrusted"},
      {"snapshot and targets of another repository",
       {},
       [&](MetadataSet& s) {
         const MetadataSet foreign = other.build();
         s.snapshot = foreign.snapshot;
         s.targets = foreign.targets;
       },
       "policy.untrusted"},
      {"whole set of another repository",
       {},
       [&](MetadataSet& s) { s = other.build(); },
       "policy.untrusted"},
      // The repeated key carries the same value, so whichever copy a reader kept, the
      // signature would still verify: only the refusal of the repetition stops it.
      {"repeated key inside the signed timestamp",
       {},
       [](MetadataSet& s) { s.timestamp = withPairRepeated(s.timestamp, "spec_version"); },
       "policy.untrusted"},
      {"repeated key in a timestamp signature",
       {},
       [](MetadataSet& s) { s.timestamp = withPairRepeated(s.timestamp, "keyid"); },
       "policy.untrusted"},
      {"policy newer than its targets",
       [](TestRepository& r) { r.policy = jsonBytes(schemaOnePolicy(2)); },
       {},
       "policy.invalid"},
      {"unsafe policy",
       [](TestRepository& r) {
         ValueMap p = schemaOnePolicy(1);
         p.set("defaultRoute", "AI Tunnel");
         r.policy = jsonBytes(p);
       },
       {},
       "policy.invalid"},
  };
  for (const AttackCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepository repo = TestRepository::standard();
    // Calling an empty std::function would throw, so rows that leave a hook out are skipped here
    // and below.
    if (c.editRepository) c.editRepository(repo);
    MetadataSet set = repo.build();
    if (c.editSet) c.editSet(set);
    // The root is taken from the edited repository, which is how rows that change the root take
    // effect.
    EXPECT_EQ(outcome(Verify(repo.rootBytes(), std::nullopt, set, 0)), c.expected);
  }
}

// Separates unusable arguments from roots that fail as metadata: an empty root or a negative
// active version gives policy.invalid, while a root that is present but has no valid content or
// too few signatures gives policy.untrusted.
TEST(VerifyTest, RefusesRootsThatCannotBeTrusted) {
  const TestRepository repo = TestRepository::standard();
  const MetadataSet set = repo.build();
  EXPECT_EQ(outcome(Verify({}, std::nullopt, set, 0)), "policy.invalid");
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), std::nullopt, set, -1)), "policy.invalid");
  EXPECT_EQ(outcome(Verify(testing::bytesOf("{}"), std::nullopt, set, 0)), "policy.untrusted");
  TestRepository unsigned_ = repo;
  // A single one of the root's own keys signs, which does not reach the threshold the root sets
  // for itself.
  unsigned_.root.signers = std::vector{repo.roles.at("root").keys[0]};
  EXPECT_EQ(outcome(Verify(unsigned_.rootBytes(), std::nullopt, set, 0)), "policy.untrusted");
}

TEST(VerifyTest, FollowsARootRotationOnlyOnceTheNewRootIsShipped) {
  const TestRepository before = TestRepository::standard();
  TestRepository after = before;
  const TestRepository fresh = TestRepository::standard(2);
  // Only the root and timestamp keys change, while snapshot and targets keep theirs. The old root
  // does not list the new timestamp key, so it refuses a set that the new root accepts.
  after.roles["root"] = fresh.roles.at("root");
  after.roles["timestamp"] = fresh.roles.at("timestamp");
  after.root.version = 2;
  const MetadataSet set = after.build();
  EXPECT_EQ(outcome(Verify(before.rootBytes(), std::nullopt, set, 0)), "policy.untrusted");
  // Signatures by the former root keys do no harm, since verifyDelegate looks only at key ids
  // listed for the role.
  EXPECT_EQ(outcome(Verify(after.rootBytesSignedAlsoBy(before), std::nullopt, set, 0)), "ok");
}

// A repository at a given version of every role and publication.
TestRepository at(std::int64_t version, std::int64_t publication, int slot = 0) {
  // The metadata versions move together while the publication is set apart, so a row can raise one
  // and lower the other. Rows keep the publication no higher than the targets version, because a
  // policy newer than its targets is refused for that reason alone.
  TestRepository repo = TestRepository::standard(slot);
  repo.timestamp.version = version;
  repo.snapshot.version = version;
  repo.targets.version = version;
  repo.policy = jsonBytes(schemaOnePolicy(publication));
  return repo;
}

// One row of the version table: the set trusted before, the set offered now, and the publication
// already active. The repositories come from functions so that each row builds its own.
struct VersionCase {
  const char* name;
  std::function<TestRepository()> previous;
  std::function<TestRepository()> candidate;
  std::int64_t active;
  const char* expected;
};

TEST(VerifyTest, AppliesVersionRulesAgainstThePreviousSet) {
  const std::vector<VersionCase> cases = {
      {"newer publication", [] { return at(1, 1); }, [] { return at(2, 2); }, 1, "ok"},
      {"newer publication, active version lower than the previous policy's",
       [] { return at(7, 7); }, [] { return at(8, 8); }, 3, "ok"},
      {"same publication, other bytes", [] { return at(1, 1); },
       [] {
         // The metadata goes from version 1 to 2 and is in order, but publication 1 now has other
         // content. Equal publication numbers are accepted only with equal bytes.
         TestRepository r = at(2, 1);
         ValueMap p = schemaOnePolicy(1);
         p.set("sourcePolicyVersion", 2);
         r.policy = jsonBytes(p);
         return r;
       },
       1, "policy.rollback"},
      {"lower publication", [] { return at(3, 3); }, [] { return at(4, 2); }, 3, "policy.rollback"},
      {"previous publication 7 raises an active 3: version 7 with other bytes",
       [] { return at(7, 7); },
       [] {
         // Publication 7 is above the active 3, so comparing with the active version alone would
         // accept it. The previous set already carried 7, and that higher number is the one that
         // counts.
         TestRepository r = at(8, 7);
         ValueMap p = schemaOnePolicy(7);
         p.set("sourcePolicyVersion", 3);
         r.policy = jsonBytes(p);
         return r;
       },
       3, "policy.rollback"},
      {"previous publication 7 raises an active 3: version 5", [] { return at(7, 7); },
       [] { return at(8, 5); }, 3, "policy.rollback"},
      {"same timestamp version, other documents", [] { return at(2, 1); },
       [] {
         // The timestamp stays at 2 while snapshot and targets go to 3, so one timestamp version
         // would describe two different states.
         TestRepository r = at(2, 2);
         r.snapshot.version = 3;
         r.targets.version = 3;
         return r;
       },
       1, "policy.untrusted"},
      {"lower timestamp version", [] { return at(3, 1); },
       [] {
         // Only the timestamp goes back, from 3 to 2; snapshot and targets rise to 4, so no other
         // rule can cause the refusal.
         TestRepository r = at(4, 2);
         r.timestamp.version = 2;
         return r;
       },
       1, "policy.untrusted"},
      {"lower targets version than the previous snapshot lists", [] { return at(3, 1); },
       [] {
         // Snapshot and timestamp rise to 4, but the targets version falls from 3 to 2.
         // Publication 2 still fits targets version 2, so the policy content is not the cause.
         TestRepository r = at(4, 2);
         r.targets.version = 2;
         return r;
       },
       1, "policy.untrusted"},
      {"expired previous timestamp and snapshot",
       [] {
         // The previous set serves for comparison here, so its expiry must not block a fresh
         // candidate. A client whose saved metadata has run out could otherwise not move on.
         TestRepository r = at(1, 1);
         r.timestamp.expires = past();
         r.snapshot.expires = past();
         return r;
       },
       [] { return at(2, 2); }, 1, "ok"},
      {"previous target without a hash",
       [] {
         // The previous set has to satisfy the format rules too: a sound candidate does not make
         // up for it.
         TestRepository r = at(1, 1);
         r.targets.editSigned = [](ValueMap& s) { policyTarget(s).remove("hashes"); };
         return r;
       },
       [] { return at(2, 2); }, 1, "policy.untrusted"},
      {"previous of another repository", [] { return at(1, 1, 1); }, [] { return at(2, 2); }, 1,
       "policy.untrusted"},
      {"previous without meta lengths and hashes",
       [] {
         // Lengths and hashes in the meta entries are required of a previous set, though a
         // candidate may omit them when there is no previous one.
         TestRepository r = at(1, 1);
         r.metaLengthAndHashes = false;
         return r;
       },
       [] { return at(2, 2); }, 1, "policy.untrusted"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TestRepository previous = c.previous();
    const TestRepository candidate = c.candidate();
    // One root, the candidate's, judges both sets. This works because repositories of the same
    // slot share their keys.
    EXPECT_EQ(outcome(Verify(candidate.rootBytes(), previous.build(), candidate.build(), c.active)),
              c.expected);
  }
}

TEST(VerifyTest, VerifiesTheLastTrustedSetAgainUntilItExpires) {
  TestRepository repo = at(3, 3);
  const MetadataSet set = repo.build();
  // Publication 3 equals the active 3 and the bytes are the same, so this is a repeated check and
  // not a rollback.
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), set, set, 3)), "ok");
  // As a candidate the set must still be in date, even though an expired timestamp is tolerated in
  // the previous role.
  repo.timestamp.expires = past();
  const MetadataSet expired = repo.build();
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), expired, expired, 3)), "policy.untrusted");
}

TEST(VerifyTest, RefusesATamperedPreviousSet) {
  const TestRepository previous = at(1, 1);
  MetadataSet tampered = previous.build();
  // These are the bytes that at(1, 1) already publishes; the added space alone makes them differ
  // from the signed length and hash. The candidate is sound, so the refusal is due to the previous
  // set.
  tampered.target = jsonBytes(schemaOnePolicy(1));
  tampered.target.push_back(' ');
  EXPECT_EQ(outcome(Verify(previous.rootBytes(), tampered, at(2, 2).build(), 1)),
            "policy.untrusted");
}

TEST(VerifyTest, AcceptsCandidateMetaEntriesWithoutLengthsWhenNothingIsPrevious) {
  TestRepository repo = TestRepository::standard();
  // Without them the version in each meta entry is still there to tie the documents together.
  repo.metaLengthAndHashes = false;
  EXPECT_EQ(outcome(Verify(repo.rootBytes(), std::nullopt, repo.build(), 0)), "ok");
}

}  // namespace
}  // namespace nuvrel::policy

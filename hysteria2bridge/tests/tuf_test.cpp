/*
 * Tests the TUF client code from single keys up to the full update sequence. Key tests check
 * parsing and signature verdicts, partly against the Wycheproof vectors, and metadata tests check
 * parsing and hash comparison. The trusted set tests start from a root and feed in timestamp,
 * snapshot and targets in turn, since each step depends on what the earlier ones stored. Most
 * refusals are checked by error kind through kindOf(), so a test fails if the right document is
 * refused for the wrong reason.
 */
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <functional>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "hysteria2bridge/tests/support/test_repository.h"
#include "hysteria2bridge/tuf/keys.h"
#include "hysteria2bridge/tuf/trusted_metadata_set.h"
#include "hysteria2bridge/tuf/tuf_error.h"
#include "testing/support/testdata.h"

namespace nuvrel::policy::tuf {
namespace {

using policy::testing::KeyScheme;
using policy::testing::TestKey;
using policy::testing::TestRepository;

// Reads the real clock, as the fixtures do for their expiry times, so the documents don't go stale
// as years pass.
QDateTime now() { return QDateTime::currentDateTimeUtc(); }

// The kind of the TufError the call throws, or nullopt when it succeeds.
template <typename Call>
std::optional<TufErrorKind> kindOf(Call&& call) {
  // Only TufError is caught. Any other exception escapes and fails the test, so a fixture error
  // isn't mistaken for an expected refusal.
  try {
    call();
    return std::nullopt;
  } catch (const TufError& error) {
    return error.kind();
  }
}

TEST(TufKeyTest, VerifiesEachSchemeAndRefusesOtherMessages) {
  for (const KeyScheme scheme : {KeyScheme::Ed25519, KeyScheme::EcdsaP256, KeyScheme::RsaPss}) {
    const TestKey signer = TestKey::shared(scheme, 0);
    const Key key = Key::fromValue(signer.publicValue());
    const Bytes sig = signer.sign("message");
    EXPECT_TRUE(key.verify(sig, "message"));
    EXPECT_FALSE(key.verify(sig, "messagE"));
    // An empty signature has to give false; an exception here would fail the test.
    EXPECT_FALSE(key.verify({}, "message"));
    // Same scheme but a different slot, so the key is well formed and simply isn't the signer.
    EXPECT_FALSE(Key::fromValue(TestKey::shared(scheme, 1).publicValue()).verify(sig, "message"));
  }
  // Signers choose their own PSS salt; each length verifies.
  const TestKey rsa = TestKey::shared(KeyScheme::RsaPss, 0);
  const Key rsaKey = Key::fromValue(rsa.publicValue());
  // With a 2048-bit key and SHA-256 the maximum is 256 - 32 - 2 = 222 bytes of salt, so the loop
  // covers both ends of the range and one length between them that differs from the digest's 32.
  for (const int salt : {RSA_PSS_SALTLEN_MAX, 0, 20}) {
    SCOPED_TRACE(salt);
    EXPECT_TRUE(rsaKey.verify(rsa.sign("message", salt), "message"));
  }
  // Fields that older tooling adds to key objects are allowed.
  Value legacy = TestKey::shared(KeyScheme::Ed25519, 0).publicValue();
  legacy.asMap().set("keyid_hash_algorithms", ValueList{Value("sha256"), Value("sha512")});
  EXPECT_TRUE(Key::fromValue(legacy).verify(TestKey::shared(KeyScheme::Ed25519, 0).sign("m"), "m"));
}

// Public verdicts for the three schemes, each key given in the form TUF metadata carries.
TEST(TufKeyTest, WycheproofVerdicts) {
  struct Corpus {
    const char* file;
    const char* keytype;
    const char* scheme;
    // The key's "public" text from a test group: hex for ed25519, PEM otherwise.
    std::function<std::string(const StrictMap&)> publicText;
    // Sound signatures that the corpus marks invalid only for a choice it fixes and we leave
    // open: PSS signers pick their own salt length, so every length verifies.
    const char* alsoAcceptedComment = nullptr;
  };
  const std::vector<Corpus> corpora = {
      {"ed25519_test.json", "ed25519", "ed25519",
       [](const StrictMap& g) { return g.map("publicKey").string("pk").toStdString(); }},
      {"ecdsa_secp256r1_sha256_test.json", "ecdsa", "ecdsa-sha2-nistp256",
       [](const StrictMap& g) { return g.string("publicKeyPem").toStdString(); }},
      {"rsa_pss_2048_sha256_mgf1_32_test.json", "rsa", "rsassa-pss-sha256",
       [](const StrictMap& g) { return g.string("publicKeyPem").toStdString(); },
       "s_len changed to "},
  };
  // The callback throws, so a corpus field it reports ends the test with the field's name instead
  // of letting cases be skipped.
  const StrictDecoder decoder([](const QString& field, const QString& reason) {
    throw std::runtime_error((field + QStringLiteral(" ") + reason).toStdString());
  });
  for (const Corpus& corpus : corpora) {
    SCOPED_TRACE(corpus.file);
    const std::optional<std::string> text =
        test::readFile(test::testdataDir() / "wycheproof" / corpus.file);
    ASSERT_TRUE(text) << corpus.file;
    const Value document = parseJson(*text);
    for (const StrictMap& group : decoder.map(document).list("testGroups").maps()) {
      // All tests of a group share one key, so it is parsed once per group.
      const Key key =
          Key::fromValue(ValueMap{{"keytype", corpus.keytype},
                                  {"scheme", corpus.scheme},
                                  {"keyval", ValueMap{{"public", corpus.publicText(group)}}}});
      for (const StrictMap& test : group.list("tests").maps()) {
        SCOPED_TRACE(test.integer("tcId"));
        const QString result = test.string("result");
        // Each case needs a yes or no answer, and a third verdict would otherwise be counted
        // silently as invalid.
        ASSERT_NE(result, QStringLiteral("acceptable"));
        const Bytes message = hexDecode(test.string("msg").toStdString()).value();
        const Bytes signature = hexDecode(test.string("sig").toStdString()).value();
        // Borrows the bytes of `message`, which must outlive it, and hides the file's text of the
        // same name.
        const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
        // The null check comes first because two of the corpora have no such prefix. For PSS, a
        // case marked invalid whose comment starts with "s_len changed to " is expected to verify.
        const bool alsoAccepted =
            corpus.alsoAcceptedComment != nullptr &&
            test.string("comment").startsWith(QLatin1String(corpus.alsoAcceptedComment));
        EXPECT_EQ(key.verify(signature, text), result == QStringLiteral("valid") || alsoAccepted);
      }
    }
  }
}

TEST(TufKeyTest, RefusesKeysOfAnotherFormat) {
  const Value ed = TestKey::shared(KeyScheme::Ed25519, 0).publicValue();
  const Value ec = TestKey::shared(KeyScheme::EcdsaP256, 0).publicValue();
  const Value rsa = TestKey::shared(KeyScheme::RsaPss, 0).publicValue();
  // Takes the key by value, so each case starts from an intact key object, and calls can be nested
  // to change two fields.
  const auto with = [](Value key, const char* field, Value v) {
    key.asMap().set(field, std::move(v));
    return key;
  };
  // Most cases change one field of a good key. The 64 letters A have the right length for 32
  // bytes, which leaves their case as the objection, whereas "abcd" is only 2 bytes. The ecdsa key
  // declared as rsa has both keytype and scheme changed, so the two agree and only the PEM content
  // contradicts them.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"ed25519 key with an ecdsa scheme", with(ed, "scheme", "ecdsa-sha2-nistp256")},
      {"short ed25519 hex", with(ed, "keyval", ValueMap{{"public", "abcd"}})},
      {"upper-case ed25519 hex", with(ed, "keyval", ValueMap{{"public", std::string(64, 'A')}})},
      {"rsa PEM declared as ecdsa", with(rsa, "keytype", "ecdsa")},
      {"ecdsa PEM declared as rsa",
       with(with(ec, "keytype", "rsa"), "scheme", "rsassa-pss-sha256")},
      {"unknown scheme", with(rsa, "scheme", "rsa-pkcs1v15-sha256")},
      {"not PEM", with(ec, "keyval", ValueMap{{"public", "-----BEGIN PUBLIC KEY-----"}})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // The init-capture is needed because a lambda can't capture a structured binding by name
    // before C++20.
    EXPECT_EQ(kindOf([&value = value] { Key::fromValue(value); }), TufErrorKind::Format);
  }
}

TEST(TrustedMetadataSetTest, WalksTheClientWorkflow) {
  const TestRepository repo = TestRepository::standard();
  const policy::MetadataSet set = repo.build();
  TrustedMetadataSet state(repo.rootBytes(), now());
  // The snapshot is refused until a timestamp is there to vouch for it. The same bytes are
  // accepted two lines later, so the order alone is the reason.
  EXPECT_EQ(kindOf([&] { state.updateSnapshot(set.snapshot); }), TufErrorKind::Repository);
  state.updateTimestamp(set.timestamp);
  state.updateSnapshot(set.snapshot);
  // Once a snapshot is loaded the timestamp is fixed, even for bytes that were accepted before.
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(set.timestamp); }), TufErrorKind::Repository);
  state.updateDelegatedTargets(set.targets, "targets", "root");
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(state.targets("targets"), nullptr);
  EXPECT_EQ(state.targets("targets")->targets.count("policy.json"), 1U);
  EXPECT_EQ(kindOf([&] { state.updateDelegatedTargets(set.targets, "targets", "nobody"); }),
            TufErrorKind::Repository);
}

TEST(TrustedMetadataSetTest, KeepsAnExpiredTimestampAsTheReference) {
  TestRepository old = TestRepository::standard();
  old.timestamp.expires = now().addDays(-1);
  old.timestamp.version = 5;
  TrustedMetadataSet state(old.rootBytes(), now());
  // The update throws, yet the timestamp is kept. It can't vouch for a snapshot, but its version 5
  // still guards against a rollback.
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(old.build().timestamp); }), TufErrorKind::Expired);
  ASSERT_TRUE(state.timestamp().has_value());

  // The same default slot means the same keys, so the root loaded above also trusts these
  // timestamps. Against the stored version 5, an equal 5 and a lower 4 are refused, and 6 is
  // accepted.
  TestRepository next = TestRepository::standard();
  next.timestamp.version = 5;
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(next.build().timestamp); }),
            TufErrorKind::BadVersion);
  next.timestamp.version = 4;
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(next.build().timestamp); }),
            TufErrorKind::BadVersion);
  next.timestamp.version = 6;
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(next.build().timestamp); }), std::nullopt);
}

TEST(TrustedMetadataSetTest, RefusesATimestampThatLowersTheSnapshotVersion) {
  TestRepository repo = TestRepository::standard();
  repo.snapshot.version = 3;
  TrustedMetadataSet state(repo.rootBytes(), now());
  state.updateTimestamp(repo.build().timestamp);
  // The timestamp's own version rises from 1 to 2, so the only thing going backwards is the
  // snapshot version it lists, from 3 to 2.
  repo.timestamp.version = 2;
  repo.snapshot.version = 2;
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(repo.build().timestamp); }),
            TufErrorKind::BadVersion);
}

TEST(TrustedMetadataSetTest, ChecksSnapshotAndTargetsAgainstTheirEntries) {
  const TestRepository repo = TestRepository::standard();
  const policy::MetadataSet set = repo.build();
  {
    TrustedMetadataSet state(repo.rootBytes(), now());
    state.updateTimestamp(set.timestamp);
    Bytes longer = set.snapshot;
    // A trailing space changes the length and the hash but not the parsed content, so the
    // signatures still hold. That is why the same bytes pass below once the entry check is
    // skipped.
    longer.push_back(' ');
    EXPECT_EQ(kindOf([&] { state.updateSnapshot(longer); }), TufErrorKind::LengthOrHash);
    // Locally trusted bytes skip the entry's length and hashes but not the signatures.
    EXPECT_EQ(kindOf([&] { state.updateSnapshot(longer, true); }), std::nullopt);
  }
  {
    TrustedMetadataSet state(repo.rootBytes(), now());
    state.updateTimestamp(set.timestamp);
    state.updateSnapshot(set.snapshot);
    // The snapshot's bytes don't fit the targets entry. The expected kind is LengthOrHash and not
    // a complaint about the document type, so the entry is compared first.
    EXPECT_EQ(kindOf([&] { state.updateDelegatedTargets(set.snapshot, "targets", "root"); }),
              TufErrorKind::LengthOrHash);
  }
}

TEST(TrustedMetadataSetTest, CountsTheThresholdOverDistinctKeys) {
  TestRepository repo = TestRepository::standard();
  const TestKey key = repo.roles["timestamp"].keys[0];
  repo.roles["timestamp"].threshold = 2;
  // Lists one key under two ids, its own and "alias", and lets the timestamp role name both. The
  // hook runs before the root is signed, so the root itself stays valid.
  repo.root.editSigned = [key](ValueMap& s) {
    s.find("keys")->asMap().set("alias", key.publicValue());
    s.find("roles")
        ->asMap()
        .find("timestamp")
        ->asMap()
        .set("keyids", ValueList{Value(key.keyId()), Value("alias")});
  };
  // Repeats the single signature under the second id. The document then has two good signatures
  // under two listed ids, but they come from one key, so the count is 1 and the threshold of 2
  // isn't met.
  repo.timestamp.editSignatures = [](ValueList& sigs) {
    ValueMap copy = sigs.front().asMap();
    copy.set("keyid", "alias");
    sigs.push_back(copy);
  };
  TrustedMetadataSet state(repo.rootBytes(), now());
  EXPECT_EQ(kindOf([&] { state.updateTimestamp(repo.build().timestamp); }),
            TufErrorKind::Signature);
}

TEST(TrustedMetadataSetTest, RotatesTheRoot) {
  const TestRepository v1 = TestRepository::standard();
  TestRepository v2 = v1;
  // Slot 3 gives root keys that differ from those of v1; the other roles keep their keys.
  v2.roles["root"] = TestRepository::standard(3).roles.at("root");
  v2.root.version = 2;
  {
    TrustedMetadataSet state(v1.rootBytes(), now());
    // Signed by the new root keys alone, the document misses the threshold of the root trusted so
    // far. The failed attempt leaves v1 in place, so the next call can still succeed.
    EXPECT_EQ(kindOf([&] { state.updateRoot(v2.rootBytes()); }), TufErrorKind::Signature);
    state.updateRoot(v2.rootBytesSignedAlsoBy(v1));
    EXPECT_EQ(state.root().envelope.version(), 2);
  }
  {
    // Signed by old and new keys alike, so the signatures aren't the obstacle: going from version
    // 1 to 3 skips 2, and the root must advance one version at a time.
    TestRepository v3 = v2;
    v3.root.version = 3;
    TrustedMetadataSet state(v1.rootBytes(), now());
    EXPECT_EQ(kindOf([&] { state.updateRoot(v3.rootBytesSignedAlsoBy(v1)); }),
              TufErrorKind::BadVersion);
  }
}

TEST(MetadataTest, RefusesMalformedDocuments) {
  const TestRepository repo = TestRepository::standard();
  const policy::MetadataSet set = repo.build();
  const std::string ts = policy::testing::text(set.timestamp);
  // One key is enough here, because fromBytes() gets only the document and no trusted keys to
  // check signatures against.
  const auto signedWith = [](ValueMap part) {
    return TestRepository::sign(part, {TestKey::shared(KeyScheme::Ed25519, 0)});
  };
  // Starts from the signed part of a good timestamp, so each edited case differs from it in a
  // single field.
  ValueMap base = parseJson(ts).asMap().at("signed").asMap();
  const auto edited = [&](const char* key, Value v) {
    ValueMap copy = base;
    copy.set(key, std::move(v));
    return signedWith(copy);
  };
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"snapshot parsed as timestamp", set.snapshot},
      {"duplicate key",
       policy::testing::bytesOf("{\"signed\":{},\"signed\":{},\"signatures\":[]}")},
      {"trailing data", policy::testing::bytesOf(ts + "{}")},
      {"version 0", edited("version", 0)},
      {"expires without Z", edited("expires", "2030-01-01T00:00:00+00:00")},
      {"spec version 2", edited("spec_version", "2.0.0")},
      {"float in signed",
       [&] {
         std::string t = ts;
         // The searched text is 12 characters long and depends on JSON written without spaces. If
         // it weren't found, replace() would throw std::out_of_range and fail the test, so the
         // case can't pass unedited.
         t.replace(t.find("\"version\":1,"), 12, "\"version\":1.5,");
         return policy::testing::bytesOf(t);
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kindOf([&bytes = bytes] { TimestampMetadata::fromBytes(bytes); }),
              TufErrorKind::Format);
  }
}

TEST(MetadataTest, ChecksEveryListedHash) {
  const Bytes data = policy::testing::bytesOf("policy");
  // The text "policy" is 6 bytes long, so this entry matches in both length and hash.
  TargetFile file{6, {{"sha256", sha256Hex(data)}}};
  EXPECT_EQ(kindOf([&] { file.verifyLengthAndHashes(data); }), std::nullopt);
  // The sha256 still matches, so the refusal shows that one good hash doesn't make up for a bad
  // one.
  file.hashes["sha512"] = std::string(128, '0');
  EXPECT_EQ(kindOf([&] { file.verifyLengthAndHashes(data); }), TufErrorKind::LengthOrHash);
  // Likewise, a matching sha256 doesn't excuse an md5 entry beside it.
  file.hashes = {{"sha256", sha256Hex(data)}, {"md5", "00"}};
  EXPECT_EQ(kindOf([&] { file.verifyLengthAndHashes(data); }), TufErrorKind::LengthOrHash);
  // Without hashes the length still counts: the entry says 7 and the data has 6 bytes.
  const MetaFile lengthOnly{1, 7, {}};
  EXPECT_EQ(kindOf([&] { lengthOnly.verifyLengthAndHashes(data); }), TufErrorKind::LengthOrHash);
}

}  // namespace
}  // namespace nuvrel::policy::tuf

namespace nuvrel::policy::tuf {
namespace {

TEST(TrustedMetadataSetTest, FollowsADelegationOfTheTargetsRole) {
  using policy::testing::expiresText;
  TestRepository repo = TestRepository::standard();
  // Slot 7 lies outside the 0 to 5 that the standard repository uses, so the delegate holds no
  // other role.
  const TestKey delegate = TestKey::shared(KeyScheme::EcdsaP256, 7);
  const Bytes extra = TestRepository::sign(ValueMap{{"_type", "targets"},
                                                    {"spec_version", "1.0.31"},
                                                    {"version", 1},
                                                    {"expires", expiresText(now().addDays(1))},
                                                    {"targets", ValueMap{}}},
                                           {delegate});
  // Added before signing, so the delegation is covered by the targets signatures and by the hash
  // in the snapshot entry.
  repo.targets.editSigned = [delegate](ValueMap& s) {
    s.set("delegations",
          ValueMap{{"keys", ValueMap{{delegate.keyId(), delegate.publicValue()}}},
                   {"roles", ValueList{ValueMap{{"name", "extra"},
                                                {"keyids", ValueList{Value(delegate.keyId())}},
                                                {"threshold", 1},
                                                {"terminating", true},
                                                {"paths", ValueList{Value("*")}}}}}});
  };
  // The snapshot has to list the delegated file as well. This entry gives only a version, equal to
  // the 1 in `extra`, so there is no length or hash to compare.
  repo.snapshot.editSigned = [](ValueMap& s) {
    s.find("meta")->asMap().set("extra.json", ValueMap{{"version", 1}});
  };
  const policy::MetadataSet set = repo.build();
  TrustedMetadataSet state(repo.rootBytes(), now());
  state.updateTimestamp(set.timestamp);
  state.updateSnapshot(set.snapshot);
  // The same bytes are tried three times. Here the delegating targets role isn't loaded yet; next,
  // root is named as the delegator although it doesn't delegate "extra"; last, targets is loaded
  // and named, and the document is accepted.
  EXPECT_EQ(kindOf([&] { state.updateDelegatedTargets(extra, "extra", "targets"); }),
            TufErrorKind::Repository);
  state.updateDelegatedTargets(set.targets, "targets", "root");
  EXPECT_EQ(kindOf([&] { state.updateDelegatedTargets(extra, "extra", "root"); }),
            TufErrorKind::Repository);
  EXPECT_EQ(kindOf([&] { state.updateDelegatedTargets(extra, "extra", "targets"); }), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::policy::tuf

/*
 * Checks hashing, random bytes and Ed25519 keys against published vectors and against each other.
 * Vectors are kept as hex text: inputs pass through hex() into bytes, and results are encoded back
 * for comparison, so a mismatch prints readably. The last test takes its cases from a JSON file
 * instead, walks them with StrictDecoder and compares each verdict with that of ed25519Verify().
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "testing/support/testdata.h"

namespace nuvrel {
namespace {

// value() throws on malformed hex, so a mistyped vector fails its test instead of passing as empty
// bytes.
Bytes hex(std::string_view text) { return hexDecode(text).value(); }

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The byte and the text overload must give the same digest for the same content.
  EXPECT_EQ(sha256(Bytes{'a', 'b', 'c'}), sha256(std::string_view("abc")));
  // FIPS 180-2: two blocks, and a million bytes.
  EXPECT_EQ(sha256Hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoTest, SecureRandomBytes) {
  EXPECT_TRUE(secureRandomBytes(0).empty());
  const Bytes a = secureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 256 random bits are equal with a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(a, secureRandomBytes(32));
  // Larger than one read of the kernel's generator hands out at once.
  const Bytes large = secureRandomBytes(40 * 1024 * 1024);
  ASSERT_EQ(large.size(), 40u * 1024 * 1024);
  // Compares the last 64 bytes with zeros. A fill that stopped early would leave the vector's
  // initial zeros there.
  EXPECT_NE(Bytes(large.end() - 64, large.end()), Bytes(64, 0)) << "the tail is filled too";
}

// RFC 8032 section 7.1, tests 1-3.
TEST(Ed25519Test, Rfc8032Vectors) {
  // Each field is hex: 64 digits for the 32-byte seed and key, 128 for the 64-byte signature,
  // which is split over two literals. The first message is empty, the others are one and two bytes
  // long.
  struct Case {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto key = Ed25519PrivateKey::fromSeed(hex(c.seed));
    // Stops here on a refused seed, because the lines below dereference the optional.
    ASSERT_TRUE(key);
    EXPECT_EQ(hexEncode(key->seed()), c.seed);
    EXPECT_EQ(hexEncode(key->publicKey()), c.publicKey);
    // Ed25519 signing uses no randomness, so the signature can be compared digit for digit.
    EXPECT_EQ(hexEncode(key->sign(hex(c.message))), c.signature);
    EXPECT_TRUE(ed25519Verify(hex(c.publicKey), hex(c.message), hex(c.signature)));
    // One zero byte more makes another message: 72 becomes 7200, and the empty message becomes 00.
    // The old signature must not cover it.
    Bytes other = hex(c.message);
    other.push_back(0);
    EXPECT_FALSE(ed25519Verify(hex(c.publicKey), other, hex(c.signature)));
  }
}

TEST(Ed25519Test, GeneratedKeysSignAndMalformedInputIsRefused) {
  const auto key = Ed25519PrivateKey::generate();
  const Bytes message{'h', 'i'};
  const Bytes sig = key.sign(message);
  EXPECT_TRUE(ed25519Verify(key.publicKey(), message, sig));
  // The public key is derived from the seed, so a key rebuilt from the seed must match.
  EXPECT_EQ(Ed25519PrivateKey::fromSeed(key.seed())->publicKey(), key.publicKey());
  EXPECT_NE(Ed25519PrivateKey::generate().publicKey(), key.publicKey());

  // A seed has exactly 32 bytes; one less and one more are both refused.
  EXPECT_FALSE(Ed25519PrivateKey::fromSeed(Bytes(31)));
  EXPECT_FALSE(Ed25519PrivateKey::fromSeed(Bytes(33)));
  Bytes shortSig(sig.begin(), sig.end() - 1);
  EXPECT_FALSE(ed25519Verify(key.publicKey(), message, shortSig));
  // The first 64 bytes are still the valid signature, so this shows that extra bytes are refused
  // and not ignored.
  Bytes longSig = sig;
  longSig.push_back(0);
  EXPECT_FALSE(ed25519Verify(key.publicKey(), message, longSig));
  EXPECT_FALSE(ed25519Verify(Bytes(31), message, sig));
  EXPECT_FALSE(ed25519Verify({}, message, sig));
}

TEST(Ed25519Test, WycheproofVerdicts) {
  const std::optional<std::string> text =
      test::readFile(test::testdataDir() / "wycheproof/ed25519_test.json");
  ASSERT_TRUE(text);
  const Value doc = parseJson(*text);
  // FAIL() records the failure but returns from this handler alone. The decoder then throws
  // FormatError itself, which ends the test.
  const StrictDecoder decoder([](const QString& field, const QString& reason) {
    FAIL() << field.toStdString() << ' ' << reason.toStdString();
  });
  auto hexField = [](const StrictMap& m, std::string_view key) {
    return hexDecode(m.string(key)).value();
  };
  int checked = 0;
  // A group holds one public key that its tests share, so the key is decoded once per group.
  for (const StrictMap& group : decoder.map(doc).list("testGroups").maps()) {
    const Bytes publicKey = hexField(group.map("publicKey"), "pk");
    for (const StrictMap& test : group.list("tests").maps()) {
      const QString result = test.string("result");
      // The check below knows two outcomes: "valid" must verify and anything else must not. An
      // "acceptable" case would fit neither, so it stops the test.
      ASSERT_NE(result, QStringLiteral("acceptable"));
      SCOPED_TRACE(test.integer("tcId"));
      EXPECT_EQ(ed25519Verify(publicKey, hexField(test, "msg"), hexField(test, "sig")),
                result == QStringLiteral("valid"));
      ++checked;
    }
  }
  // A fixed count keeps the test from passing when the loops find fewer cases than expected.
  EXPECT_EQ(checked, 151);
}

}  // namespace
}  // namespace nuvrel

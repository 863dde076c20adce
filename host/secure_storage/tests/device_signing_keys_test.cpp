/*
 * Checks how an Ed25519 device key is created, used, rotated and cleared over a fake keychain, and
 * pins down the strict base64url decoder. The key tests share one DeviceSigningKeys bound to the
 * fixture's store and look into the fake keychain to see what was really stored. Public keys and
 * signatures come back as text, which opensslVerifies decodes and checks against the message.
 * Rotation has a fixed order: prepare a candidate, sign with it, commit it as the device key, then
 * discard the candidate item.
 */
#include "host/secure_storage/device_signing_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "host/secure_storage/device_provision.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host::testing {
namespace {

// Verifies with OpenSSL directly, independently of the base crypto wrapper.
bool opensslVerifies(const QString& publicKeyText, const Bytes& message,
                     const QString& signatureText) {
  // 32 and 64 are the byte sizes of a raw Ed25519 public key and signature. Text that does not
  // decode gives false and never reaches OpenSSL.
  const std::optional<Bytes> publicKey = base64UrlDecode(publicKeyText, 32);
  const std::optional<Bytes> signature = base64UrlDecode(signatureText, 64);
  if (!publicKey || !signature) return false;
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey->data(), publicKey->size());
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest type and the one-shot
  // EVP_DigestVerify. The result is held in a variable so that the context and the key are freed
  // on failure too.
  const bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(context, signature->data(), signature->size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

class DeviceSigningKeysTest : public SecureStorageTest {
 protected:
  // This dereferences store while the fixture is still being constructed, so the base class has to
  // fill it in its constructor; SetUp() would be too late.
  DeviceSigningKeys keys{*store};

  std::optional<Bytes> item(const char* account) const {
    auto found = fakeKeychain->item(key(account));
    if (!found) return std::nullopt;
    return found->data;
  }
};

TEST_F(DeviceSigningKeysTest, DeviceKeyIsCreatedOnceAndSignsExactlyTheGivenBytes) {
  const QString publicKey = keys.loadOrCreateDevicePublicKey();
  // 32 bytes are 256 bits, which need 43 base64url characters without padding. By the same sum the
  // 64-byte signature below takes 86.
  EXPECT_EQ(publicKey.size(), 43);
  EXPECT_EQ(keys.loadOrCreateDevicePublicKey(), publicKey);
  ASSERT_TRUE(item(DeviceSigningKeys::kDeviceKeyAccount));
  EXPECT_EQ(item(DeviceSigningKeys::kDeviceKeyAccount)->size(), 32u);

  // Bytes a canonicaliser would change: a BOM, CRLF and a trailing NUL.
  const Bytes payload = bytesOf(std::string("\xEF\xBB\xBF{\"b\":1,\r\n \"a\":2}\0", 17));
  const QString signature = keys.signDeviceRequest(payload);
  EXPECT_EQ(signature.size(), 86);
  EXPECT_TRUE(opensslVerifies(publicKey, payload, signature));
  // One byte less must break the signature, which shows that the end of the payload is covered
  // too.
  Bytes altered = payload;
  altered.pop_back();
  EXPECT_FALSE(opensslVerifies(publicKey, altered, signature));
}

TEST_F(DeviceSigningKeysTest, SignDeviceRequestPayloadSizesAndMissingKey) {
  // One byte is an acceptable size, so this failure comes from the absent key. With a key present,
  // the limits are 1 and 65536 bytes: the empty payload and 65537 bytes are refused.
  EXPECT_DEVICE_FAILURE(keys.signDeviceRequest(Bytes{1}), kInvalid);
  EXPECT_FALSE(item(DeviceSigningKeys::kDeviceKeyAccount)) << "signing never creates the key";

  const QString publicKey = keys.loadOrCreateDevicePublicKey();
  EXPECT_DEVICE_FAILURE(keys.signDeviceRequest(Bytes{}), kInvalid);
  const Bytes largest(65536, 0x61);
  EXPECT_TRUE(opensslVerifies(publicKey, largest, keys.signDeviceRequest(largest)));
  EXPECT_DEVICE_FAILURE(keys.signDeviceRequest(Bytes(65537, 0x61)), kInvalid);
}

TEST_F(DeviceSigningKeysTest, UnusableStoredKeyFailsAndStaysUntouched) {
  // These are the sizes on either side of the valid 32. A stored item of the wrong size counts as
  // unusable, not as missing, so loading must not replace it with a new key.
  for (std::size_t size : {31u, 33u}) {
    fakeKeychain->put(key(DeviceSigningKeys::kDeviceKeyAccount), Bytes(size, 7));
    EXPECT_AUTH_FAILURE(keys.loadOrCreateDevicePublicKey(), kInvalid);
    EXPECT_DEVICE_FAILURE(keys.signDeviceRequest(Bytes{1}), kInvalid);
    EXPECT_EQ(item(DeviceSigningKeys::kDeviceKeyAccount), Bytes(size, 7));
  }
}

TEST_F(DeviceSigningKeysTest, StoreFailuresPassThroughUnchanged) {
  // A locked keychain answers kUnavailable, which keeps it distinct from the kInvalid of a missing
  // or malformed key.
  fakeKeychain->setLocked(true);
  EXPECT_AUTH_FAILURE(keys.loadOrCreateDevicePublicKey(), kUnavailable);
  EXPECT_AUTH_FAILURE(keys.signDeviceRequest(Bytes{1}), kUnavailable);
  EXPECT_AUTH_FAILURE(keys.prepareDeviceKeyRotationCandidate(), kUnavailable);
}

TEST_F(DeviceSigningKeysTest, RotationThroughTheCandidate) {
  const QString original = keys.loadOrCreateDevicePublicKey();
  // With no candidate stored, signing and committing fail but discarding does nothing, so a
  // discard can be repeated after it has already succeeded.
  EXPECT_AUTH_FAILURE(keys.signDeviceKeyRotationCandidate(Bytes{1}), kInvalid);
  EXPECT_AUTH_FAILURE(keys.commitDeviceKeyRotationCandidate(original), kInvalid);
  EXPECT_NO_THROW(keys.discardDeviceKeyRotationCandidate(original));

  const QString candidate = keys.prepareDeviceKeyRotationCandidate();
  EXPECT_EQ(keys.prepareDeviceKeyRotationCandidate(), candidate);
  EXPECT_NE(candidate, original);
  const Bytes request = bytesOf("rotate");
  EXPECT_TRUE(opensslVerifies(candidate, request, keys.signDeviceKeyRotationCandidate(request)));
  EXPECT_AUTH_FAILURE(keys.signDeviceKeyRotationCandidate(Bytes{}), kInvalid);
  EXPECT_AUTH_FAILURE(keys.signDeviceKeyRotationCandidate(Bytes(65537, 1)), kInvalid);

  // A process stopping between commit and discard leaves a resumable state.
  keys.commitDeviceKeyRotationCandidate(candidate);
  // After the commit the same key sits under both accounts, so preparing again returns it instead
  // of generating another. Once discard has removed the candidate item, the next prepare makes a
  // new key.
  EXPECT_EQ(keys.loadOrCreateDevicePublicKey(), candidate);
  EXPECT_EQ(keys.prepareDeviceKeyRotationCandidate(), candidate);
  keys.discardDeviceKeyRotationCandidate(candidate);
  EXPECT_FALSE(item(DeviceSigningKeys::kCandidateKeyAccount));
  EXPECT_EQ(keys.loadOrCreateDevicePublicKey(), candidate);
  EXPECT_TRUE(opensslVerifies(candidate, request, keys.signDeviceRequest(request)));
  EXPECT_NE(keys.prepareDeviceKeyRotationCandidate(), candidate) << "a fresh candidate";
}

TEST_F(DeviceSigningKeysTest, CommitAndDiscardRefuseKeysThatAreNotTheCandidate) {
  const QString deviceKey = keys.loadOrCreateDevicePublicKey();
  const QString candidate = keys.prepareDeviceKeyRotationCandidate();
  // The last character of a 32-byte key carries 2 unused bits; flip the lowest of them.
  QString unusedBits = candidate;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto last = alphabet.find(candidate.back().toLatin1());
  // 43 characters carry 258 bits for a 256-bit key, so the index of a canonical last character is
  // a multiple of 4. XOR with 1 turns index 4, 'E', into 5, 'F': the 32 key bytes stay the same
  // and only the text differs.
  unusedBits.back() = QLatin1Char(alphabet[last ^ 1]);
  const struct {
    const char* name;
    QString key;
  } cases[] = {
      {"padded", candidate + QLatin1Char('=')},
      {"non-zero unused bits", unusedBits},
      {"another key", deviceKey},
      {"standard alphabet", candidate.left(42) + QLatin1Char('+')},
      {"empty", QString()},
  };
  // A refused call must leave both keys as they were, which also gives the next case the same
  // starting state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_AUTH_FAILURE(keys.commitDeviceKeyRotationCandidate(c.key), kInvalid);
    EXPECT_AUTH_FAILURE(keys.discardDeviceKeyRotationCandidate(c.key), kInvalid);
    EXPECT_EQ(keys.loadOrCreateDevicePublicKey(), deviceKey);
    EXPECT_EQ(keys.prepareDeviceKeyRotationCandidate(), candidate);
  }
}

TEST_F(DeviceSigningKeysTest, ClearDeviceRemovesBothKeysAndSigningFailsUntilANewKey) {
  const QString first = keys.loadOrCreateDevicePublicKey();
  keys.prepareDeviceKeyRotationCandidate();
  // The provision store works on the same underlying store as keys, so clearing there has to be
  // visible here at once, with no key left over in memory.
  DeviceProvisionStore(*store).clearDevice();
  EXPECT_FALSE(item(DeviceSigningKeys::kDeviceKeyAccount));
  EXPECT_FALSE(item(DeviceSigningKeys::kCandidateKeyAccount));
  EXPECT_DEVICE_FAILURE(keys.signDeviceRequest(Bytes{1}), kInvalid);
  EXPECT_NE(keys.loadOrCreateDevicePublicKey(), first);
  EXPECT_NO_THROW(keys.signDeviceRequest(Bytes{1}));
}

TEST(DecodeCanonicalBase64URLTest, Rules) {
  // The limits count decoded bytes, and nullopt means no limit. "AQ" is 000000 010000: eight bits
  // give 1 and the last four are zero, while "AR" ends in 0001 and is refused. "-_8" has the
  // indexes 62, 63 and 60, which give 0xfb 0xff.
  const struct {
    const char* text;
    std::optional<std::size_t> exact;
    std::optional<std::size_t> maximum;
    std::optional<Bytes> expected;
  } cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"AQID", std::nullopt, std::nullopt, Bytes{1, 2, 3}},
      {"AQID", 3, std::nullopt, Bytes{1, 2, 3}},
      {"AQID", 2, std::nullopt, std::nullopt},
      {"AQID", std::nullopt, 2, std::nullopt},
      {"AQ", std::nullopt, 1, Bytes{1}},
      {"AR", std::nullopt, std::nullopt, std::nullopt},  // unused bits set
      {"AQ==", std::nullopt, std::nullopt, std::nullopt},
      {"A", std::nullopt, std::nullopt, std::nullopt},  // length 1 mod 4
      {"-_8", std::nullopt, std::nullopt, Bytes{0xfb, 0xff}},
      {"+/8", std::nullopt, std::nullopt, std::nullopt},
      {"AQ I", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCanonicalBase64URL(QString::fromLatin1(c.text), c.exact, c.maximum), c.expected)
        << c.text;
  }
}

}  // namespace
}  // namespace nuvrel::host::testing

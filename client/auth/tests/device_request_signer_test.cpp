/*
 * Checks that a request is wrapped in a canonical JSON envelope, signed by the host's device key
 * and returned as a proof with its headers. A fixed byte source and the fixture's clock make the
 * envelope predictable, so the bytes the host received can be compared with a literal.
 */
#include "client/auth/device_request_signer.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "client/auth/tests/sign_in_test_support.h"
#include "client/device/device_failure.h"

namespace nuvrel::app::test {
namespace {

class DeviceRequestSignerTest : public SignInFixture {
 protected:
  DeviceRequestSigner fixedSigner() {
    // Replaces the random source with a constant byte, which makes the nonce known in advance.
    return DeviceRequestSigner(store_, clock(), [](std::size_t n) { return Bytes(n, 0xfb); });
  }
};

TEST_F(DeviceRequestSignerTest, SignsTheSortedEnvelopeWithTheHostsDeviceKey) {
  // Keys are out of order at every level, also inside the list, so sorting only the top level
  // would not match the expected text.
  const Value body =
      ValueMap{{"tenantId", "t"},
               {"operationId", "o"},
               {"nested", ValueMap{{"z", 1}, {"a", ValueList{ValueMap{{"y", 2}, {"b", 3}}}}}}};
  const DeviceRequestProof proof = run(fixedSigner().sign(
      QStringLiteral("post"), QStringLiteral("/v1/auth/session-operations/revoke"), body));
  // Three bytes of 0xfb split into the six-bit values 62, 63, 47 and 59, which are "-_v7" in
  // URL-safe base64. Six such groups make 24 characters from 18 bytes.
  EXPECT_EQ(proof.nonce, QStringLiteral("-_v7-_v7-_v7-_v7-_v7-_v7"));
  EXPECT_EQ(proof.nonce.size(), 24);
  EXPECT_EQ(proof.occurredAt, clientTimestamp(now()));
  const std::string golden =
      R"({"body":{"nested":{"a":[{"b":3,"y":2}],"z":1},"operationId":"o","tenantId":"t"},)"
      R"("method":"POST","nonce":"-_v7-_v7-_v7-_v7-_v7-_v7","occurredAt":")" +
      proof.occurredAt.toStdString() + R"(","path":"/v1/auth/session-operations/revoke"})";
  ASSERT_EQ(host_.countOf("signDeviceRequest"), 1u);
  const Bytes signed_ = host_.calls().back().arguments.asBytes();
  EXPECT_EQ(std::string(signed_.begin(), signed_.end()), golden);
  EXPECT_EQ(proof.publicKey.toStdString(), host_.devicePublicKey());
  const auto key = base64UrlDecode(proof.publicKey, 32);
  const auto signature = base64UrlDecode(proof.signature, 64);
  ASSERT_TRUE(key && signature);
  // Verified against the expected text, so the signature must cover exactly those bytes.
  EXPECT_TRUE(ed25519Verify(*key, Bytes(golden.begin(), golden.end()), *signature));
  EXPECT_EQ(proof.headers().size(), 4u);
  EXPECT_EQ(proof.headers()[2].first, "x-nuvrel-device-occurred-at");
}

TEST_F(DeviceRequestSignerTest, RandomNoncesAreFreshAnd24Characters) {
  DeviceRequestSigner signer(store_, clock());
  const auto first = run(signer.sign("POST", "/p", ValueMap{}));
  const auto second = run(signer.sign("POST", "/p", ValueMap{}));
  EXPECT_EQ(first.nonce.size(), 24);
  EXPECT_NE(first.nonce, second.nonce);
}

TEST_F(DeviceRequestSignerTest, OversizedEnvelopeIsRefusedBeforeAnyCall) {
  // The value alone has 65536 characters, so the envelope around it is larger still. It must be
  // refused before the host is asked to sign.
  const Value body = ValueMap{{"blob", std::string(65536, 'x')}};
  EXPECT_EQ(failureOf(fixedSigner().sign("POST", "/p", body)), "device.secure_storage_invalid");
  EXPECT_TRUE(host_.calls().empty());
}

}  // namespace
}  // namespace nuvrel::app::test

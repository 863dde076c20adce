/*
 * Produces the four headers that tie a request to the device key. signDeviceRequestProof draws a
 * nonce, takes the time, writes both with the method, path and body into one sorted JSON envelope,
 * then asks the store for the public key and for a signature over the envelope's bytes.
 * DeviceRequestSigner keeps the store, clock and random source for repeated use; it holds the
 * store by reference, so the store must outlive the signer and its pending futures.
 */
#include "client/auth/device_request_signer.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/auth/auth_session.h"
#include "client/device/device_failure.h"

namespace nuvrel::app {
namespace {

// 18 bytes are 144 bits, which base64url writes as exactly 24 characters with no padding.
constexpr std::size_t kNonceBytes = 18;
constexpr std::size_t kMaxEnvelopeBytes = 65536;

}  // namespace

std::vector<std::pair<QByteArray, QByteArray>> DeviceRequestProof::headers() const {
  return {{"x-nuvrel-device-key", publicKey.toUtf8()},
          {"x-nuvrel-device-nonce", nonce.toUtf8()},
          {"x-nuvrel-device-occurred-at", occurredAt.toUtf8()},
          {"x-nuvrel-device-signature", signature.toUtf8()}};
}

std::string sortedCompactJson(const Value& value) {
  return writeJson(value, JsonStyle::SortedKeys);
}

std::string deviceRequestEnvelope(const Value& body, const QString& method, const QString& path,
                                  const QString& nonce, const QString& occurredAt) {
  // The method is put in upper case, so "post" and "POST" give the same signed text.
  const Value envelope = ValueMap{{"body", body},
                                  {"method", method.toUpper().toStdString()},
                                  {"nonce", nonce.toStdString()},
                                  {"occurredAt", occurredAt.toStdString()},
                                  {"path", path.toStdString()}};
  return sortedCompactJson(envelope);
}

Future<DeviceRequestProof> signDeviceRequestProof(SecureAuthStore& store, UtcClock clock,
                                                  RandomBytesSource random, QString method,
                                                  QString path, Value body) {
  DeviceRequestProof proof;
  // An empty std::function counts as false, so a signer built without a random source uses
  // secureRandomBytes.
  proof.nonce = QString::fromStdString(
      base64UrlEncode(random ? random(kNonceBytes) : secureRandomBytes(kNonceBytes)));
  proof.occurredAt = clientTimestamp(clock());
  const std::string envelope =
      deviceRequestEnvelope(body, method, path, proof.nonce, proof.occurredAt);
  // Checked before the store is touched, so a request that is too large neither creates a key nor
  // asks for a signature. The size is in bytes, not characters.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes) {
    throw DeviceFailure("device.secure_storage_invalid");
  }
  // Comes before signing because this call creates the key on first use.
  proof.publicKey = co_await store.loadOrCreateDevicePublicKey();
  proof.signature = co_await store.signDeviceRequest(Bytes(envelope.begin(), envelope.end()));
  co_return proof;
}

DeviceRequestSigner::DeviceRequestSigner(SecureAuthStore& store, UtcClock clock,
                                         RandomBytesSource random)
    : store_(store), clock_(std::move(clock)), random_(std::move(random)) {}

Future<DeviceRequestProof> DeviceRequestSigner::sign(QString method, QString path,
                                                     Value body) const {
  return signDeviceRequestProof(store_, clock_, random_, std::move(method), std::move(path),
                                std::move(body));
}

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <functional>

#include "base/async/future.h"
#include "base/value.h"
#include "client/auth/secure_auth_store.h"
#include "client/auth/utc_clock.h"

namespace nuvrel::app {

// The proof that a request comes from this device, carried in four request headers.
struct DeviceRequestProof {
  QString publicKey;
  QString nonce;
  QString occurredAt;
  QString signature;

  // "x-nuvrel-device-key", "-nonce", "-occurred-at", "-signature".
  std::vector<std::pair<QByteArray, QByteArray>> headers() const;
  friend bool operator==(const DeviceRequestProof&, const DeviceRequestProof&) = default;
};

using RandomBytesSource = std::function<Bytes(std::size_t)>;

// The envelope that is signed: {"body", "method", "nonce", "occurredAt", "path"}, compact JSON
// with the keys of every object sorted. The body sent on the wire is the body object written
// the same way.
std::string deviceRequestEnvelope(const Value& body, const QString& method, const QString& path,
                                  const QString& nonce, const QString& occurredAt);
std::string sortedCompactJson(const Value& value);

// Signs one request with the host's device key: a 24-character nonce, the current time, the
// envelope (1 to 65,536 bytes, else DeviceFailure "device.secure_storage_invalid" with nothing
// sent), the public key (created on first use) and the host's signature.
Future<DeviceRequestProof> signDeviceRequestProof(SecureAuthStore& store, UtcClock clock,
                                                  RandomBytesSource random, QString method,
                                                  QString path, Value body);

// The signer the session-operation gateways hold.
class DeviceRequestSigner {
 public:
  DeviceRequestSigner(SecureAuthStore& store, UtcClock clock = systemUtcNow,
                      RandomBytesSource random = {});

  Future<DeviceRequestProof> sign(QString method, QString path, Value body) const;

 private:
  SecureAuthStore& store_;
  UtcClock clock_;
  RandomBytesSource random_;
};

}  // namespace nuvrel::app

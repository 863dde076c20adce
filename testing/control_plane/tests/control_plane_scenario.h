#pragma once

#include <QString>
#include <optional>

#include "base/json.h"
#include "base/value.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/fake_control_plane.h"

namespace nuvrel::fake::test {

// Builds requests the way the client's gateways send them.
class RequestBuilder {
 public:
  RequestBuilder(QByteArray method, QString pathAndQuery);

  RequestBuilder& header(QByteArray name, QByteArray value);
  RequestBuilder& without(const QByteArray& name);
  RequestBuilder& bearer(const QString& token);
  RequestBuilder& platform();
  RequestBuilder& idempotencyKey(const QString& key);
  RequestBuilder& json(const Value& body);
  RequestBuilder& rawBody(QByteArray body);

  HttpRequest build() const { return request_; }
  operator HttpRequest() const { return request_; }

 private:
  HttpRequest request_;
};

// A frozen-clock fake with the demo state, a signed-in demo session and its enrolled device.
class Scenario {
 public:
  Scenario();

  FakeControlPlane plane;
  IssuedSession demo;
  IssuedSession blocked;
  QString installationId;
  QString deviceId;
  QString nodeId;

  HttpResponse send(const HttpRequest& request) { return plane.handle(request).response; }
  // The prepare request for the demo device; `requestId` is the pending request id.
  RequestBuilder prepare(const QString& requestId, const QString& key) const;
  // Prepares a connection and returns its operation id.
  QString prepareConnection(const QString& requestId);

  static QString key(const char* prefix);
  static QString requestIdFor(char fill);
};

Value bodyOf(const HttpResponse& response);
// The error code of an error body, or nothing when the body is not exactly one.
std::optional<QString> errorCodeOf(const HttpResponse& response);

}  // namespace nuvrel::fake::test

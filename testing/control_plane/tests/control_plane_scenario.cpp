/*
 * Builds HTTP requests and sends them straight into an in-memory service, so tests need no
 * network. A RequestBuilder gathers method, path, query, headers and body, and converts to the
 * HttpRequest that Scenario hands to its plane. The Scenario constructor seeds the state, issues
 * two sessions and registers one device, and later helpers reuse the resulting tokens and ids. The
 * free functions at the end parse replies, one of them strictly enough to tell a well-formed error
 * body from anything else.
 */
#include "testing/control_plane/tests/control_plane_scenario.h"

#include <QUrl>
#include <QUrlQuery>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/failure.h"
#include "testing/control_plane/in_process_control_plane.h"

namespace nuvrel::fake::test {

// Splits a text such as "/v2/nodes/public?platform=macos" into the path and the query
// "platform=macos". The query is taken fully encoded, so percent escapes reach QUrlQuery intact.
RequestBuilder::RequestBuilder(QByteArray method, QString pathAndQuery) {
  const QUrl url(pathAndQuery);
  request_.method = std::move(method);
  request_.path = url.path();
  request_.query = QUrlQuery(url.query(QUrl::FullyEncoded));
}

RequestBuilder& RequestBuilder::header(QByteArray name, QByteArray value) {
  // Removing the old entry first leaves one value per name, so a later call overrides an earlier
  // one. It must come before the move, which empties the name. Names are compared byte for byte,
  // hence the lower-case spelling throughout.
  without(name);
  request_.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::without(const QByteArray& name) {
  std::erase_if(request_.headers, [&](const auto& entry) { return entry.first == name; });
  return *this;
}

RequestBuilder& RequestBuilder::bearer(const QString& token) {
  return header("authorization", "Bearer " + token.toUtf8());
}

RequestBuilder& RequestBuilder::platform() { return header("x-nuvrel-client-platform", "macos"); }

RequestBuilder& RequestBuilder::idempotencyKey(const QString& key) {
  return header("idempotency-key", key.toLatin1());
}

RequestBuilder& RequestBuilder::json(const Value& body) {
  header("content-type", "application/json");
  request_.body = QByteArray::fromStdString(writeJson(body));
  return *this;
}

// Leaves the content type as it was, so a body can be sent without that header.
RequestBuilder& RequestBuilder::rawBody(QByteArray body) {
  request_.body = std::move(body);
  return *this;
}

Scenario::Scenario() : plane(InProcessControlPlane::testOptions()) {
  seedDemoState(plane);
  demo = plane.issueSession(kDemoEmail, Session::Kind::kNative);
  blocked = plane.issueSession(kBlockedEmail, Session::Kind::kNative);
  installationId = QStringLiteral("0f5e6d7c-8b9a-4c1d-9e2f-3a4b5c6d7e8f");
  // Needs a seeded state with at least one node, since front() on an empty list is undefined.
  nodeId = plane.nodes().front().nodeId;
  const HttpResponse registered =
      send(RequestBuilder("POST", "/v2/devices/register")
               .bearer(demo.identityToken)
               .platform()
               .idempotencyKey(key("device-register-"))
               .json(ValueMap{{"installationId", installationId.toStdString()},
                              {"platform", "macos"},
                              {"appVersion", "1.0.122"},
                              {"deviceName", "Nuvrel Mac"}}));
  // Throwing here fails a test at its setup instead of letting it run with an empty device id.
  if (registered.status != 200) throw std::runtime_error("scenario: registration failed");
  deviceId = QString::fromStdString(bodyOf(registered).get("deviceId")->asString());
}

RequestBuilder Scenario::prepare(const QString& requestId, const QString& idempotencyKey) const {
  return RequestBuilder("POST", "/v2/connections/prepare")
      .bearer(demo.identityToken)
      .platform()
      .idempotencyKey(idempotencyKey)
      .json(ValueMap{{"requestId", requestId.toStdString()},
                     {"deviceId", deviceId.toStdString()},
                     {"nodeId", nodeId.toStdString()},
                     {"mode", "ai"},
                     {"configurationRevision", 1},
                     {"installationId", installationId.toStdString()}});
}

QString Scenario::prepareConnection(const QString& requestId) {
  const HttpResponse reply = send(prepare(requestId, key("connection-prepare-")));
  if (reply.status != 202) throw std::runtime_error("scenario: preparation failed");
  return QString::fromStdString(bodyOf(reply).get("operationId")->asString());
}

QString Scenario::key(const char* prefix) {
  // Sixteen random bytes become 32 hex digits, so repeated calls with one prefix give different
  // keys.
  return QString::fromLatin1(prefix) + QString::fromStdString(hexEncode(secureRandomBytes(16)));
}

QString Scenario::requestIdFor(char fill) { return QString(43, QLatin1Char(fill)); }

Value bodyOf(const HttpResponse& response) { return parseJson(response.body.toStdString()); }

std::optional<QString> errorCodeOf(const HttpResponse& response) {
  try {
    const Value body = bodyOf(response);
    // A second top-level key beside "error" disqualifies the body, as does an error object without
    // exactly four fields.
    if (!body.isMap() || body.asMap().size() != 1) return std::nullopt;
    const Value* error = body.get("error");
    if (!error || !error->isMap() || error->asMap().size() != 4) return std::nullopt;
    const Value* code = error->get("code");
    const Value* requestId = error->get("requestId");
    const Value* details = error->get("details");
    if (!code || !code->isString() || !requestId || !requestId->isString() ||
        requestId->asString().size() != 32 || !details || !details->isList() ||
        !error->get("message") || !error->get("message")->isString()) {
      return std::nullopt;
    }
    return QString::fromStdString(code->asString());
  } catch (const Failure&) {
    return std::nullopt;
  }
}

}  // namespace nuvrel::fake::test

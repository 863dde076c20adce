/*
 * Speaks to the connection service over HTTP and lets only strictly checked replies through. A
 * public method describes its call as a Request and names a decoder, and exchange() runs the
 * checks, sends, decodes, records the outcome and then returns or throws. Failures of input,
 * transport, status and reply shape become NativeConnectionFailure codes. Two longer operations
 * chain these calls into polling loops under one deadline. The registration key is the state kept
 * between requests, so that a repeated registration can be recognised.
 */
#include "client/connection/native_connection_gateway.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/infrastructure/device_failure.h"
#include "packages/runtime_environment/runtime_environment.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {

namespace {

using namespace std::chrono_literals;

// The largest signed 32-bit value, used as the upper bound for revisions and generations, both in
// requests and in replies.
constexpr std::int64_t kMaxRevision = 2147483647;
constexpr std::size_t kMaxNodes = 500;
// Counted in code points by codePoints(), not in the UTF-16 units of QString::size().
constexpr qsizetype kMaxTokenChars = 16384;

NativeConnectionFailure failure(const char* code, std::optional<QString> subcode = std::nullopt) {
  return NativeConnectionFailure(code, std::move(subcode));
}

// The common end of the decoders. It does not return, which lets a function with a result finish
// with it, as decodeStop() does.
[[noreturn]] void invalidReply() {
  throw failure("connection.response_invalid", QStringLiteral("unknown"));
}

// One shared decoder whose error callback ignores its two arguments. A missing key, a wrong type
// and a value out of range thus all end in the same failure, without details of the reply.
const StrictDecoder& replyDecoder() {
  static const StrictDecoder decoder([](const QString&, const QString&) { invalidReply(); });
  return decoder;
}

// Lower-case words joined by dots: "internal_error" and "device.revoked" match, while
// "Device.revoked", "device..revoked" and an empty text do not.
const QRegularExpression& serviceCodePattern() {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*"));
  return regex;
}

bool matches(const QRegularExpression& regex, const QString& text) {
  return regex.match(text).hasMatch();
}

// Skips the second half of each surrogate pair. A letter followed by one character outside the
// basic plane has three UTF-16 units and counts as 2.
qsizetype codePoints(const QString& text) {
  qsizetype count = 0;
  for (auto it = text.cbegin(); it != text.cend(); ++it) {
    if (!it->isLowSurrogate()) ++count;
  }
  return count;
}

bool isUuidV4(const QString& text) { return isLowerCaseUuidV4(text); }

bool isRequestId(const QString& text) {
  static const QRegularExpression regex = anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return matches(regex, text);
}

// Must stay in step with newKey(): 16 random bytes give the 32 hex digits expected after the
// prefix.
bool isPrepareKey(const QString& text) {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("connection-prepare-[0-9a-f]{32}"));
  return matches(regex, text);
}

// The service's backend subcode as the log may keep it.
QString listedSubcode(const QString& code) {
  // The schema's value set limits what goes into the log, so a code that it does not list is
  // replaced by "unknown" instead of being copied from the reply.
  return ConnectionEventSchema::inValueSet("backendSubcode", code.toStdString())
             ? code
             : QStringLiteral("unknown");
}

// The failure for a well-formed service code (an operation's or an error body's).
NativeConnectionFailure failureForServiceCode(const QString& code, int status) {
  // The service code decides first and the status matters for unlisted codes alone. For example,
  // "connection.conflict" stays a conflict under status 404, while an unlisted code with 404 gives
  // "connection.not_found" and with 500 gives "connection.unavailable".
  const QString subcode = listedSubcode(code);
  auto is = [&](std::initializer_list<const char*> codes) {
    return std::any_of(codes.begin(), codes.end(),
                       [&](const char* c) { return code == QLatin1String(c); });
  };
  // Matched by prefix, so new codes of this family ask for a login without a change here.
  if (code.startsWith(QLatin1String("authentication."))) {
    return failure("connection.login_required", subcode);
  }
  if (is({"connection.service_unavailable", "internal_error", "device.service_unavailable"})) {
    return failure("connection.unavailable", subcode);
  }
  if (is({"device.revoked"})) return failure("device.revoked", subcode);
  if (is({"connection.device_limit_reached"})) {
    return failure("connection.device_limit_reached", subcode);
  }
  if (is({"connection.installation_conflict"})) {
    return failure("connection.installation_conflict", subcode);
  }
  if (is({"connection.conflict", "connection.request_conflict",
          "device.session_binding_conflict"})) {
    return failure("connection.conflict", subcode);
  }
  if (is({"connection.access_denied", "device.entitlement_required"}) ||
      code.startsWith(QLatin1String("quota."))) {
    return failure("connection.access_denied", subcode);
  }
  if (is({"connection.node_unavailable", "connection.node_unhealthy",
          "connection.node_capacity"})) {
    return failure("connection.node_unavailable", subcode);
  }
  if (is({"connection.not_found"})) return failure("connection.not_found", subcode);
  if (is({"connection.not_ready"})) return failure("connection.not_ready", subcode);
  if (is({"connection.local_stop_required", "connection.source_not_stopped"})) {
    return failure("connection.local_stop_required", subcode);
  }
  if (is({"connection.request_invalid", "request.validation_failed"})) {
    return failure("connection.request_invalid", subcode);
  }
  // Reached by codes that no rule above knows. A failed operation arrives with status 200 and so
  // ends in the last line, as unavailable.
  if (status == 401) return failure("connection.login_required", subcode);
  if (status == 404) return failure("connection.not_found", subcode);
  if (status == 400 || status == 422) return failure("connection.request_invalid", subcode);
  return failure("connection.unavailable", subcode);
}

// The service code of an error body of exactly the service's shape.
std::optional<QString> errorBodyCode(const QString& body) {
  static const QRegularExpression requestId = anchoredRegex(QStringLiteral("[0-9a-f]{32}"));
  // Errors of the parser and of the strict decoder are both caught below. A body that deviates in
  // any point counts as having no code, and the status alone then decides.
  try {
    const Value value = parseJson(body.toStdString());
    const StrictDecoder& d = replyDecoder();
    const StrictMap error = d.map(value).exactKeys({"error"}).map("error");
    error.exactKeys({"code", "message", "requestId", "details"});
    const QString code = error.string("code", {.pattern = &serviceCodePattern()});
    error.string("message");
    error.string("requestId", {.pattern = &requestId});
    // The details are read for their shape and then dropped; a value that is not a string makes
    // the whole body unacceptable.
    for (const StrictMap& detail : error.list("details").maps()) {
      for (const auto& entry : detail.entries()) {
        if (!entry.second.isString()) invalidReply();
      }
    }
    return code;
  } catch (...) {
    return std::nullopt;
  }
}

// Prefers the code in the body and falls back to the status. A 503 with an unreadable body is
// unavailable, and a 401 asks for a login, but a 404 without a valid error body is an invalid
// reply rather than "connection.not_found".
NativeConnectionFailure failureForStatus(const DeviceHttpResult& result) {
  if (const auto code = errorBodyCode(result.body)) {
    return failureForServiceCode(*code, result.statusCode);
  }
  if (result.statusCode == 401) return failure("connection.login_required");
  if (result.statusCode >= 500 && result.statusCode <= 599)
    return failure("connection.unavailable");
  return failure("connection.response_invalid", QStringLiteral("unknown"));
}

// Runs before a body is decoded, so an error body is not mistaken for a malformed success. Several
// codes can be accepted, as for a stop.
void requireStatus(const DeviceHttpResult& result, std::initializer_list<int> accepted) {
  if (std::find(accepted.begin(), accepted.end(), result.statusCode) == accepted.end()) {
    throw failureForStatus(result);
  }
}

// Turns a JSON error into the failure of an invalid reply, because exchange() records and handles
// decode errors of that type.
Value parseBody(const DeviceHttpResult& result) {
  try {
    return parseJson(result.body.toStdString());
  } catch (...) {
    invalidReply();
  }
}

// Accepts a lower-case UUID of any version, unlike isUuidV4(). Both objects are static because the
// rule holds a pointer to the expression, which has to live as long.
const StringRule& uuidRule() {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  static const StringRule rule{.pattern = &regex};
  return rule;
}

QString decodeUuid(const StrictMap& map, std::string_view key) {
  return map.string(key, uuidRule());
}

QString decodeDisplayName(const StrictMap& map) {
  const QString name = map.string("displayName", {.minChars = 1, .maxChars = 80});
  // Shown as plain text; a control character would be a malformed reply.
  if (std::any_of(name.cbegin(), name.cend(),
                  [](QChar c) { return c.category() == QChar::Other_Control; })) {
    invalidReply();
  }
  return name;
}

// One or two known modes without repetition. The order of the reply is kept; an empty list, an
// unknown name or the same mode twice makes the reply invalid.
std::vector<TunnelRoutingMode> decodeModes(const StrictMap& map) {
  const StrictList list = map.list("modes");
  list.sizeWithin(1, 2);
  std::vector<TunnelRoutingMode> modes;
  for (const QString& name : list.strings()) {
    const auto mode = tunnelRoutingModeFromName(name);
    if (!mode || std::find(modes.begin(), modes.end(), *mode) != modes.end()) invalidReply();
    modes.push_back(*mode);
  }
  return modes;
}

// Reads the fields that guest and device nodes share. It does not look for surplus keys, so each
// caller states its exact key set first.
GuestNodeSummary decodeGuestFields(const StrictMap& node) {
  static const QRegularExpression region = anchoredRegex(QStringLiteral("[a-z0-9-]{2,32}"));
  static const QRegularExpression reason = anchoredRegex(QStringLiteral("[a-z][a-z_]{1,31}"));
  GuestNodeSummary summary;
  summary.nodeId = decodeUuid(node, "nodeId");
  summary.displayName = decodeDisplayName(node);
  summary.region = node.string("region", {.pattern = &region});
  summary.modes = decodeModes(node);
  summary.selectable = node.boolean("selectable");
  // The key has to be present even when there is no reason to give, so its presence is checked
  // apart from the optional read.
  if (!node.has("reason")) invalidReply();
  summary.reason = node.optionalString("reason", {.pattern = &reason});
  return summary;
}

std::optional<NativeLatencyEndpoint> decodeLatencyProbe(const StrictMap& node) {
  if (!node.has("latencyProbe")) invalidReply();
  const auto probe = node.optionalMap("latencyProbe");
  // A probe that is present but empty means that the node offers none; a missing key was already
  // refused above.
  if (!probe) return std::nullopt;
  probe->exactKeys({"host", "port"});
  const QString host = probe->string("host");
  if (!TunnelProfileValidator::isValidServerHostname(host)) invalidReply();
  return NativeLatencyEndpoint{host, static_cast<int>(probe->integer("port", {1, 65535}))};
}

// The list and its suggestion: distinct ids, at most 500 nodes, a suggestion that is listed.
template <class Node>
std::optional<QString> decodeNodeList(const Value& body, std::vector<Node>& nodes,
                                      const std::function<Node(const StrictMap&)>& decodeNode) {
  const StrictMap map = replyDecoder().map(body).exactKeys({"nodes", "suggestedNodeId"});
  const StrictList list = map.list("nodes");
  list.sizeWithin(0, kMaxNodes);
  QSet<QString> ids;
  for (const StrictMap& node : list.maps()) {
    nodes.push_back(decodeNode(node));
    // Checked after the append, which does no harm: on a failure the inventory that owns this
    // vector is discarded by the unwinding. Ids compare as exact text, which works because the
    // rule admits lower case alone.
    if (ids.contains(nodes.back().nodeId)) invalidReply();
    ids.insert(nodes.back().nodeId);
  }
  const auto suggested = map.optionalString("suggestedNodeId", uuidRule());
  // With nodes A and B, a suggestion C makes the reply invalid, so a consumer can look the
  // suggestion up in the list. Whether that node is selectable is not checked here.
  if (suggested && !ids.contains(*suggested)) invalidReply();
  return suggested;
}

GuestNodeInventory decodeGuestInventory(const DeviceHttpResult& result) {
  requireStatus(result, {200});
  GuestNodeInventory inventory;
  inventory.suggestedNodeId = decodeNodeList<GuestNodeSummary>(
      parseBody(result), inventory.nodes, [](const StrictMap& node) {
        // Six keys, neither more nor fewer; a field added by the service needs a change here
        // before replies pass again.
        node.exactKeys({"nodeId", "displayName", "region", "modes", "selectable", "reason"});
        return decodeGuestFields(node);
      });
  return inventory;
}

NativeNodeInventory decodeNativeInventory(const DeviceHttpResult& result) {
  requireStatus(result, {200});
  NativeNodeInventory inventory;
  inventory.suggestedNodeId = decodeNodeList<NativeNodeSummary>(
      parseBody(result), inventory.nodes, [](const StrictMap& node) {
        // The guest keys and two more. The shared fields go through decodeGuestFields() and are
        // copied over, so both kinds of node follow the same rules.
        node.exactKeys({"nodeId", "displayName", "region", "modes", "selectable", "reason",
                        "configurationRevision", "latencyProbe"});
        const GuestNodeSummary guest = decodeGuestFields(node);
        NativeNodeSummary summary;
        summary.nodeId = guest.nodeId;
        summary.displayName = guest.displayName;
        summary.region = guest.region;
        summary.reason = guest.reason;
        summary.modes = guest.modes;
        summary.selectable = guest.selectable;
        summary.configurationRevision = node.integer("configurationRevision", {1, kMaxRevision});
        summary.latencyProbe = decodeLatencyProbe(node);
        return summary;
      });
  return inventory;
}

// Decodes an operation whose permitted keys depend on its status. A failed operation is an
// ordinary result here, with its service code in the value, and its meaning is left to the caller.
// The expected id is empty when the operation has just been created and its id is not yet known.
ConnectionOperation decodeOperation(const DeviceHttpResult& result, int status,
                                    const std::optional<QString>& expectedId) {
  requireStatus(result, {status});
  const Value body = parseBody(result);
  const StrictMap map = replyDecoder().map(body);
  ConnectionOperation operation;
  const QString state = map.string("status");
  if (state == QLatin1String("pending")) {
    map.allowKeys({"operationId", "status", "retryAfterMs"});
    // Optional, hence allowKeys instead of exactKeys above. An explicit null is refused, as is a
    // value outside 100 to 5000, so the polling loop gets a bounded pause.
    operation.retryAfterMs = map.optionalInteger("retryAfterMs", {100, 5000}, NullMeans::Invalid);
  } else if (state == QLatin1String("succeeded")) {
    map.exactKeys({"operationId", "status"});
    operation.status = ConnectionOperationStatus::succeeded;
  } else if (state == QLatin1String("failed")) {
    map.exactKeys({"operationId", "status", "code"});
    operation.status = ConnectionOperationStatus::failed;
    // Required in this branch, which is why code can be dereferenced once the status is failed.
    operation.code = map.string("code", {.pattern = &serviceCodePattern()});
  } else {
    invalidReply();
  }
  operation.operationId = decodeUuid(map, "operationId");
  // A reply about another operation is refused, as its status would otherwise be taken for the one
  // asked about.
  if (expectedId && operation.operationId != *expectedId) invalidReply();
  return operation;
}

// Tells the two transports apart by the presence of "protocol" and then demands the exact key set
// of that kind. The credential is handed back through the reference, because it is stored beside
// the transport and checked by the caller.
std::variant<RealityTransport, WebSocketTransport> decodeTransport(const StrictMap& transport,
                                                                   QString& credential) {
  auto hostName = [](const StrictMap& map, std::string_view key) {
    const QString host = map.string(key);
    if (!TunnelProfileValidator::isValidServerHostname(host)) invalidReply();
    return host;
  };
  if (transport.has("protocol")) {
    transport.exactKeys({"credential", "protocol", "publicKey", "serverName", "shortId"});
    if (transport.string("protocol") != QLatin1String("vless_reality")) invalidReply();
    credential = transport.string("credential");
    return RealityTransport{transport.string("publicKey", {.minChars = 1}),
                            hostName(transport, "serverName"),
                            transport.string("shortId", {.minChars = 1})};
  }
  transport.exactKeys(
      {"kind", "version", "credential", "host", "serverName", "port", "path", "tls"});
  // Version and port are fixed values in this form, not ranges; another port makes the reply
  // invalid even if the rest is well formed.
  if (transport.string("kind") != QLatin1String("vless_ws_tls") ||
      transport.integer("version") != 1 || transport.integer("port") != 443) {
    invalidReply();
  }
  credential = transport.string("credential");
  WebSocketTransport ws{hostName(transport, "host"), hostName(transport, "serverName"), 443,
                        transport.string("path", {.minChars = 1})};
  const StrictMap tls = transport.map("tls");
  tls.exactKeys({"enabled", "serverName"});
  // Host, server name and the TLS server name must all be the same text, and TLS must be enabled.
  // One differing name is enough to refuse the configuration.
  if (ws.serverName != ws.host || !tls.boolean("enabled") ||
      tls.string("serverName") != ws.serverName) {
    invalidReply();
  }
  return ws;
}

// Decodes a configuration and holds it against the request that asked for it. Both the direct
// connect and the prepared path end here; the direct one has no operation id to compare and takes
// the id of the reply.
ConnectionConfiguration decodeConfiguration(const DeviceHttpResult& result,
                                            const ConnectionPrepareRequest& request,
                                            const std::optional<QString>& operationId) {
  requireStatus(result, {200});
  const Value body = parseBody(result);
  const StrictMap map = replyDecoder().map(body);
  map.exactKeys({"operationId", "generation", "configurationRevision", "nodeId", "mode", "node",
                 "transport"});
  const QString id = decodeUuid(map, "operationId");
  const std::int64_t generation = map.integer("generation", {1, kMaxRevision});
  const std::int64_t revision = map.integer("configurationRevision", {1, kMaxRevision});
  const QString nodeId = decodeUuid(map, "nodeId");
  const auto mode = tunnelRoutingModeFromName(map.string("mode"));
  // The reply must repeat what was requested: asked for revision 7, an answer with revision 8 is
  // refused. An unknown mode name yields an empty optional, which is unequal to the requested
  // mode, so mode has a value when it is dereferenced below.
  if ((operationId && id != *operationId) || revision != request.configurationRevision ||
      nodeId != request.nodeId || mode != request.mode) {
    invalidReply();
  }
  const StrictMap node = map.map("node");
  node.exactKeys({"hostname", "port"});
  ConnectionNodeAddress address{node.string("hostname"),
                                static_cast<int>(node.integer("port", {1, 65535}))};
  if (!TunnelProfileValidator::isValidServerHostname(address.hostname)) invalidReply();
  QString credential;
  auto transport = decodeTransport(map.map("transport"), credential);
  // Checked once here for both transports, which read the credential as plain text.
  if (!isUuidV4(credential)) invalidReply();
  return ConnectionConfiguration(id, generation, revision, nodeId, *mode, std::move(address),
                                 std::move(transport), std::move(credential));
}

// The word in the body decides whether the stop is complete; the HTTP status serves as a
// precondition and does not stand for either result.
ConnectionStopStatus decodeStop(const DeviceHttpResult& result,
                                std::initializer_list<int> accepted) {
  requireStatus(result, accepted);
  const Value body = parseBody(result);
  const StrictMap map = replyDecoder().map(body).exactKeys({"status"});
  const QString status = map.string("status");
  if (status == QLatin1String("stopping")) return ConnectionStopStatus::stopping;
  if (status == QLatin1String("stopped")) return ConnectionStopStatus::stopped;
  invalidReply();
}

// An empty or overlong token is treated as a missing login. This runs before the headers are
// built, so such a token is not sent.
void checkToken(const QString& token) {
  const qsizetype length = codePoints(token);
  if (length < 1 || length > kMaxTokenChars) throw failure("connection.login_required");
}

// The ids are joined into the path without escaping. Admitting just the lower-case UUID form keeps
// slashes, question marks and the like out of it.
void checkPathUuid(const QString& id) {
  if (!isLowerCaseUuid(id)) throw failure("connection.request_invalid");
}

// Refuses a malformed request before it reaches the network. The installation id must be a version
// 4 UUID, while device and node ids may have any version. Revision 0 fails, as do values above
// kMaxRevision.
void checkPrepareRequest(const ConnectionPrepareRequest& request) {
  if (!isRequestId(request.requestId) || !isLowerCaseUuid(request.deviceId) ||
      !isLowerCaseUuid(request.nodeId) || !isUuidV4(request.installationId) ||
      request.configurationRevision < 1 || request.configurationRevision > kMaxRevision ||
      !isPrepareKey(request.idempotencyKey)) {
    throw failure("connection.request_invalid");
  }
}

// The idempotency key is absent on purpose, since it travels as a header. Prepare and direct
// connect share this body.
Value prepareBody(const ConnectionPrepareRequest& request) {
  return ValueMap{{"requestId", request.requestId.toStdString()},
                  {"deviceId", request.deviceId.toStdString()},
                  {"nodeId", request.nodeId.toStdString()},
                  {"mode", nameOf(request.mode).toStdString()},
                  {"configurationRevision", request.configurationRevision},
                  {"installationId", request.installationId.toStdString()}};
}

// Gives the prefix, a hyphen and 32 hex digits. For "connection-prepare" that makes 18 + 1 + 32 =
// 51 characters.
QString newKey(const char* prefix) {
  return QLatin1String(prefix) + QLatin1Char('-') +
         QString::fromStdString(hexEncode(secureRandomBytes(16)));
}

NativeConnectionFailure cancelled() { return failure("connection.cancelled"); }

}  // namespace

// Describes one call to exchange(). The braced lists below fill the fields by position, so
// inserting or reordering a field shifts the values of those callers.
struct NativeConnectionGateway::Request {
  DiagnosticStage stage;
  QString operation;
  QString method;
  // Must already be percent-encoded, because resolve() parses it strictly.
  QString pathAndQuery;
  // An empty optional sends no content type and an empty body.
  std::optional<Value> body = std::nullopt;
  std::optional<QString> token = std::nullopt;
  std::optional<QString> idempotencyKey = std::nullopt;
  // The catalog fetch is not recorded.
  bool recorded = true;
  // Runs before anything is sent; a failure makes no request.
  std::function<void()> check = {};
};

// The result satisfies isPrepareKey(), which is checked before a request is sent.
QString ConnectionPrepareRequest::newIdempotencyKey() { return newKey("connection-prepare"); }

NativeConnectionGateway::NativeConnectionGateway(DeviceHttpTransport& transport, const QUrl& origin,
                                                 bool allowInsecureLoopback, Scheduler& scheduler,
                                                 ConnectionEvents& events)
    : transport_(transport),
      origin_(validatedControlPlaneOrigin(origin, allowInsecureLoopback)),
      scheduler_(scheduler),
      events_(events) {}

// The paths used here start with a slash, so they replace a path of the origin and keep its
// scheme, host and port.
QUrl NativeConnectionGateway::resolve(const QString& pathAndQuery) const {
  return origin_.resolved(QUrl::fromEncoded(pathAndQuery.toLatin1(), QUrl::StrictMode));
}

// Carries out one request from check to result. Transport and decode failures are held in a
// variable instead of leaving at once, so that the event is recorded before they are thrown. A
// failed check leaves earlier and produces neither a request nor an event.
template <class T>
Future<T> NativeConnectionGateway::exchange(Request request,
                                            std::function<T(const DeviceHttpResult&)> decode) {
  // Taken before the first suspension, since members are used again after the reply arrives.
  const LifetimeToken alive = guard_.token();
  if (request.check) request.check();
  if (request.token) checkToken(*request.token);
  DeviceHttpHeaders headers;
  if (request.token)
    headers.emplace_back(QStringLiteral("authorization"), "Bearer " + *request.token);
  if (request.body)
    headers.emplace_back(QStringLiteral("content-type"), QStringLiteral("application/json"));
  if (request.idempotencyKey)
    headers.emplace_back(QStringLiteral("idempotency-key"), *request.idempotencyKey);
  headers.emplace_back(QStringLiteral("X-Nuvrel-Client-Platform"), QStringLiteral("macos"));
  const QString body = request.body ? QString::fromStdString(writeJson(*request.body)) : QString();

  const auto started = scheduler_.now();
  std::optional<DeviceHttpResult> result;
  std::optional<NativeConnectionFailure> failed;
  try {
    result = co_await alive.guard(
        transport_.send(request.method, resolve(request.pathAndQuery), body, headers));
  } catch (const DeviceFailure& transportFailure) {
    // A reply that the transport could not accept counts as invalid; its other failures count as
    // an unavailable service.
    failed = transportFailure.code() == "device.response_invalid"
                 ? failure("connection.response_invalid", QStringLiteral("unknown"))
                 : failure("connection.unavailable");
  }
  std::optional<T> value;
  // After a transport failure there is nothing to decode, and value stays empty.
  if (result) {
    try {
      value = decode(*result);
    } catch (const NativeConnectionFailure& decodeFailure) {
      failed = decodeFailure;
    }
  }
  if (request.recorded) {
    EventValues values;
    values.operation = request.operation;
    // A reply and a failure can occur together. A 503 is recorded with its status and request id,
    // beside "connection.unavailable" as the outcome; without a reply both fields stay unset.
    if (result) {
      values.httpStatus = result->statusCode;
      values.requestId = result->requestId;
    }
    if (failed) values.backendSubcode = failed->backendSubcode();
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - started);
    events_.record(request.stage,
                   failed ? QString::fromStdString(failed->code()) : QStringLiteral("ok"),
                   duration.count(), values);
  }
  if (failed) throw *failed;
  // Without a failure the decoder has run to its end, so value is set here.
  co_return std::move(*value);
}

// Needs no token, so no authorization header is sent. The platform is escaped because it stands in
// the query: "a&b" becomes "a%26b" and cannot start a second parameter.
Future<GuestNodeInventory> NativeConnectionGateway::publicNodes(QString platform) {
  const QString query = QString::fromLatin1(QUrl::toPercentEncoding(platform));
  return exchange<GuestNodeInventory>({DiagnosticStage::kInventory, QStringLiteral("nodesRequest"),
                                       QStringLiteral("GET"), "/v2/nodes/public?platform=" + query},
                                      decodeGuestInventory);
}

// Registers the device under an idempotency key that survives failed attempts. If the first
// attempt times out with key K, the next one for the same account sends K again, which lets the
// service recognise the repetition. Once a reply has been decoded, the key is dropped and a later
// registration gets a new one.
Future<QString> NativeConnectionGateway::registerDevice(QString token, AccountScope account,
                                                        QString installationId, QString platform,
                                                        QString deviceName, QString appVersion) {
  // The key belongs to one account; a change of tenant or user makes a new one.
  if (!registrationKey_ || registrationKey_->first != account) {
    registrationKey_.emplace(account, newKey("device-register"));
  }
  const QString key = registrationKey_->second;
  Value body = ValueMap{{"installationId", installationId.toStdString()},
                        {"platform", platform.toStdString()},
                        {"appVersion", appVersion.toStdString()},
                        {"deviceName", deviceName.toStdString()}};
  return exchange<QString>(
      {DiagnosticStage::kRegister, QStringLiteral("registerRequest"), QStringLiteral("POST"),
       QStringLiteral("/v2/devices/register"), std::move(body), std::move(token), key},
      [this, key](const DeviceHttpResult& result) {
        requireStatus(result, {200});
        const Value reply = parseBody(result);
        const QString deviceId =
            decodeUuid(replyDecoder().map(reply).exactKeys({"deviceId"}), "deviceId");
        // Compared before clearing, because a registration for another account may have replaced
        // the key while this reply was on its way. That newer key has to stay for its own
        // repetitions.
        if (registrationKey_ && registrationKey_->second == key) registrationKey_.reset();
        return deviceId;
      });
}

// The path is put together before the id is checked, but exchange() runs the check before it sends
// anything, so a malformed id does not leave the client.
Future<NativeNodeInventory> NativeConnectionGateway::deviceNodes(QString token, QString deviceId) {
  return exchange<NativeNodeInventory>(
      {DiagnosticStage::kInventory, QStringLiteral("nodesRequest"), QStringLiteral("GET"),
       "/v2/devices/" + deviceId + "/nodes", std::nullopt, std::move(token), std::nullopt, true,
       [deviceId] { checkPathUuid(deviceId); }},
      decodeNativeInventory);
}

// Starts an operation on the service and returns its id for polling. The check works on a captured
// copy, as the request has to last until the coroutine uses it.
Future<ConnectionOperation> NativeConnectionGateway::prepareConnection(
    QString token, ConnectionPrepareRequest request) {
  return exchange<ConnectionOperation>(
      {DiagnosticStage::kPrepare, QStringLiteral("prepareRequest"), QStringLiteral("POST"),
       QStringLiteral("/v2/connections/prepare"), prepareBody(request), std::move(token),
       request.idempotencyKey, true, [request] { checkPrepareRequest(request); }},
      [](const DeviceHttpResult& result) {
        ConnectionOperation operation = decodeOperation(result, 202, std::nullopt);
        // The first answer must be pending and carry no retry hint. The first pause of the polling
        // loop is therefore the default one, and hints take effect from the first read onwards.
        if (operation.status != ConnectionOperationStatus::pending || operation.retryAfterMs) {
          invalidReply();
        }
        return operation;
      });
}

Future<ConnectionOperation> NativeConnectionGateway::readOperation(QString token,
                                                                   QString operationId) {
  return exchange<ConnectionOperation>(
      {DiagnosticStage::kPrepare, QStringLiteral("operationRead"), QStringLiteral("GET"),
       "/v2/operations/" + operationId, std::nullopt, std::move(token), std::nullopt, true,
       [operationId] { checkPathUuid(operationId); }},
      [operationId](const DeviceHttpResult& result) {
        // The id is passed on so that the reply is matched with the operation asked for.
        return decodeOperation(result, 200, operationId);
      });
}

// Needs the original request as well as the operation id, because the decoder compares node, mode
// and revision with it.
Future<ConnectionConfiguration> NativeConnectionGateway::readConfiguration(
    QString token, QString operationId, ConnectionPrepareRequest request) {
  return exchange<ConnectionConfiguration>(
      {DiagnosticStage::kConfiguration, QStringLiteral("configurationRequest"),
       QStringLiteral("GET"), "/v2/connections/" + operationId + "/configuration", std::nullopt,
       std::move(token), std::nullopt, true, [operationId] { checkPathUuid(operationId); }},
      [operationId, request](const DeviceHttpResult& result) {
        return decodeConfiguration(result, request, operationId);
      });
}

// Obtains the configuration in a single exchange, without an operation to poll. The same checks
// and body as for a prepare apply, and the id in the reply is new to the client.
Future<ConnectionConfiguration> NativeConnectionGateway::connectOpaque(
    QString token, ConnectionPrepareRequest request) {
  return exchange<ConnectionConfiguration>(
      {DiagnosticStage::kPrepare, QStringLiteral("connectRequest"), QStringLiteral("POST"),
       QStringLiteral("/v3/vpn/connect"), prepareBody(request), std::move(token),
       request.idempotencyKey, true, [request] { checkPrepareRequest(request); }},
      [request](const DeviceHttpResult& result) {
        return decodeConfiguration(result, request, std::nullopt);
      });
}

Future<ConnectionStopStatus> NativeConnectionGateway::stopConnection(QString token,
                                                                     QString operationId,
                                                                     QString requestId,
                                                                     std::int64_t generation) {
  // Covers operation id, request id and generation. Key, body and path below are built from the
  // unchecked values, but nothing is sent until this has passed.
  auto check = [operationId, requestId, generation] {
    checkPathUuid(operationId);
    if (!isRequestId(requestId) || generation < 1 || generation > kMaxRevision) {
      throw failure("connection.request_invalid");
    }
  };
  // Derived from the operation id instead of being random, so each repeated stop of one operation
  // carries the same key. Removing the hyphens turns the 36 characters of a UUID into 32 hex
  // digits after the prefix.
  QString key = QStringLiteral("connection-stop-") + QString(operationId).remove(QLatin1Char('-'));
  Value body = ValueMap{{"requestId", requestId.toStdString()}, {"generation", generation}};
  return exchange<ConnectionStopStatus>(
      {DiagnosticStage::kSettlement, QStringLiteral("stopRequest"), QStringLiteral("POST"),
       "/v2/connections/" + operationId + "/stop", std::move(body), std::move(token),
       std::move(key), true, std::move(check)},
      [](const DeviceHttpResult& result) {
        // Either status may come with either word, so an immediate "stopped" is accepted as well.
        return decodeStop(result, {200, 202});
      });
}

// Reads the state of a stop already requested. Unlike the request itself, it accepts status 200
// alone.
Future<ConnectionStopStatus> NativeConnectionGateway::readStop(QString token, QString operationId) {
  return exchange<ConnectionStopStatus>(
      {DiagnosticStage::kSettlement, QStringLiteral("stopRead"), QStringLiteral("GET"),
       "/v2/connections/" + operationId + "/stop", std::nullopt, std::move(token), std::nullopt,
       true, [operationId] { checkPathUuid(operationId); }},
      [](const DeviceHttpResult& result) { return decodeStop(result, {200}); });
}

// Returns the body as text. The status is checked here, but the content is not parsed, so its
// validation lies with the caller.
Future<QString> NativeConnectionGateway::fetchRoutingCatalog() {
  Request request{DiagnosticStage::kInventory, QString(), QStringLiteral("GET"),
                  QStringLiteral("/v2/routing/catalog")};
  request.recorded = false;
  return exchange<QString>(std::move(request), [](const DeviceHttpResult& result) {
    requireStatus(result, {200});
    return result.body;
  });
}

// Prepares a connection, polls the operation until it leaves the pending state and then reads the
// configuration, all within one deadline. After each await isCurrent() is asked, and a false
// answer ends the work as cancelled. That ends the waiting alone; no stop is sent to the service
// from here.
Future<ConnectionConfiguration> NativeConnectionGateway::prepareAndAwaitConfiguration(
    QString token, ConnectionPrepareRequest request, std::chrono::milliseconds deadline,
    IsCurrent isCurrent) {
  const LifetimeToken alive = guard_.token();
  // A fixed point in time, so that time spent in one step shortens the steps after it instead of
  // each getting the full span.
  const auto deadlineAt = scheduler_.now() + deadline;
  auto remaining = [this, deadlineAt] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadlineAt - scheduler_.now());
  };
  // Each step gets only what is left of the deadline.
  auto bounded = [&](auto work) -> decltype(work) {
    // Clamped at zero, since the difference turns negative once the deadline has passed.
    return withTimeout(scheduler_, std::move(work), std::max(remaining(), 0ms));
  };
  try {
    ConnectionOperation operation =
        co_await alive.guard(bounded(prepareConnection(token, request)));
    if (!isCurrent()) throw cancelled();
    while (operation.status == ConnectionOperationStatus::pending) {
      const auto wait = operation.retryAfterMs ? std::chrono::milliseconds(*operation.retryAfterMs)
                                               : kDefaultRetryAfter;
      // Another read would start at or after the deadline, so the rest is waited out and the
      // timeout raised. With 1500 ms left and a hint of 2000 ms it waits 1500 ms and fails without
      // a further request.
      if (remaining() <= wait) {
        co_await alive.guard(scheduler_.delay(std::max(remaining(), 0ms)));
        throw TimeoutError();
      }
      co_await alive.guard(scheduler_.delay(wait));
      // Asked again after the pause, before the next request, so an outdated attempt stops
      // polling.
      if (!isCurrent()) throw cancelled();
      operation = co_await alive.guard(bounded(readOperation(token, operation.operationId)));
      if (!isCurrent()) throw cancelled();
    }
    if (operation.status == ConnectionOperationStatus::failed) {
      // Status 200 is neutral in the mapping, which leaves the decision to the service code. The
      // code is set, because decodeOperation() requires it for a failed operation.
      throw failureForServiceCode(*operation.code, 200);
    }
    ConnectionConfiguration configuration =
        co_await alive.guard(bounded(readConfiguration(token, operation.operationId, request)));
    if (!isCurrent()) throw cancelled();
    co_return configuration;
  } catch (const TimeoutError&) {
    // Covers the timeouts of single requests and the one raised in the loop. Cancellations and
    // service failures have another type and pass unchanged.
    throw failure("connection.prepare_timeout");
  }
}

// Requests a stop and polls until the service reports it as stopped. If the first reply already
// says so, the loop is skipped and no read follows. As with the prepare, a single deadline spans
// the steps and isCurrent() is asked after each reply and after each regular pause.
Future<void> NativeConnectionGateway::stopAndAwaitStopped(QString token, QString operationId,
                                                          QString requestId,
                                                          std::int64_t generation,
                                                          std::chrono::milliseconds deadline,
                                                          IsCurrent isCurrent) {
  const LifetimeToken alive = guard_.token();
  const auto deadlineAt = scheduler_.now() + deadline;
  // The clamp is built in here, so each use below gets zero instead of a negative span.
  auto remaining = [this, deadlineAt] {
    return std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadlineAt - scheduler_.now()), 0ms);
  };
  try {
    ConnectionStopStatus status = co_await alive.guard(withTimeout(
        scheduler_, stopConnection(token, operationId, requestId, generation), remaining()));
    if (!isCurrent()) throw cancelled();
    while (status != ConnectionStopStatus::stopped) {
      // The pause between reads is fixed, as stop replies carry no hint. When no more than one
      // interval is left, the rest is waited out and the stop counts as unconfirmed.
      if (remaining() <= kStopReadInterval) {
        co_await alive.guard(scheduler_.delay(remaining()));
        throw TimeoutError();
      }
      co_await alive.guard(scheduler_.delay(kStopReadInterval));
      if (!isCurrent()) throw cancelled();
      status =
          co_await alive.guard(withTimeout(scheduler_, readStop(token, operationId), remaining()));
      if (!isCurrent()) throw cancelled();
    }
  } catch (const TimeoutError&) {
    // Says that no confirmation came in time, not that the stop was refused, so the connection may
    // still be stopping on the service.
    throw failure("connection.stop_pending");
  }
}

}  // namespace nuvrel::app

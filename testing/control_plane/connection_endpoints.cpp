// Device registration, nodes, connection operations, the routing catalog and the probe
// endpoints of the fake control plane.

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "testing/control_plane/control_plane_call.h"

namespace nuvrel::fake {
namespace {

// Upper bound for configurationRevision and generation in request bodies, the largest signed
// 32-bit value. The lower bound beside it is 1, so zero is out of range.
constexpr std::int64_t kMaxRevision = 2147483647;
// Applies when an entitlement states no device limit of its own.
constexpr int kDefaultDeviceLimit = 3;

// Shared by an unknown operation, another user's operation, the configuration of a stopped one and
// a stop that was not requested, so these cases look alike to the client. It returns the refusal,
// and the caller has to throw it.
Refusal notFound() {
  return Refusal(404, QStringLiteral("connection.not_found"),
                 QStringLiteral("No such connection operation."));
}

// The reason member is present even without a reason, as null, so the object keeps its shape.
Value nodeJson(const Node& node, bool native) {
  ValueList modes;
  for (const auto& mode : node.modes) modes.emplace_back(mode.toStdString());
  ValueMap object{{"nodeId", node.nodeId.toStdString()},
                  {"displayName", node.displayName.toStdString()},
                  {"region", node.region.toStdString()},
                  {"modes", std::move(modes)},
                  {"selectable", node.selectable},
                  {"reason", node.reason ? Value(node.reason->toStdString()) : Value(nullptr)}};
  // A native client needs the revision because openOperation refuses a request whose revision
  // differs from the node's.
  if (native) {
    object.set("configurationRevision", node.configurationRevision);
    object.set("latencyProbe",
               ValueMap{{"host", node.hostname.toStdString()}, {"port", node.port}});
  }
  return object;
}

}  // namespace

// Suggests the first selectable node in list order, or null if there is none. With nodes A (not
// selectable), B and C, the suggestion is B.
Value FakeControlPlane::nodesJson(bool native) const {
  ValueList list;
  Value suggested = nullptr;
  for (const auto& node : nodes_) {
    // Skipping comes before the suggestion, so a public caller is not pointed to a node missing
    // from its list.
    if (!native && !node.listedPublicly) continue;
    list.push_back(nodeJson(node, native));
    if (suggested.isNull() && node.selectable) suggested = node.nodeId.toStdString();
  }
  return ValueMap{{"nodes", std::move(list)}, {"suggestedNodeId", std::move(suggested)}};
}

HttpResponse FakeControlPlane::publicNodes(const Call& call) {
  forbidAuthorization(call);
  requirePlatform(call);
  requireEmptyBody(call);
  // Exactly one query item is allowed: platform=ios passes, while platform=ios&platform=macos has
  // two and is refused.
  const auto items = call.request.query.queryItems(QUrl::FullyDecoded);
  if (items.size() != 1 || items.front().first != QLatin1String("platform") ||
      (items.front().second != "macos" && items.front().second != "ios" &&
       items.front().second != "android")) {
    refuseField(QStringLiteral("platform"), QStringLiteral("a platform is required"));
  }
  return jsonReply(200, nodesJson(false));
}

// Registers this installation for the account, or refreshes the record it already has, and ties
// the session to that device. The body is checked before the idempotent step; entitlement,
// conflicts and the device limit are checked inside it, next to the changes they guard.
HttpResponse FakeControlPlane::deviceRegister(const Call& call) {
  Session& session = requireBearer(call);
  requirePlatform(call);
  const Value body = requireJsonObject(call);
  const auto object = requestDecoder().map(body).exactKeys(
      {"installationId", "platform", "appVersion", "deviceName"});
  // Registration takes macos alone, although publicNodes also answers for ios and android.
  static const QRegularExpression macos = anchoredRegex(QStringLiteral("macos"));
  const QString installationId = object.string("installationId", {.pattern = &uuidPattern()});
  const QString platform = object.string("platform", {.pattern = &macos});
  const QString appVersion = object.string("appVersion", {.pattern = &versionPattern()});
  const QString deviceName = object.string("deviceName", {.minChars = 1, .maxChars = 128});
  // A name of spaces meets the minimum length of one, so blankness needs its own check. The name
  // is later stored as sent, not trimmed.
  if (deviceName.trimmed().isEmpty()) {
    refuseField(QStringLiteral("deviceName"), QStringLiteral("must not be blank"));
  }
  const QString key = requireIdempotencyKey(call, QStringLiteral("device-register-"));
  const QString sessionId = session.sessionId;
  return idempotent(call, session.userId, key, [&, sessionId] {
    Account& account = accountOf(session);
    // Checked before the lookup, so an account without an entitlement is refused even for a device
    // it has already registered.
    if (!account.entitlement.allowsConnections()) {
      throw Refusal(403, QStringLiteral("device.entitlement_required"),
                    QStringLiteral("The account has no entitlement."));
    }
    Device* device = nullptr;
    int active = 0;
    // One pass does three jobs: it finds a conflict with another account, finds this account's own
    // record for the installation, and counts the account's active devices.
    for (auto& candidate : devices_) {
      if (candidate.installationId == installationId) {
        // The installation stays another account's only while that account is signed in on
        // it: after its sign-out, the next account of this Mac registers it afresh.
        if (candidate.userId != session.userId && candidate.isActive() &&
            hasLiveSession(candidate.userId)) {
          throw Refusal(409, QStringLiteral("connection.installation_conflict"),
                        QStringLiteral("The installation belongs to another account."));
        }
        if (candidate.userId == session.userId) device = &candidate;
      }
      if (candidate.userId == session.userId && candidate.isActive()) ++active;
    }
    // A revoked record is neither revived nor replaced by a second one, so this account cannot
    // register the installation again through this call.
    if (device && !device->isActive()) {
      throw Refusal(403, QStringLiteral("device.revoked"),
                    QStringLiteral("The device was revoked."));
    }
    if (!device) {
      // The limit applies to new records alone; a known device can register again with all slots
      // taken. With the default of 3, a new device passes at two active devices and is refused at
      // three.
      if (active >= account.entitlement.deviceLimit.value_or(kDefaultDeviceLimit)) {
        throw Refusal(409, QStringLiteral("connection.device_limit_reached"),
                      QStringLiteral("The account has no free device slot."));
      }
      Device created;
      created.deviceId = newUuid();
      created.userId = session.userId;
      created.installationId = installationId;
      created.registeredAt = now();
      created.commandIds = {newUuid()};
      created.credentialOperation = QStringLiteral("ensure");
      created.credentialGeneration = 1;
      created.credentialUpdatedAt = now();
      devices_.push_back(created);
      // Points at the stored copy and not at the local object, so that the updates below reach
      // devices_.
      device = &devices_.back();
    }
    // New and known devices meet here. Registering again refreshes the name, platform, version and
    // time of last contact, but keeps the device ID, command IDs and credential generation.
    device->displayName = deviceName;
    device->platform = platform;
    device->appVersion = appVersion;
    device->lastSeenAt = now();
    session.deviceId = device->deviceId;
    session.installationId = installationId;
    return jsonReply(200, ValueMap{{"deviceId", device->deviceId.toStdString()}});
  });
}

HttpResponse FakeControlPlane::deviceNodes(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  requireEmptyBody(call);
  const Device* device = findDevice(call.captures.value(0));
  // An unknown device and another account's device get the same answer. Ownership is tested before
  // revocation, so a revoked device of someone else also gives 404 and not 403.
  if (!device || device->userId != session.userId) {
    throw Refusal(404, QStringLiteral("connection.device_unavailable"),
                  QStringLiteral("No such device."));
  }
  if (!device->isActive()) {
    throw Refusal(403, QStringLiteral("device.revoked"), QStringLiteral("The device was revoked."));
  }
  return jsonReply(200, nodesJson(true));
}

// Creates the operation behind both ways of connecting. All refusals come before the first change
// of state, so a refused request starts no trial, stops no earlier connection and uses up no
// scripted failure; a new check belongs above the trial step. The result refers to the stored
// element in operations_.
Operation& FakeControlPlane::openOperation(const Session& session, const Value& body, bool opaque) {
  const auto object = requestDecoder().map(body).exactKeys(
      {"requestId", "deviceId", "nodeId", "mode", "configurationRevision", "installationId"});
  static const QRegularExpression modes = anchoredRegex(QStringLiteral("ai|full"));
  Operation operation;
  operation.requestId = object.string("requestId", {.pattern = &operationIdPattern()});
  operation.deviceId = object.string("deviceId", {.pattern = &uuidPattern()});
  operation.nodeId = object.string("nodeId", {.pattern = &uuidPattern()});
  operation.mode = object.string("mode", {.pattern = &modes});
  operation.configurationRevision = object.integer("configurationRevision", {1, kMaxRevision});
  operation.installationId = object.string("installationId", {.pattern = &uuidPattern()});

  Device* device = findDevice(operation.deviceId);
  if (!device || device->userId != session.userId) {
    throw Refusal(404, QStringLiteral("connection.device_unavailable"),
                  QStringLiteral("No such device."));
  }
  if (!device->isActive()) {
    throw Refusal(403, QStringLiteral("device.revoked"), QStringLiteral("The device was revoked."));
  }
  if (device->installationId != operation.installationId) {
    throw Refusal(409, QStringLiteral("connection.installation_conflict"),
                  QStringLiteral("The device belongs to another installation."));
  }
  const auto node = std::find_if(nodes_.begin(), nodes_.end(),
                                 [&](const Node& n) { return n.nodeId == operation.nodeId; });
  // A node that does not exist and one that is not selectable are refused alike.
  if (node == nodes_.end() || !node->selectable) {
    throw Refusal(409, QStringLiteral("connection.node_unavailable"),
                  QStringLiteral("The node cannot be used now."));
  }
  // The revision has to equal the node's present one. A client that listed the node at revision 4
  // is refused once the node is at 5, and has to read the list again.
  if (!node->modes.contains(operation.mode) ||
      node->configurationRevision != operation.configurationRevision) {
    throw Refusal(409, QStringLiteral("connection.configuration_incompatible"),
                  QStringLiteral("The node does not offer this configuration."));
  }
  Account& account = accountOf(session);
  if (!account.entitlement.allowsConnections()) {
    throw Refusal(403, QStringLiteral("device.entitlement_required"),
                  QStringLiteral("The account has no entitlement."));
  }
  // An account without a usage record is not held back here.
  if (account.usage && account.usage->exhausted()) {
    throw Refusal(403, QStringLiteral("quota.unallocated_bytes_exhausted"),
                  QStringLiteral("The period's traffic is used up."));
  }
  // The trial begins with the first accepted connection, not with device registration, and its
  // traffic period starts along with it.
  if (account.entitlement.isPendingTrial()) {
    account.entitlement = Entitlement::startedTrial(now());
    account.usage = Usage::trialPeriod(now());
  }
  // One connection per device: a new one supersedes what the device had.
  for (auto& earlier : operations_) {
    // Runs before the new operation is stored, which would otherwise be stopped as well.
    // Operations that have already stopped keep their original time. A superseded one no longer
    // delivers its configuration, and a stop request for it is answered with stopped at once.
    if (earlier.deviceId == device->deviceId && !earlier.stoppedAt) earlier.stoppedAt = now();
  }
  operation.operationId = newUuid();
  operation.userId = session.userId;
  // Raised before use, so each operation on a device gets a number one above the last.
  // connectionStop compares it to tell the connections apart.
  operation.generation = ++device->connectionGeneration;
  // An opaque connect returns its configuration in the same reply and so is ready at once; the
  // other kind is ready after the configured preparation time.
  operation.readyAt = opaque ? now() : now().addMSecs(options_.preparationTime.count());
  operation.credential = newUuid();
  operation.opaque = opaque;
  // Each operation takes at most one scripted failure, in queue order. The operation is stored all
  // the same, and the failure shows when its outcome is read or, for an opaque connect, in the
  // direct reply.
  if (!preparationFailures_.empty()) {
    operation.failureCode = preparationFailures_.front();
    preparationFailures_.pop_front();
  }
  device->lastSeenAt = now();
  operations_.push_back(std::move(operation));
  return operations_.back();
}

HttpResponse FakeControlPlane::connectionPrepare(const Call& call) {
  return preparation(call, requireBearer(call), false);
}

// Common path of connectionPrepare and vpnConnect, which differ in the opaque flag: one answers
// 202 with an ID to poll, the other 200 with the configuration itself.
HttpResponse FakeControlPlane::preparation(const Call& call, const Session& session, bool opaque) {
  requirePlatform(call);
  const Value body = requireJsonObject(call);
  const QString key = requireIdempotencyKey(call, QStringLiteral("connection-prepare-"));
  return idempotent(call, session.userId, key, [&] {
    const Operation& operation = openOperation(session, body, opaque);
    // The reply is pending even if a failure is already set; the client learns of it from
    // operationRead once the preparation time has passed.
    if (!opaque) {
      return jsonReply(202, ValueMap{{"operationId", operation.operationId.toStdString()},
                                     {"status", "pending"}});
    }
    // The opaque connect answers at once, so a scripted failure is its answer.
    if (operation.failureCode) {
      // By now the operation is stored and the device's earlier connection has been stopped, so a
      // failed opaque connect still ends the old one.
      throw Refusal(409, *operation.failureCode, QStringLiteral("The preparation failed."));
    }
    return jsonReply(200, deliveredConfiguration(operation));
  });
}

// The user ID is part of the match, so an operation of another user is reported as not found. The
// result refers to the stored element, and changes made through it last.
Operation& FakeControlPlane::operationOf(const Call& call, const Session& session) {
  const QString operationId = call.captures.value(0);
  for (auto& operation : operations_) {
    if (operation.operationId == operationId && operation.userId == session.userId) {
      return operation;
    }
  }
  throw notFound();
}

HttpResponse FakeControlPlane::operationRead(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  requireEmptyBody(call);
  const Operation& operation = operationOf(call, session);
  ValueMap reply{{"operationId", operation.operationId.toStdString()}};
  // Progress is worked out from the clock at each read, and nothing has to run in the background.
  // Zero or less means the preparation is over, and a scripted failure is not revealed before
  // then.
  const qint64 left = now().msecsTo(operation.readyAt);
  if (left > 0) {
    reply.set("status", "pending");
    // The suggested wait is kept between 100 ms and 5 s: 30 ms left gives 100, 1200 gives 1200 and
    // 12000 gives 5000.
    reply.set("retryAfterMs", std::clamp<std::int64_t>(left, 100, 5000));
  } else if (operation.failureCode) {
    reply.set("status", "failed");
    reply.set("code", operation.failureCode->toStdString());
  } else {
    reply.set("status", "succeeded");
  }
  return jsonReply(200, reply);
}

Value FakeControlPlane::configurationJson(const Operation& operation) const {
  const auto node = std::find_if(nodes_.begin(), nodes_.end(),
                                 [&](const Node& n) { return n.nodeId == operation.nodeId; });
  // The node may be gone from the list since the operation was opened; a loopback host and port
  // 443 then keep the reply in its full shape.
  const QString hostname = node == nodes_.end() ? QStringLiteral("127.0.0.2") : node->hostname;
  const int port = node == nodes_.end() ? 443 : node->port;
  // The REALITY public key is fixed per node so that two reads of one node agree.
  const Bytes publicKey = sha256(operation.nodeId.toStdString());
  // The credential, revision, mode and generation come from the stored operation, so repeated
  // reads agree on them. Host and port come from the node list as it is now.
  return ValueMap{{"operationId", operation.operationId.toStdString()},
                  {"generation", operation.generation},
                  {"configurationRevision", operation.configurationRevision},
                  {"nodeId", operation.nodeId.toStdString()},
                  {"mode", operation.mode.toStdString()},
                  {"node", ValueMap{{"hostname", hostname.toStdString()}, {"port", port}}},
                  {"transport", ValueMap{{"credential", operation.credential.toStdString()},
                                         {"protocol", "vless_reality"},
                                         {"publicKey", base64UrlEncode(publicKey)},
                                         {"serverName", "edge.nuvrel.test"},
                                         {"shortId", "6ba85179e30d4fc2"}}}};
}

// Applies at most one queued corruption to each delivery, on a fresh copy of the JSON. The
// operation stays intact, so the next read is correct again unless another corruption is queued.
Value FakeControlPlane::deliveredConfiguration(const Operation& operation) {
  Value configuration = configurationJson(operation);
  if (!configurationCorruptions_.empty()) {
    // Moved out before pop_front, which destroys the queued element; a reference to it would
    // dangle when the edit runs.
    const auto edit = std::move(configurationCorruptions_.front());
    configurationCorruptions_.pop_front();
    edit(configuration.asMap());
  }
  return configuration;
}

HttpResponse FakeControlPlane::configurationRead(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  requireEmptyBody(call);
  const Operation& operation = operationOf(call, session);
  if (now() < operation.readyAt) {
    throw Refusal(409, QStringLiteral("connection.not_ready"),
                  QStringLiteral("The connection is still being prepared."));
  }
  // The client gets a general code here; the scripted one is reported by operationRead. The order
  // matters: a failure counts only once the operation is ready, and it is tested before the stop.
  if (operation.failureCode) {
    throw Refusal(409, QStringLiteral("connection.configuration_unavailable"),
                  QStringLiteral("The preparation failed."));
  }
  if (operation.stoppedAt) throw notFound();
  return jsonReply(200, deliveredConfiguration(operation));
}

HttpResponse FakeControlPlane::vpnConnect(const Call& call) {
  const Session& session = requireBearer(call);
  // Other kinds of session are turned away before the body is read; they connect through
  // connectionPrepare instead.
  if (session.kind != Session::Kind::kOpaque) {
    throw Refusal(401, QStringLiteral("authentication.device_session_required"),
                  QStringLiteral("A device session is required."));
  }
  return preparation(call, session, true);
}

HttpResponse FakeControlPlane::connectionStop(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  const Value body = requireJsonObject(call);
  const auto object = requestDecoder().map(body).exactKeys({"requestId", "generation"});
  const QString requestId = object.string("requestId", {.pattern = &operationIdPattern()});
  const std::int64_t generation = object.integer("generation", {1, kMaxRevision});
  Operation& operation = operationOf(call, session);
  const auto header = call.request.header("idempotency-key");
  // The key is derived from the operation: an ID beginning 3b241101-e2bb gives
  // connection-stop-3b241101e2bb and so on. The ID is copied first because remove changes the
  // string it is called on.
  const QString expected =
      QStringLiteral("connection-stop-") + QString(operation.operationId).remove(QLatin1Char('-'));
  if (!header || QString::fromLatin1(*header) != expected) {
    refuseField(QStringLiteral("idempotency-key"), QStringLiteral("must name the operation"));
  }
  return idempotent(call, session.userId, expected, [&] {
    // Both values have to match the stored operation, so a stop meant for another connection does
    // not end this one.
    if (operation.requestId != requestId || operation.generation != generation) {
      throw Refusal(409, QStringLiteral("connection.source_stale"),
                    QStringLiteral("The request does not name this connection."));
    }
    // The first request sets the time and later ones leave it alone, so repeating a stop does not
    // delay its end. It is also set for an operation that was superseded, which lets stopRead
    // answer for it.
    if (!operation.stopRequestedAt) operation.stopRequestedAt = now();
    if (operation.stoppedAt) return jsonReply(200, ValueMap{{"status", "stopped"}});
    return jsonReply(202, ValueMap{{"status", "stopping"}});
  });
}

HttpResponse FakeControlPlane::stopRead(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  requireEmptyBody(call);
  Operation& operation = operationOf(call, session);
  if (!operation.stopRequestedAt) throw notFound();
  // The stop completes when a read finds it due. With a stop time of 2000 ms, a read after 1999 ms
  // says stopping and one after 2000 ms says stopped. Until such a read stoppedAt stays empty, and
  // configurationRead can still deliver the configuration.
  if (!operation.stoppedAt &&
      now() >= operation.stopRequestedAt->addMSecs(options_.stopTime.count())) {
    operation.stoppedAt = now();
  }
  return jsonReply(200, ValueMap{{"status", operation.stoppedAt ? "stopped" : "stopping"}});
}

HttpResponse FakeControlPlane::routingCatalog(const Call& call) {
  forbidAuthorization(call);
  requirePlatform(call);
  requireEmptyBody(call);
  return HttpResponse::json(200, routingCatalog_);
}

HttpResponse FakeControlPlane::healthLive(const Call& call) {
  // The connection check sends no credentials; one that does is a fault worth seeing.
  forbidAuthorization(call);
  // The platform is not required here, unlike in publicNodes and routingCatalog.
  requireEmptyBody(call);
  return jsonReply(200, ValueMap{{"status", "ok"}});
}

HttpResponse FakeControlPlane::vpnProbe(const Call& call) {
  forbidAuthorization(call);
  requireEmptyBody(call);
  // 32 lower-case hex digits, which is 16 bytes; upper case is refused.
  static const QRegularExpression nonce = anchoredRegex(QStringLiteral("[0-9a-f]{32}"));
  const QUrlQuery& query = call.request.query;
  const auto items = query.queryItems(QUrl::FullyDecoded);
  const QString sent = query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded);
  const QString nodeId = query.queryItemValue(QStringLiteral("nodeId"), QUrl::FullyDecoded);
  // Three items in total, with each of the three names holding a valid value, leaves no room for
  // an extra or repeated parameter.
  if (items.size() != 3 || !nonce.match(sent).hasMatch() ||
      !uuidPattern().match(nodeId).hasMatch() ||
      query.queryItemValue(QStringLiteral("schemaVersion")) != QLatin1String("1")) {
    refuseField(QStringLiteral("query"), QStringLiteral("nonce, nodeId and schemaVersion 1"));
  }
  const auto node =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.nodeId == nodeId; });
  if (node == nodes_.end()) {
    throw Refusal(404, QStringLiteral("connection.node_unavailable"),
                  QStringLiteral("No such node."));
  }
  // reason is optional, and an empty one does not equal the text, so a node without a reason
  // passes. So does one that has some other reason.
  if (node->reason == QStringLiteral("unhealthy")) {
    throw Refusal(503, QStringLiteral("connection.node_unhealthy"),
                  QStringLiteral("The node is unhealthy."));
  }
  // The prefix has 17 characters, and 17 + 1007 makes a payload of exactly 1024 bytes.
  const std::string payload = "nuvrel-vpn-probe:" + std::string(1007, 'x');
  return jsonReply(200, ValueMap{{"schemaVersion", 1},
                                 {"nonce", sent.toStdString()},
                                 {"magic", "nuvrel-vpn-probe"},
                                 {"egressMatch", "unknown"},
                                 {"payload", payload}});
}

}  // namespace nuvrel::fake

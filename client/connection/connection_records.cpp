/*
 * Holds the lookups, identifier checks and summaries behind the connection records. The UUID
 * patterns accept lower case only, so one identifier has one spelling and plain string comparison
 * is enough to match it. The node lookups share one template, the enrollment summary reduces a
 * node list to counts and the current selection, and sessionTokenKey derives a session's identity
 * from its token without keeping the secret.
 */
#include "client/connection/connection_records.h"

#include <QRegularExpression>
#include <algorithm>

namespace nuvrel::app {

namespace {

// Returns the first match, or null when there is none. The pointer refers into the vector, so it
// is valid only while that vector lives and is not changed.
template <class Node>
const Node* findNode(const std::vector<Node>& nodes, const QString& nodeId) {
  const auto it =
      std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.nodeId == nodeId; });
  return it == nodes.end() ? nullptr : &*it;
}

bool hasMode(const std::vector<TunnelRoutingMode>& modes, TunnelRoutingMode mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// Lower case, and not the all-zero UUID.
bool isKeyUuid(const QString& text) {
  return isLowerCaseUuid(text) && text != QLatin1String("00000000-0000-0000-0000-000000000000");
}

}  // namespace

bool isLowerCaseUuid(const QString& text) {
  // The pattern is compiled once and reused. Anchoring makes it cover the whole text, so a UUID
  // inside a longer string does not match.
  static const QRegularExpression regex(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  return regex.match(text).hasMatch();
}

bool isLowerCaseUuidV4(const QString& text) {
  // Adds the version and variant digits to the plain check: the third group must start with 4 and
  // the fourth with 8, 9, a or b. A third group of "1c1b" passes isLowerCaseUuid but fails here.
  static const QRegularExpression regex(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  return regex.match(text).hasMatch();
}

bool GuestNodeSummary::supports(TunnelRoutingMode mode) const { return hasMode(modes, mode); }
bool NativeNodeSummary::supports(TunnelRoutingMode mode) const { return hasMode(modes, mode); }

const GuestNodeSummary* GuestNodeInventory::find(const QString& nodeId) const {
  return findNode(nodes, nodeId);
}

const NativeNodeSummary* NativeNodeInventory::find(const QString& nodeId) const {
  return findNode(nodes, nodeId);
}

EnrollmentDiagnostics enrollmentDiagnostics(const NativeDeviceEnrollment& enrollment) {
  EnrollmentDiagnostics diagnostics;
  diagnostics.nodeCount = static_cast<std::int64_t>(enrollment.nodes.size());
  diagnostics.selectableCount = std::count_if(enrollment.nodes.begin(), enrollment.nodes.end(),
                                              [](const auto& node) { return node.selectable; });
  // Without a selection these fields keep their defaults, so a reader can tell no selection from a
  // selected node that is unavailable.
  if (enrollment.selectedNode.has_value()) {
    diagnostics.selectedNodeId = enrollment.selectedNode->nodeId;
    diagnostics.selectedConfigurationRevision = enrollment.selectedNode->configurationRevision;
    diagnostics.selectedAvailable = enrollment.selectedNode->selectable;
  }
  return diagnostics;
}

EnrollmentDiagnostics enrollmentDiagnostics(const SharedEnrollment& enrollment) {
  // A null enrollment gives the same default summary as one that holds nothing.
  return enrollment ? enrollmentDiagnostics(*enrollment) : EnrollmentDiagnostics{};
}

ConnectionConfiguration::ConnectionConfiguration(
    QString operationId, std::int64_t generation, std::int64_t configurationRevision,
    QString nodeId, TunnelRoutingMode mode, ConnectionNodeAddress node,
    std::variant<RealityTransport, WebSocketTransport> transport, QString credential)
    : operationId_(std::move(operationId)),
      generation_(generation),
      configurationRevision_(configurationRevision),
      nodeId_(std::move(nodeId)),
      mode_(mode),
      node_(std::move(node)),
      transport_(std::move(transport)),
      credential_(std::move(credential)) {}

QString ConnectionConfiguration::toString() const {
  // The text leaves out the credential, the operation id, and the node's id and address, so it can
  // be logged without them. Keep new sensitive fields out of it.
  return QStringLiteral("ConnectionConfiguration(generation: %1, revision: %2, mode: %3, %4)")
      .arg(generation_)
      .arg(configurationRevision_)
      .arg(nameOf(mode_), std::holds_alternative<RealityTransport>(transport_)
                              ? QStringLiteral("vless_reality")
                              : QStringLiteral("vless_ws_tls"));
}

std::optional<SessionTokenKey> sessionTokenKey(const ConnectionSession& session) {
  static const QRegularExpression secret(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  // An n3 token is carried as the id token; in other sessions the refresh token is the one
  // examined.
  const QString& token =
      session.idToken.startsWith(QLatin1String("n3.")) ? session.idToken : session.refreshToken;
  // The size is checked before splitting, which bounds the work on odd input. A well-formed token
  // needs just 120 bytes: 2 + 36 + 36 + 43 and three dots.
  if (token.toUtf8().size() > 256) return std::nullopt;
  const QStringList parts = token.split(QLatin1Char('.'));
  // An empty token splits into one empty part, so a session without a usable token ends here with
  // no key.
  if (parts.size() != 4) return std::nullopt;
  if (parts[0] != QLatin1String("n2") && parts[0] != QLatin1String("n3")) return std::nullopt;
  if (!isKeyUuid(parts[1]) || !isKeyUuid(parts[2])) return std::nullopt;
  if (!secret.match(parts[3]).hasMatch()) return std::nullopt;
  // The prefix and the secret are left out, so two tokens that differ only in their secret, as
  // after a refresh that keeps both UUIDs, give the same key.
  return SessionTokenKey{parts[1], parts[2]};
}

}  // namespace nuvrel::app

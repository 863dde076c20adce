/*
 * Holds the latest accepted snapshot and decides from it, together with the host's own tunnel
 * state, which action may go out. After begin names a session, update lets in newer snapshots of
 * that session, and actionPayload asks allows, marks the action pending and builds the message.
 * While one is pending, allows refuses everything until finishAction gets the matching generation
 * or a session begins or ends; a new snapshot does not lift that block.
 */
#include "host/shell/status_bar_popover_presentation.h"

namespace nuvrel::host {
namespace {

using State = StatusBarConnectionState;

}  // namespace

void StatusBarPopoverPresentation::restart() {
  snapshot_.reset();
  actionPending_ = false;
  // Moving the generation on makes a completion from before the restart stale, so it cannot clear
  // the pending flag of a later action.
  ++actionGeneration_;
}

void StatusBarPopoverPresentation::begin(const std::string& session) {
  if (session.empty()) return;
  session_ = session;
  restart();
}

void StatusBarPopoverPresentation::end(const std::string& session) {
  if (!session_ || *session_ != session) return;
  session_.reset();
  restart();
}

bool StatusBarPopoverPresentation::update(const Value& arguments) {
  std::optional<StatusBarPopoverSnapshot> next = StatusBarPopoverSnapshot::fromArguments(arguments);
  if (!next || !session_ || next->session() != *session_) return false;
  // Epoch outranks revision: after epoch 1, revision 9, the pair 2, 0 is taken, while a repeated
  // 1, 9 is dropped.
  const bool newer =
      !snapshot_ || next->epoch() > snapshot_->epoch() ||
      (next->epoch() == snapshot_->epoch() && next->revision() > snapshot_->revision());
  if (!newer) return false;
  snapshot_ = std::move(next);
  return true;
}

QString StatusBarPopoverPresentation::primaryAction() const {
  if (!snapshot_) return QStringLiteral("connect");
  // The snapshot's own text wins over the native state. If it names neither connect nor
  // disconnect, allows refuses both, because it compares them with this result.
  if (const Value* action = snapshot_->find("primaryAction", Value::Type::String))
    return QString::fromStdString(action->asString());
  return nativeState_ == State::kConnected ? QStringLiteral("disconnect")
                                           : QStringLiteral("connect");
}

bool StatusBarPopoverPresentation::snapshotMatchesNativeState() const {
  if (!snapshot_) return false;
  const QString status = snapshot_->string("tunnelStatus");
  switch (nativeState_) {
    case State::kDisconnected:
      return status == QLatin1String("disconnected") || status == QLatin1String("failed");
    case State::kConnecting:
      return status == QLatin1String("connecting") || status == QLatin1String("reconnecting");
    case State::kConnected:
      return status == QLatin1String("connected");
    case State::kDisconnecting:
      return status == QLatin1String("disconnecting");
    // No status matches an unavailable tunnel, so connect, disconnect, selectMode and selectNode
    // are all refused then; manage and usage depend on the snapshot alone.
    case State::kUnavailable:
      break;
  }
  return false;
}

bool StatusBarPopoverPresentation::allows(const QString& action,
                                          const std::optional<QString>& value) const {
  if (!snapshot_ || actionPending_) return false;
  const StatusBarPopoverSnapshot& s = *snapshot_;
  const QString primary = primaryAction();
  // Status "failed" counts as settled too, as it matches kDisconnected, so mode and node can still
  // be changed after a failure.
  const bool settled = snapshotMatchesNativeState() && nativeState_ == State::kDisconnected;
  if (action == QLatin1String("cancelUpdateRecovery"))
    return primary == action && s.boolean("updateRecoveryPending") && s.boolean("primaryEnabled");
  if (action == QLatin1String("manage")) return s.boolean("showManage");
  if (action == QLatin1String("usage")) return s.boolean("showUsage");
  if (action == QLatin1String("connect"))
    return primary == action && settled && s.boolean("primaryEnabled");
  if (action == QLatin1String("disconnect")) {
    if (primary != action || !snapshotMatchesNativeState() || !s.boolean("primaryEnabled"))
      return false;
    const QString status = s.string("tunnelStatus");
    return nativeState_ == State::kConnected ||
           (nativeState_ == State::kDisconnected && status == QLatin1String("failed")) ||
           (nativeState_ == State::kConnecting && status == QLatin1String("reconnecting"));
  }
  if (action == QLatin1String("selectMode")) {
    if (!settled || !s.boolean("modeEnabled")) return false;
    return value == QLatin1String("ai") ||
           (value == QLatin1String("full") && s.boolean("fullEnabled"));
  }
  if (action == QLatin1String("selectNode")) {
    if (!settled || !s.boolean("nodeEnabled")) return false;
    const Value* nodes = s.find("nodes", Value::Type::List);
    if (!nodes) return false;
    for (const Value& node : nodes->asList()) {
      if (!node.isMap()) continue;
      const Value* id = node.get("id");
      const Value* enabled = node.get("enabled");
      const std::optional<QString> text =
          id && id->isString() ? std::optional(QString::fromStdString(id->asString()))
                               : std::nullopt;
      // The id is tested for presence first: an entry without a string id would otherwise equal a
      // missing value and let the action through. A disabled match does not end the search.
      if (text && text == value && enabled && enabled->isBool() && enabled->asBool()) return true;
    }
    return false;
  }
  return false;
}

std::optional<ValueMap> StatusBarPopoverPresentation::actionPayload(
    const QString& action, const std::optional<QString>& value) {
  if (!snapshot_ || !allows(action, value)) return std::nullopt;
  actionPending_ = true;
  // Read actionGeneration only after this call and pass that number to finishAction. Starting from
  // 4, the action gets 5; finishAction(5) moves on to 6, so a second finishAction(5) returns
  // false.
  ++actionGeneration_;
  ValueMap payload{{"session", snapshot_->session()},
                   {"epoch", snapshot_->epoch()},
                   {"revision", snapshot_->revision()},
                   {"action", action.toStdString()}};
  if (value) payload.set("value", value->toStdString());
  return payload;
}

bool StatusBarPopoverPresentation::finishAction(std::int64_t generation) {
  if (generation != actionGeneration_) return false;
  actionPending_ = false;
  ++actionGeneration_;
  return true;
}

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "host/shell/status_bar_popover_snapshot.h"
#include "host/tunnel_platform/status_bar_traffic.h"

namespace nuvrel::host {

// Between the UI application's presentations and the popover: which snapshot stands, which
// actions it and the host's own tunnel reading allow, and that one action at most is out.
class StatusBarPopoverPresentation {
 public:
  // A new session (also the same one again): no snapshot, nothing pending.
  void begin(const std::string& session);
  // Ends the current session only; a late end of an older one is ignored.
  void end(const std::string& session);
  // Keeps the snapshot when it parses, is of the current session and is newer.
  bool update(const Value& arguments);

  QString primaryAction() const;
  bool allows(const QString& action, const std::optional<QString>& value = std::nullopt) const;
  // The "statusBarAction" argument, marking the action pending; none when not allowed.
  std::optional<ValueMap> actionPayload(const QString& action,
                                        const std::optional<QString>& value = std::nullopt);
  bool snapshotMatchesNativeState() const;
  // Ends the pending action when `generation` is still current.
  bool finishAction(std::int64_t generation);

  const std::optional<std::string>& session() const { return session_; }
  const std::optional<StatusBarPopoverSnapshot>& snapshot() const { return snapshot_; }
  StatusBarConnectionState nativeState() const { return nativeState_; }
  void setNativeState(StatusBarConnectionState state) { nativeState_ = state; }
  bool actionPending() const { return actionPending_; }
  std::int64_t actionGeneration() const { return actionGeneration_; }

 private:
  void restart();

  std::optional<std::string> session_;
  std::optional<StatusBarPopoverSnapshot> snapshot_;
  StatusBarConnectionState nativeState_ = StatusBarConnectionState::kUnavailable;
  bool actionPending_ = false;
  std::int64_t actionGeneration_ = 0;
};

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <optional>

#include "client/l10n/app_localizations.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

// The one decision of the primary connection control: status line, connect or disconnect,
// label, enabled, busy and the preparation step. Built alike by the connection page, the
// menu-bar surface and the shell's post-sign-in continuation.
class ConnectionActionPolicy {
 public:
  struct Inputs {
    view::TunnelControlState state;
    bool nodeSelectionPending = false;
    bool deviceLimitReached = false;
    bool signedOut = false;
    bool routingPending = false;
    bool routingReady = false;
    bool fullModeAllowed = false;
    std::optional<view::CustomerUsage> usage;
    bool usageKnown = false;
  };

  explicit ConnectionActionPolicy(Inputs inputs);

  const view::TunnelControlState state;
  const bool routingPending;

  const bool usageExhausted;
  const bool protectedConnectionAvailable;
  const bool disconnectAction;
  const bool setupActionEnabled;
  const TunnelRoutingMode displayedRoutingMode;
  const bool canConnect;
  const bool loginAction;
  const bool actionEnabled;
  const std::optional<MessageId> preparationStepKey;
  const bool buttonBusy;

  QString statusLabel(const AppLocalizations& catalogue) const;
  QString primaryActionLabel(const AppLocalizations& catalogue) const;
};

// What pressing the primary control does; exactly one.
enum class PrimaryAction {
  nothing,
  disconnect,
  signIn,
  continueExtensionSetup,
  refreshExtensionStatus,
  connect
};

// `deviceLimitReachedNow` is the device state read at the moment of the press.
PrimaryAction primaryActionFor(const ConnectionActionPolicy& policy, bool deviceLimitReachedNow);

// The post-sign-in continuation's choice with the same policy (built with signedOut false):
// nothing unless the control is enabled and does not disconnect.
PrimaryAction continuationActionFor(const ConnectionActionPolicy& policy);

}  // namespace nuvrel::app

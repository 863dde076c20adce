// What a failed attempt of TunnelControlCubit shows and records, and the text of the state's
// message.
#include <algorithm>

#include "client/connection/tunnel_control_cubit_internal.h"
#include "client/diagnostics/connection_event_schema.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {
namespace tunnel_control_cubit_internal {

FailureFacts factsOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& error) {
    // A state error carries a sentence, not a code the screens could show.
    return {std::nullopt, error.message()};
  } catch (const Failure& error) {
    return {QString::fromStdString(error.code()), error.message()};
  } catch (...) {
    return {};
  }
}

namespace {

bool isOwnSchemaCode(const QString& code) {
  const auto& own = ConnectionEventSchema::ownCodes();
  const std::string text = code.toStdString();
  return std::find(own.begin(), own.end(), text) != own.end();
}

}  // namespace

// The message a failed connect shows.
Message messageFor(const FailureFacts& facts, const QString& stage) {
  if (!facts.code) return {QStringLiteral("startTunnelFailed"), std::nullopt};
  const QString& code = *facts.code;
  if (code == QLatin1String("routing.selection_unavailable")) {
    return {QStringLiteral("reviewWebsiteChoices"), std::nullopt};
  }
  if (code == QLatin1String("connection.stop_pending")) {
    return {QStringLiteral("waitPreviousStop"), std::nullopt};
  }
  if (code == QLatin1String("connection.local_stop_required")) {
    return {QStringLiteral("confirmTunnelStoppedFailed"), std::nullopt};
  }
  if (code == QLatin1String("connection.login_required") ||
      code == QLatin1String("connection.owner_changed") ||
      code.startsWith(QLatin1String("authentication.")) ||
      code == QLatin1String("auth.invalid_session")) {
    return {QStringLiteral("signInAgainDevice"), std::nullopt};
  }
  // Stored data that was damaged (set aside by the host) or a full disk: not a permission or
  // network problem, and the message says so.
  if (code == QLatin1String("connection.native_invalid")) {
    return {QStringLiteral("storedDataDamaged"), std::nullopt};
  }
  if (facts.message == QLatin1String(kStorageFullMessage)) {
    return {QStringLiteral("diskFull"), std::nullopt};
  }
  if (code == QLatin1String("connection.native_unavailable") &&
      stage == QLatin1String("tunnelStart")) {
    return {QStringLiteral("vpnPermissionRequired"), std::nullopt};
  }
  if ((code == QLatin1String("vpn.conflict") || code == QLatin1String("connection.conflict")) &&
      facts.message == QLatin1String("Another VPN is active.")) {
    return {QStringLiteral("anotherVpnActive"), std::nullopt};
  }
  if (code == QLatin1String("vpn.configuration_permission_unavailable")) {
    return {QStringLiteral("vpnConfigurationPermissionUnavailable"), std::nullopt};
  }
  const QString kept = isOwnSchemaCode(code) ? code : safeRuntimeConnectFailureCode(code);
  return {QStringLiteral("tunnelStartFailedCode"), kept};
}

// Host codes outside the accepted ones are kept for the message and recorded as "unknown".
QString recordedCode(const std::exception_ptr& failure) {
  const FailureFacts facts = factsOf(failure);
  return facts.code ? *facts.code : QStringLiteral("unknown");
}

}  // namespace tunnel_control_cubit_internal

std::optional<QString> TunnelControlState::errorMessage(const TunnelMessageTexts& texts) const {
  if (!errorMessageKey) return std::nullopt;
  if (*errorMessageKey == QLatin1String("tunnelStartFailedCode") && errorMessageParameter &&
      texts.tunnelStartFailedCode) {
    return texts.tunnelStartFailedCode(*errorMessageParameter);
  }
  if (!texts.ui) return std::nullopt;
  return texts.ui(*errorMessageKey);
}

}  // namespace nuvrel::app

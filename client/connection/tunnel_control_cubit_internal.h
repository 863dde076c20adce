// What the tunnel control cubit's sources share: the attempt outcomes, the tunnel status
// groups and the reading of a failed attempt. Only those sources include this header.
#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <utility>

#include "client/connection/tunnel_control_cubit.h"

namespace nuvrel::app::tunnel_control_cubit_internal {

inline const QString kSucceeded = QStringLiteral("succeeded");
inline const QString kFailed = QStringLiteral("failed");
inline const QString kSuperseded = QStringLiteral("superseded");

inline bool isUp(TunnelStatus status) {
  return status == TunnelStatus::connecting || status == TunnelStatus::connected ||
         status == TunnelStatus::reconnecting;
}

inline bool isHeld(TunnelStatus status) {
  return status == TunnelStatus::connected || status == TunnelStatus::reconnecting;
}

struct FailureFacts {
  std::optional<QString> code;
  QString message;
};

inline TunnelControlCubit::AttemptEnd ended(QString outcome, QString code = QStringLiteral("ok")) {
  return {std::move(outcome), std::move(code)};
}

struct Message {
  QString key;
  std::optional<QString> parameter;
};

FailureFacts factsOf(const std::exception_ptr& failure);
Message messageFor(const FailureFacts& facts, const QString& stage);
QString recordedCode(const std::exception_ptr& failure);

}  // namespace nuvrel::app::tunnel_control_cubit_internal

namespace nuvrel::app {

using namespace tunnel_control_cubit_internal;

}  // namespace nuvrel::app

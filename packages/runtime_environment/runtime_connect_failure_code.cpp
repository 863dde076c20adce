/*
 * Reduces failure codes to a fixed list before they are put into diagnostic text. Both message
 * builders pass their code through the same filter, which looks it up in a set made from the
 * public list, so adding a code to that list is enough to let it through. Stage names are not
 * filtered and appear as the caller gave them.
 */
#include "packages/runtime_environment/runtime_connect_failure_code.h"

#include <QSet>

namespace nuvrel::app {

const QStringList& runtimeConnectFailureCodes() {
  static const QStringList codes = {
      QStringLiteral("connection.access_denied"),
      QStringLiteral("connection.device_revoked"),
      QStringLiteral("connection.cancelled"),
      QStringLiteral("connection.catalog_unavailable"),
      QStringLiteral("connection.conflict"),
      QStringLiteral("connection.device_limit_reached"),
      QStringLiteral("connection.installation_conflict"),
      QStringLiteral("connection.install_failed"),
      QStringLiteral("connection.local_stop_required"),
      QStringLiteral("connection.login_required"),
      QStringLiteral("connection.material_invalid"),
      QStringLiteral("connection.native_invalid"),
      QStringLiteral("connection.native_unavailable"),
      QStringLiteral("connection.native_start_failed"),
      QStringLiteral("connection.native_start_pending"),
      QStringLiteral("connection.node_unavailable"),
      QStringLiteral("connection.not_found"),
      QStringLiteral("connection.not_prepared"),
      QStringLiteral("connection.not_ready"),
      QStringLiteral("connection.owner_changed"),
      QStringLiteral("connection.prepare_timeout"),
      QStringLiteral("connection.request_invalid"),
      QStringLiteral("connection.response_invalid"),
      QStringLiteral("connection.stop_pending"),
      QStringLiteral("connection.start_failed"),
      QStringLiteral("connection.unavailable"),
      QStringLiteral("auth.invalid_session"),
      QStringLiteral("auth.unavailable"),
      QStringLiteral("auth.cleanup_pending"),
      QStringLiteral("authentication.token_invalid"),
      QStringLiteral("authentication.required"),
      QStringLiteral("device.not_registered"),
      QStringLiteral("device.revoked"),
      QStringLiteral("device.unavailable"),
      QStringLiteral("policy.invalid"),
      QStringLiteral("policy.untrusted"),
      QStringLiteral("routing.selection_changed"),
      QStringLiteral("routing.selection_unavailable"),
  };
  return codes;
}

QString safeRuntimeConnectFailureCode(const QString& code) {
  // Built once, on the first call, from the list above; later calls cost one hash lookup.
  static const QSet<QString> kept(runtimeConnectFailureCodes().cbegin(),
                                  runtimeConnectFailureCodes().cend());
  // The match is exact and case-sensitive: "auth.unavailable" is kept, while "Auth.unavailable",
  // an empty code or a code with extra text after it becomes "unknown".
  return kept.contains(code) ? code : QStringLiteral("unknown");
}

QString safeBootstrapDiagnostic(const std::optional<QString>& stageName, const QString& code) {
  // Both values go into one arg() call, which substitutes them in a single pass. With chained
  // calls, a stage containing "%2" would have taken the code's place. An absent stage becomes
  // "bootstrap", but a present empty one stays empty.
  return QStringLiteral("stage=%1 code=%2")
      .arg(stageName.value_or(QStringLiteral("bootstrap")), safeRuntimeConnectFailureCode(code));
}

std::optional<QString> safeConnectionDiagnostic(bool visible, const QString& code,
                                                const QString& stage) {
  // Returns before any text is built, so with diagnostics hidden the caller gets no value rather
  // than an empty string.
  if (!visible) return std::nullopt;
  return QStringLiteral("nuvrel.connect.failure stage=%1 code=%2")
      .arg(stage, safeRuntimeConnectFailureCode(code));
}

}  // namespace nuvrel::app

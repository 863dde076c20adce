/*
 * Converts the sign-out record to and from the map that is stored, writing each phase by name.
 * Reading is strict: any rejected member raises AuthFailure, so a damaged record cannot resume at
 * a guessed phase.
 */
#include "client/auth/secure_sign_out_intent.h"

#include <array>

#include "base/decoding.h"
#include "client/auth/auth_failure.h"

namespace nuvrel::app {
namespace {

// Indexed by the enum's numeric value, so the order must match SecureSignOutPhase: deviceRevoked
// is 2 and reads the third name. Renaming an entry makes records already stored under the old name
// unreadable.
constexpr std::array<const char*, 4> kPhases{"started", "tunnelStopped", "deviceRevoked",
                                             "sessionRevoked"};

}  // namespace

QString phaseName(SecureSignOutPhase phase) {
  return QLatin1String(kPhases.at(static_cast<std::size_t>(phase)));
}

QString toString(SecureSignOutPhase phase) {
  return QStringLiteral("SecureSignOutPhase.") + phaseName(phase);
}

std::optional<SecureSignOutPhase> secureSignOutPhaseFromName(QStringView name) {
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    if (name == QLatin1String(kPhases[i])) return static_cast<SecureSignOutPhase>(i);
  }
  // The comparison is case-sensitive; "Started" ends here, and fromMap turns the empty result into
  // a failure.
  return std::nullopt;
}

bool SecureSignOutIntent::isValidKey(const QString& key) {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("signout-[0-9a-f]{16,64}"));
  return pattern.match(key).hasMatch();
}

SecureSignOutIntent SecureSignOutIntent::fromMap(const Value& value) {
  const StrictDecoder decoder(
      [](const QString&, const QString&) { throw AuthFailure("auth.secure_storage_invalid"); });
  const StrictMap map = decoder.map(value);
  map.exactKeys({"version", "idempotencyKey", "phase"});
  // Version 1 is the sole accepted value, matching what toMap writes.
  map.integer("version", {.min = 1, .max = 1});
  SecureSignOutIntent intent;
  intent.idempotencyKey = map.string("idempotencyKey");
  const std::optional<SecureSignOutPhase> phase = secureSignOutPhaseFromName(map.string("phase"));
  if (!isValidKey(intent.idempotencyKey) || !phase) {
    throw AuthFailure("auth.secure_storage_invalid");
  }
  intent.phase = *phase;
  return intent;
}

Value SecureSignOutIntent::toMap() const {
  return ValueMap{{"version", 1},
                  {"idempotencyKey", idempotencyKey.toStdString()},
                  {"phase", phaseName(phase).toStdString()}};
}

}  // namespace nuvrel::app

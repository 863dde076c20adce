/*
 * Converts the account enumerations to text, and the session flow to and from its wire name. Every
 * conversion uses the enumerator's number as an index into a name table, so each table must list
 * its names in the order of the enum in the header. Reordering one side alone compiles and gives
 * wrong names.
 */
#include "client/auth/auth_enums.h"

#include <array>

namespace nuvrel::app {
namespace {

// SessionReadStatus::missing is 1, picks names[1] and gives "SessionReadStatus.missing". The
// lookup uses at(), so an enumerator beyond the table throws std::out_of_range instead of reading
// past its end.
template <std::size_t N, class E>
QString named(const char* type, const std::array<const char*, N>& names, E value) {
  return QStringLiteral("%1.%2").arg(QLatin1String(type),
                                     QLatin1String(names.at(static_cast<std::size_t>(value))));
}

constexpr std::array<const char*, 5> kFlows{"activation", "emailOtp", "legacyGoogle", "refresh",
                                            "deviceKeyRotation"};
// Runs parallel to kFlows but differs in spelling: index 1 is "emailOtp" there and "email_otp"
// here, index 2 is "legacyGoogle" there and "google" here. A new flow needs an entry in both.
constexpr std::array<const char*, 5> kFlowWire{"activation", "email_otp", "google", "refresh",
                                               "device_key_rotation"};
// Shared by toString and valueName, so the two cannot drift apart: registrationFull is index 10
// and gives "ActivationMessage.registrationFull" from one and "registrationFull" from the other.
constexpr std::array<const char*, 13> kMessages{"restoreSessionFailed",
                                                "signInUnavailable",
                                                "signInNotConfigured",
                                                "checkEmailOtp",
                                                "requestNewCode",
                                                "signupConsentRequired",
                                                "signupLegalDocumentsUnavailable",
                                                "activationInvalid",
                                                "emailOtpInvalid",
                                                "registrationClosed",
                                                "registrationFull",
                                                "storedSignInDamaged",
                                                "keychainUnavailable"};

}  // namespace

QString toString(SessionOperationFlow value) {
  return named("SessionOperationFlow", kFlows, value);
}

QString toString(SessionOperationStatus value) {
  constexpr std::array<const char*, 5> names{"pending", "cancelled", "revoked", "expired",
                                             "issued"};
  return named("SessionOperationStatus", names, value);
}

QString toString(SessionReadStatus value) {
  constexpr std::array<const char*, 4> names{"found", "missing", "temporarilyUnavailable",
                                             "corrupt"};
  return named("SessionReadStatus", names, value);
}

QString toString(RegistrationStatus value) {
  constexpr std::array<const char*, 6> names{"unconfigured", "loading", "open",
                                             "closed",       "full",    "unavailable"};
  return named("RegistrationStatus", names, value);
}

QString toString(ActivationMethod value) {
  constexpr std::array<const char*, 1> names{"emailOtp"};
  return named("ActivationMethod", names, value);
}

QString toString(ActivationMessage value) { return named("ActivationMessage", kMessages, value); }

QString toString(AccessUse value) {
  constexpr std::array<const char*, 2> names{"normal", "secureSignOut"};
  // The prefix is written with a leading underscore, so normal prints as "_AccessUse.normal".
  return named("_AccessUse", names, value);
}

QString toString(SecureSignOutStatus value) {
  constexpr std::array<const char*, 5> names{"checking", "idle", "running", "pending", "complete"};
  return named("SecureSignOutStatus", names, value);
}

QString toString(StartupSafetyStatus value) {
  constexpr std::array<const char*, 4> names{"checking", "ready", "shutdownBlocked",
                                             "startupFailed"};
  return named("StartupSafetyStatus", names, value);
}

QString toString(StartupSafetyPhase value) {
  constexpr std::array<const char*, 2> names{"stoppingPreviousTunnel", "restoringSession"};
  return named("StartupSafetyPhase", names, value);
}

QString toString(ProductInstallationGuard value) {
  constexpr std::array<const char*, 3> names{"none", "macos", "appStorage"};
  return named("ProductInstallationGuard", names, value);
}

QString wireName(SessionOperationFlow flow) {
  return QLatin1String(kFlowWire.at(static_cast<std::size_t>(flow)));
}

// Inverse of wireName, by an exact, case-sensitive search: "google" is found at index 2 and gives
// legacyGoogle, while "legacyGoogle" or an empty text gives nullopt. Callers must handle the empty
// result.
std::optional<SessionOperationFlow> sessionOperationFlowFromWire(QStringView text) {
  for (std::size_t i = 0; i < kFlowWire.size(); ++i) {
    if (text == QLatin1String(kFlowWire[i])) return static_cast<SessionOperationFlow>(i);
  }
  return std::nullopt;
}

QString valueName(ActivationMessage value) {
  return QLatin1String(kMessages.at(static_cast<std::size_t>(value)));
}

}  // namespace nuvrel::app

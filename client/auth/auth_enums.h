/*
 * Declares the enumerations of the sign-in, session and start-up code, with their conversions to
 * text. The enumerators keep their default numbers from 0, and the conversions use those numbers
 * as table indices, so a value must be added or moved here and in its table together.
 */
#pragma once

#include <QString>
#include <optional>
#include <string_view>

namespace nuvrel::app {

// The account enumerations; each prints as "<Type>.<value>".
enum class SessionOperationFlow { activation, emailOtp, legacyGoogle, refresh, deviceKeyRotation };
enum class SessionOperationStatus { pending, cancelled, revoked, expired, issued };
enum class SessionReadStatus { found, missing, temporarilyUnavailable, corrupt };
enum class RegistrationStatus { unconfigured, loading, open, closed, full, unavailable };
enum class ActivationMethod { emailOtp };
// ActivationState uses this type for both message and notice. ActivationCubit puts checkEmailOtp
// in notice and the other values in message; an empty optional, not a value, stands for nothing to
// show.
enum class ActivationMessage {
  restoreSessionFailed,
  signInUnavailable,
  signInNotConfigured,
  checkEmailOtp,
  requestNewCode,
  signupConsentRequired,
  signupLegalDocumentsUnavailable,
  activationInvalid,
  emailOtpInvalid,
  registrationClosed,
  registrationFull,
  storedSignInDamaged,
  keychainUnavailable,
};
enum class SecureSignOutStatus { checking, idle, running, pending, complete };
// StartupSafetyView::toView maps these one by one, so a new value needs a case there too.
enum class StartupSafetyStatus { checking, ready, shutdownBlocked, startupFailed };
enum class StartupSafetyPhase { stoppingPreviousTunnel, restoringSession };
enum class ProductInstallationGuard { none, macos, appStorage };
// Whether sign-out work runs for the signed-in user or inside a secure sign-out.
enum class AccessUse { normal, secureSignOut };

QString toString(SessionOperationFlow value);
QString toString(SessionOperationStatus value);
QString toString(SessionReadStatus value);
QString toString(RegistrationStatus value);
QString toString(ActivationMethod value);
QString toString(ActivationMessage value);
QString toString(AccessUse value);
QString toString(SecureSignOutStatus value);
QString toString(StartupSafetyStatus value);
QString toString(StartupSafetyPhase value);
QString toString(ProductInstallationGuard value);

// "activation", "email_otp", "google", "refresh", "device_key_rotation".
QString wireName(SessionOperationFlow flow);
// Takes the wire spelling, not the enumerator name, and returns nullopt for any other text.
std::optional<SessionOperationFlow> sessionOperationFlowFromWire(QStringView text);

// The value names without the type ("registrationFull").
QString valueName(ActivationMessage value);

}  // namespace nuvrel::app

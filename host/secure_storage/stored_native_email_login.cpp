/*
 * Reads, writes and checks the stored entry of an e-mail code sign-in. A stored entry is decoded
 * by types only, while one from the channel must also have the exact key set and pass validate.
 * The version drives the shape: version 3 requires an installation id and version 2 forbids it, in
 * the key check as well as in validate.
 */
#include "host/secure_storage/stored_native_email_login.h"

#include <QRegularExpression>

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// The acceptance members and the installation id are read as optional, so an entry lacking them
// still decodes; it is validate that insists on them.
StoredNativeEmailLogin decode(const StrictMap& map) {
  StoredNativeEmailLogin login;
  login.version = map.integer("version");
  login.operationId = map.string("operationId");
  login.expectedSessionEpoch = map.integer("expectedSessionEpoch");
  login.email = map.string("email");
  login.challengeId = map.string("challengeId");
  login.otp = map.string("otp");
  login.termsVersion = map.optionalString("termsVersion");
  login.privacyVersion = map.optionalString("privacyVersion");
  login.acceptedAt = map.optionalString("acceptedAt");
  login.installationId = map.optionalString("installationId");
  return login;
}

// One "@" with at least one character on each side, none of them white space: "a@b" passes,
// "a@b@c" fails. The Unicode option extends \s beyond ASCII, so a no-break space is rejected too.
const QRegularExpression& emailPattern() {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+")),
      QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// 1 to 64 characters, the first a letter or digit: "v1.2" passes, ".v1" fails.
const QRegularExpression& policyVersionPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[a-z0-9][a-z0-9._-]{0,63}"));
  return pattern;
}

// The class [0-9] admits ASCII digits only. The code stays a text throughout, so leading zeros as
// in "012345" survive.
const QRegularExpression& otpPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[0-9]{6}"));
  return pattern;
}

}  // namespace

StoredNativeEmailLogin StoredNativeEmailLogin::fromJsonValue(const Value& value) {
  return decode(authRecordDecoder().map(value));
}

StoredNativeEmailLogin StoredNativeEmailLogin::fromChannel(const Value& value) {
  const StrictMap keys = authRecordDecoder().map(value);
  // The version is looked at before decoding because it decides which key set applies.
  const Value* version = value.get("version");
  if (version != nullptr && version->isInt() && version->asInt() == 3) {
    keys.exactKeys({"version", "operationId", "expectedSessionEpoch", "email", "challengeId", "otp",
                    "termsVersion", "privacyVersion", "acceptedAt", "installationId"});
  } else {
    // A missing version also lands here and fails, as the set contains that key. A version of the
    // wrong type fails in decode, and an unsupported number such as 5 fails in validate.
    keys.exactKeys({"version", "operationId", "expectedSessionEpoch", "email", "challengeId", "otp",
                    "termsVersion", "privacyVersion", "acceptedAt"});
  }
  // Decoded only after the key check, so a map with both a wrong key and a wrong type reports the
  // key failure. The different decoder is what turns type errors into FormatError.
  StoredNativeEmailLogin login = decode(formatDecoder().map(value));
  login.validate();
  return login;
}

Value StoredNativeEmailLogin::toJsonValue() const {
  ValueMap map{{"version", version},
               {"operationId", toStd(operationId)},
               {"expectedSessionEpoch", expectedSessionEpoch},
               {"email", toStd(email)},
               {"challengeId", toStd(challengeId)},
               {"otp", toStd(otp)}};
  if (termsVersion) map.set("termsVersion", toStd(*termsVersion));
  if (privacyVersion) map.set("privacyVersion", toStd(*privacyVersion));
  if (acceptedAt) map.set("acceptedAt", toStd(*acceptedAt));
  if (installationId) map.set("installationId", toStd(*installationId));
  return map;
}

Value StoredNativeEmailLogin::channelValue() const {
  ValueMap map{{"version", version},
               {"operationId", toStd(operationId)},
               {"expectedSessionEpoch", expectedSessionEpoch},
               {"email", toStd(email)},
               {"challengeId", toStd(challengeId)},
               {"otp", toStd(otp)},
               {"termsVersion", toStd(termsVersion.value_or(QString()))},
               {"privacyVersion", toStd(privacyVersion.value_or(QString()))},
               {"acceptedAt", toStd(acceptedAt.value_or(QString()))}};
  // Left out for a version 2 entry, which matches the nine keys that fromChannel expects of it.
  if (installationId) map.set("installationId", toStd(*installationId));
  return map;
}

Value StoredNativeEmailLogin::channelValues(const std::vector<StoredNativeEmailLogin>& logins) {
  return channelValueList(logins);
}

void StoredNativeEmailLogin::validate() const {
  const bool valid =
      (version == 2 || version == 3) && matchesPattern(operationIdPattern(), operationId) &&
      expectedSessionEpoch >= 0 && utf8Size(email) <= 320 && email == email.toLower() &&
      matchesPattern(emailPattern(), email) && matchesPattern(uuidPattern(), challengeId) &&
      matchesPattern(otpPattern(), otp) && termsVersion &&
      matchesPattern(policyVersionPattern(), *termsVersion) && privacyVersion &&
      matchesPattern(policyVersionPattern(), *privacyVersion) && acceptedAt &&
      parseTimestamp(*acceptedAt).has_value() &&
      (version == 2 ? !installationId
                    : installationId && matchesPattern(uuidPattern(), *installationId));
  if (!valid) throw AuthKeychainFailure::invalid();
}

}  // namespace nuvrel::host

// E-mail input history, installation identity and the installation guard of
// AuthKeychainService.
#include <QRegularExpression>

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/macos_installation_guard.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// Works on whole code points, so a character stored as a surrogate pair is tested once as itself
// and not as two halves.
bool hasWhitespace(const QString& text) {
  for (char32_t c : text.toUcs4()) {
    if (QChar::isSpace(c)) return true;
  }
  return false;
}

bool sameAddress(const QString& a, const QString& b) { return a.toLower() == b.toLower(); }

// The stored history's rule, checked after every read and before every write.
void checkEmailHistory(const std::vector<QString>& history) {
  if (history.size() > AuthKeychainService::kMaxEmailHistory) throw AuthKeychainFailure::invalid();
  for (const QString& entry : history) {
    // The bounds 1 and 320 apply to the UTF-8 size, so a non-ASCII character counts for more than
    // one. An at sign is not required here; rememberEmail asks for it when an address comes in.
    if (!utf8SizeWithin(entry, 1, 320) || hasWhitespace(entry)) {
      throw AuthKeychainFailure::invalid();
    }
  }
}

// The static local is built on first use and shared afterwards. Uppercase hex digits do not match,
// so a marker must be in lowercase before it gets here.
const QRegularExpression& markerPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  return pattern;
}

// Accepts the lowercase text form of a version 4 UUID: the third group starts with 4, and the
// fourth with 8, 9, a or b, the variant digits.
const QRegularExpression& installationIdPattern() {
  static const QRegularExpression pattern = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return pattern;
}

// Storage and channelValue share this map, so both use the two key names that
// isValidAppInstallationIdentity looks for.
Value identityMap(const AppInstallationIdentity& identity) {
  return ValueMap{{"marker", toStd(identity.marker)},
                  {"installationId", toStd(identity.installationId)}};
}

}  // namespace

Value AppInstallationIdentity::channelValue() const { return identityMap(*this); }

// --- E-mail input history -------------------------------------------------------------------

std::vector<QString> AuthKeychainService::readEmailHistory() const {
  const std::optional<Bytes> bytes = keychain_->read(QString::fromLatin1(kEmailHistoryAccount));
  if (!bytes) return {};
  const Value value = parseStoredJson(*bytes);
  const StrictList list = authRecordDecoder().list(value, QStringLiteral("history"));
  // The size is tested before the entries are turned into strings, so an oversized list is refused
  // early; checkEmailHistory then covers the contents.
  if (list.size() > kMaxEmailHistory) throw AuthKeychainFailure::invalid();
  std::vector<QString> history = list.strings();
  checkEmailHistory(history);
  return history;
}

void AuthKeychainService::writeEmailHistory(const std::vector<QString>& history) const {
  checkEmailHistory(history);
  ValueList items;
  for (const QString& entry : history) items.emplace_back(toStd(entry));
  keychain_->write(encodeStoredJson(Value(std::move(items))),
                   QString::fromLatin1(kEmailHistoryAccount));
}

void AuthKeychainService::rememberEmail(const QString& email) const {
  if (!utf8SizeWithin(email, 1, 320) || hasWhitespace(email) ||
      email.count(QLatin1Char('@')) != 1) {
    throw AuthKeychainFailure::invalid();
  }
  std::vector<QString> history = readEmailHistory();
  std::erase_if(history, [&](const QString& entry) { return sameAddress(entry, email); });
  history.insert(history.begin(), email);
  // The list just read was within the limit, so the insert can exceed it by one at most, and the
  // entry cut off is the oldest.
  if (history.size() > kMaxEmailHistory) history.resize(kMaxEmailHistory);
  writeEmailHistory(history);
}

void AuthKeychainService::removeEmailHistory(const QString& email) const {
  std::vector<QString> history = readEmailHistory();
  // Removing the last address stores an empty list and keeps the item, while clearEmailHistory
  // deletes the item itself. An address that is not found changes nothing.
  std::erase_if(history, [&](const QString& entry) { return sameAddress(entry, email); });
  writeEmailHistory(history);
}

void AuthKeychainService::clearEmailHistory() const {
  // Nothing is read first, so clearing also works on a history that readEmailHistory would refuse.
  keychain_->remove(QString::fromLatin1(kEmailHistoryAccount));
}

// --- Installation identity ------------------------------------------------------------------

bool AuthKeychainService::isValidAppInstallationIdentity(const Value& map) {
  // A size of two together with both keys being found rules out extra keys. Any mismatch answers
  // false without throwing, and the string tests come before asString because the chain stops at
  // the first failure.
  if (!map.isMap() || map.asMap().size() != 2) return false;
  const Value* marker = map.get("marker");
  const Value* installationId = map.get("installationId");
  return marker != nullptr && marker->isString() && installationId != nullptr &&
         installationId->isString() &&
         matchesPattern(markerPattern(), toQString(marker->asString())) &&
         matchesPattern(installationIdPattern(), toQString(installationId->asString()));
}

std::optional<AppInstallationIdentity> AuthKeychainService::readInstallationIdentity() const {
  const std::optional<Bytes> bytes =
      keychain_->read(QString::fromLatin1(kInstallationIdentityAccount));
  if (!bytes) return std::nullopt;
  const Value value = parseStoredJson(*bytes);
  // Past this check both keys are known to exist and hold strings, which is why the lookups below
  // are dereferenced directly.
  if (!isValidAppInstallationIdentity(value)) throw AuthKeychainFailure::invalid();
  return AppInstallationIdentity{toQString(value.get("marker")->asString()),
                                 toQString(value.get("installationId")->asString())};
}

void AuthKeychainService::writeInstallationIdentity(const AppInstallationIdentity& identity) const {
  const Value map = identityMap(identity);
  // The map goes through the same check that reads apply, so an identity that a later read would
  // refuse is not stored.
  if (!isValidAppInstallationIdentity(map)) throw AuthKeychainFailure::invalid();
  keychain_->write(encodeStoredJson(map), QString::fromLatin1(kInstallationIdentityAccount));
}

AppInstallationIdentity AuthKeychainService::loadOrCreateAppInstallation(
    const QString& marker, const std::optional<QString>& installationId) const {
  // A stored identity wins over both arguments, even if they differ from it. A damaged one throws
  // from the read and is not silently replaced by a new identity.
  if (auto stored = readInstallationIdentity()) return *stored;
  // A fresh id is requested just when the caller supplies none. The marker and a supplied id are
  // checked by the write below.
  const AppInstallationIdentity created{
      marker, installationId ? *installationId : environment_.newInstallationId()};
  writeInstallationIdentity(created);
  return created;
}

AppInstallationIdentity AuthKeychainService::replaceRevokedAppInstallation(
    const QString& previousId, const QString& marker) const {
  if (!matchesPattern(installationIdPattern(), previousId) ||
      !matchesPattern(markerPattern(), marker)) {
    throw AuthKeychainFailure::invalid();
  }
  deleteLegacySession();
  // The identity may change only after sign-out has gone far enough: no session is left and the
  // stored intent is in its final phase. Otherwise the call fails with the identity untouched.
  if (readSessionRecord().session) throw AuthKeychainFailure::invalid();
  const std::optional<StoredSignOutIntent> intent = readSignOutIntent();
  if (!intent || !intent->isFinalPhase()) throw AuthKeychainFailure::invalid();
  if (const auto stored = readInstallationIdentity()) {
    // A repeat after the replacement was made answers what it stored.
    if (stored->marker == marker && stored->installationId != previousId) return *stored;
    // An identity with another id and another marker is not the one the caller means to replace. A
    // stored id equal to previousId goes on to the replacement whatever its marker, and so does a
    // missing identity.
    if (stored->installationId != previousId) throw AuthKeychainFailure::invalid();
  }
  const AppInstallationIdentity replacement{marker, environment_.newInstallationId()};
  writeInstallationIdentity(replacement);
  return replacement;
}

// --- Installation guard ---------------------------------------------------------------------

std::optional<QString> AuthKeychainService::installedCopyMarker() const {
  return MacosInstallationGuard::marker(environment_.bundle->bundleInfo().location,
                                        environment_.applicationsFolder,
                                        *environment_.fileAttributes);
}

QString AuthKeychainService::runningBuild() const {
  const std::optional<QString> build = environment_.bundle->bundleInfo().buildVersion;
  // A missing build version is a failure, whereas a missing marker makes the two callers below
  // return early.
  if (!build) throw AuthKeychainFailure::invalid();
  return *build;
}

bool AuthKeychainService::prepareMacosInstallation() const {
  const std::optional<QString> marker = installedCopyMarker();
  // Without a marker there is nothing to reconcile, so the build is not looked up and the receipt
  // is not read.
  if (!marker) return false;
  const QString build = runningBuild();
  const QString account = QString::fromLatin1(MacosInstallationGuard::kReceiptAccount);
  // The guard reaches its receipt through these two callbacks, which use the same keychain item
  // that completeMacosInstallationReset checks and rewrites.
  return MacosInstallationGuard::reconcile(
      *marker, build, [&] { return keychain_->read(account); },
      [&](const Bytes& bytes) { keychain_->write(bytes, account); });
}

void AuthKeychainService::completeMacosInstallationReset() const {
  using MacosInstallationGuard::Failure;
  const std::optional<QString> marker = installedCopyMarker();
  if (!marker) return;
  const QString build = runningBuild();
  deleteLegacySession();
  // A remaining session, an intent that is absent or not final, and an absent receipt are all
  // reported as cleanup pending, which sets them apart from a receipt that does not fit.
  if (readSessionRecord().session) throw Failure(Failure::Kind::kCleanupPending);
  const std::optional<StoredSignOutIntent> intent = readSignOutIntent();
  if (!intent || !intent->isFinalPhase()) throw Failure(Failure::Kind::kCleanupPending);
  const QString account = QString::fromLatin1(MacosInstallationGuard::kReceiptAccount);
  const std::optional<Bytes> bytes = keychain_->read(account);
  if (!bytes) throw Failure(Failure::Kind::kCleanupPending);
  const auto receipt = MacosInstallationGuard::Record::fromJson(*bytes);
  MacosInstallationGuard::validate(receipt.marker, receipt.build);
  // The receipt must name both this copy and this build; one written for another build does not
  // allow the reset to be completed.
  if (receipt.marker != *marker || receipt.build != build) throw Failure(Failure::Kind::kInvalid);
  // This write comes last, so a check that fails above leaves the receipt as it was. Marker and
  // build stay the same and the third field becomes false.
  keychain_->write(MacosInstallationGuard::Record{*marker, build, false}.toJson(), account);
}

}  // namespace nuvrel::host

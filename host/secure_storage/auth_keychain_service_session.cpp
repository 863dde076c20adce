// Session record and session operations of AuthKeychainService.
#include <limits>

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/connection_journal_file.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

const QString& sessionAccount() {
  static const QString account = QString::fromLatin1(AuthKeychainService::kSessionAccount);
  return account;
}

// The epoch cannot move past its largest value; the record then stays as it was.
std::int64_t nextEpoch(std::int64_t epoch) {
  // Tested before the addition because signed overflow is undefined in C++.
  if (epoch == std::numeric_limits<std::int64_t>::max()) throw AuthKeychainFailure::invalid();
  return epoch + 1;
}

void checkEpochArgument(std::int64_t epoch) {
  if (epoch < 0) throw AuthKeychainFailure::invalid();
}

}  // namespace

AuthKeychainService::AuthKeychainService(std::shared_ptr<KeychainDataStore> keychain,
                                         std::shared_ptr<KeychainDataStore> metadataStore,
                                         Environment environment)
    : keychain_(std::move(keychain)),
      metadataStore_(std::move(metadataStore)),
      environment_(std::move(environment)) {
  // Unwired, the session writers read the install record from this service's own journal
  // files, so that a builder cannot leave them without the installed-connection check.
  if (!environment_.installedConnection) {
    // The lambda captures its own shared pointer and not this, so it keeps the store alive and
    // does not depend on where the service object lives. The store must be non-null by the time it
    // is called.
    environment_.installedConnection = [store = metadataStore_] {
      return installedConnectionOwner(*store);
    };
  }
}

void AuthKeychainService::deleteLegacySession() const {
  keychain_->remove(QString::fromLatin1(kLegacySessionAccount));
}

void AuthKeychainService::deleteCheckoutMarker() const {
  keychain_->remove(QString::fromLatin1(kCheckoutMarkerAccount));
}

StoredAuthSessionRecord AuthKeychainService::readSessionRecord() const {
  // The read is outside the try block, so a failing keychain is not mistaken for a damaged record
  // and nothing is set aside.
  const std::optional<Bytes> bytes = keychain_->read(sessionAccount());
  if (!bytes) return {};
  try {
    const Value value = parseStoredJson(*bytes);
    StoredAuthSessionRecord stored;
    try {
      stored = StoredAuthSessionRecord::fromJsonValue(value);
    } catch (const AuthKeychainFailure&) {
      // The item of earlier releases held the bare session.
      StoredAuthSessionRecord legacy;
      // The bare session gets an otherwise default record. It is returned without a write, so the
      // item keeps its old form until the next writeSessionRecord.
      legacy.session = StoredAuthSession::fromJsonValue(value);
      legacy.session->validate();
      return legacy;
    }
    StoredAuthSessionRecord record = stored;
    // The flag is cleared on the working copy only; stored keeps the original value, which decides
    // below whether a rewrite is needed.
    record.hasRetiredGoogleLogins = false;
    bool dropped = false;
    if (record.nativeEmailLogins) {
      std::erase_if(*record.nativeEmailLogins, [&](const StoredNativeEmailLogin& login) {
        // Logins of version 1 are retired and taken out before validation. The flag accumulates
        // over the list, so one retired login is enough to cause a rewrite.
        const bool retired = login.version == 1;
        dropped = dropped || retired;
        return retired;
      });
    }
    record.validate();
    // The cleaned record is written back once, and later reads find nothing to drop. The epoch is
    // carried over unchanged, so callers that hold it are not invalidated by this cleanup.
    if (dropped || stored.hasRetiredGoogleLogins) {
      keychain_->write(encodeStoredJson(record.toJsonValue()), sessionAccount());
    }
    return record;
  } catch (const AuthKeychainFailure& failure) {
    // Unavailable speaks of the store and not of the data, so it is passed on; setting the item
    // aside for it could lose a sound session.
    if (failure.kind() == AuthKeychainFailure::Kind::kUnavailable) throw;
  } catch (const std::exception&) {
  }
  // A damaged record would fail every later read, and with it every sign-in, for good. The
  // read that finds it sets it aside (kept beside the item for a later look) and fails with
  // invalid, which names the damage once; from then on the keychain holds no session.
  keychain_->setAside(sessionAccount());
  throw AuthKeychainFailure::invalid();
}

void AuthKeychainService::writeSessionRecord(const StoredAuthSessionRecord& record) const {
  record.validate();
  keychain_->write(encodeStoredJson(record.toJsonValue()), sessionAccount());
}

bool AuthKeychainService::sessionMatchesInstalledConnection(
    const StoredAuthSession& session) const {
  const std::optional<InstalledConnectionOwner> owner = environment_.installedConnection();
  // With no installed connection, or a retired one, there is no owner to protect and any session
  // is accepted.
  if (!owner || owner->retired) return true;
  const std::optional<QString> key = session.bindingKey();
  if (!key || owner->userId != session.userId) return false;
  // The binding key starts with the tenant id and a dot. Including the dot keeps tenant "ab" from
  // matching a key such as "abc.s1".
  return key->startsWith(owner->tenantId + QLatin1Char('.'));
}

std::optional<StoredAuthSession> AuthKeychainService::readSession() const {
  // The legacy item is removed on the way in; the result comes from the current session item
  // alone.
  deleteLegacySession();
  return readSessionRecord().session;
}

void AuthKeychainService::writeSession(const StoredAuthSession& session) const {
  session.validate();
  // A session for another owner throws here, while writeSessionIfCurrentEpoch answers false for
  // the same mismatch.
  if (!sessionMatchesInstalledConnection(session)) throw AuthKeychainFailure::invalid();
  mappedAuthFailures([&] {
    deleteLegacySession();
    const StoredAuthSessionRecord record = readSessionRecord();
    // The next epoch is computed before the checkout marker is deleted, so an exhausted epoch
    // leaves both marker and record in place.
    const std::int64_t epoch = nextEpoch(record.epoch);
    // The marker is tied to the previous user and is dropped before the new session is stored. A
    // failure between the two steps then cannot leave it beside another user's session.
    if (!record.session || record.session->userId != session.userId) deleteCheckoutMarker();
    writeSessionRecord(record.withSession(epoch, session));
  });
}

std::int64_t AuthKeychainService::readSessionEpoch() const {
  deleteLegacySession();
  return readSessionRecord().epoch;
}

bool AuthKeychainService::writeSessionIfCurrentEpoch(const StoredAuthSession& session,
                                                     std::int64_t epoch) const {
  session.validate();
  if (!sessionMatchesInstalledConnection(session)) return false;
  checkEpochArgument(epoch);
  return mappedAuthFailures([&] {
    deleteLegacySession();
    const StoredAuthSessionRecord record = readSessionRecord();
    // The epoch detects writers that worked from an old state. If two callers both read 7, the
    // first stores its session under 8 and the second gets false, with nothing overwritten.
    if (record.epoch != epoch) return false;
    const std::int64_t next = nextEpoch(epoch);
    if (!record.session || record.session->userId != session.userId) deleteCheckoutMarker();
    writeSessionRecord(record.withSession(next, session));
    return true;
  });
}

bool AuthKeychainService::clearSessionIfCurrentEpoch(std::int64_t epoch) const {
  checkEpochArgument(epoch);
  return mappedAuthFailures([&] {
    deleteLegacySession();
    const StoredAuthSessionRecord record = readSessionRecord();
    if (record.epoch != epoch) return false;
    // The session goes first and the marker second. If the second step fails,
    // readCheckoutRecoveryExpiry still discards the leftover marker, since it finds no session to
    // match it.
    writeSessionRecord(record.withSession(nextEpoch(epoch), std::nullopt));
    deleteCheckoutMarker();
    return true;
  });
}

void AuthKeychainService::clearSession() const {
  mappedAuthFailures([&] {
    const StoredAuthSessionRecord record = readSessionRecord();
    // The epoch advances even when no session was stored, so a conditional write prepared before
    // this call is refused afterwards.
    writeSessionRecord(record.withSession(nextEpoch(record.epoch), std::nullopt));
    deleteLegacySession();
    deleteCheckoutMarker();
  });
}

std::optional<StoredPendingNativeRefresh> AuthKeychainService::beginNativeRefresh(
    const StoredPendingNativeRefresh& refresh) const {
  refresh.validate();
  StoredAuthSessionRecord record = readSessionRecord();
  // A refresh may start only from the session it was prepared for: same epoch and same refresh
  // token. Otherwise the caller gets no refresh and the record stays as it is.
  if (record.epoch != refresh.expectedSessionEpoch || !record.session ||
      record.session->refreshToken != refresh.refreshToken) {
    return std::nullopt;
  }
  // A refresh that is already recorded takes precedence and is returned in place of the argument.
  // Callers must continue with the returned value, because completeNativeRefresh compares against
  // the recorded one.
  if (record.nativeRefresh) return record.nativeRefresh;
  record.nativeRefresh = refresh;
  // The epoch is deliberately not advanced here: completion requires it still to equal
  // expectedSessionEpoch.
  writeSessionRecord(record);
  return refresh;
}

bool AuthKeychainService::completeNativeRefresh(const StoredPendingNativeRefresh& refresh,
                                                const StoredAuthSession& session) const {
  refresh.validate();
  session.validate();
  const std::optional<QString> newKey = opaqueTokenSessionKey(session.refreshToken);
  const std::optional<QString> pendingKey = opaqueTokenSessionKey(refresh.refreshToken);
  // The two tokens must either both yield a session key, and the same one, or both yield none. A
  // key on one side alone, or two different keys, means the new token does not continue this
  // session.
  if (newKey.has_value() != pendingKey.has_value() || (newKey && *newKey != *pendingKey)) {
    throw AuthKeychainFailure::invalid();
  }
  const StoredAuthSessionRecord record = readSessionRecord();
  // A refresh overtaken by another change is an ordinary outcome and answers false. A repeat of a
  // completed refresh ends here too, since completion has advanced the epoch.
  if (record.epoch != refresh.expectedSessionEpoch || !record.nativeRefresh ||
      *record.nativeRefresh != refresh || !record.session ||
      record.session->refreshToken != refresh.refreshToken) {
    return false;
  }
  // Once the refresh is known to be current, a different user in its result is an error and not a
  // lost race, so it throws.
  if (record.session->userId != session.userId) throw AuthKeychainFailure::invalid();
  writeSessionRecord(record.withSession(nextEpoch(record.epoch), session));
  return true;
}

std::vector<StoredNativeEmailLogin> AuthKeychainService::readNativeEmailLogins() const {
  return readSessionRecord().emailLoginsOrEmpty();
}

void AuthKeychainService::saveNativeEmailLogin(const StoredNativeEmailLogin& login) const {
  login.validate();
  StoredAuthSessionRecord record = readSessionRecord();
  const auto& logins = record.emailLoginsOrEmpty();
  // Saving the same login again succeeds without a write, and reusing its operation id with other
  // contents fails. This runs before the limit test, so a retry also works when the list is full.
  for (const auto& stored : logins) {
    if (stored.operationId != login.operationId) continue;
    if (stored == login) return;
    throw AuthKeychainFailure::invalid();
  }
  if (logins.size() >= StoredAuthSessionRecord::kMaxEmailLogins || record.session) {
    throw AuthKeychainFailure::invalid();
  }
  const std::int64_t next = nextEpoch(record.epoch);
  // The login must name the epoch that this save creates: with the record at 4 it must expect 5,
  // and 5 is stored with it. Saving a further login moves the record to 6, after which completing
  // the first one answers false.
  if (login.expectedSessionEpoch != next) throw AuthKeychainFailure::invalid();
  // Copied before record is reassigned, since logins may refer into the record.
  std::vector<StoredNativeEmailLogin> updated = logins;
  updated.push_back(login);
  record = record.withSession(next, std::nullopt);
  record.nativeEmailLogins = std::move(updated);
  writeSessionRecord(record);
}

void AuthKeychainService::removeNativeEmailLogin(const QString& operationId) const {
  if (!matchesPattern(operationIdPattern(), operationId)) throw AuthKeychainFailure::invalid();
  StoredAuthSessionRecord record = readSessionRecord();
  std::vector<StoredNativeEmailLogin> logins = record.emailLoginsOrEmpty();
  // The epoch stays as it is, so removing one login does not stop another from completing. An
  // unknown id removes nothing.
  std::erase_if(logins, [&](const auto& login) { return login.operationId == operationId; });
  record.nativeEmailLogins = std::move(logins);
  writeSessionRecord(record);
}

bool AuthKeychainService::completeNativeEmailLogin(const StoredNativeEmailLogin& login,
                                                   const StoredAuthSession& session) const {
  login.validate();
  session.validate();
  const StoredAuthSessionRecord record = readSessionRecord();
  const auto& logins = record.emailLoginsOrEmpty();
  // The stored login must equal the argument in full; a matching operation id alone is not enough.
  if (std::find(logins.begin(), logins.end(), login) == logins.end()) {
    throw AuthKeychainFailure::invalid();
  }
  // Version 3 logins need an id token starting with "n3.", an empty refresh token and the login's
  // own installation id. For other versions the refresh token must yield a session key.
  const bool sessionFits = login.version == 3
                               ? session.idToken.startsWith(QLatin1String("n3.")) &&
                                     session.refreshToken.isEmpty() &&
                                     session.installationId == login.installationId
                               : opaqueTokenSessionKey(session.refreshToken).has_value();
  if (!sessionFits) throw AuthKeychainFailure::invalid();
  // A login from a superseded epoch answers false and stays in the list until
  // removeNativeEmailLogin takes it out.
  if (record.epoch != login.expectedSessionEpoch) return false;
  StoredAuthSessionRecord next = record.withSession(nextEpoch(record.epoch), session);
  std::vector<StoredNativeEmailLogin> remaining = logins;
  std::erase_if(remaining,
                [&](const auto& entry) { return entry.operationId == login.operationId; });
  next.nativeEmailLogins = std::move(remaining);
  // The new session and the removal of its login are stored in one write, so the keychain does not
  // hold the session with that login still pending.
  writeSessionRecord(next);
  return true;
}

bool AuthKeychainService::sessionMatchesIntent(const NativeSessionBinding& intent) const {
  const StoredAuthSessionRecord record = readSessionRecord();
  if (!record.session || record.session->userId != intent.userId) return false;
  const std::optional<QString> key = record.session->bindingKey();
  // The full key is compared, not just the tenant prefix: tenant "t1" with session "s9" must give
  // exactly "t1.s9". A session without a binding key does not match.
  return key && *key == intent.tenantId + QLatin1Char('.') + intent.sessionId;
}

}  // namespace nuvrel::host

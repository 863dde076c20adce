/*
 * Reads, writes and checks the session item as one record, leaving each nested part to its own
 * type. Reading settles types only, so validate has to run before the content is relied on. It
 * adds the rules that span several parts: unique operation ids, and a refresh entry that fits the
 * current epoch and session.
 */
#include "host/secure_storage/stored_auth_session_record.h"

#include <set>

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {

StoredAuthSessionRecord StoredAuthSessionRecord::fromJsonValue(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  StoredAuthSessionRecord record;
  record.epoch = map.integer("epoch");
  if (const Value* session = map.optionalValue("session")) {
    record.session = StoredAuthSession::fromJsonValue(*session);
  }
  if (const Value* refresh = map.optionalValue("nativeRefresh")) {
    record.nativeRefresh = StoredPendingNativeRefresh::fromJsonValue(*refresh);
  }
  if (auto logins = map.optionalList("nativeEmailLogins")) {
    std::vector<StoredNativeEmailLogin> list;
    list.reserve(logins->size());
    for (const Value& item : logins->items()) {
      list.push_back(StoredNativeEmailLogin::fromJsonValue(item));
    }
    record.nativeEmailLogins = std::move(list);
  }
  // Only the presence of the member counts; its content is not decoded. The flag takes part in
  // operator==, so two records that encode alike can still compare unequal.
  record.hasRetiredGoogleLogins = map.has("nativeGoogleLogins");
  return record;
}

Value StoredAuthSessionRecord::toJsonValue() const {
  ValueMap map{{"epoch", epoch}};
  if (session) map.set("session", session->toJsonValue());
  if (nativeRefresh) map.set("nativeRefresh", nativeRefresh->toJsonValue());
  if (nativeEmailLogins) {
    ValueList list;
    for (const auto& login : *nativeEmailLogins) list.push_back(login.toJsonValue());
    map.set("nativeEmailLogins", std::move(list));
  }
  return map;
}

void StoredAuthSessionRecord::validate() const {
  if (epoch < 0) throw AuthKeychainFailure::invalid();
  if (session) session->validate();
  const auto& logins = emailLoginsOrEmpty();
  if (logins.size() > kMaxEmailLogins) throw AuthKeychainFailure::invalid();
  std::set<QString> operationIds;
  for (const auto& login : logins) {
    // insert reports false in second for an id already in the set, so a repeated operation id
    // fails the record.
    if (!operationIds.insert(login.operationId).second) throw AuthKeychainFailure::invalid();
    login.validate();
  }
  if (nativeRefresh) {
    nativeRefresh->validate();
    // A refresh entry must belong to the current state: with epoch 7, an entry expecting epoch 6
    // fails, and so does one without a session. The session test has to precede the dereference.
    if (nativeRefresh->expectedSessionEpoch != epoch || !session ||
        nativeRefresh->refreshToken != session->refreshToken) {
      throw AuthKeychainFailure::invalid();
    }
  }
}

// The static empty vector keeps the returned reference valid when the list is absent; otherwise it
// points into this record.
const std::vector<StoredNativeEmailLogin>& StoredAuthSessionRecord::emailLoginsOrEmpty() const {
  static const std::vector<StoredNativeEmailLogin> kEmpty;
  return nativeEmailLogins ? *nativeEmailLogins : kEmpty;
}

StoredAuthSessionRecord StoredAuthSessionRecord::withSession(
    std::int64_t newEpoch, std::optional<StoredAuthSession> newSession) const {
  StoredAuthSessionRecord next = *this;
  next.epoch = newEpoch;
  next.session = std::move(newSession);
  // The entry is bound to the old epoch and refresh token, so keeping it would make validate throw
  // once either changes.
  next.nativeRefresh.reset();
  next.hasRetiredGoogleLogins = false;
  return next;
}

}  // namespace nuvrel::host

// Sign-out intent, checkout-recovery marker and pending auth operations of AuthKeychainService.
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// 24 hours, the furthest ahead of the current time that a checkout expiry may lie.
constexpr qint64 kCheckoutHorizonSeconds = 86400;

}  // namespace

std::optional<StoredSignOutIntent> AuthKeychainService::readSignOutIntent() const {
  const std::optional<Bytes> bytes = keychain_->read(QString::fromLatin1(kSignOutIntentAccount));
  if (!bytes) return std::nullopt;
  // The keychain read stays outside this block, so a store that cannot be read throws directly and
  // a sound intent is not set aside for it. Failures in parsing, decoding and validation all fall
  // through to the code below.
  try {
    StoredSignOutIntent intent = StoredSignOutIntent::fromJsonValue(parseStoredJson(*bytes));
    intent.validate();
    return intent;
  } catch (const std::exception&) {
  }
  // A damaged intent would keep the sign-out pending for good, since no retry could read it.
  // The read that finds it sets it aside (kept beside the item for a later look) and fails with
  // invalid once; the next sign-out starts afresh under a new intent.
  keychain_->setAside(QString::fromLatin1(kSignOutIntentAccount));
  throw AuthKeychainFailure::invalid();
}

void AuthKeychainService::writeSignOutIntent(const StoredSignOutIntent& intent) const {
  // Checked before the store is touched, so an invalid intent cannot overwrite a good one.
  intent.validate();
  mappedAuthFailures([&] {
    keychain_->write(encodeStoredJson(intent.toJsonValue()),
                     QString::fromLatin1(kSignOutIntentAccount));
  });
}

void AuthKeychainService::clearSignOutIntent() const {
  try {
    keychain_->remove(QString::fromLatin1(kSignOutIntentAccount));
  } catch (const std::exception&) {
    throw AuthKeychainFailure::unavailable();
  }
}

QDateTime AuthKeychainService::parseCheckoutRecoveryExpiry(const QString& expiresAt) const {
  const std::optional<QDateTime> time = parseTimestamp(expiresAt);
  // Only the upper bound is tested here; a time in the past is returned and the callers compare it
  // with now. At noon, an expiry of noon tomorrow is accepted and one a second later is refused.
  if (!time || *time > environment_.clock->now().addSecs(kCheckoutHorizonSeconds)) {
    throw AuthKeychainFailure::invalid();
  }
  return *time;
}

void AuthKeychainService::writeCheckoutRecoveryExpiry(const QString& expiresAt) const {
  // The marker takes its user id from the stored session, so it cannot be written while signed
  // out.
  const StoredAuthSessionRecord record = readSessionRecord();
  if (!record.session) throw AuthKeychainFailure::invalid();
  const StoredCheckoutRecoveryMarker marker{1, record.session->userId, expiresAt};
  marker.validate();
  // An expiry equal to now is already too late. Together with the horizon, an accepted expiry lies
  // after now and at most 24 hours ahead.
  if (parseCheckoutRecoveryExpiry(expiresAt) <= environment_.clock->now()) {
    throw AuthKeychainFailure::invalid();
  }
  mappedAuthFailures([&] {
    keychain_->write(encodeStoredJson(marker.toJsonValue()),
                     QString::fromLatin1(kCheckoutMarkerAccount));
  });
}

std::optional<StoredCheckoutRecoveryMarker> AuthKeychainService::readCheckoutRecoveryExpiry()
    const {
  const std::optional<Bytes> bytes = keychain_->read(QString::fromLatin1(kCheckoutMarkerAccount));
  if (!bytes) return std::nullopt;
  return withAuthFailures(
      AuthKeychainFailure::Kind::kInvalid, [&]() -> std::optional<StoredCheckoutRecoveryMarker> {
        StoredCheckoutRecoveryMarker marker =
            StoredCheckoutRecoveryMarker::fromJsonValue(parseStoredJson(*bytes));
        marker.validate();
        const StoredAuthSessionRecord record = readSessionRecord();
        // A marker belongs to one user. After a sign-out or a change of user it is deleted and
        // reported as absent, so one account does not pick up another's checkout.
        if (!record.session || record.session->userId != marker.userId) {
          deleteCheckoutMarker();
          return std::nullopt;
        }
        // The horizon is tested again on reading, so a marker too far ahead, for instance after
        // the clock was set back, throws and is not returned.
        if (parseCheckoutRecoveryExpiry(marker.expiresAt) > environment_.clock->now()) {
          return marker;
        }
        // Expiry is enforced by the read itself, which means that this reader can change the
        // keychain.
        deleteCheckoutMarker();
        return std::nullopt;
      });
}

void AuthKeychainService::clearCheckoutRecoveryExpiry() const {
  try {
    // The other callers use deleteCheckoutMarker directly as a step of a larger operation; this
    // entry point turns a failure of any kind into unavailable.
    deleteCheckoutMarker();
  } catch (const std::exception&) {
    throw AuthKeychainFailure::unavailable();
  }
}

std::vector<StoredPendingAuthOperation> AuthKeychainService::readPendingAuthOperations() const {
  const std::optional<Bytes> bytes =
      keychain_->read(QString::fromLatin1(kPendingOperationsAccount));
  if (!bytes) return {};
  return withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] {
    const Value value = parseStoredJson(*bytes);
    const StrictList list = authRecordDecoder().list(value, QStringLiteral("operations"));
    std::vector<StoredPendingAuthOperation> operations;
    for (const Value& item : list.items()) {
      operations.push_back(StoredPendingAuthOperation::fromJsonValue(item));
    }
    // Rules that concern the list as a whole can be checked only once all items are decoded. The
    // writer applies the same check, so both directions accept the same lists.
    StoredPendingAuthOperation::validateList(operations);
    return operations;
  });
}

void AuthKeychainService::writePendingAuthOperations(
    const std::vector<StoredPendingAuthOperation>& list) const {
  StoredPendingAuthOperation::validateList(list);
  mappedAuthFailures([&] {
    ValueList items;
    for (const auto& operation : list) items.push_back(operation.toJsonValue());
    keychain_->write(encodeStoredJson(Value(std::move(items))),
                     QString::fromLatin1(kPendingOperationsAccount));
  });
}

void AuthKeychainService::upsertPendingAuthOperation(
    const StoredPendingAuthOperation& operation) const {
  operation.validate();
  std::vector<StoredPendingAuthOperation> list = readPendingAuthOperations();
  auto existing = std::find_if(list.begin(), list.end(), [&](const auto& stored) {
    return stored.operationId == operation.operationId;
  });
  // A known operation id is replaced in place, which keeps its position and works on a full list.
  // Only a new id needs a free place, and it fails with invalid when there is none.
  if (existing != list.end()) {
    *existing = operation;
  } else if (list.size() >= StoredPendingAuthOperation::kMaxOperations) {
    throw AuthKeychainFailure::invalid();
  } else {
    list.push_back(operation);
  }
  writePendingAuthOperations(list);
}

void AuthKeychainService::removePendingAuthOperation(const QString& operationId) const {
  // A malformed id is an error, while a well-formed id that is not stored is accepted and leaves
  // the operations as they were. This makes a repeated removal harmless.
  if (!matchesPattern(operationIdPattern(), operationId)) throw AuthKeychainFailure::invalid();
  std::vector<StoredPendingAuthOperation> list = readPendingAuthOperations();
  std::erase_if(list, [&](const auto& stored) { return stored.operationId == operationId; });
  writePendingAuthOperations(list);
}

}  // namespace nuvrel::host

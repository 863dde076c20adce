// Cleanup candidates and reservations of AuthKeychainService.
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// The kind test keeps fulfil and release away from an entry that already holds a candidate, even
// if that entry carried the same operation id.
bool isReservationFor(const StoredCleanupEntry& entry, const QString& operationId) {
  return entry.kind == StoredCleanupEntry::Kind::kReservation && entry.operationId == operationId;
}

// Candidates are compared whole, not by an id. The presence test comes first because a reservation
// may have no candidate to dereference.
bool holdsCandidate(const StoredCleanupEntry& entry, const StoredCleanupCandidate& candidate) {
  return entry.candidate && *entry.candidate == candidate;
}

std::vector<StoredCleanupEntry> decodeEntries(const Value& value) {
  const StrictList list = authRecordDecoder().list(value, QStringLiteral("entries"));
  std::vector<StoredCleanupEntry> entries;
  for (const Value& item : list.items()) entries.push_back(StoredCleanupEntry::fromJsonValue(item));
  return entries;
}

// The earlier form of the item: a plain array of candidates.
std::vector<StoredCleanupEntry> decodeCandidateArray(const Value& value) {
  const StrictList list = authRecordDecoder().list(value, QStringLiteral("candidates"));
  // This path returns to the caller without passing through validateList, so the size limit and
  // each candidate's own check are applied here.
  if (list.size() > StoredCleanupEntry::kMaxEntries) throw AuthKeychainFailure::invalid();
  std::vector<StoredCleanupEntry> entries;
  for (const Value& item : list.items()) {
    StoredCleanupCandidate candidate = StoredCleanupCandidate::fromJsonValue(item);
    candidate.validate();
    entries.push_back(StoredCleanupEntry::forCandidate(std::move(candidate)));
  }
  return entries;
}

}  // namespace

std::vector<StoredCleanupEntry> AuthKeychainService::readCleanupEntries() const {
  const std::optional<Bytes> bytes = keychain_->read(QString::fromLatin1(kCleanupAccount));
  if (!bytes) return {};
  return withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] {
    const Value value = parseStoredJson(*bytes);
    std::vector<StoredCleanupEntry> entries;
    // The current form is tried first and an AuthKeychainFailure from it selects the earlier form;
    // a value that fits neither fails in the second decode. An empty array has no item to fail on,
    // so the first decode settles it.
    try {
      entries = decodeEntries(value);
    } catch (const AuthKeychainFailure&) {
      // The conversion happens in memory alone. The item takes the current form at the next
      // writeCleanupEntries.
      return decodeCandidateArray(value);
    }
    StoredCleanupEntry::validateList(entries);
    return entries;
  });
}

void AuthKeychainService::writeCleanupEntries(
    const std::vector<StoredCleanupEntry>& entries) const {
  // Validation stays outside the try block, so an invalid list keeps its own failure kind instead
  // of turning into unavailable, and the stored item is left as it was.
  StoredCleanupEntry::validateList(entries);
  ValueList items;
  for (const auto& entry : entries) items.push_back(entry.toJsonValue());
  // Unlike the other lists, every encoding or store failure here is reported as unavailable.
  try {
    keychain_->write(encodeStoredJson(Value(std::move(items))),
                     QString::fromLatin1(kCleanupAccount));
  } catch (const std::exception&) {
    throw AuthKeychainFailure::unavailable();
  }
}

std::vector<StoredCleanupCandidate> AuthKeychainService::readCleanupCandidates() const {
  std::vector<StoredCleanupCandidate> candidates;
  for (const auto& entry : readCleanupEntries()) {
    // Dereferencing the candidate relies on the rule that an entry of kind kCandidate has one.
    // Reservations are left out of the result.
    if (entry.kind == StoredCleanupEntry::Kind::kCandidate) candidates.push_back(*entry.candidate);
  }
  return candidates;
}

// Makes sure of room in the list for an operation before its candidate is known. Repeating the
// call for the same operation id answers true without a second entry or a write; a full list
// answers false instead of throwing.
bool AuthKeychainService::reserveCleanupSlot(const QString& operationId) const {
  std::vector<StoredCleanupEntry> entries = readCleanupEntries();
  for (const auto& entry : entries) {
    if (entry.operationId == operationId) return true;
  }
  // Reservations and candidates share one limit, which is what lets a reservation guarantee space
  // for the later fulfilment.
  if (entries.size() >= StoredCleanupEntry::kMaxEntries) return false;
  entries.push_back(StoredCleanupEntry::reservation(operationId));
  writeCleanupEntries(entries);
  return true;
}

void AuthKeychainService::fulfillCleanupReservation(const QString& operationId,
                                                    const StoredCleanupCandidate& candidate) const {
  candidate.validate();
  std::vector<StoredCleanupEntry> entries = readCleanupEntries();
  // The reservation is overwritten in place, so the entry count stays the same and a full list
  // cannot block the fulfilment. Without an earlier reserveCleanupSlot for this id the call fails
  // with invalid.
  auto reservation = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
    return isReservationFor(entry, operationId);
  });
  if (reservation == entries.end()) throw AuthKeychainFailure::invalid();
  *reservation = StoredCleanupEntry::forCandidate(candidate);
  writeCleanupEntries(entries);
}

void AuthKeychainService::releaseCleanupReservation(const QString& operationId) const {
  std::vector<StoredCleanupEntry> entries = readCleanupEntries();
  // An id with no reservation is not an error; the list is then written back unchanged.
  std::erase_if(entries, [&](const auto& entry) { return isReservationFor(entry, operationId); });
  writeCleanupEntries(entries);
}

void AuthKeychainService::appendCleanupCandidateIfAbsent(
    const StoredCleanupCandidate& candidate) const {
  candidate.validate();
  std::vector<StoredCleanupEntry> entries = readCleanupEntries();
  // Duplicates are looked for before the limit is tested, so appending a candidate that is already
  // held succeeds even on a full list, with no write.
  for (const auto& entry : entries) {
    if (holdsCandidate(entry, candidate)) return;
  }
  // A caller without a reservation can be refused here, and gets an exception where
  // reserveCleanupSlot would answer false.
  if (entries.size() >= StoredCleanupEntry::kMaxEntries) throw AuthKeychainFailure::invalid();
  entries.push_back(StoredCleanupEntry::forCandidate(candidate));
  writeCleanupEntries(entries);
}

void AuthKeychainService::removeCleanupCandidateExact(
    const StoredCleanupCandidate& candidate) const {
  candidate.validate();
  std::vector<StoredCleanupEntry> entries = readCleanupEntries();
  // The whole candidate must be equal, so one that differs in some field stays in the list.
  // Finding none counts as done and skips the write.
  auto match = std::find_if(entries.begin(), entries.end(),
                            [&](const auto& entry) { return holdsCandidate(entry, candidate); });
  if (match == entries.end()) return;
  entries.erase(match);
  writeCleanupEntries(entries);
}

}  // namespace nuvrel::host

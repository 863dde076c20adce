#pragma once

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/decoding.h"
#include "base/value.h"

namespace nuvrel::host {

// Checks shared by the stored records of the secure store.

// A hyphenated 8-4-4-4-12 UUID in hexadecimal digits of either case, not the all-zero UUID.
// Callers that need lower case check it themselves. (The journal files use a stricter,
// lower-case-only notion of their own.)
bool isCanonicalUUID(const QString& text);

// ISO-8601 with a time zone designator (Z or +hh:mm): the fractional-seconds form
// (2026-03-01T12:30:45.250Z) first, then the plain form (2026-03-01T12:30:45Z).
std::optional<QDateTime> parseTimestamp(const QString& text);
// Only the fractional-seconds form; used for a session's expiry.
std::optional<QDateTime> parseFractionalTimestamp(const QString& text);

// For an opaque session token "n2|n3.<tenant>.<session>.<43 base64url>" of at most 256 bytes
// with lower-case ids, "<tenant>.<session>"; nullopt for anything else.
std::optional<QString> opaqueTokenSessionKey(const QString& token);

// UTF-8 byte count.
std::size_t utf8Size(const QString& text);
bool utf8SizeWithin(const QString& text, std::size_t min, std::size_t max);
bool matchesPattern(const QRegularExpression& pattern, const QString& text);
// Every listed key present and no other; for checks that answer rather than throw.
bool hasExactKeys(const ValueMap& map, std::initializer_list<std::string_view> keys);

// Patterns used by several records; all fully anchored.
const QRegularExpression& operationIdPattern();  // 43 base64url characters
const QRegularExpression& uuidPattern();         // lower-case UUID, versions 1 to 8

// A strict decoder whose every failure is AuthKeychainFailure::invalid.
const StrictDecoder& authRecordDecoder();
// A strict decoder whose failures are FormatError (a decoding failure, not a rule violation).
const StrictDecoder& formatDecoder();

// The stored JSON of a record: parse failures are AuthKeychainFailure::invalid.
Value parseStoredJson(const Bytes& bytes);
// Compact JSON; an encoding failure is AuthKeychainFailure::invalid.
Bytes encodeStoredJson(const Value& value);

// The channel maps of records, in the store's order.
template <class Record>
Value channelValueList(const std::vector<Record>& records) {
  ValueList list;
  list.reserve(records.size());
  for (const Record& record : records) list.push_back(record.channelValue());
  return list;
}

QString toQString(const std::string& text);
std::string toStd(const QString& text);

}  // namespace nuvrel::host

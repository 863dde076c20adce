/*
 * Holds the checks and conversions that several stored records share. The text and key checks
 * answer with a bool or nullopt and leave the choice of failure to the caller, while the decoders
 * and the JSON functions throw. Patterns and decoders are function-local statics, built on first
 * use and shared by later calls.
 */
#include "host/secure_storage/stored_record_checks.h"

#include <QStringList>
#include <algorithm>

#include "base/json.h"
#include "base/time.h"
#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

const QRegularExpression& anyCaseUuidPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral(
      "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"));
  return pattern;
}

const QRegularExpression& fractionalTimestampPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{"
                                   "1,9}(?:Z|[+-][0-9]{2}:[0-9]{2})"));
  return pattern;
}

const QRegularExpression& plainTimestampPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:Z|[+-][0-9]{2}:[0-9]{2})"));
  return pattern;
}

}  // namespace

bool isCanonicalUUID(const QString& text) {
  if (!matchesPattern(anyCaseUuidPattern(), text)) return false;
  // The pattern has left only hexadecimal digits and hyphens, so a single character other than '0'
  // and '-' proves that the UUID is not all zeros.
  for (QChar c : text) {
    if (c != QLatin1Char('0') && c != QLatin1Char('-')) return true;
  }
  return false;
}

std::optional<QDateTime> parseFractionalTimestamp(const QString& text) {
  // The pattern settles the shape only: one to nine fraction digits and a required zone. Month 13
  // matches it too, so the answer for such a text is parseIso8601's.
  if (!matchesPattern(fractionalTimestampPattern(), text)) return std::nullopt;
  return parseIso8601(text);
}

std::optional<QDateTime> parseTimestamp(const QString& text) {
  if (auto fractional = parseFractionalTimestamp(text)) return fractional;
  if (!matchesPattern(plainTimestampPattern(), text)) return std::nullopt;
  return parseIso8601(text);
}

std::optional<QString> opaqueTokenSessionKey(const QString& token) {
  if (utf8Size(token) > 256) return std::nullopt;
  // Empty parts are kept so that the count is exact: a trailing dot gives a fifth part, and
  // "n2..a.b" has four but fails at its empty UUID.
  const QStringList parts = token.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  if (parts.size() != 4) return std::nullopt;
  if (parts[0] != QLatin1String("n2") && parts[0] != QLatin1String("n3")) return std::nullopt;
  for (int i = 1; i <= 2; ++i) {
    // isCanonicalUUID() takes either case, so the comparison with toLower() is what demands lower
    // case. The returned key thus has one spelling for a given tenant and session.
    if (!isCanonicalUUID(parts[i]) || parts[i] != parts[i].toLower()) return std::nullopt;
  }
  if (!matchesPattern(operationIdPattern(), parts[3])) return std::nullopt;
  return parts[1] + QLatin1Char('.') + parts[2];
}

std::size_t utf8Size(const QString& text) { return static_cast<std::size_t>(text.toUtf8().size()); }

bool utf8SizeWithin(const QString& text, std::size_t min, std::size_t max) {
  const std::size_t size = utf8Size(text);
  return size >= min && size <= max;
}

bool matchesPattern(const QRegularExpression& pattern, const QString& text) {
  return pattern.match(text).hasMatch();
}

bool hasExactKeys(const ValueMap& map, std::initializer_list<std::string_view> keys) {
  // With equal sizes and every map key found in the list, no listed key can be missing, provided
  // that neither side repeats a key.
  if (map.size() != keys.size()) return false;
  for (const auto& entry : map) {
    if (std::find(keys.begin(), keys.end(), entry.first) == keys.end()) return false;
  }
  return true;
}

const QRegularExpression& operationIdPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return pattern;
}

const QRegularExpression& uuidPattern() {
  // The third group starts with 1 to 8 and the fourth with 8, 9, a or b, so the all-zero UUID
  // fails here without a check of its own.
  static const QRegularExpression pattern = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return pattern;
}

const StrictDecoder& authRecordDecoder() {
  // Field name and reason are dropped here; formatDecoder() keeps both in its message.
  static const StrictDecoder decoder(
      [](const QString&, const QString&) { throw AuthKeychainFailure::invalid(); });
  return decoder;
}

const StrictDecoder& formatDecoder() {
  static const StrictDecoder decoder([](const QString& field, const QString& reason) {
    throw FormatError(field + QStringLiteral(": ") + reason, "secure_storage.decoding_failed");
  });
  return decoder;
}

Value parseStoredJson(const Bytes& bytes) {
  try {
    return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    throw AuthKeychainFailure::invalid();
  }
}

Bytes encodeStoredJson(const Value& value) {
  try {
    const std::string text = writeJson(value, JsonStyle::Compact);
    return Bytes(text.begin(), text.end());
  } catch (const std::exception&) {
    throw AuthKeychainFailure::invalid();
  }
}

QString toQString(const std::string& text) { return QString::fromStdString(text); }
std::string toStd(const QString& text) { return text.toStdString(); }

}  // namespace nuvrel::host

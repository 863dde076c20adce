/*
 * Checks Value trees against strict expectations and returns typed results, naming the offending
 * field when something does not fit. StrictDecoder holds the check for each type; StrictMap and
 * StrictList look up an element, extend the path to it and hand both to the decoder, which wraps
 * nested objects and lists in turn. Every refusal goes through StrictDecoder::fail(), which does
 * not return, and the code after each check relies on that. The wrappers hold pointers into the
 * Value, so it must outlive them.
 */
#include "base/decoding.h"

#include "base/encoding.h"
#include "base/failure.h"

namespace nuvrel {
namespace {

QString keyName(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

bool listed(std::initializer_list<std::string_view> keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// Code points of UTF-16 text; an unpaired surrogate counts as one.
std::size_t codePoints(const QString& s) {
  std::size_t n = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    // A surrogate pair is stepped over as one: the letter a followed by U+1F600 is three UTF-16
    // units but counts as 2. The bounds test covers a high surrogate at the very end.
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
    ++n;
  }
  return n;
}

}  // namespace

QRegularExpression anchoredRegex(const QString& pattern) {
  // The whole pattern is grouped before it is anchored, so in a|bc both alternatives must match
  // the full text.
  return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

StrictDecoder::StrictDecoder(Fail fail) : fail_(std::move(fail)) {}

// The callback goes first and may throw an exception of its own. If it is unset or returns,
// FormatError is thrown, so control never comes back to the caller. Field "a.b" with reason "is
// missing" gives "a.b: is missing"; an empty field gives the reason alone.
void StrictDecoder::fail(const QString& field, const QString& reason) const {
  if (fail_) fail_(field, reason);
  throw FormatError(field.isEmpty() ? reason : field + QStringLiteral(": ") + reason);
}

StrictMap StrictDecoder::map(const Value& value, const QString& field) const {
  if (!value.isMap()) fail(field, QStringLiteral("must be an object"));
  return StrictMap(*this, &value.asMap(), field);
}

StrictList StrictDecoder::list(const Value& value, const QString& field) const {
  if (!value.isList()) fail(field, QStringLiteral("must be a list"));
  return StrictList(*this, &value.asList(), field);
}

QString StrictDecoder::string(const Value& value, const QString& field,
                              const StringRule& rule) const {
  if (!value.isString()) fail(field, QStringLiteral("must be a string"));
  const std::string& raw = value.asString();
  // Checked on the stored bytes before the conversion, so text over the limit is refused without
  // being converted. This limit counts bytes while the two below count code points: a UTF-8 "é" is
  // 2 bytes but 1 character.
  if (rule.maxBytes && raw.size() > *rule.maxBytes) fail(field, QStringLiteral("is too long"));
  QString s = QString::fromStdString(raw);
  if (rule.minChars || rule.maxChars) {
    const std::size_t n = codePoints(s);
    if (rule.minChars && n < *rule.minChars) fail(field, QStringLiteral("is too short"));
    if (rule.maxChars && n > *rule.maxChars) fail(field, QStringLiteral("is too long"));
  }
  if (rule.pattern) {
    // The match must cover the whole string even if the pattern has no anchors. The pattern a|ab
    // finds just "a" in "ab" and is refused, because the engine stops at the first alternative
    // that matches; built with anchoredRegex() it goes on to the second and passes.
    const auto m = rule.pattern->match(s);
    if (!m.hasMatch() || m.capturedStart() != 0 || m.capturedLength() != s.size())
      fail(field, QStringLiteral("has an invalid format"));
  }
  return s;
}

std::int64_t StrictDecoder::integer(const Value& value, const QString& field,
                                    IntRange range) const {
  // No conversion is tried here, whereas number() takes integers and doubles alike.
  if (!value.isInt()) fail(field, QStringLiteral("must be an integer"));
  const std::int64_t v = value.asInt();
  // Both ends are inclusive, and an unset end is not checked.
  if ((range.min && v < *range.min) || (range.max && v > *range.max))
    fail(field, QStringLiteral("is out of range"));
  return v;
}

double StrictDecoder::number(const Value& value, const QString& field) const {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value.isInt()) return static_cast<double>(value.asInt());
  if (!value.isDouble()) fail(field, QStringLiteral("must be a number"));
  return value.asDouble();
}

bool StrictDecoder::boolean(const Value& value, const QString& field) const {
  if (!value.isBool()) fail(field, QStringLiteral("must be a boolean"));
  return value.asBool();
}

// Returns a reference rather than a copy, so the Value must stay alive while the result is used.
const Bytes& StrictDecoder::bytes(const Value& value, const QString& field) const {
  if (!value.isBytes()) fail(field, QStringLiteral("must be bytes"));
  return value.asBytes();
}

Bytes StrictDecoder::base64Url(const Value& value, const QString& field,
                               std::optional<std::size_t> exactBytes,
                               std::optional<std::size_t> maxBytes) const {
  if (!value.isString()) fail(field, QStringLiteral("must be a string"));
  // The size limits are passed to the decoding call, so bad characters and a wrong length both
  // come back as an empty result and share one message.
  auto decoded = base64UrlDecode(std::string_view(value.asString()), exactBytes, maxBytes);
  if (!decoded) fail(field, QStringLiteral("must be canonical base64url of the right length"));
  // Dereferencing the optional gives an lvalue, so without the explicit move the bytes would be
  // copied.
  return std::move(*decoded);
}

// ---- StrictMap ----

QString StrictMap::fieldPath(std::string_view key) const {
  // The root has an empty path, so its keys get no leading dot: "port" at the root stays "port",
  // and under "server" it becomes "server.port".
  return path_.isEmpty() ? keyName(key) : path_ + u'.' + keyName(key);
}

const StrictMap& StrictMap::exactKeys(std::initializer_list<std::string_view> keys) const {
  // Runs first, so when one key is absent and another is unexpected, the absent one is reported.
  requireKeys(keys);
  return allowKeys(keys);
}

const StrictMap& StrictMap::requireKeys(std::initializer_list<std::string_view> keys) const {
  for (auto k : keys)
    if (!map_->contains(k)) decoder_.fail(fieldPath(k), QStringLiteral("is missing"));
  return *this;
}

const StrictMap& StrictMap::allowKeys(std::initializer_list<std::string_view> keys) const {
  // Walks the map rather than the list, so the unexpected key reported is the first in the map's
  // own order. Listed keys that are absent pass here.
  for (const auto& [k, v] : *map_)
    if (!listed(keys, k)) decoder_.fail(fieldPath(k), QStringLiteral("is not allowed"));
  return *this;
}

bool StrictMap::isNull(std::string_view key) const {
  const Value* v = map_->find(key);
  // An absent key gives false, which tells an explicit null apart from a missing entry.
  return v != nullptr && v->isNull();
}

// Only an absent key fails here. A null that is present is returned as it is and left to the
// caller's type check.
const Value& StrictMap::value(std::string_view key) const {
  const Value* v = map_->find(key);
  if (v == nullptr) decoder_.fail(fieldPath(key), QStringLiteral("is missing"));
  // Reached only with v set, because fail() does not return.
  return *v;
}

QString StrictMap::string(std::string_view key, const StringRule& rule) const {
  // This and the readers below share one pattern: value() refuses a missing key, then the decoder
  // checks the type under the full path.
  return decoder_.string(value(key), fieldPath(key), rule);
}
std::int64_t StrictMap::integer(std::string_view key, IntRange range) const {
  return decoder_.integer(value(key), fieldPath(key), range);
}
double StrictMap::number(std::string_view key) const {
  return decoder_.number(value(key), fieldPath(key));
}
bool StrictMap::boolean(std::string_view key) const {
  return decoder_.boolean(value(key), fieldPath(key));
}
const Bytes& StrictMap::bytes(std::string_view key) const {
  return decoder_.bytes(value(key), fieldPath(key));
}
Bytes StrictMap::base64Url(std::string_view key, std::optional<std::size_t> exactBytes,
                           std::optional<std::size_t> maxBytes) const {
  return decoder_.base64Url(value(key), fieldPath(key), exactBytes, maxBytes);
}
StrictMap StrictMap::map(std::string_view key) const {
  return decoder_.map(value(key), fieldPath(key));
}
StrictList StrictMap::list(std::string_view key) const {
  return decoder_.list(value(key), fieldPath(key));
}

const Value* StrictMap::optionalValue(std::string_view key, NullMeans null) const {
  const Value* v = map_->find(key);
  // Covers two cases: an absent key returns nullptr and a non-null value returns its pointer. Only
  // an explicit null goes on, to fail under NullMeans::Invalid or else to count as absent.
  if (v == nullptr || !v->isNull()) return v;
  if (null == NullMeans::Invalid) decoder_.fail(fieldPath(key), QStringLiteral("must not be null"));
  return nullptr;
}

std::optional<QString> StrictMap::optionalString(std::string_view key, const StringRule& rule,
                                                 NullMeans null) const {
  const Value* v = optionalValue(key, null);
  // Only absence, or a null that counts as absence, gives nullopt. A value that is present but has
  // the wrong type or breaks the rule still fails.
  if (v == nullptr) return std::nullopt;
  return decoder_.string(*v, fieldPath(key), rule);
}
std::optional<std::int64_t> StrictMap::optionalInteger(std::string_view key, IntRange range,
                                                       NullMeans null) const {
  const Value* v = optionalValue(key, null);
  if (v == nullptr) return std::nullopt;
  return decoder_.integer(*v, fieldPath(key), range);
}
std::optional<double> StrictMap::optionalNumber(std::string_view key, NullMeans null) const {
  const Value* v = optionalValue(key, null);
  if (v == nullptr) return std::nullopt;
  return decoder_.number(*v, fieldPath(key));
}
std::optional<bool> StrictMap::optionalBoolean(std::string_view key, NullMeans null) const {
  const Value* v = optionalValue(key, null);
  if (v == nullptr) return std::nullopt;
  // A present false gives an optional that holds a value, so testing the optional itself does not
  // read the flag.
  return decoder_.boolean(*v, fieldPath(key));
}
std::optional<Bytes> StrictMap::optionalBytes(std::string_view key, NullMeans null) const {
  const Value* v = optionalValue(key, null);
  if (v == nullptr) return std::nullopt;
  // Copies the bytes into the optional, unlike bytes(), which returns a reference.
  return decoder_.bytes(*v, fieldPath(key));
}
std::optional<StrictMap> StrictMap::optionalMap(std::string_view key, NullMeans null) const {
  const Value* v = optionalValue(key, null);
  if (v == nullptr) return std::nullopt;
  return decoder_.map(*v, fieldPath(key));
}
std::optional<StrictList> StrictMap::optionalList(std::string_view key, NullMeans null) const {
  const Value* v = optionalValue(key, null);
  if (v == nullptr) return std::nullopt;
  return decoder_.list(*v, fieldPath(key));
}

// ---- StrictList ----

QString StrictList::fieldPath(std::size_t index) const {
  // Item 2 of "servers" becomes "servers[2]", and a key inside it "servers[2].port". A list at the
  // root starts with the bracket.
  return path_ + u'[' + QString::number(index) + u']';
}

const StrictList& StrictList::sizeWithin(std::size_t min, std::size_t max) const {
  // Both limits are inclusive: sizeWithin(1, 3) accepts 1, 2 or 3 items. The failure names the
  // list, not an item.
  if (list_->size() < min || list_->size() > max)
    decoder_.fail(path_, QStringLiteral("has the wrong number of items"));
  return *this;
}

const Value& StrictList::value(std::size_t index) const {
  // Indexes start at 0, so an index equal to the size is already missing. The check must come
  // first because operator[] does none of its own on a standard container.
  if (index >= list_->size()) decoder_.fail(fieldPath(index), QStringLiteral("is missing"));
  return (*list_)[index];
}
QString StrictList::string(std::size_t index, const StringRule& rule) const {
  return decoder_.string(value(index), fieldPath(index), rule);
}
std::int64_t StrictList::integer(std::size_t index, IntRange range) const {
  return decoder_.integer(value(index), fieldPath(index), range);
}
StrictMap StrictList::map(std::size_t index) const {
  return decoder_.map(value(index), fieldPath(index));
}
StrictList StrictList::list(std::size_t index) const {
  return decoder_.list(value(index), fieldPath(index));
}

std::vector<QString> StrictList::strings(const StringRule& rule) const {
  std::vector<QString> out;
  out.reserve(list_->size());
  // Each item passes through string(), so the first bad one ends the whole call with its own index
  // in the path, and no partial list is returned.
  for (std::size_t i = 0; i < list_->size(); ++i) out.push_back(string(i, rule));
  return out;
}

std::vector<StrictMap> StrictList::maps() const {
  std::vector<StrictMap> out;
  out.reserve(list_->size());
  // Only checks that each item is an object; its keys are still unchecked and are left to the
  // caller.
  for (std::size_t i = 0; i < list_->size(); ++i) out.push_back(map(i));
  return out;
}

}  // namespace nuvrel

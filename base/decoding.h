#pragma once

#include <QRegularExpression>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace nuvrel {

class StrictMap;
class StrictList;

// Rules for a text field. Lengths in code points unless named bytes (UTF-8 bytes).
struct StringRule {
  // Must be built anchored (QRegularExpression::anchoredPattern or anchoredRegex below); the
  // whole text must match.
  const QRegularExpression* pattern = nullptr;
  std::optional<std::size_t> minChars = std::nullopt;
  std::optional<std::size_t> maxChars = std::nullopt;
  std::optional<std::size_t> maxBytes = std::nullopt;
};

// Inclusive bounds of an integer field.
struct IntRange {
  std::optional<std::int64_t> min = std::nullopt;
  std::optional<std::int64_t> max = std::nullopt;
};

// How an optional field that is present with the value null reads.
enum class NullMeans { Absent, Invalid };

// Builds a fully anchored expression (\A(?:pattern)\z).
QRegularExpression anchoredRegex(const QString& pattern);

// The shared strict rules for decoding a Value into a record. Each layer supplies its own
// failure: fail(field, reason) must throw (if it returns, FormatError is thrown instead).
// field is a path such as "devices[2].id"; reason is a short sentence that never quotes the
// value, so secrets in bad input do not reach messages or logs.
class StrictDecoder {
 public:
  using Fail = std::function<void(const QString& field, const QString& reason)>;

  explicit StrictDecoder(Fail fail);

  [[noreturn]] void fail(const QString& field, const QString& reason) const;

  // Checks on one value; field names it in failures.
  StrictMap map(const Value& value, const QString& field = {}) const;
  StrictList list(const Value& value, const QString& field) const;
  QString string(const Value& value, const QString& field, const StringRule& rule = {}) const;
  std::int64_t integer(const Value& value, const QString& field, IntRange range = {}) const;
  // Accepts Int and Double values (an integer token is a valid number).
  double number(const Value& value, const QString& field) const;
  bool boolean(const Value& value, const QString& field) const;
  // A Bytes value (channel payloads).
  const Bytes& bytes(const Value& value, const QString& field) const;
  // A string holding canonical unpadded base64url (see base64UrlDecode).
  Bytes base64Url(const Value& value, const QString& field,
                  std::optional<std::size_t> exactBytes = {},
                  std::optional<std::size_t> maxBytes = {}) const;

 private:
  Fail fail_;
};

// A map being decoded. Holds a pointer into the decoded Value, which must outlive it.
class StrictMap {
 public:
  const ValueMap& entries() const { return *map_; }
  const QString& path() const { return path_; }
  QString fieldPath(std::string_view key) const;
  const StrictDecoder& decoder() const { return decoder_; }

  // Key-set rules. exactKeys: every listed key present and no other. requireKeys: every
  // listed key present, extras ignored. allowKeys: no key outside the list (some may be absent).
  const StrictMap& exactKeys(std::initializer_list<std::string_view> keys) const;
  const StrictMap& requireKeys(std::initializer_list<std::string_view> keys) const;
  const StrictMap& allowKeys(std::initializer_list<std::string_view> keys) const;

  bool has(std::string_view key) const { return map_->contains(key); }
  bool isNull(std::string_view key) const;  // present with value null

  // Required fields fail when absent or of another type (null included).
  const Value& value(std::string_view key) const;
  QString string(std::string_view key, const StringRule& rule = {}) const;
  std::int64_t integer(std::string_view key, IntRange range = {}) const;
  double number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const Bytes& bytes(std::string_view key) const;
  Bytes base64Url(std::string_view key, std::optional<std::size_t> exactBytes = {},
                  std::optional<std::size_t> maxBytes = {}) const;
  StrictMap map(std::string_view key) const;
  StrictList list(std::string_view key) const;

  // Optional fields: nullopt when absent; null reads as absent or fails, as `null` says.
  const Value* optionalValue(std::string_view key, NullMeans null = NullMeans::Absent) const;
  std::optional<QString> optionalString(std::string_view key, const StringRule& rule = {},
                                        NullMeans null = NullMeans::Absent) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key, IntRange range = {},
                                              NullMeans null = NullMeans::Absent) const;
  std::optional<double> optionalNumber(std::string_view key,
                                       NullMeans null = NullMeans::Absent) const;
  std::optional<bool> optionalBoolean(std::string_view key,
                                      NullMeans null = NullMeans::Absent) const;
  std::optional<Bytes> optionalBytes(std::string_view key,
                                     NullMeans null = NullMeans::Absent) const;
  std::optional<StrictMap> optionalMap(std::string_view key,
                                       NullMeans null = NullMeans::Absent) const;
  std::optional<StrictList> optionalList(std::string_view key,
                                         NullMeans null = NullMeans::Absent) const;

 private:
  friend class StrictDecoder;
  StrictMap(StrictDecoder decoder, const ValueMap* map, QString path)
      : decoder_(std::move(decoder)), map_(map), path_(std::move(path)) {}

  StrictDecoder decoder_;
  const ValueMap* map_;
  QString path_;
};

// A list being decoded; elements are named "path[i]".
class StrictList {
 public:
  const ValueList& items() const { return *list_; }
  std::size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  const QString& path() const { return path_; }
  QString fieldPath(std::size_t index) const;
  const StrictDecoder& decoder() const { return decoder_; }

  // Fails unless min <= size() <= max.
  const StrictList& sizeWithin(std::size_t min, std::size_t max) const;

  const Value& value(std::size_t index) const;
  QString string(std::size_t index, const StringRule& rule = {}) const;
  std::int64_t integer(std::size_t index, IntRange range = {}) const;
  StrictMap map(std::size_t index) const;
  StrictList list(std::size_t index) const;

  // Convenience: every element through one rule.
  std::vector<QString> strings(const StringRule& rule = {}) const;
  std::vector<StrictMap> maps() const;

 private:
  friend class StrictDecoder;
  StrictList(StrictDecoder decoder, const ValueList* list, QString path)
      : decoder_(std::move(decoder)), list_(list), path_(std::move(path)) {}

  StrictDecoder decoder_;
  const ValueList* list_;
  QString path_;
};

}  // namespace nuvrel

#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuvrel {

class Value;

using Bytes = std::vector<std::uint8_t>;
using ValueList = std::vector<Value>;

// String-keyed map that keeps insertion order; JSON objects and channel maps decode to it.
// Keys are unique: set() replaces the value of an existing key in place.
class ValueMap {
 public:
  // Named like std::pair's members so that entries read the same; a struct of our own
  // because std::pair may not be named with an incomplete Value on every standard library.
  struct Entry;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);
  // Out of line: Value's special members need them before Entry is complete.
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  bool empty() const noexcept;
  std::size_t size() const noexcept;
  bool contains(std::string_view key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Throws std::out_of_range when the key is absent.
  const Value& at(std::string_view key) const;

  void set(std::string key, Value value);
  // Appends without the uniqueness check; for readers that checked already.
  void appendUnchecked(std::string key, Value value);
  bool remove(std::string_view key);
  void reserve(std::size_t n);

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Order matters: two maps with the same entries in another order differ.
  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<Entry> entries_;
};

// The one dynamic value of the system: JSON documents and channel payloads both decode to it.
// Integers and doubles stay distinct (1 != 1.0); strings are UTF-8.
class Value {
 public:
  enum class Type { Null, Bool, Int, Double, String, Bytes, List, Map };
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : storage_(v) {}
  Value(int v) : storage_(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) : storage_(v) {}
  Value(double v) : storage_(v) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(Bytes v) : storage_(std::move(v)) {}
  Value(ValueList v) : storage_(std::move(v)) {}
  Value(ValueMap v) : storage_(std::move(v)) {}

  Type type() const noexcept { return static_cast<Type>(storage_.index()); }
  bool isNull() const noexcept { return type() == Type::Null; }
  bool isBool() const noexcept { return type() == Type::Bool; }
  bool isInt() const noexcept { return type() == Type::Int; }
  bool isDouble() const noexcept { return type() == Type::Double; }
  bool isString() const noexcept { return type() == Type::String; }
  bool isBytes() const noexcept { return type() == Type::Bytes; }
  bool isList() const noexcept { return type() == Type::List; }
  bool isMap() const noexcept { return type() == Type::Map; }

  // Checked accessors: throw std::bad_variant_access on a type mismatch.
  bool asBool() const { return std::get<bool>(storage_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(storage_); }
  double asDouble() const { return std::get<double>(storage_); }
  const std::string& asString() const { return std::get<std::string>(storage_); }
  const Bytes& asBytes() const { return std::get<Bytes>(storage_); }
  const ValueList& asList() const { return std::get<ValueList>(storage_); }
  ValueList& asList() { return std::get<ValueList>(storage_); }
  const ValueMap& asMap() const { return std::get<ValueMap>(storage_); }
  ValueMap& asMap() { return std::get<ValueMap>(storage_); }

  // Null when the value is not a map or has no such key.
  const Value* get(std::string_view key) const;

  const Storage& storage() const noexcept { return storage_; }

  // Exact: types must match, doubles compare by bit pattern (so NaN equals itself and
  // 0.0 differs from -0.0), maps compare in order.
  friend bool operator==(const Value& a, const Value& b);

  static const char* typeName(Type type);

 private:
  Storage storage_;
};

struct ValueMap::Entry {
  std::string first;
  Value second;

  friend bool operator==(const Entry& a, const Entry& b) {
    return a.first == b.first && a.second == b.second;
  }
};

// Defined here, where Entry is complete.
inline ValueMap::ValueMap(const ValueMap&) = default;
inline ValueMap::ValueMap(ValueMap&&) noexcept = default;
inline ValueMap& ValueMap::operator=(const ValueMap&) = default;
inline ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
inline ValueMap::~ValueMap() = default;
inline bool ValueMap::empty() const noexcept { return entries_.empty(); }
inline std::size_t ValueMap::size() const noexcept { return entries_.size(); }
inline void ValueMap::reserve(std::size_t n) { entries_.reserve(n); }
inline std::vector<ValueMap::Entry>::const_iterator ValueMap::begin() const {
  return entries_.begin();
}
inline std::vector<ValueMap::Entry>::const_iterator ValueMap::end() const { return entries_.end(); }

}  // namespace nuvrel

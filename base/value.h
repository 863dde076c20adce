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
  using Entry = std::pair<std::string, Value>;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool contains(std::string_view key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Throws std::out_of_range when the key is absent.
  const Value& at(std::string_view key) const;

  void set(std::string key, Value value);
  // Appends without the uniqueness check; for readers that checked already.
  void appendUnchecked(std::string key, Value value);
  bool remove(std::string_view key);
  void reserve(std::size_t n) { entries_.reserve(n); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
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

}  // namespace nuvrel

/*
 * A small ordered map and the exact equality of the dynamic value it holds. Lookups, replacement
 * and removal scan a vector from the front, so their cost grows with the number of entries and the
 * first match wins. Equality recurses: a list or map compares its elements, and each element that
 * is a value comes back to the same operator.
 */
#include "base/value.h"

#include <bit>
#include <stdexcept>

namespace nuvrel {

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through set() settles duplicates in the list: {"a", 1}, {"b", 2}, {"a", 3} ends as a=3,
  // b=2, with a still first.
  for (const auto& e : entries) set(e.first, e.second);
}

bool ValueMap::contains(std::string_view key) const { return find(key) != nullptr; }

const Value* ValueMap::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* ValueMap::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value& ValueMap::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("ValueMap: no such key");
}

void ValueMap::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

void ValueMap::appendUnchecked(std::string key, Value value) {
  // A key appended twice breaks uniqueness: find() sees only the first entry, and remove() erases
  // that one and uncovers the second.
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

bool ValueMap::remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // The erase invalidates the iterator, so the loop must end here; later entries move down and
      // keep their order.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const ValueMap& a, const ValueMap& b) { return a.entries_ == b.entries_; }

const Value* Value::get(std::string_view key) const {
  if (!isMap()) return nullptr;
  return asMap().find(key);
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  // Doubles are taken out before the variant's own comparison, which would make NaN unequal to
  // itself and 0.0 equal to -0.0.
  if (a.isDouble())
    return std::bit_cast<std::uint64_t>(a.asDouble()) == std::bit_cast<std::uint64_t>(b.asDouble());
  return a.storage_ == b.storage_;
}

const char* Value::typeName(Type type) {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Double:
      return "double";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "bytes";
    case Type::List:
      return "list";
    case Type::Map:
      return "map";
  }
  return "unknown";
}

}  // namespace nuvrel

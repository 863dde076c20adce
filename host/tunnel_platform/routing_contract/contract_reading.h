#pragma once

// The reading rules every routing-contract rule shares: a required member that is absent or
// of another type fails; strings compare exactly; a list that must equal a set counts as empty
// when absent or not an array of strings.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/value.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::host::contract {

using StringSet = std::unordered_set<std::string>;

inline bool isString(const ValueMap& object, std::string_view key, std::string_view expected) {
  const Value* value = object.find(key);
  return value && value->isString() && value->asString() == expected;
}

inline const std::string* stringMember(const ValueMap& object, std::string_view key) {
  const Value* value = object.find(key);
  return value && value->isString() ? &value->asString() : nullptr;
}

inline bool isBool(const ValueMap& object, std::string_view key, bool expected) {
  const Value* value = object.find(key);
  return value && value->isBool() && value->asBool() == expected;
}

inline bool isInt(const ValueMap& object, std::string_view key, std::int64_t expected) {
  const Value* value = object.find(key);
  return value && value->isInt() && value->asInt() == expected;
}

inline const ValueMap* objectMember(const ValueMap& object, std::string_view key) {
  const Value* value = object.find(key);
  return value && value->isMap() ? &value->asMap() : nullptr;
}

inline bool isArrayOfObjects(const Value& value) {
  if (!value.isList()) return false;
  for (const auto& item : value.asList()) {
    if (!item.isMap()) return false;
  }
  return true;
}

// The member when it is an array of objects, else null.
inline const ValueList* objectArrayMember(const ValueMap& object, std::string_view key) {
  const Value* value = object.find(key);
  return value && isArrayOfObjects(*value) ? &value->asList() : nullptr;
}

inline bool isStringArray(const Value& value) {
  if (!value.isList()) return false;
  for (const auto& item : value.asList()) {
    if (!item.isString()) return false;
  }
  return true;
}

// The distinct strings of an array of strings; empty when absent or of another type.
inline StringSet stringSet(const ValueMap& object, std::string_view key) {
  StringSet set;
  const Value* value = object.find(key);
  if (!value || !isStringArray(*value)) return set;
  for (const auto& item : value->asList()) set.insert(item.asString());
  return set;
}

inline bool isStringSet(const ValueMap& object, std::string_view key, const StringSet& expected) {
  return stringSet(object, key) == expected;
}

// An array of strings equal to exactly these elements, in this order.
inline bool isStringArrayExactly(const ValueMap& object, std::string_view key,
                                 std::initializer_list<std::string_view> expected) {
  const Value* value = object.find(key);
  if (!value || !isStringArray(*value) || value->asList().size() != expected.size()) return false;
  auto it = expected.begin();
  for (const auto& item : value->asList()) {
    if (item.asString() != *it++) return false;
  }
  return true;
}

inline bool hasKeysExactly(const ValueMap& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

inline StringSet setOf(std::initializer_list<std::string_view> items) {
  StringSet set;
  for (auto item : items) set.emplace(item);
  return set;
}

// The name without "domain:", removed in one pass: searching on from each cut keeps a
// "domain:" that only the cut forms ("dodomain:main:c" gives "domain:c").
inline std::string withoutDomainPrefix(std::string name) {
  constexpr std::string_view prefix = app::routing::kDomainPrefix;
  for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at)) {
    name.erase(at, prefix.size());
  }
  return name;
}

// "domain" when the rule has that member (whatever its type), else "domain_suffix".
inline std::string_view listKey(const ValueMap& rule) {
  return rule.contains("domain") ? std::string_view("domain") : std::string_view("domain_suffix");
}

}  // namespace nuvrel::host::contract

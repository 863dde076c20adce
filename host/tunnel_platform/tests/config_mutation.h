#pragma once

// Edits of a parsed configuration by path ("dns.rules[2].domain"), so that a table of cases
// can say in one line how each differs from a golden configuration.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/value.h"

namespace nuvrel::testing {

using Mutation = std::function<void(Value&)>;

// A JSON literal for a table cell.
inline Value J(std::string_view text) { return parseJson(text); }

namespace detail {

struct Step {
  std::string key;  // when not an index
  long index = -1;  // list index, or -1
};

inline std::vector<Step> parsePath(std::string_view path) {
  std::vector<Step> steps;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
    } else if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      steps.push_back({{}, std::stol(std::string(path.substr(i + 1, close - i - 1)))});
      i = close + 1;
    } else {
      const std::size_t end = path.find_first_of(".[", i);
      steps.push_back({std::string(path.substr(i, end - i)), -1});
      i = end == std::string_view::npos ? path.size() : end;
    }
  }
  return steps;
}

inline Value& child(Value& value, const Step& step) {
  if (step.index >= 0) return value.asList().at(static_cast<std::size_t>(step.index));
  Value* found = value.asMap().find(step.key);
  if (!found) throw std::out_of_range("no member " + step.key);
  return *found;
}

// The parent of the path's last step, and that step.
inline std::pair<Value*, Step> parentOf(Value& root, std::string_view path) {
  auto steps = parsePath(path);
  Value* value = &root;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) value = &child(*value, steps[i]);
  return {value, steps.back()};
}

}  // namespace detail

inline Value& at(Value& root, std::string_view path) {
  Value* value = &root;
  for (const auto& step : detail::parsePath(path)) value = &detail::child(*value, step);
  return *value;
}

// Sets a member (added when absent) or replaces a list element.
inline Mutation set(std::string path, Value value) {
  return [path, value](Value& root) {
    auto [parent, step] = detail::parentOf(root, path);
    if (step.index >= 0) {
      parent->asList().at(static_cast<std::size_t>(step.index)) = value;
    } else {
      parent->asMap().set(step.key, value);
    }
  };
}

inline Mutation erase(std::string path) {
  return [path](Value& root) {
    auto [parent, step] = detail::parentOf(root, path);
    if (step.index >= 0) {
      auto& list = parent->asList();
      list.erase(list.begin() + step.index);
    } else if (!parent->asMap().remove(step.key)) {
      throw std::out_of_range("no member " + step.key);
    }
  };
}

// Inserts before index (the list's size appends).
inline Mutation insert(std::string listPath, std::size_t index, Value value) {
  return [listPath, index, value](Value& root) {
    auto& list = at(root, listPath).asList();
    list.insert(list.begin() + static_cast<long>(index), value);
  };
}

inline Mutation append(std::string listPath, Value value) {
  return [listPath, value](Value& root) { at(root, listPath).asList().push_back(value); };
}

inline Mutation swap(std::string listPath, std::size_t a, std::size_t b) {
  return [listPath, a, b](Value& root) {
    auto& list = at(root, listPath).asList();
    std::swap(list.at(a), list.at(b));
  };
}

// Moves a list element; `to` is its index after the move.
inline Mutation moveItem(std::string listPath, std::size_t from, std::size_t to) {
  return [listPath, from, to](Value& root) {
    auto& list = at(root, listPath).asList();
    Value item = list.at(from);
    list.erase(list.begin() + static_cast<long>(from));
    list.insert(list.begin() + static_cast<long>(to), item);
  };
}

// Copies the value at `from` to `to` (set semantics).
inline Mutation copy(std::string from, std::string to) {
  return [from, to](Value& root) { set(to, at(root, from))(root); };
}

// Renames a member keeping its value (it moves to the end of the object).
inline Mutation rename(std::string path, std::string newKey) {
  return [path, newKey](Value& root) {
    auto [parent, step] = detail::parentOf(root, path);
    Value value = parent->asMap().at(step.key);
    parent->asMap().remove(step.key);
    parent->asMap().set(newKey, value);
  };
}

// Drops every element equal to value from the list.
inline Mutation removeValue(std::string listPath, Value value) {
  return [listPath, value](Value& root) {
    auto& list = at(root, listPath).asList();
    std::erase(list, value);
  };
}

inline Mutation all(std::vector<Mutation> mutations) {
  return [mutations](Value& root) {
    for (const auto& mutation : mutations) mutation(root);
  };
}

inline Mutation none() {
  return [](Value&) {};
}

// Fixture files of this folder, found through the source tree that ctest names.
inline std::string readContractFixture(const std::string& name) {
  const char* root = std::getenv("NUVREL_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/host/tunnel_platform/tests/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace nuvrel::testing

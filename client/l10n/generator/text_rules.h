// The catalogue's rules for its Chinese texts, shared by the build-time generator and its
// tests: each Chinese column keeps to its own script, and the texts written here use one term
// per concept, the one the given texts use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::l10n {

enum class ChineseScript { traditional, simplified };

// Why `text` does not keep to `script`: its first character that exists only in the other
// script, with this script's form; none when it keeps to it.
std::optional<std::string> scriptFault(std::string_view text, ChineseScript script);

// Why `text` does not keep to the glossary: the first other word it uses for a glossary
// concept, with the term the catalogue writes; none when it keeps to it.
std::optional<std::string> glossaryFault(std::string_view text, ChineseScript script);

}  // namespace nuvrel::l10n

// Build-time generator of the message catalogue: reads messages.tsv and writes the tables of
// the three languages as C++ (messages.h / messages.cpp). Any fault in the data file stops the
// build with the line it was found on, so a missing translation never ships.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "text_rules.h"

namespace {

constexpr std::size_t kMessageRows = 200;
constexpr const char* kHeader = "kind\tid\ten\tzh_Hant\tzh_Hans\tsource";
constexpr const char* kCountryHeader = "code\ten\tzh_Hant\tzh_Hans";

struct Row {
  std::string kind;
  std::string id;
  std::string en;
  std::string hant;
  std::string hans;
  std::string source;
  std::size_t line = 0;
};

[[noreturn]] void fail(const std::string& file, std::size_t line, const std::string& what) {
  std::cerr << file << ":" << line << ": " << what << "\n";
  std::exit(1);
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (char c : line) {
    if (c == '\t') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.push_back(cell);
  return cells;
}

// A C++ string literal of UTF-8 text; escapes keep the generated source plain ASCII.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The placeholder indices {0}, {1}, ... a text uses, in order of first use; none when it has
// a brace that is not a placeholder.
std::optional<std::set<int>> placeholders(const std::string& text) {
  std::set<int> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') return std::nullopt;
    if (text[i] != '{') continue;
    const std::size_t close = text.find('}', i);
    if (close == std::string::npos || close == i + 1 || close > i + 3) return std::nullopt;
    const std::string digits = text.substr(i + 1, close - i - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    found.insert(std::stoi(digits));
    i = close;
  }
  return found;
}

// Inline texts may carry {0}, {1}, ...: the same ones in every column, numbered from 0.
void checkPlaceholders(const std::string& file, const Row& row) {
  const auto en = placeholders(row.en);
  const auto hant = placeholders(row.hant);
  const auto hans = placeholders(row.hans);
  if (!en || !hant || !hans) fail(file, row.line, "a brace that is no placeholder {N}");
  if (row.kind != "inline" && !en->empty()) {
    fail(file, row.line, "only inline texts may have placeholders");
  }
  if (*en != *hant || *en != *hans) {
    fail(file, row.line, "the three texts must use the same placeholders");
  }
  int expected = 0;
  for (int index : *en) {
    if (index != expected++) fail(file, row.line, "placeholders must be numbered from {0} up");
  }
}

// Each Chinese column keeps to its script in every row; the texts written here (all but the
// given rows) also keep to the glossary, so one concept reads the same on every screen.
void checkChinese(const std::string& file, std::size_t line, const std::string& key,
                  const std::string& hant, const std::string& hans, bool authored) {
  using nuvrel::l10n::ChineseScript;
  for (auto [column, text, script] : {std::tuple{"zh_Hant", &hant, ChineseScript::traditional},
                                      std::tuple{"zh_Hans", &hans, ChineseScript::simplified}}) {
    auto fault = nuvrel::l10n::scriptFault(*text, script);
    if (!fault && authored) fault = nuvrel::l10n::glossaryFault(*text, script);
    if (fault) fail(file, line, std::string(column) + " of \"" + key + "\": " + *fault);
  }
}

std::vector<Row> readRows(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(file, 0, "cannot open");
  const std::regex lowerCamel("^[a-z][a-zA-Z0-9]*$");
  const std::regex billingWord("^[a-z]+(_[a-z]+)*$");
  const std::set<std::string> kinds = {"message", "named", "billing", "inline"};
  std::vector<Row> rows;
  std::map<std::string, std::set<std::string>> seen;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') fail(file, number, "carriage return in a line");
    if (number == 1) {
      if (line != kHeader) fail(file, number, "the header must be: " + std::string(kHeader));
      continue;
    }
    if (line.empty()) fail(file, number, "empty line");
    const std::vector<std::string> cells = split(line);
    if (cells.size() != 6) {
      fail(file, number,
           "expected 6 cells, found " + std::to_string(cells.size()) +
               " (a tab inside a text, or a missing cell)");
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].empty()) fail(file, number, "empty cell " + std::to_string(i + 1));
    }
    Row row{cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], number};
    if (!kinds.count(row.kind)) fail(file, number, "unknown kind \"" + row.kind + "\"");
    checkPlaceholders(file, row);
    // A text alike in all three columns is a name in its own script, as the language menu
    // writes each language.
    if (row.en != row.hant || row.en != row.hans) {
      checkChinese(file, number, row.id, row.hant, row.hans, row.source != "given");
    }
    const std::regex& idPattern = row.kind == "billing" ? billingWord : lowerCamel;
    if (!std::regex_match(row.id, idPattern)) {
      fail(file, number,
           "id \"" + row.id + "\" is not a " +
               (row.kind == "billing" ? "lower snake case word" : "lowerCamel id"));
    }
    // Inline texts live in an enum of their own, apart from the message table.
    const std::string space = row.kind == "inline" ? "inline" : row.kind;
    if (!seen[space].insert(row.id).second) {
      fail(file, number, "duplicate " + row.kind + " id \"" + row.id + "\"");
    }
    rows.push_back(std::move(row));
  }
  if (number == 0) fail(file, 0, "empty file");
  return rows;
}

// The region names the diagnostics show keep to the script of their column too.
void checkCountryNames(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(file, 0, "cannot open");
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      if (line != kCountryHeader) {
        fail(file, number, "the header must be: " + std::string(kCountryHeader));
      }
      continue;
    }
    const std::vector<std::string> cells = split(line);
    if (cells.size() != 4)
      fail(file, number, "expected 4 cells, found " + std::to_string(cells.size()));
    checkChinese(file, number, cells[0], cells[2], cells[3], false);
  }
  if (number == 0) fail(file, 0, "empty file");
}

std::vector<const Row*> ofKind(const std::vector<Row>& rows, const std::string& kind) {
  std::vector<const Row*> out;
  for (const Row& row : rows) {
    if (row.kind == kind) out.push_back(&row);
  }
  return out;
}

void writeTable(std::ostream& out, const std::string& name, const std::vector<const Row*>& rows) {
  out << "const char* const " << name << "[3][" << rows.size() << "] = {\n";
  for (auto field : {&Row::en, &Row::hant, &Row::hans}) {
    out << "    {\n";
    for (const Row* row : rows) out << "        " << literal(row->*field) << ",\n";
    out << "    },\n";
  }
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: generate_messages messages.tsv messages.h messages.cpp "
                 "[country_names.tsv]\n";
    return 2;
  }
  const std::string source = argv[1];
  const std::vector<Row> rows = readRows(source);
  if (argc == 5) checkCountryNames(argv[4]);
  const auto messages = ofKind(rows, "message");
  const auto named = ofKind(rows, "named");
  const auto billing = ofKind(rows, "billing");
  const auto inlines = ofKind(rows, "inline");
  if (messages.size() != kMessageRows) {
    fail(source, 0,
         "expected " + std::to_string(kMessageRows) + " message rows, found " +
             std::to_string(messages.size()));
  }
  if (messages.back()->id != "other")
    fail(source, messages.back()->line, "the last message must be other");
  const std::vector<std::string> namedIds = {
      "language",          "languageSaveFailed", "english",
      "simplifiedChinese", "traditionalChinese", "tunnelStartFailedCode"};
  if (named.size() != namedIds.size()) fail(source, 0, "expected the six named messages");
  for (std::size_t i = 0; i < namedIds.size(); ++i) {
    if (named[i]->id != namedIds[i]) {
      fail(source, named[i]->line,
           "named message " + std::to_string(i + 1) + " must be " + namedIds[i]);
    }
  }

  std::ostringstream header;
  header
      << "// Generated from client/l10n/messages.tsv; do not edit.\n#pragma once\n\n"
      << "#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <string_view>\n\n"
      << "namespace nuvrel::app::l10n {\n\n"
      << "// The message table's ids, in table order; `other` is the fallback.\n"
      << "enum class MessageId : std::uint16_t {\n";
  for (const Row* row : messages) header << "  " << row->id << ",\n";
  header << "};\ninline constexpr std::size_t kMessageCount = " << messages.size() << ";\n\n"
         << "// Texts the screens show in three languages outside the message table; never\n"
         << "// reachable through a message-id lookup.\nenum class InlineText : std::uint16_t {\n";
  for (const Row* row : inlines) header << "  " << row->id << ",\n";
  header << "};\ninline constexpr std::size_t kInlineTextCount = " << inlines.size() << ";\n\n"
         << "enum class NamedMessage : std::uint8_t {\n";
  for (const Row* row : named) header << "  " << row->id << ",\n";
  header << "};\n\n"
         << "// Column of a table: English, Traditional Chinese, Simplified Chinese.\n"
         << "enum class TextColumn : std::uint8_t { english = 0, traditional = 1, simplified = 2 "
            "};\n\n"
         << "// Exact-key lookups; none when the key is not in the table.\n"
         << "std::optional<MessageId> findMessageId(std::string_view key);\n"
         << "std::optional<std::size_t> findBillingStatus(std::string_view key);\n\n"
         << "std::string_view messageKey(MessageId id);\n"
         << "std::string_view inlineKey(InlineText text);\n"
         << "// UTF-8 texts.\n"
         << "const char* messageText(TextColumn column, MessageId id);\n"
         << "const char* billingText(TextColumn column, std::size_t index);\n"
         << "const char* namedText(TextColumn column, NamedMessage message);\n"
         << "const char* inlineText(TextColumn column, InlineText text);\n\n"
         << "}  // namespace nuvrel::app::l10n\n";

  std::ostringstream body;
  body
      << "// Generated from client/l10n/messages.tsv; do not edit.\n"
      << "#include \"client/l10n/generated/messages.h\"\n\n#include <algorithm>\n#include <array>\n"
      << "#include <iterator>\n\nnamespace nuvrel::app::l10n {\nnamespace {\n\n";
  writeTable(body, "kMessageTexts", messages);
  writeTable(body, "kBillingTexts", billing);
  writeTable(body, "kNamedTexts", named);
  writeTable(body, "kInlineTexts", inlines);
  auto writeKeys = [&body](const std::string& name, const std::vector<const Row*>& list) {
    body << "const char* const " << name << "[" << list.size() << "] = {\n";
    for (const Row* row : list) body << "    " << literal(row->id) << ",\n";
    body << "};\n\n";
  };
  writeKeys("kMessageKeys", messages);
  writeKeys("kBillingKeys", billing);
  writeKeys("kInlineKeys", inlines);
  // Sorted name index of the message table for binary search.
  std::vector<std::pair<std::string, std::size_t>> index;
  for (std::size_t i = 0; i < messages.size(); ++i) index.emplace_back(messages[i]->id, i);
  std::sort(index.begin(), index.end());
  body << "struct IndexEntry {\n  std::string_view key;\n  MessageId id;\n};\n\n"
       << "constexpr std::array<IndexEntry, " << index.size() << "> kMessageIndex = {{\n";
  for (const auto& [key, position] : index) {
    body << "    {" << literal(key) << ", MessageId::" << messages[position]->id << "},\n";
  }
  body << "}};\n\n}  // namespace\n\n"
       << "std::optional<MessageId> findMessageId(std::string_view key) {\n"
       << "  const auto it = std::lower_bound(kMessageIndex.begin(), kMessageIndex.end(), key,\n"
       << "      [](const IndexEntry& entry, std::string_view k) { return entry.key < k; });\n"
       << "  if (it == kMessageIndex.end() || it->key != key) return std::nullopt;\n"
       << "  return it->id;\n}\n\n"
       << "std::optional<std::size_t> findBillingStatus(std::string_view key) {\n"
       << "  for (std::size_t i = 0; i < std::size(kBillingKeys); ++i) {\n"
       << "    if (key == kBillingKeys[i]) return i;\n  }\n  return std::nullopt;\n}\n\n"
       << "std::string_view messageKey(MessageId id) { return "
          "kMessageKeys[static_cast<std::size_t>(id)]; }\n"
       << "std::string_view inlineKey(InlineText text) { return "
          "kInlineKeys[static_cast<std::size_t>(text)]; }\n\n"
       << "const char* messageText(TextColumn column, MessageId id) {\n"
       << "  return "
          "kMessageTexts[static_cast<std::size_t>(column)][static_cast<std::size_t>(id)];\n}\n"
       << "const char* billingText(TextColumn column, std::size_t index) {\n"
       << "  return kBillingTexts[static_cast<std::size_t>(column)][index];\n}\n"
       << "const char* namedText(TextColumn column, NamedMessage message) {\n"
       << "  return "
          "kNamedTexts[static_cast<std::size_t>(column)][static_cast<std::size_t>(message)];\n}\n"
       << "const char* inlineText(TextColumn column, InlineText text) {\n"
       << "  return "
          "kInlineTexts[static_cast<std::size_t>(column)][static_cast<std::size_t>(text)];\n}\n\n"
       << "}  // namespace nuvrel::app::l10n\n";

  // Written only when changed, so an edit of one text does not rebuild every view.
  auto writeIfChanged = [](const std::string& path, const std::string& text) {
    std::ifstream existing(path, std::ios::binary);
    std::stringstream old;
    old << existing.rdbuf();
    if (existing && old.str() == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << path << ": cannot write\n";
      std::exit(1);
    }
  };
  writeIfChanged(argv[2], header.str());
  writeIfChanged(argv[3], body.str());
  return 0;
}

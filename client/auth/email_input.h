#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace nuvrel::app {

// Help for typing the account e-mail: a validity check, a correction of well-known
// misspellings of five mail services' domains, and completions.
class EmailInput {
 public:
  // The mail services the help knows, in the order completions offer them.
  static const std::array<QString, 5>& serviceDomains();

  static bool isValid(const QString& email);
  // The address with a misspelt service domain replaced, the first part kept as typed.
  static std::optional<QString> correction(const QString& input);
  // At most 5: history entries that begin with the input, then service completions.
  static QStringList suggestions(const QString& input, const QStringList& history);
};

}  // namespace nuvrel::app

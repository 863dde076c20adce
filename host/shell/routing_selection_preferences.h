#pragma once

#include <QString>
#include <optional>

#include "base/failure.h"
#include "base/user_defaults.h"

namespace nuvrel::host {

// The one stored routing-selection record, under "nuvrel.routingSelection" in the host
// defaults: the canonical text {"schemaVersion":2,"selectedOptionalPackIds":[...],
// "selectedPackCoverageSha256":"..."}, at most 4096 UTF-8 bytes.
class RoutingSelectionPreferences {
 public:
  static constexpr const char* kKey = "nuvrel.routingSelection";
  static constexpr qsizetype kMaxBytes = 4096;
  static constexpr std::size_t kMaxPackIds = 64;

  class Invalid : public Failure {
   public:
    enum class Case { record };
    Invalid() : Failure("routing_selection.invalid") {}
    Case errorCase() const noexcept { return Case::record; }
  };

  // The text as stored, unparsed; none when the key is absent. Throws Invalid for a value
  // that is not text (a list, or a typed value) or longer than 4096 bytes.
  static std::optional<QString> read(const UserDefaults& defaults);

  // Stores the text unchanged when it is a record in canonical form, flushes the defaults
  // and reads the text back. Throws Invalid (also when the flush failed), or the JSON reader's
  // FormatError for text that is not JSON; nothing is written unless every check passed.
  static void save(const QString& text, UserDefaults& defaults);

  // The canonical text of a record (the values are checked already).
  static QString canonicalText(const QStringList& packIds, const QString& coverageSha256);
};

}  // namespace nuvrel::host

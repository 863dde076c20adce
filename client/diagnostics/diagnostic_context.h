#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace nuvrel::app {

// The connection context a producer attaches to an event. It holds raw node and
// configuration identifiers, so only the event log reads it (turning the ids into per-scope
// aliases) and its text form never shows them.
struct DiagnosticContext {
  bool known = false;
  std::optional<QString> nodeId{};
  // A configuration digest or material reference.
  std::optional<QString> configurationId{};
  QString mode{};
  QString protocol{};
  std::optional<std::int64_t> configurationRevision{};
  std::optional<std::int64_t> routingRevision{};

  QString toString() const { return QStringLiteral("DiagnosticContext(redacted)"); }

  friend bool operator==(const DiagnosticContext&, const DiagnosticContext&) = default;
};

}  // namespace nuvrel::app

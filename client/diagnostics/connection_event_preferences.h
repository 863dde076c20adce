#pragma once

#include <QString>
#include <optional>

#include "base/async/future.h"

namespace nuvrel::app {

// The one key of the application's preferences store that the event log uses.
inline constexpr const char* kConnectionDiagnosticsKey = "connection-diagnostics-v1";

// What the event log needs of the application's key-value preferences store.
class ConnectionEventPreferences {
 public:
  virtual ~ConnectionEventPreferences() = default;

  // The stored text, or nullopt when there is none. May throw when the store cannot be read.
  virtual std::optional<QString> getString(const QString& key) = 0;
  // Completes with whether the store kept the value; may fail.
  virtual Future<bool> setString(const QString& key, const QString& value) = 0;
};

}  // namespace nuvrel::app

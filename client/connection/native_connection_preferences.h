#pragma once

#include <QString>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/single_flight.h"
#include "client/platform/preferences_store.h"

namespace nuvrel::app {

// The installation id of this copy of the application. Read on every call, because the
// revoked-installation recovery replaces it under the same key.
class NativeConnectionPreferences {
 public:
  static constexpr const char* kInstallationIdKey = "native-installation-id-v1";

  explicit NativeConnectionPreferences(PreferencesStore& store) : store_(store) {}
  virtual ~NativeConnectionPreferences() = default;

  // The stored id; a new one when the key is absent, or when the stored value is not a
  // lower-case version-4 UUID: that value is first kept under "<key>.damaged-<UTC time>". None
  // when the store cannot be read, when the damaged value could not be kept, or when a new id
  // could not be stored: an id lost on restart would register a second device.
  virtual Future<std::optional<QString>> installationId();

 private:
  Future<std::optional<QString>> readOrCreate();

  PreferencesStore& store_;
  SingleFlight<std::optional<QString>> flight_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

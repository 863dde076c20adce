#pragma once

#include <QString>
#include <optional>

#include "base/async/future.h"
#include "client/platform/preferences_store.h"

namespace nuvrel::app {

// The signed-in account's e-mail in the UI preferences, for a restored session whose identity
// token carries none.
class AccountEmailStore {
 public:
  static constexpr const char* kKey = "nuvrel_account_email";

  explicit AccountEmailStore(PreferencesStore& preferences) : preferences_(preferences) {}

  Future<std::optional<QString>> read() const;
  // Fails with StateError "account email preference was not saved" when the store did not save.
  Future<void> write(QString email) const;
  Future<bool> clear() const;

 private:
  PreferencesStore& preferences_;
};

}  // namespace nuvrel::app

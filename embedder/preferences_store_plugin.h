#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "base/user_defaults.h"
#include "embedder/plugin_registry.h"
#include "embedder/preference_files.h"

namespace nuvrel {

// The host side of the UI application's key-value preferences store, over the host's user
// defaults. Channel kChannel, methods (arguments are maps with exactly these keys):
//   getString {key}               -> string or null
//   getStringList {key}           -> list of strings or null
//   setString {key, value}        -> bool (the store saved it)
//   setStringList {key, value}    -> bool
//   remove {key}                  -> bool
// A key holds one kind of value; reading it as the other kind is the error
// "preferences.type_mismatch". Bad arguments are "preferences.argument_invalid".
//
// Strings live in the user defaults under kKeyPrefix + key, as plain text, so that host code
// reads the UI's values (the language under "nuvrel_locale") with storedString(). Lists live
// under kListKeyPrefix + key as a JSON array of strings, which keeps a one-element or empty
// list from reading back as something else.
//
// Strings under the keys that `files` holds live in files of their own instead. A value still
// found in the user defaults under such a key (stored by an earlier version) is read from
// there once, moved into its file and removed from the defaults.
class PreferencesStorePlugin final : public Plugin {
 public:
  static constexpr const char* kName = "preferences-store";
  static constexpr const char* kChannel = "nuvrel.plugins/preferences-store";
  static constexpr const char* kKeyPrefix = "ui.";
  static constexpr const char* kListKeyPrefix = "ui-list.";
  // Keys may use letters, digits, '.', '_' and '-' (never the settings' group separator).
  static constexpr int kMaxKeyChars = 128;
  static constexpr qsizetype kMaxValueBytes = 4 * 1024 * 1024;

  explicit PreferencesStorePlugin(std::shared_ptr<UserDefaults> defaults,
                                  std::shared_ptr<PreferenceFiles> files = nullptr);

  void attach(BinaryMessenger& messenger) override;

  static bool isValidKey(const QString& key);
  // The string the UI application stored under `key`, read from the same user defaults.
  static std::optional<QString> storedString(const UserDefaults& defaults, const QString& key);

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<PreferenceFiles> files_;
};

}  // namespace nuvrel

#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "base/user_defaults.h"

namespace nuvrel::host {

// The host's user defaults: one settings file in the XDG config location, named after the
// application id so that the staging and production builds keep separate settings
// ($XDG_CONFIG_HOME/<application id>/user-defaults.conf). The UI application's preferences
// store lives in the same file, under its own key prefix. A damaged file is set aside as
// UserDefaults describes; the defaults always open.
QString hostDefaultsPath(const QString& applicationId);
std::shared_ptr<UserDefaults> openHostDefaults(const QString& applicationId);

// The language tag that the UI application stored under "nuvrel_locale", if any. Not checked
// here: the reader decides what an unknown tag means.
std::optional<QString> storedUiLanguageTag(const UserDefaults& defaults);

}  // namespace nuvrel::host

#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

namespace nuvrel::host {

// The host's user defaults: one settings file in the XDG config location, named after the
// application id so that the staging and production builds keep separate settings
// ($XDG_CONFIG_HOME/<application id>/user-defaults.conf). The UI application's preferences
// store lives in the same file, under its own key prefix.
std::shared_ptr<QSettings> openHostDefaults(const QString& applicationId);

// The language tag that the UI application stored under "nuvrel_locale", if any. Not checked
// here: the reader decides what an unknown tag means.
std::optional<QString> storedUiLanguageTag(const QSettings& defaults);

}  // namespace nuvrel::host

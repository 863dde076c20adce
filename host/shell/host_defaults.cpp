/*
 * Derives the settings file's path from the application id, opens the defaults on it and reads the
 * UI application's language choice from them.
 */
#include "host/shell/host_defaults.h"

#include <QStandardPaths>

#include "embedder/preferences_store_plugin.h"

namespace nuvrel::host {

QString hostDefaultsPath(const QString& applicationId) {
  // Only puts the path together; nothing is created on disk here.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' +
         applicationId + QStringLiteral("/user-defaults.conf");
}

std::shared_ptr<UserDefaults> openHostDefaults(const QString& applicationId) {
  return std::make_shared<UserDefaults>(hostDefaultsPath(applicationId));
}

std::optional<QString> storedUiLanguageTag(const UserDefaults& defaults) {
  return PreferencesStorePlugin::storedString(defaults, QStringLiteral("nuvrel_locale"));
}

}  // namespace nuvrel::host

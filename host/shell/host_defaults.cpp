#include "host/shell/host_defaults.h"

#include "embedder/preferences_store_plugin.h"

namespace nuvrel::host {

std::shared_ptr<QSettings> openHostDefaults(const QString& applicationId) {
  return std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope, applicationId,
                                     QStringLiteral("user-defaults"));
}

std::optional<QString> storedUiLanguageTag(const QSettings& defaults) {
  return PreferencesStorePlugin::storedString(defaults, QStringLiteral("nuvrel_locale"));
}

}  // namespace nuvrel::host

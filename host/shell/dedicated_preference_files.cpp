/*
 * Keeps chosen preference values as UTF-8 text, one file per key in a single directory. The key
 * list only answers holds(); reading, writing and removing do not consult it, so a caller asks
 * holds() first.
 */
#include "host/shell/dedicated_preference_files.h"

#include <QDir>
#include <QFile>

#include "base/failure.h"
#include "embedder/preferences_store_plugin.h"
#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {

QStringList DedicatedPreferenceFiles::dedicatedKeys() {
  return {QStringLiteral("connection-diagnostics-v1")};
}

DedicatedPreferenceFiles::DedicatedPreferenceFiles(QString directory, QStringList keys)
    : directory_(std::move(directory)), keys_(std::move(keys)) {}

QString DedicatedPreferenceFiles::filePath(const QString& key) const {
  return QDir(directory_).filePath(key + QStringLiteral(".json"));
}

bool DedicatedPreferenceFiles::holds(const QString& key) const { return keys_.contains(key); }

// A missing file means that nothing was stored and gives none; a file that cannot be opened or is
// too large throws, so the two cases stay distinct.
std::optional<QString> DedicatedPreferenceFiles::read(const QString& key) const {
  QFile file(filePath(key));
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly))
    throw Failure("preferences.unavailable", QStringLiteral("The stored value could not be read."));
  // Asking for one byte more than the limit shows that a file is too large without loading the
  // rest of it.
  const QByteArray bytes = file.read(PreferencesStorePlugin::kMaxValueBytes + 1);
  if (bytes.size() > PreferencesStorePlugin::kMaxValueBytes)
    throw Failure("preferences.unavailable", QStringLiteral("The stored value is too large."));
  return QString::fromUtf8(bytes);
}

bool DedicatedPreferenceFiles::write(const QString& key, const QString& value) {
  // mkpath() also succeeds when the directory already exists.
  if (!QDir().mkpath(directory_)) return false;
  const QByteArray text = value.toUtf8();
  try {
    replaceFileAtomically(filePath(key), Bytes(text.begin(), text.end()), 0600);
  } catch (const FileSystemError&) {
    return false;
  }
  return true;
}

bool DedicatedPreferenceFiles::remove(const QString& key) {
  QFile file(filePath(key));
  // A file that is already gone counts as removed, so a second removal succeeds too.
  return !file.exists() || file.remove();
}

}  // namespace nuvrel::host

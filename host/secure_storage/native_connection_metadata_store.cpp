#include "host/secure_storage/native_connection_metadata_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

#include "host/platform/atomic_file.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {

NativeConnectionMetadataStore::NativeConnectionMetadataStore(std::optional<QString> container,
                                                             const BundleInfoSource& bundle) {
  if (!container) return;
  directory_ = isStagingBundleIdentifier(bundle.bundleInfo().identifier)
                   ? QDir::cleanPath(*container)
                   : QDir::cleanPath(*container + QStringLiteral("/production-v2"));
  QDir().mkpath(*directory_);
}

QString NativeConnectionMetadataStore::fileURL(const QString& key) const {
  if (!directory_ || (key != QLatin1String(kInstallKey) && key != QLatin1String(kSwitchIntentKey) &&
                      key != QLatin1String(kRetirementQueueKey))) {
    throw AuthKeychainFailure::unavailable();
  }
  return *directory_ + QLatin1Char('/') + key + QStringLiteral(".json");
}

std::optional<Bytes> NativeConnectionMetadataStore::read(const QString& key) {
  const QString path = fileURL(key);
  QFile file(path);
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileSystemError(QStringLiteral("Opening a journal file failed."), EIO);
  }
  const QByteArray contents = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw FileSystemError(QStringLiteral("Reading a journal file failed."), EIO);
  }
  return Bytes(contents.begin(), contents.end());
}

void NativeConnectionMetadataStore::write(const Bytes& data, const QString& key) {
  replaceFileAtomically(fileURL(key), data, 0600);
}

void NativeConnectionMetadataStore::remove(const QString& key) {
  const QByteArray path = QFile::encodeName(fileURL(key));
  if (::unlink(path.constData()) != 0 && errno != ENOENT) {
    throw FileSystemError(QStringLiteral("Removing a journal file failed."), errno);
  }
}

}  // namespace nuvrel::host

#include "host/secure_storage/native_connection_metadata_store.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

#include "host/platform/process/atomic_file.h"
#include "host/platform/process/private_folders.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {

NativeConnectionMetadataStore::NativeConnectionMetadataStore(std::optional<QString> container,
                                                             const BundleInfoSource& bundle) {
  if (!container) return;
  directory_ = isStagingBundleIdentifier(bundle.bundleInfo().identifier)
                   ? QDir::cleanPath(*container)
                   : QDir::cleanPath(*container + QStringLiteral("/production-v2"));
  // Private in its own right, not only through the container around it.
  makePrivateFolder(*directory_);
}

QString NativeConnectionMetadataStore::fileURL(const QString& key) const {
  if (!directory_ || (key != QLatin1String(kInstallKey) && key != QLatin1String(kSwitchIntentKey) &&
                      key != QLatin1String(kRetirementQueueKey))) {
    throw AuthKeychainFailure::unavailable();
  }
  return *directory_ + QLatin1Char('/') + key + QStringLiteral(".json");
}

std::optional<Bytes> NativeConnectionMetadataStore::read(const QString& key) {
  // Far above any valid journal document; a larger file reads truncated and so fails its
  // record's checks instead of filling memory.
  constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
  return readStoredFile(fileURL(key), kMaxBytes);
}

void NativeConnectionMetadataStore::write(const Bytes& data, const QString& key) {
  replaceFileAtomically(fileURL(key), data, 0600);
}

void NativeConnectionMetadataStore::remove(const QString& key) {
  const QByteArray path = QFile::encodeName(fileURL(key));
  if (::unlink(path.constData()) != 0) {
    if (errno == ENOENT) return;
    throw FileSystemError(QStringLiteral("Removing a journal file failed."), errno);
  }
  // A removal that a power loss could undo would bring a finished record back.
  fsyncDirectory(QFile::encodeName(*directory_).toStdString());
}

void NativeConnectionMetadataStore::setAside(const QString& key) {
  (void)setAsideStoredFile(fileURL(key));
}

}  // namespace nuvrel::host

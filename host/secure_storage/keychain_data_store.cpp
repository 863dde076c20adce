/*
 * Supplies the default way to set an item aside, built only from the store's own read, write and
 * remove.
 */
#include "host/secure_storage/keychain_data_store.h"

#include <QDateTime>

namespace nuvrel::host {

void KeychainDataStore::setAside(const QString& key) {
  const std::optional<Bytes> bytes = read(key);
  if (!bytes) return;
  const QString stamp =
      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  QString aside = key + QStringLiteral(".damaged-") + stamp;
  for (int attempt = 1; read(aside) && attempt < 100; ++attempt) {
    aside = key + QStringLiteral(".damaged-") + stamp + u'-' + QString::number(attempt);
  }
  // Writing before removing keeps the original when the write throws.
  write(*bytes, aside);
  remove(key);
}

}  // namespace nuvrel::host

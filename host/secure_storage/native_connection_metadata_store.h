#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "host/platform/process/bundle_info.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// The native connection journal files in the application-group container. Exactly three keys
// are known; each is a JSON file "<key>.json". Writes replace the file atomically; reads never
// follow a link and refuse anything but a plain file. File-system
// failures reach the caller as FileSystemError; an unknown key or a missing container is
// AuthKeychainFailure::unavailable.
class NativeConnectionMetadataStore final : public KeychainDataStore {
 public:
  static constexpr const char* kInstallKey = "native-connection-install-v1";
  static constexpr const char* kSwitchIntentKey = "native-switch-intent-v1";
  static constexpr const char* kRetirementQueueKey = "native-retirement-queue-v1";

  // container: the application-group container, or nullopt when there is none. Staging
  // builds keep the files in the container itself, others in its "production-v2" folder,
  // which is created here (a failure to create it surfaces at the first file operation).
  NativeConnectionMetadataStore(std::optional<QString> container, const BundleInfoSource& bundle);

  const std::optional<QString>& directory() const { return directory_; }
  QString fileURL(const QString& key) const;

  std::optional<Bytes> read(const QString& key) override;
  void write(const Bytes& data, const QString& key) override;
  void remove(const QString& key) override;
  // Renames the file (or the link or folder in its place) beside itself.
  void setAside(const QString& key) override;

 private:
  std::optional<QString> directory_;
};

}  // namespace nuvrel::host

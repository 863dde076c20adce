#pragma once

#include <QString>

#include "host/platform/keychain/keychain.h"

namespace nuvrel::host {

// A private file vault for headless runs where no Secret Service is available. One file per
// item, named by a digest of the item's key, in a directory that only the owner may enter
// (0700; files 0600). Writes go to a temporary file that is flushed and then renamed over the
// item (or hard-linked into place for an add, which fails atomically when the item exists), and
// the directory is flushed after every change, so a reader sees the old or the new data and a
// crash leaves one of the two. An advisory lock on the vault serialises callers across
// processes. Accessibility classes are not enforced: the vault is as readable as the
// owner's files.
class VaultKeychain final : public Keychain {
 public:
  explicit VaultKeychain(QString directory);

  std::optional<Bytes> read(const KeychainItemKey& key) override;
  bool update(const KeychainItemKey& key, const Bytes& data) override;
  bool add(const KeychainItemKey& key, const Bytes& data,
           KeychainAccessibility accessibility) override;
  bool remove(const KeychainItemKey& key) override;

  const QString& directory() const { return directory_; }
  std::optional<QString> folder() const override { return directory_; }
  // The file that holds the item (it may not exist).
  QString itemPath(const KeychainItemKey& key) const;

 private:
  QString directory_;
};

}  // namespace nuvrel::host

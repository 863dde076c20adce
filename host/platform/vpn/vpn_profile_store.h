#pragma once

#include <QString>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "host/platform/process/file_identity.h"
#include "host/platform/vpn/vpn_types.h"

namespace nuvrel::host {

// One persisted profile. The revision grows by one with every save, so a manager that
// loaded an older revision can be told that its snapshot is stale.
struct VpnStoredProfile {
  QString id;
  std::int64_t revision = 0;
  VpnProfileConfiguration configuration;

  friend bool operator==(const VpnStoredProfile&, const VpnStoredProfile&) = default;
};

// The VPN preferences on disk: one JSON file in a private directory, replaced atomically,
// every read-modify-write under an exclusive advisory lock on a sibling lock file, so that
// several processes of the same user share it. Every call blocks on file IO (and on the
// lock while another process holds it): call it from a worker thread only. What was last read
// or written is kept with the file's identity (inode, size, change times): a load that finds
// the file as it left it answers from that copy without opening or locking anything.
class VpnProfileStore {
 public:
  static constexpr char kFileName[] = "vpn-profiles-v1.json";
  static constexpr char kLockFileName[] = "vpn-profiles-v1.lock";

  // `directory` is created 0700 when missing.
  explicit VpnProfileStore(QString directory);

  const QString& directory() const noexcept { return directory_; }

  // Every profile in the order in which they were first saved. A missing file is empty.
  // Only a stat while the file is as this store last read or wrote it.
  // Throws VpnError(ConfigurationReadWriteFailed) for an unreadable or malformed file.
  std::vector<VpnStoredProfile> loadAll() const;

  // Writes `configuration` under `id`. `loadedRevision` is the revision the writer's snapshot
  // was loaded at, none for a profile that was never saved. A mismatch (the profile changed
  // or was removed since) throws VpnError(ConfigurationStale). Returns the stored record.
  VpnStoredProfile save(const QString& id, std::optional<std::int64_t> loadedRevision,
                        const VpnProfileConfiguration& configuration) const;

  // Removes `id`; false when it did not exist.
  bool remove(const QString& id) const;

 private:
  class Lock;
  struct Snapshot {
    FileIdentity identity;
    std::vector<VpnStoredProfile> profiles;
  };

  std::vector<VpnStoredProfile> readLocked() const;
  void writeLocked(const std::vector<VpnStoredProfile>& profiles) const;
  QString filePath() const;
  // Under the lock, so that the identity belongs to these contents.
  void remember(const std::vector<VpnStoredProfile>& profiles) const;

  QString directory_;
  mutable std::mutex snapshotMutex_;
  mutable std::optional<Snapshot> snapshot_;
};

}  // namespace nuvrel::host

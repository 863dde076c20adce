/*
 * Keeps the VPN profiles in one JSON file and guards each save with a revision check. A save or
 * removal takes the Lock, reads the entire list, changes it in memory and writes it back; loadAll
 * does so only when its snapshot no longer matches the file. readLocked and writeLocked expect the
 * caller to hold the Lock and must not take it themselves: a second flock through a new descriptor
 * would wait for the first one forever.
 */
#include "host/platform/vpn/vpn_profile_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

#include "base/decoding.h"
#include "base/json.h"
#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

constexpr qint64 kMaxStoreBytes = 8 * 1024 * 1024;

[[noreturn]] void failReadWrite(const char* what) {
  throw VpnError(VpnErrorCode::kConfigurationReadWriteFailed, QString::fromLatin1(what));
}

void ensurePrivateDirectory(const QString& directory) {
  const QByteArray path = QFile::encodeName(directory);
  if (!QDir().mkpath(directory)) failReadWrite("The VPN preferences folder could not be created.");
  struct stat info {};
  // mkpath also succeeds for a folder that already exists, so its type and owner still have to be
  // checked. lstat looks at a symbolic link itself, which makes a link in the last path component
  // fail the directory test.
  if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid()) {
    failReadWrite("The VPN preferences folder is not private.");
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
    failReadWrite("The VPN preferences folder is not private.");
  }
}

}  // namespace

// Exclusive flock held for one read-modify-write, in the store's folder (made private first);
// waits while another process holds it.
class VpnProfileStore::Lock {
 public:
  explicit Lock(const QString& directory) {
    ensurePrivateDirectory(directory);
    const QByteArray encoded =
        QFile::encodeName(QDir(directory).filePath(QString::fromLatin1(kLockFileName)));
    // O_NOFOLLOW refuses a symbolic link under the lock's name, and O_CLOEXEC keeps programs
    // started by this process from inheriting the descriptor and the lock that goes with it.
    fd_ = ::open(encoded.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) failReadWrite("The VPN preferences lock could not be opened.");
    struct stat info {};
    // The checks use the open descriptor, so they describe the very file that gets locked, even if
    // its name is changed meanwhile.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_nlink != 1) {
      ::close(fd_);
      failReadWrite("The VPN preferences lock is not ours.");
    }
    int rc;
    // A signal can interrupt the wait with EINTR; the lock is then not held and has to be asked
    // for again.
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // A constructor that throws gets no destructor call, so the descriptor is closed by hand on
    // this path.
    if (rc != 0) {
      ::close(fd_);
      failReadWrite("The VPN preferences lock could not be taken.");
    }
  }
  ~Lock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

VpnProfileStore::VpnProfileStore(QString directory) : directory_(std::move(directory)) {}

QString VpnProfileStore::filePath() const {
  return QDir(directory_).filePath(QString::fromLatin1(kFileName));
}

void VpnProfileStore::remember(const std::vector<VpnStoredProfile>& profiles) const {
  // Without an identity there is nothing a later load could compare, so the snapshot is dropped
  // and that load reads under the lock.
  const std::optional<FileIdentity> now = FileIdentity::of(filePath());
  std::lock_guard guard(snapshotMutex_);
  if (now)
    snapshot_ = Snapshot{*now, profiles};
  else
    snapshot_.reset();
}

std::vector<VpnStoredProfile> VpnProfileStore::loadAll() const {
  if (const std::optional<FileIdentity> now = FileIdentity::of(filePath())) {
    // This mutex only orders the threads of this process. A write by another process is noticed
    // through the changed identity, which sends the call on to the locked read.
    std::lock_guard guard(snapshotMutex_);
    if (snapshot_ && snapshot_->identity == *now) return snapshot_->profiles;
  }
  Lock lock(directory_);
  return readLocked();
}

VpnStoredProfile VpnProfileStore::save(const QString& id,
                                       std::optional<std::int64_t> loadedRevision,
                                       const VpnProfileConfiguration& configuration) const {
  // A value JSON cannot carry (a non-finite number, nesting too deep) is refused up front:
  // failing later, inside the write, would leave the caller's completion unanswered.
  try {
    (void)writeJson(configuration.toStored());
  } catch (const Failure&) {
    throw VpnError(VpnErrorCode::kConfigurationInvalid,
                   QStringLiteral("The VPN configuration cannot be stored."));
  }
  Lock lock(directory_);
  std::vector<VpnStoredProfile> profiles = readLocked();
  VpnStoredProfile* existing = nullptr;
  for (VpnStoredProfile& profile : profiles) {
    if (profile.id == id) existing = &profile;
  }
  const std::optional<std::int64_t> storedRevision =
      existing ? std::optional(existing->revision) : std::nullopt;
  // Both sides are optional, so one comparison covers each case. Stored 3 and loaded 3 goes on,
  // stored 3 and loaded 2 is stale, none on both sides is a first save, and none stored against
  // loaded 3 means the profile was removed meanwhile.
  if (storedRevision != loadedRevision) {
    throw VpnError(VpnErrorCode::kConfigurationStale,
                   QStringLiteral("The VPN configuration changed since it was loaded."));
  }
  // A first save gets 0 + 1 = 1, the lowest revision that parsedProfiles accepts, and a stored 3
  // becomes 4.
  VpnStoredProfile result{id, storedRevision.value_or(0) + 1, configuration};
  if (existing) {
    *existing = result;
  } else {
    profiles.push_back(result);
  }
  writeLocked(profiles);
  return result;
}

bool VpnProfileStore::remove(const QString& id) const {
  Lock lock(directory_);
  std::vector<VpnStoredProfile> profiles = readLocked();
  const auto removed = std::erase_if(profiles, [&](const auto& p) { return p.id == id; });
  if (removed == 0) return false;
  writeLocked(profiles);
  return true;
}

namespace {

// With keepReadable false, one bad entry or an extra top-level key rejects the whole file. With
// true, bad entries are skipped while the others still pass the full checks: of three profiles
// whose second has revision 0, the first and third are returned. An unsupported version throws in
// both modes.
std::vector<VpnStoredProfile> parsedProfiles(const Bytes& bytes, bool keepReadable) {
  const Value root =
      parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const StrictDecoder decoder([](const QString& field, const QString& reason) {
    throw FormatError(field + QStringLiteral(" ") + reason, "vpn.store_invalid");
  });
  StrictMap map = decoder.map(root, "store");
  if (!keepReadable) map.exactKeys({"version", "profiles"});
  if (map.integer("version") != 1) decoder.fail("version", "is not supported.");
  std::vector<VpnStoredProfile> profiles;
  for (const Value& item : map.list("profiles").items()) {
    try {
      const StrictMap entry = decoder.map(item, "profile");
      entry.exactKeys({"id", "revision", "configuration"});
      profiles.push_back(
          VpnStoredProfile{entry.string("id", StringRule{.minChars = 1, .maxChars = 64}),
                           entry.integer("revision", IntRange{1, {}}),
                           VpnProfileConfiguration::fromStored(entry.value("configuration"))});
    } catch (const Failure&) {
      if (!keepReadable) throw;
    }
  }
  return profiles;
}

}  // namespace

std::vector<VpnStoredProfile> VpnProfileStore::readLocked() const {
  std::optional<Bytes> bytes;
  try {
    bytes = readStoredFile(filePath(), static_cast<std::size_t>(kMaxStoreBytes));
    if (!bytes) {
      remember({});
      return {};
    }
    if (bytes->size() <= static_cast<std::size_t>(kMaxStoreBytes)) {
      std::vector<VpnStoredProfile> profiles = parsedProfiles(*bytes, false);
      remember(profiles);
      return profiles;
    }
  } catch (const FileSystemError&) {
  } catch (const FormatError&) {
  }
  // A file that cannot be read or fails its checks would fail every later connect and stop.
  // It is set aside (kept beside its name for a later look), and the profiles that still pass
  // their checks are written back; the system's profiles are saved again on the next connect.
  std::vector<VpnStoredProfile> kept;
  if (bytes && bytes->size() <= static_cast<std::size_t>(kMaxStoreBytes)) {
    try {
      kept = parsedProfiles(*bytes, true);
    } catch (const Failure&) {
    }
  }
  // The damaged file has to be moved away before writeLocked runs, since the replacement would
  // otherwise overwrite the only copy of it.
  try {
    (void)setAsideStoredFile(filePath());
  } catch (const FileSystemError&) {
    failReadWrite("The VPN preferences could not be read.");
  }
  // With nothing to keep, no new file is written; a missing file already reads as an empty list.
  if (kept.empty()) {
    remember({});
  } else {
    writeLocked(kept);
  }
  return kept;
}

void VpnProfileStore::writeLocked(const std::vector<VpnStoredProfile>& profiles) const {
  ValueList entries;
  for (const VpnStoredProfile& profile : profiles) {
    entries.push_back(ValueMap{{"id", profile.id.toStdString()},
                               {"revision", profile.revision},
                               {"configuration", profile.configuration.toStored()}});
  }
  const std::string text = writeJson(ValueMap{{"version", 1}, {"profiles", std::move(entries)}});
  try {
    replaceFileAtomically(filePath(), Bytes(text.begin(), text.end()), 0600);
  } catch (const FileSystemError& error) {
    {
      // After a failed write the snapshot is not relied on any more, so the next load goes to the
      // file itself.
      std::lock_guard guard(snapshotMutex_);
      snapshot_.reset();
    }
    throw VpnError(VpnErrorCode::kConfigurationReadWriteFailed,
                   QStringLiteral("The VPN preferences could not be written."),
                   isStorageFull(error));
  }
  remember(profiles);
}

}  // namespace nuvrel::host

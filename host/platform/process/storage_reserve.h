#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace nuvrel::host {

// Room held back in a folder for the few writes that stopping the tunnel and signing out must
// still make when the disk is full: a private file of zeros, ".storage-reserve". Only such a
// write, failing for want of space, releases it (unlinks it) and tries once more; the next
// start makes it again. It never stands in for a write of anything else, so a full disk is
// still reported where it can be.
class StorageReserve {
 public:
  static constexpr char kFileName[] = ".storage-reserve";
  // What a whole sign-out and a stop write in one folder, at most: in the data folder the
  // retirement queue at its limit (128 KiB) is written beside itself before it replaces the
  // old one, next to the install record and the VPN profiles (under 8 KiB each); in the vault
  // the sign-out record and the cleanup entries, each under 4 KiB, one at a time. Every file
  // takes whole 4 KiB blocks. 256 KiB covers the larger case twice over.
  static constexpr std::size_t kDefaultBytes = 256 * 1024;

  explicit StorageReserve(QString folder, std::size_t bytes = kDefaultBytes);

  const QString& folder() const noexcept { return folder_; }
  QString path() const;
  std::size_t bytes() const noexcept { return bytes_; }

  // Makes sure the reserve stands: a plain file of this user, mode 0600, of the reserve's
  // size. Anything else at its name (a link, which is never followed, a folder, a file of
  // another size or mode) is removed first. A new one is made only while the disk has room
  // for it twice over, so that the reserve never takes the user's last space. Blocks on file
  // IO. True when the reserve stands afterwards.
  bool ensure();

  // Unlinks the reserve, making its room free. True when a reserve was there to release.
  bool release();

  // Whether the reserve stands as ensure() leaves it.
  bool isHeld() const;

 private:
  QString folder_;
  std::size_t bytes_;
  mutable std::mutex mutex_;
};

// The reserves of the host's folders whose stores a stop or a sign-out writes: the file
// vault of the keychain, and the data folder of the connection journals and VPN profiles.
// A store on no folder of ours (the Secret Service) has none. Thread-safe.
class StorageReserves {
 public:
  enum class Folder { keychain, data };

  // Keeps a reserve in `folder` for that role; it is made by ensureAll().
  void keep(Folder role, QString folder, std::size_t bytes = StorageReserve::kDefaultBytes);
  // Makes every kept reserve that does not stand (file IO: off the main thread).
  void ensureAll();
  // Releases the reserve of the role; true when one was there to release.
  bool release(Folder role);
  // The reserve of the role, none when that role keeps none.
  std::shared_ptr<StorageReserve> reserve(Folder role) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StorageReserve> keychain_;
  std::shared_ptr<StorageReserve> data_;
};

}  // namespace nuvrel::host

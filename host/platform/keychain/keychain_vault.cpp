#include "host/platform/keychain/keychain_vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

[[noreturn]] void fail(const char* step) {
  const int error = errno;
  throw KeychainError(KeychainErrorKind::kUnavailable,
                      QStringLiteral("Keychain vault: %1 failed (%2).")
                          .arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(error))),
                      error == ENOSPC || error == EDQUOT);
}

// Closes the descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates the directory (and missing parents) owner-only, then refuses one that others may
// enter or that belongs to someone else, since its files hold secrets.
void ensurePrivateDirectory(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) fail("stat of the vault directory");
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string parent = path.substr(0, slash);
      struct stat parentInfo {};
      if (::stat(parent.c_str(), &parentInfo) != 0) {
        if (errno != ENOENT) fail("stat of the vault's parent");
        ensurePrivateDirectory(parent);
      }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("creating the vault directory");
    if (::lstat(path.c_str(), &info) != 0) fail("stat of the vault directory");
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    errno = EPERM;
    fail("checking the vault directory's owner and permissions");
  }
}

std::string preparedDirectory(const QString& directory) {
  std::string path = QFile::encodeName(directory).toStdString();
  ensurePrivateDirectory(path);
  return path;
}

// One call's hold on the vault: the directory checked and the vault lock taken.
class VaultCall {
 public:
  VaultCall(const QString& directory, bool exclusive)
      : dir_(preparedDirectory(directory)),
        lock_(::open((dir_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (lock_.get() < 0) fail("opening the vault lock");
    while (::flock(lock_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) fail("locking the vault");
    }
    if (exclusive) removeStaleTemporaries();
  }

  const std::string& dir() const { return dir_; }

 private:
  // Every temporary file is written under the exclusive lock, so one found while holding it
  // was left by a writer that died; removing it keeps the vault from growing.
  void removeStaleTemporaries() const {
    DIR* dir = ::opendir(dir_.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, ".tmp-", 5) == 0) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }

  std::string dir_;
  Fd lock_;
};

// Runs a step of the shared file helpers; its failure is the vault's.
template <typename F>
auto vaultStep(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const FileSystemError& error) {
    throw KeychainError(KeychainErrorKind::kUnavailable,
                        QStringLiteral("Keychain vault: %1").arg(error.message()),
                        isStorageFull(error));
  }
}

}  // namespace

VaultKeychain::VaultKeychain(QString directory) : directory_(std::move(directory)) {}

QString VaultKeychain::itemPath(const KeychainItemKey& key) const {
  // Length-prefixed parts so that no two keys share a name.
  std::string identity;
  for (const QString* part : {&key.service, &key.account}) {
    const QByteArray utf8 = part->toUtf8();
    identity.append(std::to_string(utf8.size())).append(1, ':').append(utf8.toStdString());
  }
  if (key.accessGroup) {
    const QByteArray utf8 = key.accessGroup->toUtf8();
    identity.append(1, 'g').append(std::to_string(utf8.size())).append(1, ':');
    identity.append(utf8.toStdString());
  }
  return directory_ + QLatin1Char('/') + QString::fromStdString(sha256Hex(identity)) +
         QStringLiteral(".item");
}

std::optional<Bytes> VaultKeychain::read(const KeychainItemKey& key) {
  checkKeychainArguments(key, nullptr);
  VaultCall call(directory_, false);
  const std::string path = QFile::encodeName(itemPath(key)).toStdString();
  // An item that is a link, a folder, too large or unreadable would fail every read for good:
  // it is moved aside, kept in the vault for a later look, and the item reads as absent.
  const auto setAside = [&]() -> std::optional<Bytes> {
    vaultStep([&] { (void)setAsideStoredFile(QString::fromStdString(path)); });
    return std::nullopt;
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP || errno == EACCES || errno == EPERM) return setAside();
    fail("opening an item");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("stat of an item");
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxItemBytes ||
      injectedStoredFileError("read", path) != 0) {
    return setAside();
  }
  Bytes data(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("reading an item");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

bool VaultKeychain::update(const KeychainItemKey& key, const Bytes& data) {
  checkKeychainArguments(key, &data);
  VaultCall call(directory_, true);
  const QString item = itemPath(key);
  struct stat info {};
  if (::lstat(QFile::encodeName(item).constData(), &info) != 0) {
    if (errno == ENOENT) return false;
    fail("stat of an item");
  }
  vaultStep([&] { replaceFileAtomically(item, data, 0600); });
  return true;
}

bool VaultKeychain::add(const KeychainItemKey& key, const Bytes& data,
                        KeychainAccessibility /*accessibility*/) {
  checkKeychainArguments(key, &data);
  VaultCall call(directory_, true);
  const std::string path = QFile::encodeName(itemPath(key)).toStdString();
  const std::string temporary =
      vaultStep([&] { return writeFlushedTemporaryFile(call.dir(), data, 0600); });
  // link() never replaces an existing file, so the duplicate check and the creation are one
  // step even for a writer that ignores the vault lock.
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (error == EEXIST) return false;
    errno = error;
    fail("adding an item");
  }
  vaultStep([&] { fsyncDirectory(call.dir()); });
  return true;
}

bool VaultKeychain::remove(const KeychainItemKey& key) {
  checkKeychainArguments(key, nullptr);
  VaultCall call(directory_, true);
  const std::string path = QFile::encodeName(itemPath(key)).toStdString();
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    fail("deleting an item");
  }
  vaultStep([&] { fsyncDirectory(call.dir()); });
  return true;
}

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::host {

// Identity of one generic-password item. Two keys name the same item only when all three
// parts are equal; an item without an access group is a different item from one in a group.
struct KeychainItemKey {
  QString service;
  QString account;
  std::optional<QString> accessGroup;

  friend bool operator==(const KeychainItemKey&, const KeychainItemKey&) = default;
};

// When an item may be read. Only given when an item is created; an update keeps it.
enum class KeychainAccessibility {
  kAfterFirstUnlockThisDeviceOnly,
  kWhenUnlockedThisDeviceOnly,
};

enum class KeychainErrorKind {
  // The store is locked, refused access or cannot be reached.
  kUnavailable,
  // The call itself breaks a rule of the store (an empty account, an item above the size limit).
  kInvalidArgument,
};

// Every failure of a keychain call other than "no such item" and "duplicate item". The code
// names the kind only: a keychain error never carries item contents.
class KeychainError : public Failure {
 public:
  explicit KeychainError(KeychainErrorKind kind, QString message = {}, bool storageFull = false)
      : Failure(kind == KeychainErrorKind::kUnavailable ? "keychain.unavailable"
                                                        : "keychain.invalid_argument",
                std::move(message)),
        kind_(kind),
        storageFull_(storageFull) {}

  KeychainErrorKind kind() const noexcept { return kind_; }
  // An unavailable store whose write failed because the disk is full (ENOSPC, EDQUOT).
  bool isStorageFull() const noexcept { return storageFull_; }

 private:
  KeychainErrorKind kind_;
  bool storageFull_;
};

// The system keychain as the host uses it: generic-password items addressed by service,
// account and access group, never synchronised. Every call is atomic on its own and reads or
// writes the backing store directly (nothing is cached), so another Keychain instance, in this
// process or another, sees a change as soon as the call returns. Sequences of calls are not
// atomic; callers build read-modify-write on top. A locked or unreachable store makes every
// call throw KeychainError(kUnavailable).
class Keychain {
 public:
  // Largest item data the store accepts.
  static constexpr std::size_t kMaxItemBytes = 4 * 1024 * 1024;

  virtual ~Keychain() = default;

  // The item's data; nullopt when no such item exists.
  virtual std::optional<Bytes> read(const KeychainItemKey& key) = 0;

  // Replaces the data of an existing item and leaves its attributes as they were. Returns
  // false, changing nothing, when no such item exists.
  virtual bool update(const KeychainItemKey& key, const Bytes& data) = 0;

  // Creates the item. Returns false, changing nothing, when an item with this key exists
  // already (the duplicate case).
  virtual bool add(const KeychainItemKey& key, const Bytes& data,
                   KeychainAccessibility accessibility) = 0;

  // Deletes the item. Returns false when there was none; that is not a failure.
  virtual bool remove(const KeychainItemKey& key) = 0;

  // The folder that holds the items as files, none for a keychain of the system's.
  virtual std::optional<QString> folder() const { return std::nullopt; }
};

// Which backend runs the process's keychain. Chosen only by an explicit setting: when the
// Secret Service is chosen and cannot be reached, calls fail; nothing falls back to the vault.
enum class KeychainBackend {
  kSecretService,
  kVault,
};

struct KeychainSettings {
  KeychainBackend backend = KeychainBackend::kSecretService;
  // Directory of the file vault; empty means "<XDG data home>/nuvrel/keychain-vault".
  QString vaultDirectory;

  // Reads NUVREL_KEYCHAIN ("secret-service", the default when unset, or "vault") and
  // NUVREL_KEYCHAIN_VAULT_DIR. Throws ArgumentError for any other backend name, so that a
  // typo never silently selects a backend.
  static KeychainSettings fromEnvironment();
};

// The keychain of the running process for the given settings.
std::unique_ptr<Keychain> makeKeychain(const KeychainSettings& settings);

// A keychain that could not be opened: every call fails with KeychainError(kUnavailable) and
// the reason, so that the application still starts and tells the user the keychain is missing.
class UnavailableKeychain final : public Keychain {
 public:
  explicit UnavailableKeychain(QString reason) : reason_(std::move(reason)) {}

  std::optional<Bytes> read(const KeychainItemKey&) override { fail(); }
  bool update(const KeychainItemKey&, const Bytes&) override { fail(); }
  bool add(const KeychainItemKey&, const Bytes&, KeychainAccessibility) override { fail(); }
  bool remove(const KeychainItemKey&) override { fail(); }

 private:
  [[noreturn]] void fail() const { throw KeychainError(KeychainErrorKind::kUnavailable, reason_); }
  QString reason_;
};

// The process's keychain as the environment names it. A setting that names no backend picks
// none: the answer is an UnavailableKeychain, and the reason is written to stderr.
std::unique_ptr<Keychain> makeKeychainFromEnvironment();

// Shared argument check of the backends: throws KeychainError(kInvalidArgument) for an empty
// service or account, an empty access group, or data above kMaxItemBytes.
void checkKeychainArguments(const KeychainItemKey& key, const Bytes* data);

}  // namespace nuvrel::host

#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "host/platform/keychain/keychain.h"

namespace nuvrel::host {

// Order for map keys.
bool operator<(const KeychainItemKey& a, const KeychainItemKey& b);

enum class KeychainOperation { kRead, kUpdate, kAdd, kRemove };

// In-memory keychain for tests, with the same rules as the real backends and scriptable
// faults: a locked store, or a failure of one chosen call counted from now. A failed call
// changes nothing. Thread-safe, so one instance can stand for the shared keychain of several
// stores.
class FakeKeychain final : public Keychain {
 public:
  struct Item {
    Bytes data;
    KeychainAccessibility accessibility;
  };

  std::optional<Bytes> read(const KeychainItemKey& key) override;
  bool update(const KeychainItemKey& key, const Bytes& data) override;
  bool add(const KeychainItemKey& key, const Bytes& data,
           KeychainAccessibility accessibility) override;
  bool remove(const KeychainItemKey& key) override;

  // While locked every call throws KeychainError(kUnavailable).
  void setLocked(bool locked);
  // The call with this index, counting from 0 at the next call, throws
  // KeychainError(kUnavailable). Replaces an earlier planned failure.
  void failCallAt(std::size_t index);
  // Only calls of these operations count towards failCallAt and fail; empty means all.
  void failOnlyOperations(std::set<KeychainOperation> operations);
  void clearFaults();

  // Calls attempted so far (failed ones included).
  std::size_t callCount() const;
  std::vector<KeychainOperation> operations() const;

  // Direct access for test setup and checks; not counted as calls and never failing.
  std::optional<Item> item(const KeychainItemKey& key) const;
  void put(
      const KeychainItemKey& key, Bytes data,
      KeychainAccessibility accessibility = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly);
  std::map<KeychainItemKey, Item> items() const;

 private:
  void enter(KeychainOperation operation, const KeychainItemKey& key, const Bytes* data);

  mutable std::mutex mutex_;
  std::map<KeychainItemKey, Item> items_;
  bool locked_ = false;
  std::optional<std::size_t> failAt_;
  std::size_t countedCalls_ = 0;
  std::set<KeychainOperation> failOperations_;
  std::vector<KeychainOperation> operations_;
};

}  // namespace nuvrel::host

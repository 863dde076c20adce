/*
 * Keeps keychain items in an in-memory map and can be made to fail on demand. The four keychain
 * operations take the mutex and then pass one gate, which logs the call, applies the lock and any
 * injected failure, and checks the arguments before the map is touched. Methods that seed or
 * inspect the fake skip that gate, so they work while it is locked and add nothing to the log.
 */
#include "host/platform/keychain/testing/keychain_fake.h"

#include <tuple>
#include <utility>

namespace nuvrel::host {

// Gives the map its key order. A missing group sorts before any present one, even an empty one, so
// the two stay distinct keys.
bool operator<(const KeychainItemKey& a, const KeychainItemKey& b) {
  return std::tie(a.service, a.account, a.accessGroup) <
         std::tie(b.service, b.account, b.accessGroup);
}

// The caller must already hold the mutex. The call is logged first, so calls that fail are in the
// log too.
void FakeKeychain::enter(KeychainOperation operation, const KeychainItemKey& key,
                         const Bytes* data) {
  operations_.push_back(operation);
  if (locked_) throw KeychainError(KeychainErrorKind::kUnavailable, "The keychain is locked.");
  // An empty set means that every operation counts. A call refused by the lock has thrown already
  // and uses up no index.
  if (failOperations_.empty() || failOperations_.contains(operation)) {
    const std::size_t index = countedCalls_++;
    if (failAt_ && *failAt_ == index) {
      // Cleared before the throw, so the failure happens once.
      failAt_.reset();
      throw KeychainError(KeychainErrorKind::kUnavailable, "Injected keychain failure.");
    }
  }
  checkKeychainArguments(key, data);
}

std::optional<Bytes> FakeKeychain::read(const KeychainItemKey& key) {
  std::lock_guard lock(mutex_);
  enter(KeychainOperation::kRead, key, nullptr);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second.data;
}

bool FakeKeychain::update(const KeychainItemKey& key, const Bytes& data) {
  std::lock_guard lock(mutex_);
  enter(KeychainOperation::kUpdate, key, &data);
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  it->second.data = data;
  return true;
}

bool FakeKeychain::add(const KeychainItemKey& key, const Bytes& data,
                       KeychainAccessibility accessibility) {
  std::lock_guard lock(mutex_);
  enter(KeychainOperation::kAdd, key, &data);
  // emplace leaves an existing item untouched and reports false.
  return items_.emplace(key, Item{data, accessibility}).second;
}

bool FakeKeychain::remove(const KeychainItemKey& key) {
  std::lock_guard lock(mutex_);
  enter(KeychainOperation::kRemove, key, nullptr);
  return items_.erase(key) > 0;
}

void FakeKeychain::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void FakeKeychain::failCallAt(std::size_t index) {
  std::lock_guard lock(mutex_);
  // Counts from now: after 3 counted calls, index 0 stores 3 and fails the next one.
  failAt_ = countedCalls_ + index;
}

void FakeKeychain::failOnlyOperations(std::set<KeychainOperation> operations) {
  std::lock_guard lock(mutex_);
  failOperations_ = std::move(operations);
}

void FakeKeychain::clearFaults() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  failAt_.reset();
  // The call log and the counter are kept.
  failOperations_.clear();
}

std::size_t FakeKeychain::callCount() const {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

std::vector<KeychainOperation> FakeKeychain::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::optional<FakeKeychain::Item> FakeKeychain::item(const KeychainItemKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeKeychain::put(const KeychainItemKey& key, Bytes data,
                       KeychainAccessibility accessibility) {
  std::lock_guard lock(mutex_);
  // Overwrites data and accessibility alike, whereas update() keeps the accessibility.
  items_[key] = Item{std::move(data), accessibility};
}

std::map<KeychainItemKey, FakeKeychain::Item> FakeKeychain::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace nuvrel::host

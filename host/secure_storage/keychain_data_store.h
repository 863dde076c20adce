#pragma once

#include <QString>
#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// A secure byte store by key. Stores move bytes only; every parse and check belongs to the
// record that owns the key. Each call reaches the backing store afresh (nothing is cached) and
// a sequence of calls is not atomic.
class KeychainDataStore {
 public:
  virtual ~KeychainDataStore() = default;

  // The stored bytes, or nullopt when no item exists under the key.
  virtual std::optional<Bytes> read(const QString& key) = 0;
  // Creates the item or replaces its bytes.
  virtual void write(const Bytes& data, const QString& key) = 0;
  // Deleting an absent item is not a failure.
  virtual void remove(const QString& key) = 0;
  // Moves a damaged item out of the way, kept beside the key under "<key>.damaged-<UTC time>"
  // for a later look, so that the key reads as absent from now on. This default copies the
  // bytes; a store with its own rename overrides it. Setting aside an absent item does nothing.
  virtual void setAside(const QString& key);
};

}  // namespace nuvrel::host

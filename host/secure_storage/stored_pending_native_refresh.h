#pragma once

#include <QString>
#include <cstdint>

#include "base/value.h"

namespace nuvrel::host {

// The write-ahead entry of a native session refresh that was started and not yet finished.
struct StoredPendingNativeRefresh {
  std::int64_t version = 1;
  QString operationId;
  std::int64_t expectedSessionEpoch = 0;
  QString refreshToken;

  friend bool operator==(const StoredPendingNativeRefresh&,
                         const StoredPendingNativeRefresh&) = default;

  // Types only; throws AuthKeychainFailure::invalid.
  static StoredPendingNativeRefresh fromJsonValue(const Value& value);
  // Exactly the four keys, then validate().
  static StoredPendingNativeRefresh fromChannel(const Value& value);

  Value toJsonValue() const;
  Value channelValue() const { return toJsonValue(); }
  void validate() const;
};

}  // namespace nuvrel::host

/*
 * Holds the recovery record in a plain optional that tests set and inspect directly. Two switches
 * make reading or removing throw the unavailable failure before the bytes are touched; writing has
 * no such switch.
 */
#pragma once

#include <optional>

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/updates/recovery/app_update_recovery_intent.h"

namespace nuvrel::host {

// The recovery record in memory, with scriptable failures.
class MemoryRecoveryStore final : public AppUpdateRecoveryStore {
 public:
  std::optional<Bytes> read() override {
    if (failReads) throw AuthKeychainFailure::unavailable();
    return bytes;
  }
  void write(const Bytes& data) override { bytes = data; }
  void remove() override {
    if (failRemoves) throw AuthKeychainFailure::unavailable();
    bytes.reset();
  }
  std::optional<Bytes> bytes;
  bool failReads = false;
  bool failRemoves = false;
};

}  // namespace nuvrel::host

#pragma once

#include <cstddef>

#include "base/value.h"
#include "host/PolicyNativeBridge/policy_bridge_records.h"

namespace nuvrel::host {

// The four documents of a policy update as the channel carries them.
struct PolicyMetadataPayload {
  static constexpr std::size_t kMaxMetadataBytes = 262144;
  static constexpr std::size_t kMaxTargetBytes = 65536;
  static constexpr std::size_t kMaxRootBytes = 262144;

  Bytes timestamp;
  Bytes snapshot;
  Bytes targets;
  Bytes target;

  // A map of exactly the four keys, each a byte array within its size limit; throws
  // PolicyVerificationFailure.
  static PolicyMetadataPayload fromChannel(const Value& value);
  static PolicyMetadataPayload fromBridge(const MetadataSet& set);
  Value channelValue() const;
  MetadataSet bridgeValue() const;
  // Each document non-empty and within its limit; throws PolicyVerificationFailure.
  void validateSizes() const;

  friend bool operator==(const PolicyMetadataPayload&, const PolicyMetadataPayload&) = default;
};

}  // namespace nuvrel::host

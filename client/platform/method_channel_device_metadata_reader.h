#pragma once

#include <QString>
#include <optional>

#include "base/async/future.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// What the host tells about this Mac; each field absent when unknown or unusable.
struct DeviceMetadata {
  std::optional<QString> hardwareIdentifier;
  std::optional<QString> modelFamily;
  std::optional<QString> chip;
  std::optional<QString> osVersion;
  friend bool operator==(const DeviceMetadata&, const DeviceMetadata&) = default;
};

// The client of "com.nuvrel.client/device-metadata". Never fails: a missing host, an error
// or an answer of the wrong shape gives every field absent.
class MethodChannelDeviceMetadataReader {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/device-metadata";

  explicit MethodChannelDeviceMetadataReader(MethodChannel channel)
      : channel_(std::move(channel)) {}

  Future<DeviceMetadata> read() const;

 private:
  MethodChannel channel_;
};

}  // namespace nuvrel::app

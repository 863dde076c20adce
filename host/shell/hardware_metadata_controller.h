#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "base/value.h"
#include "embedder/method_channel.h"
#include "host/platform/desktop/device_metadata_source.h"

namespace nuvrel::host {

// Answers "com.nuvrel.client/device-metadata" ("readMetadata", no arguments) with the
// machine's facts, read again at every call.
class HardwareMetadataController {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/device-metadata";

  explicit HardwareMetadataController(std::shared_ptr<const DeviceMetadataSource> source)
      : source_(std::move(source)) {}

  void handle(const MethodCall& call, const MethodResult& result) const;

  // Exactly "hardwareIdentifier", "modelFamily" (always "Mac", which the service expects),
  // "chip" and "osVersion"; a fact that cannot be read is "".
  ValueMap metadata() const;

  // "major.minor", with ".patch" only when the patch is 1 or more.
  static QString osVersionString(unsigned major, unsigned minor, unsigned patch);
  // Up to three dot-separated decimal numbers, missing ones 0; none for anything else.
  static std::optional<QString> osVersionFromVersionId(const QString& versionId);

 private:
  std::shared_ptr<const DeviceMetadataSource> source_;
};

}  // namespace nuvrel::host

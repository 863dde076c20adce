#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "host/PolicyNativeBridge/policy_bridge_library.h"
#include "host/PolicyNativeBridge/policy_bridge_records.h"

namespace nuvrel::host {

// The host's only caller of the embedded verifier: request JSON in, response copied and freed
// at once, then decoded into records or a thrown failure.
class PolicyNativeBridge {
 public:
  explicit PolicyNativeBridge(std::shared_ptr<const PolicyBridgeLibrary> library)
      : library_(std::move(library)) {}

  // Throws PolicyBridgeFailure (the verifier's failure or a malformed response) or the
  // FormatError of the JSON reader.
  VerifiedUpdate verifyPolicyUpdate(const Bytes& bootstrapRoot,
                                    const std::optional<MetadataSet>& previous,
                                    const MetadataSet& candidate,
                                    std::int64_t activePublicationVersion) const;

  static std::string encodeRequest(const Bytes& bootstrapRoot,
                                   const std::optional<MetadataSet>& previous,
                                   const MetadataSet& candidate,
                                   std::int64_t activePublicationVersion);
  // Lenient: unknown keys are ignored, but every listed field must be there with its type.
  static VerifiedUpdate decodeResponse(std::string_view text);

 private:
  std::shared_ptr<const PolicyBridgeLibrary> library_;
};

}  // namespace nuvrel::host

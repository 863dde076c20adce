/*
 * Carries the four policy documents between the channel's map form and the native bridge's record.
 * Of the two ways in, only fromChannel checks sizes itself; a payload built by fromBridge stays
 * unchecked until validateSizes is called, as PolicyVerificationResult::validate does.
 */
#include "host/policy/policy_metadata_payload.h"

#include "host/policy/policy_verification_failure.h"

namespace nuvrel::host {
namespace {

// The limit is inclusive and empty input fails too: a target of 65536 bytes passes, one of 65537
// throws.
void checkSize(const Bytes& bytes, std::size_t max) {
  if (bytes.empty() || bytes.size() > max) throw PolicyVerificationFailure();
}

}  // namespace

PolicyMetadataPayload PolicyMetadataPayload::fromChannel(const Value& value) {
  const StrictMap map = policyVerificationDecoder().map(value);
  map.exactKeys({"timestamp", "snapshot", "targets", "target"});
  // Members are filled by position and all are Bytes, so a swapped pair would still compile.
  PolicyMetadataPayload payload{map.bytes("timestamp"), map.bytes("snapshot"), map.bytes("targets"),
                                map.bytes("target")};
  payload.validateSizes();
  return payload;
}

PolicyMetadataPayload PolicyMetadataPayload::fromBridge(const MetadataSet& set) {
  return {set.timestamp, set.snapshot, set.targets, set.target};
}

Value PolicyMetadataPayload::channelValue() const {
  return ValueMap{
      {"timestamp", timestamp}, {"snapshot", snapshot}, {"targets", targets}, {"target", target}};
}

MetadataSet PolicyMetadataPayload::bridgeValue() const {
  return {timestamp, snapshot, targets, target};
}

void PolicyMetadataPayload::validateSizes() const {
  checkSize(timestamp, kMaxMetadataBytes);
  checkSize(snapshot, kMaxMetadataBytes);
  checkSize(targets, kMaxMetadataBytes);
  checkSize(target, kMaxTargetBytes);
}

}  // namespace nuvrel::host

/*
 * Runs a policy update through two injected functions, one giving the root bytes and one doing the
 * verification, and re-checks what comes back. standard() wires them to the resource root and the
 * native library, while verify() checks the arguments, fetches the root, calls the verifier and
 * validates the result, in that order. An exception at any of these steps reaches the caller as a
 * plain PolicyVerificationFailure.
 */
#include "host/policy/policy_verification_service.h"

#include <QFile>
#include <memory>

#include "host/policy/policy_verification_failure.h"

namespace nuvrel::host {

// A library that fails to load does not throw here; the failure shows at the first verify(). The
// lambda holds the bridge by shared pointer, so copies of the service use the one loaded library.
PolicyVerificationService PolicyVerificationService::standard() {
  std::shared_ptr<const PolicyNativeBridge> bridge;
  try {
    bridge = std::make_shared<const PolicyNativeBridge>(
        PolicyBridgeLibrary::load(PolicyBridgeLibrary::defaultPath()));
  } catch (const Failure&) {
    // Left empty: the verifier below then refuses every update.
  }
  return PolicyVerificationService(
      &PolicyVerificationService::resourceBootstrapRoot,
      [bridge](const Bytes& root, const std::optional<PolicyMetadataPayload>& previous,
               const PolicyMetadataPayload& candidate, std::int64_t active) {
        if (!bridge) throw PolicyVerificationFailure();
        return verifyWithBridge(*bridge, root, previous, candidate, active);
      });
}

PolicyVerificationResult PolicyVerificationService::verify(
    const std::optional<PolicyMetadataPayload>& previous, const PolicyMetadataPayload& candidate,
    std::int64_t activePublicationVersion) const {
  try {
    // A previous payload and a positive active version must come together: none with 0 and one
    // with 5 pass, none with 5 or one with 0 are refused.
    if (activePublicationVersion < 0 || previous.has_value() != (activePublicationVersion > 0)) {
      throw PolicyVerificationFailure();
    }
    // Sizes are checked before the root is read, so an oversized payload never reaches the
    // verifier.
    if (previous) previous->validateSizes();
    candidate.validateSizes();
    const Bytes root = bootstrapRootProvider_();
    if (root.empty() || root.size() > PolicyMetadataPayload::kMaxRootBytes) {
      throw PolicyVerificationFailure();
    }
    PolicyVerificationResult result =
        verifier_(root, previous, candidate, activePublicationVersion);
    result.validate(activePublicationVersion);
    return result;
  } catch (...) {
    // The caller learns only that verification failed.
    throw PolicyVerificationFailure();
  }
}

Bytes PolicyVerificationService::resourceBootstrapRoot() {
  QFile file(QStringLiteral(":/Policy/root.json"));
  if (!file.open(QIODevice::ReadOnly)) throw PolicyVerificationFailure();
  const QByteArray data = file.readAll();
  return Bytes(data.begin(), data.end());
}

PolicyVerificationResult PolicyVerificationService::verifyWithBridge(
    const PolicyNativeBridge& bridge, const Bytes& root,
    const std::optional<PolicyMetadataPayload>& previous, const PolicyMetadataPayload& candidate,
    std::int64_t activePublicationVersion) {
  // Stays empty for a first update.
  std::optional<MetadataSet> previousSet;
  if (previous) previousSet = previous->bridgeValue();
  const VerifiedUpdate update = bridge.verifyPolicyUpdate(
      root, previousSet, candidate.bridgeValue(), activePublicationVersion);
  const VerifiedPolicy& policy = update.policy;
  // The trusted payload is taken from the bridge's answer, not from the candidate passed in.
  PolicyVerificationResult result{policy.schemaVersion,
                                  policy.sourcePolicyVersion,
                                  policy.publicationVersion,
                                  policy.defaultRoute,
                                  policy.supportedAiRoute,
                                  policy.unknownProviderRoute,
                                  policy.packIds,
                                  policy.domainSuffixes,
                                  policy.guardLabels,
                                  std::nullopt,
                                  PolicyMetadataPayload::fromBridge(update.trusted)};
  if (policy.schemaVersion == 2) {
    // The document as a generic map, with "exactHosts" always present.
    ValueMap catalog = policy.toValue().asMap();
    // validate() refuses a schema-2 catalog that lacks this key, so an absent list becomes an
    // empty one.
    catalog.set("exactHosts",
                stringListValue(policy.exactHosts.value_or(std::vector<std::string>{})));
    result.catalog = std::move(catalog);
  }
  return result;
}

}  // namespace nuvrel::host

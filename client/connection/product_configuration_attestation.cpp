/*
 * Decides whether a status report describes the expected tunnel: without an expectation nothing
 * matches, and otherwise connected status, engine, digest and routing mode must all agree.
 */
#include "client/connection/product_configuration_attestation.h"

#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::app {

bool ProductConfigurationAttestation::matches(const TunnelStatusSnapshot& snapshot) const {
  return hasExpectation() && snapshot.status == TunnelStatus::connected &&
         snapshot.engineId ==
             QLatin1String(routing::kSingBoxEngineId.data(),
                           static_cast<qsizetype>(routing::kSingBoxEngineId.size())) &&
         snapshot.configurationDigest == expectedDigest_ && snapshot.routingMode == expectedMode_;
}

}  // namespace nuvrel::app

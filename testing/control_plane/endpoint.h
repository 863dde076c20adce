#pragma once

#include <QString>
#include <optional>

namespace nuvrel::fake {

// Every request the fake control plane serves, named for scripting and for the request log.
enum class Endpoint {
  // Sign-in and sessions.
  emailChallenge,
  emailExchange,
  emailExchangeV3,
  sessionRefresh,
  sessionRevoke,
  nativeTokenRevoke,
  opaqueSessionValidate,
  opaqueSessionRevoke,
  sessionOperationRevoke,
  registrationStatus,
  // Customer and billing.
  checkoutCreate,
  checkoutCancel,
  portalCreate,
  clientRelease,
  stagingClaim,
  deviceRevoke,
  deviceList,
  credentialState,
  usage,
  entitlement,
  billingSummary,
  // Connection.
  publicNodes,
  deviceRegister,
  deviceNodes,
  connectionPrepare,
  operationRead,
  configurationRead,
  vpnConnect,
  connectionStop,
  stopRead,
  routingCatalog,
  // Probes.
  healthLive,
  vpnProbe,
};

inline constexpr int kEndpointCount = static_cast<int>(Endpoint::vpnProbe) + 1;

// Lower camel case, as the enumerator.
QString endpointName(Endpoint endpoint);
std::optional<Endpoint> endpointFromName(const QString& name);

}  // namespace nuvrel::fake

/*
 * Converts between endpoint values and their text names through one table indexed by the
 * enumerator's number, so both directions agree as long as the table keeps the enum's order.
 */
#include "testing/control_plane/endpoint.h"

#include <array>

namespace nuvrel::fake {
namespace {

// The entries must stand in the order of the enumerators. Nothing compares the two, so swapping a
// pair here would mislabel both endpoints.
constexpr std::array<const char*, kEndpointCount> kNames = {
    "emailChallenge",
    "emailExchange",
    "emailExchangeV3",
    "sessionRefresh",
    "sessionRevoke",
    "nativeTokenRevoke",
    "opaqueSessionValidate",
    "opaqueSessionRevoke",
    "sessionOperationRevoke",
    "registrationStatus",
    "checkoutCreate",
    "checkoutCancel",
    "portalCreate",
    "clientRelease",
    "stagingClaim",
    "deviceRevoke",
    "deviceList",
    "credentialState",
    "usage",
    "entitlement",
    "billingSummary",
    "publicNodes",
    "deviceRegister",
    "deviceNodes",
    "connectionPrepare",
    "operationRead",
    "configurationRead",
    "vpnConnect",
    "connectionStop",
    "stopRead",
    "routingCatalog",
    "healthLive",
    "vpnProbe",
};

}  // namespace

QString endpointName(Endpoint endpoint) {
  return QString::fromLatin1(kNames.at(static_cast<std::size_t>(endpoint)));
}

std::optional<Endpoint> endpointFromName(const QString& name) {
  for (int i = 0; i < kEndpointCount; ++i) {
    if (name == QLatin1String(kNames.at(static_cast<std::size_t>(i)))) {
      return static_cast<Endpoint>(i);
    }
  }
  // An unknown name, or one in another letter case, gives no value.
  return std::nullopt;
}

}  // namespace nuvrel::fake

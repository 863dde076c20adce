/*
 * Gives the endpoint protocols their text names, makes changed copies of a profile, and merges the
 * selectors of its routing rules into the lists that validation and rendering read.
 */
#include "packages/tunnel_domain/tunnel_profile.h"

#include <algorithm>

namespace nuvrel::app {

namespace {

// The sort has to come first, since std::unique drops only neighbouring duplicates: {b, a, b}
// becomes {a, b, b} and then {a, b}. An empty list stays empty.
QStringList sortedDistinct(QStringList values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

QString nameOf(TunnelEndpointProtocol value) {
  return value == TunnelEndpointProtocol::vlessReality ? QStringLiteral("vless_reality")
                                                       : QStringLiteral("vless_ws_tls");
}

std::optional<TunnelEndpointProtocol> tunnelEndpointProtocolFromName(const QString& name) {
  if (name == QLatin1String("vless_reality")) return TunnelEndpointProtocol::vlessReality;
  if (name == QLatin1String("vless_ws_tls")) return TunnelEndpointProtocol::vlessWsTls;
  return std::nullopt;
}

TunnelProfile TunnelProfile::withMode(TunnelRoutingMode value) const {
  TunnelProfile copy = *this;
  copy.mode = value;
  return copy;
}

TunnelProfile TunnelProfile::withRouting(TunnelRoutingPolicy value) const {
  TunnelProfile copy = *this;
  copy.routing = std::move(value);
  return copy;
}

TunnelProfile TunnelProfile::withEndpoint(TunnelEndpoint value) const {
  TunnelProfile copy = *this;
  // Replaces the whole list, so the copy has exactly one endpoint however many the source had,
  // which is the count validate() demands.
  copy.endpoints = {std::move(value)};
  return copy;
}

// QString's operator< compares UTF-16 units; selectors are ASCII, so this is byte order.
QStringList TunnelProfile::exactHosts() const {
  // Two rules may name the same host; the merged list holds it once.
  QStringList all;
  for (const auto& rule : routing.rules) all += rule.exactHosts;
  return sortedDistinct(std::move(all));
}

QStringList TunnelProfile::domainSuffixes() const {
  QStringList all;
  for (const auto& rule : routing.rules) all += rule.domainSuffixes;
  return sortedDistinct(std::move(all));
}

}  // namespace nuvrel::app

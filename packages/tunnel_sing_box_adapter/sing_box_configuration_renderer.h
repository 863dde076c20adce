#pragma once

#include <QStringList>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "packages/tunnel_domain/tunnel_profile.h"

namespace nuvrel::app {

struct RenderedTunnelConfiguration {
  std::string configJSON;  // compact UTF-8 JSON, at most 65,536 bytes
  std::string digest;      // lower-case hex SHA-256 of configJSON
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
  friend bool operator==(const RenderedTunnelConfiguration&,
                         const RenderedTunnelConfiguration&) = default;
};

// The rendered text would exceed what the host accepts.
class RenderTooLarge : public Failure {
 public:
  RenderTooLarge()
      : Failure("connection.material_invalid",
                QStringLiteral("The tunnel configuration is too large.")) {}
};

// Renders the sing-box configuration of a profile in the one shape the host's routing contract
// accepts. Pure and deterministic: equal inputs give byte-identical text, since the digest is
// compared across processes and restarts.
class SingBoxConfigurationRenderer {
 public:
  // Validates first; throws TunnelProfileInvalid or RenderTooLarge.
  static RenderedTunnelConfiguration render(const TunnelProfile& profile,
                                            const TunnelCredentials& credentials);

  // The text without validation or size check; for size estimates and for showing that the
  // host refuses what the validator refuses.
  static std::string renderText(const TunnelProfile& profile, const TunnelCredentials& credentials);

  static std::string digest(std::string_view configJson);

  // Whether a selection of these selectors renders within the size cap in both modes with
  // the longest endpoint, credential and resolver values the validator admits.
  static bool fitsSizeCap(const QStringList& exactHosts, const QStringList& domainSuffixes);
};

}  // namespace nuvrel::app

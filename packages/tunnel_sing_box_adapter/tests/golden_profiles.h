#pragma once

// The profiles behind the golden configurations in host/tunnel_platform/tests/fixtures, which
// the host's routing-contract tests mutate. Changing one means replacing those files with the
// new renders: run the renderer tests with NUVREL_WRITE_GOLDEN=<directory> to have them written
// (the ipv6 variant included, which is the ai render plus the IPv6 refusal at route index 1).

#include "packages/tunnel_domain/tunnel_profile.h"

namespace nuvrel::app::testing {

inline TunnelEndpoint realityEndpoint() {
  return TunnelEndpoint{
      QStringLiteral("proxy"),
      TunnelEndpointProtocol::vlessReality,
      QStringLiteral("edge-01.nodes.nuvrel.com"),
      443,
      QStringLiteral("www.example.com"),
      TunnelRealitySettings{QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),
                            QStringLiteral("0123abcd")},
      std::nullopt};
}

inline TunnelEndpoint webSocketEndpoint() {
  return TunnelEndpoint{QStringLiteral("proxy"),
                        TunnelEndpointProtocol::vlessWsTls,
                        QStringLiteral("edge-02.nodes.nuvrel.com"),
                        443,
                        QStringLiteral("edge-02.nodes.nuvrel.com"),
                        std::nullopt,
                        TunnelWebSocketSettings{QStringLiteral("/ws/v1")}};
}

inline TunnelCredentials goldenCredentials() {
  return TunnelCredentials(QStringLiteral("3b241101-e2bb-4255-8caf-4136c566a962"));
}

// Mode ai: one exact host and four suffixes of two packs.
inline TunnelProfile goldenProfile(TunnelRoutingMode mode = TunnelRoutingMode::ai) {
  TunnelProfile profile;
  profile.mode = mode;
  profile.endpoints = {realityEndpoint()};
  profile.routing.catalogRevision = 7;
  profile.routing.selectedPackIds = {QStringLiteral("anthropic"), QStringLiteral("openai")};
  profile.routing.rules = {
      {QStringLiteral("openai"),
       {QStringLiteral("chat.openai.com")},
       {QStringLiteral("chatgpt.com"), QStringLiteral("openai.com")},
       TunnelRouteAction::proxy},
      {QStringLiteral("anthropic"),
       {},
       {QStringLiteral("anthropic.com"), QStringLiteral("claude.ai")},
       TunnelRouteAction::proxy},
  };
  profile.dns.dohServer = QStringLiteral("dns.nuvrel.com");
  return profile;
}

// Adds a pack whose suffixes include the connectivity probe's parent domain.
inline TunnelProfile goldenConnectivityProfile() {
  TunnelProfile profile = goldenProfile();
  profile.routing.selectedPackIds = {QStringLiteral("anthropic"), QStringLiteral("google"),
                                     QStringLiteral("openai")};
  profile.routing.rules.push_back(
      {QStringLiteral("google"),
       {},
       {QStringLiteral("gemini.google.com"), QStringLiteral("gstatic.com")},
       TunnelRouteAction::proxy});
  return profile;
}

}  // namespace nuvrel::app::testing

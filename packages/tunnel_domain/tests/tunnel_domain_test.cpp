#include <gtest/gtest.h>

#include "packages/tunnel_domain/tunnel_enums.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "packages/tunnel_domain/tunnel_profile.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"
#include "packages/tunnel_domain/tunnel_status_snapshot.h"

namespace nuvrel::app {
namespace {

TEST(TunnelEnumsTest, NamesAreTheChannelTexts) {
  EXPECT_EQ(nameOf(TunnelStatus::disconnecting), "disconnecting");
  EXPECT_EQ(nameOf(TunnelRoutingMode::full), "full");
  EXPECT_EQ(nameOf(SystemExtensionStatus::fatalRepairRequired), "fatalRepairRequired");
  EXPECT_EQ(nameOf(NativeBootstrapStage::registration), "register");
  EXPECT_EQ(nameOf(TunnelSystemEvent::networkChange), "networkChange");
  EXPECT_EQ(codeOf(ProductRuntimeFailure::auth), "runtime.auth_initialization_failed");
  EXPECT_EQ(codeOf(ProductRuntimeFailure::argument), "runtime.argument_invalid");
  EXPECT_EQ(nameOf(TunnelEndpointProtocol::vlessWsTls), "vless_ws_tls");

  EXPECT_EQ(tunnelStatusFromName("failed"), TunnelStatus::failed);
  EXPECT_EQ(tunnelRoutingModeFromName("ai"), TunnelRoutingMode::ai);
  EXPECT_EQ(systemExtensionStatusFromName("checking"), SystemExtensionStatus::checking);
  EXPECT_EQ(nativeBootstrapStageFromName("register"), NativeBootstrapStage::registration);
  EXPECT_EQ(tunnelEndpointProtocolFromName("vless_reality"), TunnelEndpointProtocol::vlessReality);
  for (const char* bad : {"", "AI", "Full", "registration", "connected "}) {
    EXPECT_FALSE(tunnelRoutingModeFromName(bad)) << bad;
    EXPECT_FALSE(tunnelStatusFromName(bad)) << bad;
    EXPECT_FALSE(nativeBootstrapStageFromName(bad)) << bad;
  }
}

TEST(TunnelFailuresTest, CarryTheirParts) {
  const NativeConnectionFailure failure("device.revoked", QStringLiteral("device.revoked"),
                                        NativeBootstrapStage::nodes);
  EXPECT_EQ(failure.code(), "device.revoked");
  EXPECT_EQ(failure.backendSubcode(), QStringLiteral("device.revoked"));
  EXPECT_EQ(failure.stage(), NativeBootstrapStage::nodes);
  const TunnelEngineException engine(TunnelFailure{"native.start_failed"});
  EXPECT_EQ(engine.code(), "native.start_failed");
  EXPECT_EQ(engine.failure().code, "native.start_failed");
}

TEST(TunnelProfileTest, SelectorsAreTheSortedDistinctUnion) {
  TunnelProfile profile;
  profile.routing.rules = {{"b", {"z.example.com", "a.example.com"}, {"b.org"}, {}},
                           {"a", {"a.example.com"}, {"a.org", "b.org"}, {}}};
  EXPECT_EQ(profile.exactHosts(), (QStringList{"a.example.com", "z.example.com"}));
  EXPECT_EQ(profile.domainSuffixes(), (QStringList{"a.org", "b.org"}));
  EXPECT_EQ(profile.withMode(TunnelRoutingMode::full).mode, TunnelRoutingMode::full);
  EXPECT_EQ(profile.mode, TunnelRoutingMode::ai);
}

TEST(TunnelProfileValidatorTest, ServerHostnames) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"edge.nuvrel.com", true},   {"a.b", true}, {"localhost", false}, {"Edge.nuvrel.com", false},
      {"edge.nuvrel.com.", false}, {"", false},   {"10.0.0.1", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(TunnelProfileValidator::isValidServerHostname(c.host), c.valid) << c.host;
  }
}

// The connectivity probe's parent domain is the one selector allowed to cover a captive-portal
// probe, as a suffix and as an exact host.
TEST(TunnelProfileValidatorTest, AcceptsTheProbeParentDomain) {
  TunnelProfile profile;
  profile.endpoints = {TunnelEndpoint{"proxy", TunnelEndpointProtocol::vlessWsTls,
                                      "edge.nuvrel.com", 443, "edge.nuvrel.com", std::nullopt,
                                      TunnelWebSocketSettings{"/ws"}}};
  profile.routing.selectedPackIds = {"google"};
  profile.routing.rules = {{"google", {"gstatic.com"}, {"gstatic.com"}, {}}};
  profile.dns.dohServer = "dns.nuvrel.com";
  const TunnelCredentials credentials("3b241101-e2bb-4255-8caf-4136c566a962");
  EXPECT_NO_THROW(TunnelProfileValidator::validate(profile, credentials));
  profile.routing.rules[0].domainSuffixes = {"www.gstatic.com"};
  EXPECT_NO_THROW(TunnelProfileValidator::validate(profile, credentials));
}

}  // namespace
}  // namespace nuvrel::app

namespace nuvrel::app {
namespace {

TEST(TunnelStatusSnapshotTest, ReadsTheAttestedStatusStrictly) {
  const std::string digest(64, 'a');
  const auto snapshot = TunnelStatusSnapshot::fromChannel(ValueMap{
      {"status", "connected"},
      {"isInactive", false},
      {"engineVersion", "1.11"},
      {"footprintBytes", 1024},
      {"trafficAvailable", true},
      {"engineID", "sing-box"},
      {"configurationDigest", digest},
      {"routingMode", "full"},
      {"uplinkBytes", 5},
      {"downlinkBytes", 7},
      {"startedAtMilliseconds", 1700000000000},
  });
  EXPECT_EQ(snapshot.status, TunnelStatus::connected);
  EXPECT_EQ(snapshot.configurationDigest, QString::fromStdString(digest));
  EXPECT_EQ(snapshot.routingMode, TunnelRoutingMode::full);
  EXPECT_EQ(snapshot.downlinkBytes, 7);

  const auto loose =
      TunnelStatusSnapshot::fromChannel(ValueMap{{"status", "paused"},
                                                 {"configurationDigest", std::string(64, 'A')},
                                                 {"routingMode", "probe"}});
  EXPECT_EQ(loose.status, TunnelStatus::failed);
  EXPECT_FALSE(loose.configurationDigest);
  EXPECT_FALSE(loose.routingMode);

  for (const Value& bad : {Value(nullptr), Value("connected"), Value(ValueMap{}),
                           Value(ValueMap{{"status", "connected"}, {"extra", 1}}),
                           Value(ValueMap{{"status", "connected"}, {"uplinkBytes", -1}}),
                           Value(ValueMap{{"status", "connected"}, {"isInactive", 0}}),
                           Value(ValueMap{{"status", 1}})}) {
    try {
      TunnelStatusSnapshot::fromChannel(bad);
      ADD_FAILURE() << "accepted";
    } catch (const TunnelEngineException& failure) {
      EXPECT_EQ(failure.code(), "native.status_failed");
    }
  }
}

}  // namespace
}  // namespace nuvrel::app

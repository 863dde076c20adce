/*
 * Checks the renderer from three sides: against stored golden texts, against the host's own
 * routing contract, and against the profile validator. The tests start from a golden profile,
 * alter a copy and render it; outcomeOf then gives the host's verdict on the text. The negative
 * cases go through renderText, because render would stop at validation and the host would not see
 * the broken text. The last test searches for the selector count at which fitsSizeCap changes its
 * answer and holds real renders to the same boundary.
 */
#include "packages/tunnel_sing_box_adapter/sing_box_configuration_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/crypto.h"
#include "base/json.h"
#include "host/tunnel_platform/tests/contract_cases.h"
#include "packages/routing_constants/routing_constants.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"
#include "packages/tunnel_sing_box_adapter/tests/golden_profiles.h"

namespace nuvrel::app {
namespace {

using nuvrel::testing::Outcome;
using Renderer = SingBoxConfigurationRenderer;

// The verdict expected of the host for a profile of this mode; a mode other than ai counts as
// full.
Outcome verdictFor(TunnelRoutingMode mode) {
  return mode == TunnelRoutingMode::ai ? Outcome::ai : Outcome::full;
}

// The ai render with the optional IPv6 refusal, which the renderer never writes, at route
// index 1.
std::string withIpv6Refusal(const std::string& configJson) {
  Value config = parseJson(configJson);
  // insert returns an edit, which the trailing call applies to config in place. Rules from index 1
  // on move down by one, so the first rule stays first.
  nuvrel::testing::insert("route.rules", 1,
                          nuvrel::testing::J(R"({"network":["tcp","udp"],"ip_cidr":["2000::/3"],)"
                                             R"("action":"reject","no_drop":true})"))(config);
  return writeJson(config);
}

// With NUVREL_WRITE_GOLDEN naming a directory, the renders are also written there (compact;
// member order is what matters, indentation does not), so that a deliberate change of the
// rendered shape can replace the fixtures. The comparison runs either way.
TEST(SingBoxConfigurationRendererTest, RendersTheGoldenConfigurations) {
  const char* writeDir = std::getenv("NUVREL_WRITE_GOLDEN");
  // Does nothing without a directory. ASSERT_TRUE returns from this lambda only, so a failed write
  // marks the test as failed while the comparisons after it still run.
  const auto write = [writeDir](const std::string& fixture, const std::string& text) {
    if (!writeDir) return;
    std::ofstream out(std::string(writeDir) + "/" + fixture + ".json", std::ios::binary);
    // The closing newline is harmless to the comparison, which parses the fixture and serialises
    // it again.
    out << text << '\n';
    ASSERT_TRUE(out.good()) << fixture;
  };
  struct Golden {
    const char* fixture;
    TunnelProfile profile;
  } goldens[] = {
      {"sing_box_ai", testing::goldenProfile()},
      {"sing_box_full", testing::goldenProfile(TunnelRoutingMode::full)},
      {"sing_box_ai_connectivity", testing::goldenConnectivityProfile()},
  };
  for (const auto& g : goldens) {
    const auto rendered = Renderer::render(g.profile, testing::goldenCredentials());
    write(g.fixture, rendered.configJSON);
    // Same members in the same order: compact re-serialisation of the fixture is byte-equal.
    EXPECT_EQ(rendered.configJSON, writeJson(nuvrel::testing::golden(g.fixture))) << g.fixture;
    // The digest covers the text exactly as returned, without the newline that write adds to the
    // file.
    EXPECT_EQ(rendered.digest, sha256Hex(rendered.configJSON)) << g.fixture;
    EXPECT_EQ(rendered.mode, g.profile.mode);
  }
  // The variant is built from a fresh ai render, so a change of the ai shape changes this fixture
  // too and both have to be replaced together.
  const std::string ipv6 = withIpv6Refusal(
      Renderer::render(testing::goldenProfile(), testing::goldenCredentials()).configJSON);
  write("sing_box_ai_ipv6", ipv6);
  EXPECT_EQ(ipv6, writeJson(nuvrel::testing::golden("sing_box_ai_ipv6")));
}

TEST(SingBoxConfigurationRendererTest, IsDeterministicAndDigestsTheExactText) {
  const TunnelProfile profile = testing::goldenConnectivityProfile();
  TunnelProfile reordered = profile;
  // The rules become google, anthropic, openai, and google's suffixes become gstatic.com,
  // gemini.google.com. selectedPackIds keeps its order, because the validator refuses a list that
  // is out of order and render would throw.
  std::reverse(reordered.routing.rules.begin(), reordered.routing.rules.end());
  std::reverse(reordered.routing.rules.front().domainSuffixes.begin(),
               reordered.routing.rules.front().domainSuffixes.end());
  const auto first = Renderer::render(profile, testing::goldenCredentials());
  // This compares text, digest and mode together; the reordered profile below is held to the text
  // alone, from which the digest follows.
  EXPECT_EQ(Renderer::render(profile, testing::goldenCredentials()), first);
  EXPECT_EQ(Renderer::render(reordered, testing::goldenCredentials()).configJSON, first.configJSON);
  // The known SHA-256 of a short input pins both the algorithm and the lower-case hex form, which
  // a comparison of two renders could not do.
  EXPECT_EQ(Renderer::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 32 digest bytes at two hex digits each.
  EXPECT_EQ(first.digest.size(), 64u);
}

// Every accepted profile of the matrix renders to a configuration the host accepts with its
// mode's verdict.
TEST(SingBoxConfigurationRendererTest, AcceptedProfilesPassTheRoutingContract) {
  const QString parent = QString::fromStdString(std::string(routing::kConnectivityCheckParent));
  const auto rule = [](const char* pack, QStringList exact, QStringList suffixes) {
    return TunnelRouteRule{pack, std::move(exact), std::move(suffixes), {}};
  };
  // The mixes cover rules with one kind of selector left empty, names repeated across two packs
  // (chat.openai.com and openai.com), and an exact host that a suffix of the same rule already
  // covers. The validator has to admit all of them.
  struct Mix {
    const char* name;
    std::vector<TunnelRouteRule> rules;
  } mixes[] = {
      {"exact only", {rule("openai", {"chat.openai.com", "api.openai.com"}, {})}},
      {"suffixes only", {rule("anthropic", {}, {"anthropic.com", "claude.ai"})}},
      {"both", {rule("openai", {"chat.openai.com"}, {"openai.com"})}},
      {"packs sharing names",
       {rule("openai", {"chat.openai.com"}, {"openai.com", "oaistatic.com"}),
        rule("gemini", {"chat.openai.com", "gemini.google.com"}, {"openai.com", "google.com"})}},
      {"exact under a suffix", {rule("notebooklm", {"notebooklm.google.com"}, {"google.com"})}},
  };
  // Counts finished combinations, so that a loop over an emptied list cannot let the test pass
  // without checking anything.
  int checked = 0;
  for (auto mode : {TunnelRoutingMode::ai, TunnelRoutingMode::full}) {
    for (const auto& endpoint : {testing::realityEndpoint(), testing::webSocketEndpoint()}) {
      for (const auto& mix : mixes) {
        for (bool connectivity : {false, true}) {
          TunnelProfile profile = testing::goldenProfile(mode).withEndpoint(endpoint);
          profile.routing.rules = mix.rules;
          // One rule with the parent domain is enough to bring in the connectivity rule looked for
          // below; the other rules stay as the mix gives them.
          if (connectivity) profile.routing.rules.front().domainSuffixes << parent;
          QStringList packs;
          for (const auto& r : profile.routing.rules) packs << r.packId;
          // The selected packs have to name the packs of the rules and be sorted, or validation
          // fails. For the mix with openai before gemini the list becomes gemini, openai, while
          // the rules keep their order.
          std::sort(packs.begin(), packs.end());
          profile.routing.selectedPackIds = packs;
          const auto rendered = Renderer::render(profile, testing::goldenCredentials());
          EXPECT_EQ(nuvrel::testing::outcomeOf(rendered.configJSON), verdictFor(mode))
              << nameOf(mode).toStdString() << " " << nameOf(endpoint.protocol).toStdString() << " "
              << mix.name << " connectivity=" << connectivity;
          // A plain text search works because the render is compact: a space after the colon or a
          // second host in the array would make it miss.
          const bool connectivityRendered =
              rendered.configJSON.find("\"domain\":[\"connectivitycheck.gstatic.com\"]") !=
              std::string::npos;
          // Compared in both directions: the rule must appear with the parent domain selected and
          // must be absent otherwise.
          EXPECT_EQ(connectivityRendered, connectivity);
          ++checked;
        }
      }
    }
  }
  // 2 modes × 2 endpoints × 5 mixes × 2 connectivity settings = 40.
  EXPECT_EQ(checked, 40);
}

// Each row breaks one validator rule. Where the rule mirrors a contract rule, the text
// rendered without validation must be refused by the host too, which shows the rule is needed;
// the others guard engine details the contract does not read.
TEST(SingBoxConfigurationRendererTest, ValidatorRefusesEachRulesNegativeCase) {
  using Edit = std::function<void(TunnelProfile&, QString&)>;
  // suffix and exact build edits that add one name to the first rule, openai, and leave its valid
  // names in place, so the added name is the only thing wrong.
  const auto suffix = [](const char* name) {
    return [name](TunnelProfile& p, QString&) { p.routing.rules[0].domainSuffixes << name; };
  };
  const auto exact = [](const char* name) {
    return [name](TunnelProfile& p, QString&) { p.routing.rules[0].exactHosts << name; };
  };
  // Several rows may share a reason, each breaking the same rule in another way. hostRefuses is
  // the verdict expected for the unvalidated text, and false means that the host accepts it.
  struct Case {
    const char* reason;
    Edit edit;
    bool hostRefuses;
  } cases[] = {
      {"profile.schema_version", [](TunnelProfile& p, QString&) { p.schemaVersion = 2; }, false},
      {"profile.endpoint_count",
       [](TunnelProfile& p, QString&) { p.endpoints.push_back(testing::webSocketEndpoint()); },
       false},
      {"profile.endpoint_tag", [](TunnelProfile& p, QString&) { p.endpoints[0].tag = "direct"; },
       true},
      {"profile.endpoint_tag", [](TunnelProfile& p, QString&) { p.endpoints[0].tag = "block"; },
       true},
      {"profile.endpoint_server", [](TunnelProfile& p, QString&) { p.endpoints[0].server = ""; },
       true},
      {"profile.endpoint_server",
       [](TunnelProfile& p, QString&) { p.endpoints[0].server = "Edge_1"; }, false},
      {"profile.endpoint_server_name",
       [](TunnelProfile& p, QString&) { p.endpoints[0].serverName = "localhost"; }, false},
      {"profile.endpoint_port", [](TunnelProfile& p, QString&) { p.endpoints[0].port = 0; }, true},
      {"profile.endpoint_port", [](TunnelProfile& p, QString&) { p.endpoints[0].port = 65536; },
       true},
      {"profile.endpoint_transport",
       [](TunnelProfile& p, QString&) { p.endpoints[0].reality.reset(); }, false},
      {"profile.endpoint_reality",
       [](TunnelProfile& p, QString&) { p.endpoints[0].reality->publicKey = "AAEC"; }, false},
      {"profile.endpoint_reality",
       [](TunnelProfile& p, QString&) { p.endpoints[0].reality->shortId = "0g"; }, false},
      {"profile.endpoint_port",
       [](TunnelProfile& p, QString&) {
         // The golden endpoint is a REALITY one, so the whole endpoint is replaced first and the
         // port is then judged as that of a WebSocket endpoint.
         p.endpoints[0] = testing::webSocketEndpoint();
         p.endpoints[0].port = 8443;
       },
       false},
      {"profile.endpoint_websocket",
       [](TunnelProfile& p, QString&) {
         // The replacement has to come first: the golden endpoint has no webSocket settings, and
         // writing the path through the empty optional would be undefined behaviour.
         p.endpoints[0] = testing::webSocketEndpoint();
         p.endpoints[0].webSocket->path = "/a/../b";
       },
       false},
      {"profile.credentials",
       [](TunnelProfile&, QString& uuid) { uuid = "3B241101-E2BB-4255-8CAF-4136C566A962"; }, false},
      {"profile.credentials",
       [](TunnelProfile&, QString& uuid) { uuid = "3b241101-e2bb-1255-8caf-4136c566a962"; }, false},
      {"profile.routing_revision",
       [](TunnelProfile& p, QString&) { p.routing.catalogRevision = 0; }, false},
      {"profile.routing_packs",
       [](TunnelProfile& p, QString&) {
         // The packs stay the same and only their order changes, from anthropic, openai to openai,
         // anthropic.
         std::swap(p.routing.selectedPackIds[0], p.routing.selectedPackIds[1]);
       },
       false},
      {"profile.routing_rule",
       [](TunnelProfile& p, QString&) { p.routing.rules[0].packId = "gemini"; }, false},
      {"profile.fallback", [](TunnelProfile& p, QString&) { p.fallback.aiFailureMode = "open"; },
       false},
      {"profile.telemetry",
       [](TunnelProfile& p, QString&) { p.telemetry.engineLogDisabled = false; }, false},
      {"profile.dns_fixed", [](TunnelProfile& p, QString&) { p.dns.strategy = "prefer_ipv4"; },
       false},
      {"profile.selector_invalid", exact("Chat.example.com"), true},
      {"profile.selector_invalid", suffix("a_b.example.com"), true},
      {"profile.selector_invalid", suffix("example.com."), true},
      {"profile.selector_count",
       [](TunnelProfile& p, QString&) {
         // Both rules are emptied, since one remaining selector would keep the total above zero.
         for (auto& rule : p.routing.rules) rule.exactHosts.clear(), rule.domainSuffixes.clear();
       },
       true},
      {"profile.selector_count",
       [](TunnelProfile& p, QString&) {
         // The hosts h0 to h2048 are valid and distinct and join the five golden selectors, giving
         // 2054, so the count is what fails.
         for (int i = 0; i < 2049; ++i)
           p.routing.rules[0].exactHosts << QStringLiteral("h%1.example.com").arg(i);
       },
       true},
      {"profile.shared_service_root", suffix("amazonaws.com"), true},
      {"profile.shared_service_root", suffix("sentry.io"), true},
      {"profile.captive_portal_overlap", suffix("apple.com"), true},
      {"profile.captive_portal_overlap", exact("captive.apple.com"), true},
      {"profile.captive_portal_overlap", exact("connectivitycheck.gstatic.com"), true},
      {"profile.captive_portal_overlap", suffix("printer.local"), true},
      {"profile.captive_portal_overlap", suffix("com"), true},
      {"profile.doh_overlap", suffix("dns.google"), false},
      {"profile.doh_overlap", exact("cloudflare-dns.com"), false},
      {"profile.dns_resolver", [](TunnelProfile& p, QString&) { p.dns.dohServer = ""; }, true},
      {"profile.dns_resolver", [](TunnelProfile& p, QString&) { p.dns.dohPath = "dns-query"; },
       false},
      {"profile.dns_resolver", [](TunnelProfile& p, QString&) { p.dns.dohPort = 0; }, false},
  };
  for (const auto& c : cases) {
    // A fresh profile for each row keeps one row's damage out of the next.
    TunnelProfile profile = testing::goldenProfile();
    QString uuid = testing::goldenCredentials().uuid();
    c.edit(profile, uuid);
    // Built after the edit, because the credential rows change the uuid string and not a
    // credentials object.
    const TunnelCredentials credentials(uuid);
    try {
      TunnelProfileValidator::validate(profile, credentials);
      ADD_FAILURE() << c.reason << " accepted";
    } catch (const TunnelProfileInvalid& failure) {
      // The reason has to match as well; a refusal by some other rule would otherwise pass for
      // this one.
      EXPECT_EQ(failure.reason().toStdString(), c.reason);
      EXPECT_EQ(failure.code(), "connection.material_invalid");
    }
    EXPECT_THROW(Renderer::render(profile, credentials), TunnelProfileInvalid) << c.reason;
    // renderText has to cope with each broken profile here, even a REALITY endpoint whose settings
    // were reset.
    const Outcome host = nuvrel::testing::outcomeOf(Renderer::renderText(profile, credentials));
    // This checks both ways: a row marked false fails once the host starts to refuse its text,
    // just as a row marked true fails once the host accepts it.
    EXPECT_EQ(host == Outcome::refused, c.hostRefuses) << c.reason << " host says " << host;
  }
}

// Zero padding to four digits gives each name the same length, 25 characters as in
// s0007.example-service.com, for every index the tests use (0 to 2047). The rendered size then
// grows evenly with the count.
QString selector(int i) {
  return QStringLiteral("s%1.example-service.com").arg(i, 4, 10, QLatin1Char('0'));
}

// A longer list starts with the whole of a shorter one: selectors(3) is s0000 to s0002 and
// selectors(4) adds s0003.
QStringList selectors(int count) {
  QStringList list;
  for (int i = 0; i < count; ++i) list << selector(i);
  return list;
}

// The largest profile the validator admits for these suffixes; the WebSocket endpoint, with
// its path and Host header, is the longer one.
TunnelProfile worstCase(const QStringList& suffixes, TunnelRoutingMode mode) {
  const QString label(63, QLatin1Char('z'));
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters, the
  // longest host name DNS allows, with 63 the longest label.
  const QString longest = label + "." + label + "." + label + "." + QString(61, QLatin1Char('z'));
  TunnelProfile profile = testing::goldenProfile(mode);
  profile.endpoints[0] = testing::webSocketEndpoint();
  profile.endpoints[0].server = longest;
  profile.endpoints[0].serverName = longest;
  // The slash and 127 letters make a path of 128 characters; dohPath below has the same length.
  profile.endpoints[0].webSocket->path = "/" + QString(127, QLatin1Char('w'));
  profile.dns.dohServer = longest;
  profile.dns.dohPort = 65535;
  profile.dns.dohPath = "/" + QString(127, QLatin1Char('p'));
  // The pack list and the single rule name the same pack, as validation demands.
  profile.routing.selectedPackIds = {QStringLiteral("big")};
  profile.routing.rules = {{QStringLiteral("big"), {}, suffixes, {}}};
  return profile;
}

TEST(SingBoxConfigurationRendererTest, SizeCapHoldsAndFitsSizeCapAgreesAtTheLimit) {
  int low = 1, high = 2048;  // fits at low, not at high
  ASSERT_TRUE(Renderer::fitsSizeCap({}, selectors(low)));
  ASSERT_FALSE(Renderer::fitsSizeCap({}, selectors(high)));
  // Ends with high equal to low + 1, so low is the largest count that fits. Starting from 1 and
  // 2048 this takes at most eleven steps, the first of them at 1024.
  while (high - low > 1) {
    // mid lies strictly between the bounds while they are more than one apart, so each step
    // narrows the range. The conditional below yields the variable itself, and the assignment
    // moves whichever bound mid replaces.
    const int mid = (low + high) / 2;
    (Renderer::fitsSizeCap({}, selectors(mid)) ? low : high) = mid;
  }
  const TunnelCredentials credentials = testing::goldenCredentials();
  const auto worst = [&credentials](int count) {
    return Renderer::renderText(worstCase(selectors(count), TunnelRoutingMode::ai), credentials);
  };
  // A text of exactly the cap still counts as fitting, while one more selector must go over it.
  EXPECT_LE(worst(low).size(), routing::kMaxConfigurationBytes);
  EXPECT_GT(worst(high).size(), routing::kMaxConfigurationBytes);
  EXPECT_NO_THROW(Renderer::render(worstCase(selectors(low), TunnelRoutingMode::ai), credentials));
  // The profile is valid apart from its size. Validation runs first in render, so an invalid value
  // in worstCase would surface as TunnelProfileInvalid and fail this line.
  EXPECT_THROW(Renderer::render(worstCase(selectors(high), TunnelRoutingMode::ai), credentials),
               RenderTooLarge);
  // The largest text the renderer lets through must also be one the host accepts.
  EXPECT_EQ(nuvrel::testing::outcomeOf(worst(low)), Outcome::ai);
}

}  // namespace
}  // namespace nuvrel::app

#include "packages/runtime_environment/runtime_environment.h"

#include <gtest/gtest.h>

#include <functional>

#include "nuvrel_build_settings.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"

namespace nuvrel::app {
namespace {

using Name = RuntimeEnvironmentName;

RuntimeEnvironmentManifest manifest(Name name, const char* id, const char* url,
                                    const char* dataset) {
  return RuntimeEnvironmentManifest::create(1, name, id, QUrl(url), name == Name::development,
                                            dataset);
}

std::vector<RuntimeEnvironmentManifest> validSet(
    const char* productionUrl = "https://api.nuvrel.com") {
  return {manifest(Name::development, "dev", "http://127.0.0.1:8443", "client_dev"),
          manifest(Name::staging, "stage", "https://api.staging.nuvrel.com", "client_stage"),
          manifest(Name::production, "prod", productionUrl, "client_prod")};
}

std::string failureCode(const std::function<void()>& run) {
  try {
    run();
  } catch (const RuntimeEnvironmentException& failure) {
    return failure.code();
  }
  return "none";
}

TEST(RuntimeEnvironmentSelectorTest, RefusesIncompleteOrSharedSets) {
  auto twoOnly = validSet();
  twoOnly.pop_back();
  auto sameName = validSet();
  sameName[2] = manifest(Name::staging, "prod", "https://api.nuvrel.com", "client_prod");
  auto sameId = validSet();
  sameId[2] = manifest(Name::production, "stage", "https://api.nuvrel.com", "client_prod");
  auto sameEndpoint = validSet("https://api.staging.nuvrel.com");
  auto sameOrigin = validSet("https://API.staging.nuvrel.com:443/");
  auto sameDataset = validSet();
  sameDataset[2] = manifest(Name::production, "prod", "https://api.nuvrel.com", "client_stage");
  auto four = validSet();
  four.push_back(four.front());
  struct Case {
    const char* name;
    std::vector<RuntimeEnvironmentManifest> manifests;
    const char* code;
  } cases[] = {
      {"valid", validSet(), "none"},
      {"two manifests", twoOnly, "environment.set_incomplete"},
      {"four manifests", four, "environment.set_incomplete"},
      {"duplicate name", sameName, "environment.set_incomplete"},
      {"duplicate id", sameId, "environment.id_not_unique"},
      {"duplicate endpoint", sameEndpoint, "environment.endpoint_not_unique"},
      {"same origin written otherwise", sameOrigin, "environment.endpoint_not_unique"},
      {"duplicate dataset", sameDataset, "environment.telemetry_not_unique"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureCode([&] { RuntimeEnvironmentSelector selector(c.manifests, "staging"); }),
              c.code)
        << c.name;
  }
  try {
    RuntimeEnvironmentSelector selector(twoOnly, "staging");
  } catch (const RuntimeEnvironmentException& failure) {
    EXPECT_EQ(failure.message(), "Exactly one manifest is required for each runtime environment.");
  }
}

TEST(RuntimeEnvironmentSelectorTest, SelectsTheCompileTimeEnvironment) {
  struct Case {
    const char* compileTimeName;
    const char* productionUrl;
    const char* code;
    Name selected;
  } cases[] = {
      {"", "https://api.nuvrel.com", "none", Name::development},
      {" staging ", "https://api.nuvrel.com", "none", Name::staging},
      {"production", "https://api.nuvrel.com", "none", Name::production},
      {"production", "https://api.invalid", "production.endpoint_unavailable", Name::production},
      {"production", "https://INVALID.", "production.endpoint_unavailable", Name::production},
      {"production", "https://x.invalid.", "production.endpoint_unavailable", Name::production},
      {"production", "https://api.invalid.example", "none", Name::production},
      {"production", "https://notinvalid", "none", Name::production},
      {"staging", "https://api.invalid", "none", Name::staging},
      {"Production", "https://api.nuvrel.com", "environment.name_unknown", Name::production},
  };
  for (const auto& c : cases) {
    const RuntimeEnvironmentSelector selector(validSet(c.productionUrl),
                                              QString(c.compileTimeName));
    EXPECT_EQ(failureCode([&] { selector.select(); }), c.code)
        << c.compileTimeName << c.productionUrl;
    if (std::string(c.code) == "none") {
      EXPECT_EQ(selector.select().name(), c.selected);
    }
  }
  try {
    RuntimeEnvironmentSelector(validSet("https://api.invalid"), QString("production")).select();
  } catch (const RuntimeEnvironmentException& failure) {
    EXPECT_EQ(failure.message(),
              "Production remains disabled until a deployable endpoint is configured.");
  }
}

TEST(RuntimeEnvironmentCatalogTest, CheckedInManifestsFollowTheRules) {
  const auto manifests = RuntimeEnvironmentCatalog::checkedIn();
  ASSERT_EQ(manifests.size(), 3u);
  EXPECT_EQ(manifests[0].controlPlaneBaseUrl().scheme(), "http");
  EXPECT_EQ(manifests[1].controlPlaneBaseUrl().scheme(), "https");
  EXPECT_EQ(manifests[2].controlPlaneBaseUrl().scheme(), "https");
  EXPECT_TRUE(manifests[0].allowsSyntheticCredentials());
  EXPECT_FALSE(manifests[2].allowsSyntheticCredentials());
  EXPECT_EQ(RuntimeEnvironmentManifest::fromCompileTime().name(),
            runtimeEnvironmentNameFromName(QString(build::kRuntimeEnvironment)));
  EXPECT_EQ(diagnosticsVisible(), QString(build::kRuntimeEnvironment) == "staging");
}

TEST(RuntimeEnvironmentManifestTest, Rules) {
  const auto code = [](std::function<RuntimeEnvironmentManifest()> make) {
    return failureCode([&] { make(); });
  };
  const char* invalid = "environment.manifest_invalid";
  EXPECT_EQ(code([] {
              return RuntimeEnvironmentManifest::create(2, Name::staging, "stage",
                                                        QUrl("https://a.b"), false, "ds");
            }),
            invalid);
  EXPECT_EQ(code([] {
              return RuntimeEnvironmentManifest::create(1, Name::staging, "Stage",
                                                        QUrl("https://a.b"), false, "ds");
            }),
            invalid);
  EXPECT_EQ(code([] {
              return RuntimeEnvironmentManifest::create(1, Name::staging, "stage",
                                                        QUrl("https://a.b"), true, "ds");
            }),
            invalid);
  EXPECT_EQ(code([] {
              return RuntimeEnvironmentManifest::create(1, Name::staging, "stage",
                                                        QUrl("http://127.0.0.1"), false, "ds");
            }),
            invalid);
  EXPECT_EQ(code([] {
              return RuntimeEnvironmentManifest::create(1, Name::staging, "stage",
                                                        QUrl("https://a.b"), false, "9ds");
            }),
            invalid);
  EXPECT_EQ(code([] {
              return RuntimeEnvironmentManifest::create(1, Name::development, "dev",
                                                        QUrl("http://localhost:1"), true, "ds");
            }),
            "none");
  const auto a = manifest(Name::staging, "stage", "https://a.b", "ds");
  const auto b = RuntimeEnvironmentManifest::create(1, Name::staging, "stage", QUrl("https://a.b"),
                                                    false, "ds");
  EXPECT_TRUE(a.describesSameEnvironment(b));
  EXPECT_FALSE(a.describesSameEnvironment(manifest(Name::staging, "stage", "https://c.d", "ds")));
}

TEST(ValidatedControlPlaneOriginTest, AcceptedAndRefusedForms) {
  struct Case {
    const char* uri;
    bool loopback;
    bool accepted;
  } cases[] = {
      {"https://api.nuvrel.com", false, true},
      {"https://api.nuvrel.com/", false, true},
      {"https://api.nuvrel.com:8443", false, true},
      {"http://127.0.0.1:8443", true, true},
      {"http://localhost", true, true},
      {"HTTP://LOCALHOST", true, true},
      {"http://[::1]:9000", true, true},
      {"http://127.0.0.1:8443", false, false},
      {"http://api.nuvrel.com", true, false},
      {"http://127.0.0.2", true, false},
      {"https://api.nuvrel.com/v1", false, false},
      {"https://api.nuvrel.com?x=1", false, false},
      {"https://api.nuvrel.com/?", false, false},
      {"https://api.nuvrel.com#top", false, false},
      {"https://user@api.nuvrel.com", false, false},
      {"https://user:pw@api.nuvrel.com", false, false},
      {"ftp://api.nuvrel.com", false, false},
      {"https://", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const QUrl uri(QString::fromLatin1(c.uri));
    try {
      EXPECT_EQ(validatedControlPlaneOrigin(uri, c.loopback), uri) << c.uri;
      EXPECT_TRUE(c.accepted) << c.uri;
    } catch (const ArgumentError& error) {
      EXPECT_FALSE(c.accepted) << c.uri;
      EXPECT_EQ(error.name(), "baseUri");
      EXPECT_EQ(error.message(), "A HTTPS origin or explicitly enabled HTTP loopback is required.");
    }
  }
}

TEST(RuntimeConnectFailureCodeTest, KeepsOnlyTheAllowList) {
  EXPECT_EQ(runtimeConnectFailureCodes().size(), 38);
  for (const auto& code : runtimeConnectFailureCodes())
    EXPECT_EQ(safeRuntimeConnectFailureCode(code), code);
  for (const char* code : {"unknown", "", "connection.", "Connection.cancelled", "vpn.conflict",
                           "tunnel.unsafe_configuration", "connection.cancelled "}) {
    EXPECT_EQ(safeRuntimeConnectFailureCode(code), "unknown") << code;
  }
}

TEST(RuntimeConnectFailureCodeTest, DiagnosticLines) {
  EXPECT_EQ(safeBootstrapDiagnostic(QString("nodes"), "device.revoked"),
            "stage=nodes code=device.revoked");
  EXPECT_EQ(safeBootstrapDiagnostic(std::nullopt, "secret.token"), "stage=bootstrap code=unknown");
  EXPECT_EQ(safeConnectionDiagnostic(true, "connection.prepare_timeout", "prepare"),
            "nuvrel.connect.failure stage=prepare code=connection.prepare_timeout");
  EXPECT_EQ(safeConnectionDiagnostic(true, "vpn.conflict", "tunnel_start"),
            "nuvrel.connect.failure stage=tunnel_start code=unknown");
  EXPECT_EQ(safeConnectionDiagnostic(false, "connection.prepare_timeout", "prepare"), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::app

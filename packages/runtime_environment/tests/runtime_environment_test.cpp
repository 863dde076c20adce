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

TEST(ControlPlaneOriginOverrideTest, AcceptsOnlyALoopbackOrigin) {
  struct Case {
    const char* text;
    const char* origin;  // null: refused
  } cases[] = {
      {"http://127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"http://127.0.0.1:41234/", "http://127.0.0.1:41234/"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"HTTP://LocalHost:8080", "http://localhost:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]:9000", "http://[::1]:9000"},
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"https://127.1.2.3:443", "https://127.1.2.3:443"},
      {"https://[::1]", "https://[::1]"},
      // Plain http only where the gateways take it.
      {"http://127.0.0.2:41234", nullptr},
      // Not loopback, or only looking like it.
      {"http://10.0.0.1:41234", nullptr},
      {"https://api.nuvrel.com", nullptr},
      {"https://localhost.example.com", nullptr},
      {"https://127.0.0.1.example.com", nullptr},
      {"https://128.0.0.1", nullptr},
      {"https://[::ffff:127.0.0.1]", nullptr},
      {"https://[::2]", nullptr},
      {"http://0.0.0.0:41234", nullptr},
      // Not an origin.
      {"http://127.0.0.1:41234/v1", nullptr},
      {"http://127.0.0.1:41234?x=1", nullptr},
      {"http://127.0.0.1:41234#x", nullptr},
      {"http://user@127.0.0.1:41234", nullptr},
      {"http://user:secret@127.0.0.1:41234", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"file:///tmp/x", nullptr},
      {"127.0.0.1:41234", nullptr},
      {"http://127.0.0.1:99999", nullptr},
      {" http://127.0.0.1:41234", nullptr},
      {"http://127.0.0.1:41234\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromLatin1(c.text);
    try {
      const QUrl origin = parseControlPlaneOriginOverride(text);
      ASSERT_NE(c.origin, nullptr) << c.text << " accepted as " << origin.toString().toStdString();
      EXPECT_EQ(origin, QUrl(QString::fromLatin1(c.origin))) << c.text;
    } catch (const RuntimeEnvironmentException& refused) {
      EXPECT_EQ(c.origin, nullptr) << c.text << ": " << refused.message().toStdString();
      EXPECT_EQ(refused.code(), "environment.override_invalid");
      EXPECT_FALSE(refused.message().contains(QStringLiteral("secret"))) << c.text;
    }
  }
}

TEST(ControlPlaneOriginOverrideTest, AppliesOnlyToADevelopmentManifestAndWarnsWhenIgnored) {
  const auto development =
      manifest(Name::development, "dev", "http://127.0.0.1:8443", "client_dev");
  const auto staging =
      manifest(Name::staging, "stage", "https://api.staging.nuvrel.com", "client_stage");
  struct Case {
    const char* name;
    RuntimeEnvironmentManifest manifest;
    std::optional<QString> text;
    const char* origin;
    bool warned;
  } cases[] = {
      {"no override", development, std::nullopt, "http://127.0.0.1:8443", false},
      {"empty override", development, QString(), "http://127.0.0.1:8443", false},
      {"development", development, QStringLiteral("http://127.0.0.1:41234"),
       "http://127.0.0.1:41234", false},
      {"staging", staging, QStringLiteral("https://127.0.0.1:41234"),
       "https://api.staging.nuvrel.com", true},
      {"refused text", development, QStringLiteral("https://user:secret@api.nuvrel.com"),
       "http://127.0.0.1:8443", true},
  };
  for (const auto& c : cases) {
    QStringList warnings;
    const RuntimeEnvironmentManifest result = withControlPlaneOriginOverride(
        c.manifest, c.text, [&warnings](const QString& line) { warnings << line; });
    EXPECT_EQ(result.controlPlaneBaseUrl(), QUrl(QString::fromLatin1(c.origin))) << c.name;
    EXPECT_TRUE(result.describesSameEnvironment(
        c.manifest.withControlPlaneBaseUrl(result.controlPlaneBaseUrl())))
        << c.name << ": only the origin changes";
    ASSERT_EQ(warnings.size(), c.warned ? 1 : 0) << c.name;
    if (c.warned) {
      EXPECT_TRUE(
          warnings.front().startsWith(QStringLiteral("Ignoring NUVREL_CONTROL_PLANE_ORIGIN: ")))
          << c.name;
      EXPECT_FALSE(warnings.front().contains(QStringLiteral("secret"))) << "no secret is logged";
    }
  }
}

TEST(ControlPlaneOriginOverrideTest, TheBuildsManifestReadsTheProcessEnvironment) {
  qputenv(kControlPlaneOriginOverrideVariable, "http://127.0.0.1:41234");
  const RuntimeEnvironmentManifest overridden =
      RuntimeEnvironmentManifest::fromCompileTimeWithOverride();
  qunsetenv(kControlPlaneOriginOverrideVariable);
  const RuntimeEnvironmentManifest plain = RuntimeEnvironmentManifest::fromCompileTime();
  EXPECT_EQ(RuntimeEnvironmentManifest::fromCompileTimeWithOverride(), plain);
  EXPECT_EQ(overridden.controlPlaneBaseUrl(), plain.name() == Name::development
                                                  ? QUrl("http://127.0.0.1:41234")
                                                  : plain.controlPlaneBaseUrl());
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

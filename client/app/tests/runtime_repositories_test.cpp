/*
 * Checks what the builder of the runtime repositories hands out for good and bad configurations.
 * An unusable one yields placeholders and one printed failure code instead of an exception; a
 * usable one yields a bundle with a live account, a native device repository and two device
 * transports. Time and queued work are driven by the manual scheduler, and the auth host is a fake
 * on the other end of the in-process messenger. Failures are compared as text, made of the code
 * followed by the message.
 */
#include "client/app/runtime_repositories.h"

#include <gtest/gtest.h>

#include "client/auth/auth_failure.h"
#include "client/platform/in_memory_preferences_store.h"
#include "embedder/binary_messenger.h"
#include "nuvrel_build_settings.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

const QString kResolver = QStringLiteral("https://dns.nuvrel.com/dns-query");
const QString kTenant = QString::fromUtf8(build::kDevelopmentTenantId);

class RuntimeRepositoriesTest : public test::ManualTimeTest {
 protected:
  // The failure's code and text.
  template <class T>
  std::string failureOf(const Future<T>& future) {
    // Runs the future to its end and catches only Failure, so an exception of another type still
    // fails the test by itself.
    try {
      run(future);
    } catch (const Failure& failure) {
      return failure.code() + " " + failure.message().toStdString();
    }
    // A plain marker that matches none of the expected codes, so a call that unexpectedly succeeds
    // shows up in the comparison.
    return "no failure";
  }

  std::unique_ptr<RuntimeRepositories> build(ProductRuntimeConfiguration configuration) {
    return buildRuntimeRepositories(inputs_, configuration);
  }

  InProcessMessenger messenger_{scheduler_};
  test::FakeAuthHost authHost_{messenger_.host()};
  InMemoryPreferencesStore preferences_;
  ConnectionEvents events_{scheduler_, [] { return std::int64_t{1}; }};
  // Declared before print_, whose callback appends to it, so it exists first and is destroyed
  // later.
  std::vector<QString> printed_;
  ThrottledDebugPrint print_{scheduler_, [this](const QString& line) { printed_.push_back(line); }};
  // Nothing listens on this port: the catalog refresh fails at once.
  RuntimeEnvironmentManifest manifest_ = RuntimeEnvironmentManifest::create(
      1, RuntimeEnvironmentName::development, QStringLiteral("development"),
      QUrl(QStringLiteral("http://127.0.0.1:9")), true, QStringLiteral("development"));
  // Declared last because members are initialised in declaration order and this one is built from
  // those above.
  RuntimeRepositoryInputs inputs_{messenger_.app(), manifest_, preferences_,
                                  scheduler_,       events_,   print_};
};

TEST_F(RuntimeRepositoriesTest, AnUnusableConfigurationPrintsItsCodeAndYieldsPlaceholders) {
  // The rows cover a blank resolver, an empty tenant, a resolver with a query and a tenant that is
  // not a UUID. A blank of two spaces counts as missing, while the query makes the resolver
  // invalid.
  const struct {
    ProductRuntimeConfiguration configuration;
    const char* code;
  } cases[] = {
      {{QStringLiteral("  "), kTenant}, "runtime.config_missing"},
      {{kResolver, QString()}, "runtime.config_missing"},
      {{kResolver + QStringLiteral("?name=x"), kTenant}, "runtime.config_invalid"},
      {{kResolver, QStringLiteral("not-a-uuid")}, "runtime.auth_initialization_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The rows share one fixture, so the lines of the row before are dropped; otherwise the count
    // of one would fail from the second row on.
    printed_.clear();
    const std::unique_ptr<RuntimeRepositories> bundle = build(c.configuration);
    ASSERT_EQ(printed_.size(), 1U);
    EXPECT_EQ(printed_[0], QStringLiteral("nuvrel.runtime.failure code=") + c.code);
    EXPECT_FALSE(bundle->hasRuntime());
    // Parts without a placeholder stay null or empty, so callers have to test them, or hasRuntime,
    // before use.
    EXPECT_EQ(bundle->account, nullptr);
    EXPECT_FALSE(bundle->publicNodes);
    EXPECT_FALSE(bundle->networkChange);
    EXPECT_EQ(bundle->routingPreferences, nullptr);
    // The repositories are never null: the casts show that placeholder objects are in their place,
    // so a call on them fails with a code.
    EXPECT_NE(dynamic_cast<UnconfiguredAuthRepository*>(bundle->auth), nullptr);
    EXPECT_NE(dynamic_cast<UnconfiguredDeviceRepository*>(bundle->device), nullptr);
  }
}

TEST_F(RuntimeRepositoriesTest, PlaceholdersRestoreNothingAndFailWithFixedCodes) {
  // Built from the messenger alone, without a configuration. The messenger is needed because the
  // revocation answers further down depend on what the host has stored.
  const std::unique_ptr<RuntimeRepositories> bundle =
      unconfiguredRuntimeRepositories(messenger_.app());
  // Restoring completes without a value instead of failing, unlike the logout on the next line.
  EXPECT_FALSE(run(bundle->auth->restore()).has_value());
  // Only the code is compared here: "auth.not_configured" is 19 characters long, and cutting there
  // leaves the message text free to change.
  EXPECT_EQ(failureOf(bundle->auth->logout()).substr(0, 19), "auth.not_configured");
  // These three are compared whole, so both the code and the wording are fixed.
  const std::string notConfigured = "runtime.config_missing Nuvrel runtime is not configured.";
  EXPECT_EQ(failureOf(bundle->preparation()), notConfigured);
  EXPECT_EQ(failureOf(bundle->credentials()), notConfigured);
  EXPECT_EQ(failureOf(bundle->profileSource()), notConfigured);
  EXPECT_EQ(failureOf(bundle->device->bootstrap()).substr(0, 18), "device.unavailable");
  EXPECT_EQ(failureOf(bundle->customer->releaseControl()).substr(0, 22), "release.not_configured");
  EXPECT_EQ(failureOf(bundle->customer->usageForAccount()).substr(0, 20), "customer.unavailable");

  // The sign-out revocation holds only while nothing is provisioned.
  EXPECT_TRUE(run(bundle->device->pollSignOutRevocation()));
  EXPECT_TRUE(run(bundle->device->revokeForSignOut(QStringLiteral("signout-1"))));
  // From here on the host holds a provision. The same two calls that answered true must now fail,
  // since a placeholder cannot revoke it.
  authHost_.provision = ValueMap{{"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                 {"credentialKind", "vless_reality"},
                                 {"presentedToken", "7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d"},
                                 {"configuration", ValueMap{{"algorithm", "Ed25519"},
                                                            {"keyId", "k1"},
                                                            {"payload", "p"},
                                                            {"signature", std::string(86, 'A')}}},
                                 {"entitlementStatus", "enabled"},
                                 {"offlineValidUntil", "2026-03-01T13:00:00Z"},
                                 {"lastValidatedAt", "2026-03-01T00:00:00Z"}};
  EXPECT_EQ(failureOf(bundle->device->pollSignOutRevocation()).substr(0, 18), "device.unavailable");
  EXPECT_EQ(failureOf(bundle->device->revokeForSignOut(QStringLiteral("signout-2"))).substr(0, 18),
            "device.unavailable");
}

TEST_F(RuntimeRepositoriesTest, TheConfiguredBundleDropsAndClosesBothDeviceTransports) {
  const std::unique_ptr<RuntimeRepositories> bundle = build({kResolver, kTenant});
  // No printed line means that no failure code was reported for this configuration.
  EXPECT_TRUE(printed_.empty());
  ASSERT_TRUE(bundle->hasRuntime());
  ASSERT_NE(bundle->account, nullptr);
  // Compared by address: auth is the repository the account hands out, not a second one with its
  // own state.
  EXPECT_EQ(bundle->auth, &bundle->account->repository());
  EXPECT_NE(dynamic_cast<NativeDeviceRepository*>(bundle->device), nullptr);
  // Runs the work queued by the build, so the generations read next are not taken in the middle of
  // it.
  scheduler_.runUntilIdle();

  // Read as baselines, so the test does not depend on where the numbering starts.
  const std::uint64_t connection = bundle->connectionTransport->generation();
  const std::uint64_t customer = bundle->customerTransport->generation();
  // One call has to reach both transports, and each generation must move by exactly one: from 0,
  // say, to 1 and not to 2.
  bundle->networkChange();
  EXPECT_EQ(bundle->connectionTransport->generation(), connection + 1);
  EXPECT_EQ(bundle->customerTransport->generation(), customer + 1);

  // Closing is final for both transports: a later send still returns a future, and the refusal
  // arrives through it as a failure.
  bundle->closeTransports();
  for (SystemDeviceHttpTransport* transport :
       {bundle->connectionTransport, bundle->customerTransport}) {
    const Future<DeviceHttpResult> sent =
        transport->send(QStringLiteral("GET"), QUrl(QStringLiteral("http://127.0.0.1:9/")),
                        QString(), DeviceHttpHeaders{});
    EXPECT_EQ(failureOf(sent).substr(0, 18), "device.unavailable");
  }
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Checks how the customer repository chooses idempotency keys, shares running calls and drops work
 * after a reset. A fake transport replies from queued answers and records what was sent, the token
 * source can be held back, and a counter replaces random keys. Tests start a call, let the
 * scheduler run until idle, then compare the outcome code with the recorded requests.
 */
#include "client/customer/customer_repository.h"

#include <gtest/gtest.h>

#include "client/auth/auth_failure.h"
#include "client/customer/customer_failure.h"
#include "client/customer/tests/customer_test_support.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::app {
namespace {

using namespace test;

class CustomerRepositoryTest : public GatewayTest {
 protected:
  CustomerRepository::TokenSource tokenSource() {
    // Reads both members when a token is requested, not when the repository is built, so tests can
    // swap the token between calls. While heldToken_ is set, calls wait on that same completer.
    return [this]() -> Future<QString> {
      if (heldToken_) return heldToken_->future();
      return Future<QString>::ready(token_);
    };
  }
  std::optional<QString> sentKey(std::size_t index) const {
    return transport_.sent.at(index).header(QStringLiteral("idempotency-key"));
  }
  // Drains the scheduler first, because the result isn't available until queued work has run.
  // Success is reported as "none".
  template <class T>
  std::string settle(const Future<T>& future) {
    scheduler_.runUntilIdle();
    return codeOf(future);
  }

  QString token_ = QStringLiteral("id-token");
  std::optional<Completer<QString>> heldToken_;
  int keys_ = 0;
  // Declared after the members its callbacks use. The counter is padded to 32 digits, so the first
  // key ends in 31 zeros and a 1, and each newly generated key differs from the last.
  CustomerRepository repository_{
      gateway_, tokenSource(),
      [this] { return QStringLiteral("device-revoke-%1").arg(++keys_, 32, 10, QLatin1Char('0')); },
      [] { return Future<std::optional<QString>>::ready(kInstallationId); }};
};

TEST_F(CustomerRepositoryTest, PortalKeyOutlivesAFailureAndRenewsAfterCompletion) {
  transport_.reply(503, errorBody("billing.unavailable"));
  EXPECT_EQ(settle(repository_.createPortalSession()), "billing.unavailable");
  transport_.reply(200, R"({"url":"https://billing.stripe.com/p/session/x"})");
  EXPECT_EQ(settle(repository_.createPortalSession()), "none");
  // Receiving the link doesn't end the action; the key is renewed after this call. That is why
  // requests 0 and 1 share a key and request 2 has another.
  repository_.completePortalAction();
  transport_.reply(200, R"({"url":"https://billing.stripe.com/p/session/x"})");
  EXPECT_EQ(settle(repository_.createPortalSession()), "none");
  ASSERT_EQ(transport_.sent.size(), 3u);
  EXPECT_EQ(sentKey(0), sentKey(1));
  EXPECT_NE(sentKey(1), sentKey(2));
}

TEST_F(CustomerRepositoryTest, ConcurrentPortalCallsShareOneRequest) {
  Completer<DeviceHttpResult> reply = transport_.hold();
  const auto first = repository_.createPortalSession();
  // Gets the first request onto the held transport before the second call starts, so the second
  // has to join a request already under way.
  scheduler_.runUntilIdle();
  const auto second = repository_.createPortalSession();
  reply.complete(
      DeviceHttpResult{std::nullopt, 200, R"({"url":"https://billing.stripe.com/p/session/x"})"});
  EXPECT_EQ(settle(second), "none");
  EXPECT_EQ(first.result(), second.result());
  EXPECT_EQ(transport_.sent.size(), 1u);
}

TEST_F(CustomerRepositoryTest, ResetDuringTheTokenWaitSendsNothing) {
  heldToken_.emplace();
  const auto checkout = repository_.createCheckoutSession(CheckoutPlan::monthly);
  const auto summary = repository_.billingSummaryForAccount();
  // Reset arrives while both calls still wait for the token. Completing the token afterwards must
  // not revive them, so both fail and nothing reaches the transport.
  repository_.resetBillingAccount();
  heldToken_->complete(token_);
  EXPECT_EQ(settle(checkout), "authentication.required");
  EXPECT_EQ(settle(summary), "authentication.required");
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(CustomerRepositoryTest, ClaimBodyFollowsTheTokenKind) {
  transport_.reply(204, QString());
  // The "n3." prefix leads to an empty JSON object, while the other token makes the request carry
  // the installation id.
  token_ = QStringLiteral("n3.opaque");
  EXPECT_EQ(settle(repository_.claimStagingFreeAccess()), "none");
  transport_.reply(204, QString());
  token_ = QStringLiteral("eyJ.jwt");
  EXPECT_EQ(settle(repository_.claimStagingFreeAccess()), "none");
  ASSERT_EQ(transport_.sent.size(), 2u);
  EXPECT_EQ(transport_.sent[0].body, QStringLiteral("{}"));
  EXPECT_EQ(transport_.sent[1].body,
            QStringLiteral(R"({"installationId":"7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d"})"));
  // One key until the claim is cleared, shared with the first-connection preparation.
  EXPECT_EQ(sentKey(0), sentKey(1));
  transport_.reply(204, QString());
  EXPECT_EQ(settle(repository_.prepareTrialForFirstConnection()), "none");
  EXPECT_EQ(sentKey(2), sentKey(0));
  repository_.clearPendingStagingTrialClaim();
  transport_.reply(204, QString());
  EXPECT_EQ(settle(repository_.claimStagingFreeAccess()), "none");
  EXPECT_NE(sentKey(3), sentKey(0));
}

TEST_F(CustomerRepositoryTest, ClaimClearedDuringTheTokenWaitSendsNothing) {
  heldToken_.emplace();
  const auto claim = repository_.claimStagingFreeAccess();
  // Compares the futures themselves: a second claim returns the one already pending.
  EXPECT_EQ(repository_.claimStagingFreeAccess(), claim);
  repository_.clearPendingStagingTrialClaim();
  heldToken_->complete(token_);
  EXPECT_EQ(settle(claim), "authentication.required");
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(CustomerRepositoryTest, FailedRevokeKeepsItsKey) {
  // Keys are held per device. The failed attempt leaves its key for the retry, so requests 0 and 1
  // match. Success releases it, so the same device gets a new key in request 3, and the other
  // device has its own in request 2.
  transport_.fail("device.unavailable");
  EXPECT_EQ(settle(repository_.revokeDevice(kDeviceId)), "device.unavailable");
  transport_.reply(202, "{\"credentialState\":" + credentialJson() + "}");
  EXPECT_EQ(settle(repository_.revokeDevice(kDeviceId)), "none");
  transport_.reply(202, "{\"credentialState\":" + credentialJson() + "}");
  EXPECT_EQ(settle(repository_.revokeDevice(kOtherDeviceId)), "none");
  transport_.reply(202, "{\"credentialState\":" + credentialJson() + "}");
  EXPECT_EQ(settle(repository_.revokeDevice(kDeviceId)), "none");
  EXPECT_EQ(sentKey(0), sentKey(1));
  EXPECT_NE(sentKey(2), sentKey(1));
  EXPECT_NE(sentKey(3), sentKey(1));
}

TEST_F(CustomerRepositoryTest, TokenFailurePassesThrough) {
  // Built locally because this token source fails outright. The code of an AuthFailure has to
  // reach the caller unchanged.
  CustomerRepository repository(
      gateway_, [] { return Future<QString>::failed(AuthFailure("authentication.required")); },
      CustomerRepository::newCustomerActionKey,
      [] { return Future<std::optional<QString>>::ready(std::nullopt); });
  EXPECT_EQ(settle(repository.entitlementForAccount()), "authentication.required");
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(CustomerRepositoryTest, ReleaseCarriesTheApplicationVersionSetting) {
  transport_.reply(200, QString());
  // The outcome is ignored here, since the reply body is empty and the test looks at the request
  // alone.
  settle(repository_.releaseControl());
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].uri.query(),
            QStringLiteral("appVersion=") + QString::fromUtf8(build::kVersion));
  EXPECT_EQ(CustomerRepository::defaultApplicationVersion(), QString::fromUtf8(build::kVersion));
  EXPECT_TRUE(isCustomerVersion(CustomerRepository::defaultApplicationVersion()));
  // Tests the real generator, which the fixture replaces with its counter. The \z anchor also
  // rules out a trailing newline, which a dollar sign would let through.
  const QRegularExpression key(QStringLiteral("\\Adevice-revoke-[0-9a-f]{32}\\z"));
  EXPECT_TRUE(key.match(CustomerRepository::newCustomerActionKey()).hasMatch());
}

}  // namespace
}  // namespace nuvrel::app

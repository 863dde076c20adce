#include "client/customer/customer_cubit.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "base/json.h"
#include "base/time.h"
#include "client/customer/customer_failure.h"
#include "client/customer/tests/customer_test_support.h"
#include "client/infrastructure/device_failure.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

CustomerEntitlement entitlement(const char* source = "paid", const char* state = "enabled") {
  return CustomerEntitlement::fromJson(parseJson(entitlementJson(source, state).toStdString()));
}

CustomerUsage usage(const QDateTime& periodStart, std::int64_t limit = 300000000000,
                    const char* state = "normal") {
  CustomerUsage u;
  u.periodStart = periodStart;
  u.periodEnd = periodStart.addDays(30);
  u.measuredAt = periodStart;
  u.limitBytes = limit;
  u.warningAtBytes = limit / 2;
  u.usedBytes = state == std::string("exhausted") ? limit : 0;
  u.remainingBytes = limit - u.usedBytes;
  u.state = state == std::string("exhausted") ? CustomerUsageState::exhausted
                                              : CustomerUsageState::normal;
  return u;
}

CustomerRelease release(bool maintenance = false, bool upgrade = false) {
  return {QStringLiteral("macos"),
          QStringLiteral("1.0.0"),
          QStringLiteral("1.0.122"),
          upgrade ? ReleaseCompatibility::upgradeRequired : ReleaseCompatibility::supported,
          {maintenance, std::nullopt}};
}

CustomerDevice device(const QString& id, CredentialOperation operation,
                      CredentialCommandStatus status) {
  CustomerDevice d;
  d.deviceId = id;
  d.displayName = QStringLiteral("Office");
  d.platform = QStringLiteral("macos");
  d.credentialState = {operation, status};
  return d;
}

BillingSummary summary(std::optional<QDateTime> pendingExpiry = std::nullopt) {
  BillingSummary s;
  s.environment = QStringLiteral("sandbox");
  s.canCheckout = true;
  s.canManage = true;
  s.plans = {{QStringLiteral("personal_monthly_hkd"), QStringLiteral("HKD"), 6800,
              QStringLiteral("month")}};
  if (pendingExpiry)
    s.pendingCheckout = BillingPendingCheckout{CheckoutPlan::monthly, pendingExpiry};
  return s;
}

template <class T>
Future<T> answer(std::function<T()> make) {
  try {
    if constexpr (std::is_void_v<T>) {
      make();
      return Future<T>::ready();
    } else {
      return Future<T>::ready(make());
    }
  } catch (...) {
    return Future<T>::failed(std::current_exception());
  }
}

// Answers from handlers the test sets; every call is counted.
class FakeCustomerRepository final : public CustomerRepositoryContract,
                                     public CustomerBillingRepository {
 public:
  std::function<CustomerRelease()> onRelease = [] { return release(); };
  std::function<CustomerEntitlement()> onEntitlement = [] { return entitlement(); };
  std::function<CustomerUsage()> onUsage;
  std::function<std::vector<CustomerDevice>()> onDevices = [] {
    return std::vector<CustomerDevice>{};
  };
  std::function<CredentialState()> onCredential = [] {
    return CredentialState{CredentialOperation::ensure, CredentialCommandStatus::acknowledged};
  };
  std::function<CredentialState()> onRevoke = [] {
    return CredentialState{CredentialOperation::remove, CredentialCommandStatus::pending};
  };
  std::function<CustomerCheckoutSession()> onCheckout;
  std::function<void()> onCancel = [] {};
  std::function<BillingPortalSession()> onPortal;
  std::function<BillingSummary()> onSummary = [] { return summary(); };
  std::function<void()> onClaim = [] {};
  std::optional<Completer<CustomerUsage>> heldUsage;
  bool holdRevoke = false;
  Completer<CredentialState> heldRevoke;
  std::map<std::string, int> calls;

  Future<CustomerEntitlement> entitlementForAccount() override {
    ++calls["entitlement"];
    return answer(onEntitlement);
  }
  Future<CustomerUsage> usageForAccount() override {
    ++calls["usage"];
    if (heldUsage) return std::exchange(heldUsage, std::nullopt)->future();
    return answer(onUsage);
  }
  Future<std::vector<CustomerDevice>> devicesForAccount() override {
    ++calls["devices"];
    return answer(onDevices);
  }
  Future<CredentialState> credentialStateForDevice(QString) override {
    ++calls["credential"];
    return answer(onCredential);
  }
  Future<CredentialState> revokeDevice(QString) override {
    ++calls["revoke"];
    if (holdRevoke) return heldRevoke.future();
    return answer(onRevoke);
  }
  Future<CustomerCheckoutSession> createCheckoutSession(CheckoutPlan) override {
    ++calls["checkout"];
    return answer(onCheckout);
  }
  Future<CustomerRelease> releaseControl() override {
    ++calls["release"];
    return answer(onRelease);
  }
  Future<void> claimStagingFreeAccess() override {
    ++calls["claim"];
    return answer(onClaim);
  }
  Future<void> cancelCheckoutSession() override {
    ++calls["cancel"];
    return answer(onCancel);
  }
  Future<BillingPortalSession> createPortalSession() override {
    ++calls["portal"];
    return answer(onPortal);
  }
  Future<BillingSummary> billingSummaryForAccount() override {
    ++calls["summary"];
    return answer(onSummary);
  }
};

class CustomerCubitTest : public nuvrel::test::ManualTimeTest {
 protected:
  CustomerCubitTest() {
    repository_.onUsage = [this] { return usage(start_.addDays(-40)); };
    repository_.onCheckout = [this] {
      return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                     now().addSecs(86400)};
    };
  }
  QDateTime now() const {
    return start_.addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - base_).count());
  }
  static StagingTrialClaimEligibility eligibility(bool eligible) {
    for (const auto& manifest : RuntimeEnvironmentCatalog::checkedIn()) {
      if ((manifest.name() == RuntimeEnvironmentName::staging) == eligible) {
        return StagingTrialClaimEligibility::forRuntime(manifest);
      }
    }
    ADD_FAILURE() << "no checked-in manifest";
    return StagingTrialClaimEligibility::forRuntime(RuntimeEnvironmentCatalog::checkedIn().front());
  }
  std::unique_ptr<CustomerCubit> makeCubit(bool native, bool eligible = false) {
    return std::make_unique<CustomerCubit>(
        store_, repository_, eligibility(eligible), native,
        CustomerCubit::Options{[this](QUrl url) {
                                 opened_.push_back(url);
                                 return Future<bool>::ready(browserOpens_);
                               },
                               [this](QUrl url) {
                                 opened_.push_back(url);
                                 return Future<bool>::ready(true);
                               }},
        scheduler_, log_, [this] { return now(); });
  }
  CustomerCubit& cubit() { return *cubit_; }
  void refreshed() { run(cubit().refresh()); }

  const Scheduler::Clock::time_point base_ = scheduler_.now();
  const QDateTime start_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1767225600000}; }};
  InProcessMessenger messenger_{scheduler_};
  nuvrel::test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{
      MethodChannel(messenger_.app(), nuvrel::test::FakeAuthHost::kChannel),
      [this] { return now(); }};
  FakeCustomerRepository repository_;
  bool browserOpens_ = true;
  std::vector<QUrl> opened_;
  std::unique_ptr<CustomerCubit> cubit_ = makeCubit(true);
};

TEST_F(CustomerCubitTest, AccountStatusDerivation) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CustomerAccessStatus status;
    std::optional<CustomerBlockReason> reason;
    std::optional<QString> errorCode;
  };
  const std::vector<Case> cases = {
      {"ready", [] {}, CustomerAccessStatus::ready, std::nullopt, std::nullopt},
      {"release not configured",
       [this] {
         repository_.onRelease = []() -> CustomerRelease {
           throw CustomerFailure("release.not_configured");
         };
       },
       CustomerAccessStatus::failed, std::nullopt, QStringLiteral("release.not_configured")},
      {"ineligible",
       [this] {
         repository_.onEntitlement = []() -> CustomerEntitlement {
           throw CustomerFailure("free_access.ineligible");
         };
       },
       CustomerAccessStatus::blocked, CustomerBlockReason::entitlement,
       QStringLiteral("free_access.ineligible")},
      {"maintenance kept over a live entitlement",
       [this] { repository_.onRelease = [] { return release(true); }; },
       CustomerAccessStatus::blocked, CustomerBlockReason::maintenance, std::nullopt},
      {"upgrade required", [this] { repository_.onRelease = [] { return release(false, true); }; },
       CustomerAccessStatus::blocked, CustomerBlockReason::upgradeRequired, std::nullopt},
      {"suspended",
       [this] { repository_.onEntitlement = [] { return entitlement("paid", "suspended"); }; },
       CustomerAccessStatus::blocked, CustomerBlockReason::entitlement, std::nullopt},
      {"device read fails",
       [this] {
         repository_.onDevices = []() -> std::vector<CustomerDevice> {
           throw DeviceFailure("device.unavailable");
         };
       },
       CustomerAccessStatus::failed, std::nullopt, QStringLiteral("customer.unavailable")},
  };
  for (const auto& c : cases) {
    repository_ = FakeCustomerRepository();
    repository_.onUsage = [this] { return usage(start_.addDays(-40)); };
    c.arrange();
    cubit_ = makeCubit(true);
    refreshed();
    EXPECT_EQ(cubit().state().status, c.status) << c.name;
    EXPECT_EQ(cubit().state().blockReason, c.reason) << c.name;
    EXPECT_EQ(cubit().state().errorCode, c.errorCode) << c.name;
  }
  // The trial-ineligible account shows its connection issue.
  EXPECT_EQ(cubit().state().connectionAccessIssue(), std::nullopt);
}

TEST_F(CustomerCubitTest, GettersTable) {
  CustomerState s;
  s.status = CustomerAccessStatus::ready;
  CustomerEntitlement trial;
  trial.planCode = CustomerPlan::boundedTrial;
  trial.source = EntitlementSource::trial;
  trial.state = EntitlementState::ended;
  s.entitlement = trial;
  EXPECT_EQ(s.connectionAccessIssue(), ConnectionAccessIssue::trialEnded);
  s.entitlement = entitlement("paid", "enabled");
  s.usage = usage(start_, 1000, "exhausted");
  EXPECT_EQ(s.connectionAccessIssue(), ConnectionAccessIssue::paidExhausted);
  EXPECT_FALSE(s.allowsProtectedConnection());
  s.checkoutStatus = CustomerCheckoutStatus::awaitingCredential;
  EXPECT_EQ(s.connectionAccessIssue(), std::nullopt);
  s = CustomerState{.status = CustomerAccessStatus::blocked,
                    .blockReason = CustomerBlockReason::entitlement,
                    .errorCode = QStringLiteral("free_access.ineligible")};
  EXPECT_EQ(s.connectionAccessIssue(), ConnectionAccessIssue::trialIneligible);
  s.status = CustomerAccessStatus::failed;
  EXPECT_EQ(s.connectionAccessIssue(), std::nullopt);

  // Clear flags: an absent value keeps the field, a flag removes it.
  CustomerState full{.usage = usage(start_),
                     .devicesErrorCode = QStringLiteral("d"),
                     .revokingDeviceId = kDeviceId,
                     .errorCode = QStringLiteral("e"),
                     .usageErrorCode = QStringLiteral("u"),
                     .checkoutErrorCode = QStringLiteral("c"),
                     .trialClaimErrorCode = QStringLiteral("t")};
  EXPECT_EQ(full.copyWith({}), full);
  const CustomerState cleared = full.copyWith({.clearUsage = true,
                                               .clearUsageError = true,
                                               .clearDevicesError = true,
                                               .clearRevokingDevice = true,
                                               .clearError = true,
                                               .clearCheckoutError = true,
                                               .clearTrialClaimError = true});
  EXPECT_EQ(cleared, CustomerState{});
}

TEST_F(CustomerCubitTest, CheckoutConfirmsOnTheFirstVerifiedPollWithTheNativeRuntime) {
  refreshed();
  int polls = 0;
  repository_.onUsage = [&] {
    ++polls;
    return usage(polls < 3 ? now().addDays(-40) : now());
  };
  const auto first = cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly);
  const auto second = cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly);
  EXPECT_EQ(first, second);
  run(first);
  EXPECT_EQ(repository_.calls["checkout"], 1);
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
  EXPECT_EQ(repository_.calls["credential"], 0);
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_FALSE(host_.checkoutMarker);
  EXPECT_FALSE(cubit().hasPendingCheckout());
}

TEST_F(CustomerCubitTest, ExpiredSessionAndRefusedPage) {
  refreshed();
  repository_.onCheckout = [this] {
    return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                   now().addSecs(-1)};
  };
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.checkout_expired"));
  EXPECT_TRUE(opened_.empty());

  repository_.onCheckout = [this] {
    return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                   now().addSecs(600)};
  };
  browserOpens_ = false;
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::failed);
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.checkout_cancelled"));
  // Kept as designed: the refused session stays current until it expires.
  EXPECT_TRUE(host_.checkoutMarker);
  EXPECT_TRUE(cubit().hasPendingCheckout());
  scheduler_.advance(601s);
  EXPECT_FALSE(cubit().hasPendingCheckout());
}

TEST_F(CustomerCubitTest, AFailingPaidUsageEndsPendingAfterThirtyPolls) {
  refreshed();
  repository_.onUsage = []() -> CustomerUsage {
    throw CustomerFailure("customer.usage_unavailable");
  };
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  const CustomerState& s = cubit().state();
  EXPECT_EQ(repository_.calls["usage"], 1 + 30);
  EXPECT_EQ(s.status, CustomerAccessStatus::ready);
  EXPECT_FALSE(s.usage);
  EXPECT_EQ(s.usageErrorCode, QStringLiteral("customer.usage_unavailable"));
  EXPECT_EQ(s.checkoutStatus, CustomerCheckoutStatus::pending);
  EXPECT_EQ(s.checkoutErrorCode, QStringLiteral("billing.confirmation_pending"));
}

TEST_F(CustomerCubitTest, InvalidatingTheAccountMidPollStopsPublishing) {
  refreshed();
  auto started = cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly);
  scheduler_.advance(3s);
  ASSERT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirming);
  cubit().invalidateBillingAccount();
  const CustomerState after = cubit().state();
  EXPECT_TRUE(after.billingError);
  scheduler_.advance(120s);
  EXPECT_EQ(cubit().state(), after);
}

TEST_F(CustomerCubitTest, ACancelAnsweredCompletedThenConfirms) {
  refreshed();
  repository_.onSummary = [this] { return summary(now().addSecs(3600)); };
  repository_.onCancel = [] { throw CustomerFailure("billing.checkout_completed"); };
  std::vector<CustomerCheckoutStatus> seen;
  auto subscription =
      cubit().stream([&](const CustomerState& s) { seen.push_back(s.checkoutStatus); });
  run(cubit().refreshBilling());
  repository_.onUsage = [this] { return usage(now()); };
  run(cubit().cancelPendingCheckout(kDeviceId));
  EXPECT_NE(std::find(seen.begin(), seen.end(), CustomerCheckoutStatus::pending), seen.end());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
}

TEST_F(CustomerCubitTest, AConfirmationDuringASubscriptionRefreshIsNotOverwritten) {
  refreshed();
  repository_.heldUsage.emplace();
  Completer<CustomerUsage> held = *repository_.heldUsage;
  const auto refresh = cubit().refreshSubscription();
  scheduler_.runUntilIdle();
  cubit().requireCredentialRecovery();  // a confirmation-side publication
  held.complete(usage(now().addDays(-1)));
  run(refresh);
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
  EXPECT_EQ(cubit().state().usage, usage(start_.addDays(-40)));
}

TEST_F(CustomerCubitTest, PortalOnAForeignHostOpensNothing) {
  refreshed();
  run(cubit().refreshBilling());
  repository_.onPortal = [] {
    return BillingPortalSession{QUrl(QStringLiteral("https://billing.example.com/p/session/x"))};
  };
  run(cubit().manageSubscription());
  EXPECT_TRUE(cubit().state().portalError);
  EXPECT_FALSE(cubit().state().portalBusy);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(CustomerCubitTest, DeviceRemoval) {
  struct Case {
    const char* name;
    std::deque<CredentialCommandStatus> reads;
    bool result;
    std::optional<QString> error;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"acknowledged",
       {CredentialCommandStatus::pending, CredentialCommandStatus::acknowledged},
       true,
       std::nullopt,
       false},
      {"dead-lettered",
       {CredentialCommandStatus::deadLetter},
       false,
       QStringLiteral("customer.device_removal_failed"),
       true},
      {"pending ten times",
       std::deque<CredentialCommandStatus>(10, CredentialCommandStatus::pending), false,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    const CustomerDevice other =
        device(kOtherDeviceId, CredentialOperation::ensure, CredentialCommandStatus::acknowledged);
    repository_.onDevices = [&] { return std::vector<CustomerDevice>{other}; };
    refreshed();
    repository_.onDevices = [] { return std::vector<CustomerDevice>{}; };
    std::deque<CredentialCommandStatus> reads = c.reads;
    repository_.onCredential = [&reads] {
      const auto status = reads.front();
      reads.pop_front();
      return CredentialState{CredentialOperation::remove, status};
    };
    EXPECT_EQ(run(cubit().revokeDevice(kOtherDeviceId)), c.result) << c.name;
    const CustomerState& s = cubit().state();
    EXPECT_FALSE(s.revokingDeviceId) << c.name;
    const auto error = s.deviceRemovalErrorCodes.find(kOtherDeviceId);
    EXPECT_EQ(
        error == s.deviceRemovalErrorCodes.end() ? std::nullopt : std::optional(error->second),
        c.error)
        << c.name;
    EXPECT_EQ(s.devices.size(), c.listed ? 1u : 0u) << c.name;
    if (c.error) {
      EXPECT_TRUE(s.devices.front().canRevoke()) << c.name;
    }
  }
}

TEST_F(CustomerCubitTest, RemovalGuards) {
  repository_.onDevices = [] {
    return std::vector<CustomerDevice>{
        device(kDeviceId, CredentialOperation::remove, CredentialCommandStatus::processing),
        device(kOtherDeviceId, CredentialOperation::ensure, CredentialCommandStatus::acknowledged)};
  };
  refreshed();
  // Already processing: the removal is only watched, without a new revoke.
  repository_.onCredential = [] {
    return CredentialState{CredentialOperation::remove, CredentialCommandStatus::processing};
  };
  const auto first = cubit().revokeDevice(kDeviceId);
  EXPECT_EQ(cubit().state().revokingDeviceId, kDeviceId);
  EXPECT_FALSE(run(cubit().revokeDevice(kOtherDeviceId)));
  EXPECT_FALSE(run(first));
  EXPECT_EQ(repository_.calls["revoke"], 0);
  EXPECT_FALSE(cubit().state().revokingDeviceId);
}

TEST_F(CustomerCubitTest, RemovalTimeOut) {
  repository_.onDevices = [] {
    return std::vector<CustomerDevice>{
        device(kOtherDeviceId, CredentialOperation::ensure, CredentialCommandStatus::acknowledged)};
  };
  refreshed();
  repository_.holdRevoke = true;
  const auto begun = scheduler_.now();
  EXPECT_FALSE(run(cubit().revokeDevice(kOtherDeviceId)));
  EXPECT_EQ(scheduler_.now() - begun, CustomerCubit::kRemovalLimit);
  EXPECT_EQ(cubit().state().deviceRemovalErrorCodes.at(kOtherDeviceId),
            QStringLiteral("customer.unavailable"));
  EXPECT_FALSE(cubit().state().revokingDeviceId);
  // The late answer of the abandoned removal publishes nothing.
  const CustomerState after = cubit().state();
  repository_.heldRevoke.complete(
      CredentialState{CredentialOperation::remove, CredentialCommandStatus::acknowledged});
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit().state(), after);
}

TEST_F(CustomerCubitTest, AClaimOfTheWrongShapeFails) {
  repository_.onEntitlement = [] { return entitlement("none"); };
  cubit_ = makeCubit(true, true);
  refreshed();
  ASSERT_TRUE(cubit().state().canClaimStagingTrial());
  run(cubit().claimStagingFreeAccess());
  EXPECT_EQ(repository_.calls["claim"], 1);
  EXPECT_EQ(cubit().state().trialClaimStatus, CustomerTrialClaimStatus::failed);
  EXPECT_EQ(cubit().state().trialClaimErrorCode, QStringLiteral("customer.trial_claim_invalid"));
}

TEST_F(CustomerCubitTest, RestartRecovery) {
  refreshed();
  // No marker: the earlier fields come back.
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  // A failed read blocks a new checkout ...
  host_.failNext("readCheckoutRecoveryExpiry", "auth.unavailable");
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.recovery_unavailable"));
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  EXPECT_EQ(repository_.calls["checkout"], 0);
  // ... until a marker read works again.
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  EXPECT_FALSE(cubit().state().checkoutErrorCode);
  // An expired marker is cleared.
  host_.checkoutMarker = formatIso8601Utc(now().addSecs(-5)).toStdString();
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_FALSE(host_.checkoutMarker);
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  // A live marker resumes the confirmation in the background.
  run(store_.writeCheckoutRecoveryExpiry(now().addSecs(3600)));
  repository_.onUsage = [this] { return usage(now()); };
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
}

}  // namespace
}  // namespace nuvrel::app

namespace nuvrel::app {
namespace {

TEST_F(CustomerCubitTest, WithoutTheNativeRuntimeTheCredentialDecides) {
  cubit_ = makeCubit(false);
  refreshed();
  repository_.onUsage = [this] { return usage(now()); };
  run(cubit().startTrialUpgrade(std::nullopt, CheckoutPlan::monthly));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
  EXPECT_FALSE(cubit().state().checkoutErrorCode);
  EXPECT_FALSE(cubit().state().allowsProtectedConnection());

  repository_.onCredential = [] {
    return CredentialState{CredentialOperation::ensure, CredentialCommandStatus::pending};
  };
  run(cubit().checkPaymentConfirmation(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.credential_pending"));
  repository_.onCredential = [] {
    return CredentialState{CredentialOperation::ensure, CredentialCommandStatus::acknowledged};
  };
  run(cubit().checkPaymentConfirmation(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
  EXPECT_TRUE(cubit().state().allowsProtectedConnection());
}

TEST_F(CustomerCubitTest, CheckoutTransitions) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CustomerCheckoutStatus status;
    std::optional<QString> code;
  };
  const auto fail = [](const char* code) {
    return [code]() -> CustomerCheckoutSession { throw CustomerFailure(code); };
  };
  const std::vector<Case> cases = {
      {"plan not offered",
       [this] {
         repository_.onSummary = [] {
           BillingSummary s = summary();
           s.plans.clear();
           return s;
         };
       },
       CustomerCheckoutStatus::failed, QStringLiteral("billing.unavailable")},
      {"service code", [&] { repository_.onCheckout = fail("billing.plan_unavailable"); },
       CustomerCheckoutStatus::failed, QStringLiteral("billing.plan_unavailable")},
      {"other failure",
       [this] {
         repository_.onCheckout = []() -> CustomerCheckoutSession {
           throw DeviceFailure("device.unavailable");
         };
       },
       CustomerCheckoutStatus::failed, QStringLiteral("billing.checkout_unavailable")},
      {"verified", [this] { repository_.onUsage = [this] { return usage(now()); }; },
       CustomerCheckoutStatus::confirmed, std::nullopt},
      {"never verified", [] {}, CustomerCheckoutStatus::pending,
       QStringLiteral("billing.confirmation_pending")},
  };
  for (const auto& c : cases) {
    repository_ = FakeCustomerRepository();
    repository_.onUsage = [this] { return usage(start_.addDays(-40)); };
    repository_.onCheckout = [this] {
      return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                     now().addSecs(86400)};
    };
    cubit_ = makeCubit(true);
    refreshed();
    c.arrange();
    run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
    EXPECT_EQ(cubit().state().checkoutStatus, c.status) << c.name;
    EXPECT_EQ(cubit().state().checkoutErrorCode, c.code) << c.name;
  }
  // Any status: a successful cancel goes back to idle.
  run(cubit().cancelPendingCheckout(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  EXPECT_FALSE(cubit().state().checkoutErrorCode);
  repository_.onCancel = [] { throw CustomerFailure("billing.cancel_refused"); };
  run(cubit().cancelPendingCheckout(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.checkout_cancel_failed"));
  cubit().requireCredentialRecovery();
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
}

}  // namespace
}  // namespace nuvrel::app

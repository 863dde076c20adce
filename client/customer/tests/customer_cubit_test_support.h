// The customer cubit over a repository that answers from handlers, a fake auth host and
// manual time, for the cubit's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "base/json.h"
#include "base/time.h"
#include "client/customer/customer_cubit.h"
#include "client/customer/customer_failure.h"
#include "client/customer/tests/customer_test_support.h"
#include "client/infrastructure/device_failure.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"

namespace nuvrel::app::test {

// Goes through the JSON decoder instead of filling fields, so source and state have to form a
// combination that CustomerEntitlement::fromJson accepts. Any other pair throws here, while the
// fixture value is being built.
inline CustomerEntitlement entitlement(const char* source = "paid", const char* state = "enabled") {
  return CustomerEntitlement::fromJson(parseJson(entitlementJson(source, state).toStdString()));
}

// Fills the fields directly, so none of the decoder's checks run. With the default limit the
// warning threshold is 150000000000 and the whole 300000000000 remains. A state text other than
// "exhausted", "warning" included, yields normal with zero bytes used.
inline CustomerUsage usage(const QDateTime& periodStart, std::int64_t limit = 300000000000,
                           const char* state = "normal") {
  CustomerUsage u;
  u.periodStart = periodStart;
  u.periodEnd = periodStart.addDays(30);
  u.measuredAt = periodStart;
  u.limitBytes = limit;
  u.warningAtBytes = limit / 2;
  // The std::string operand forces a comparison of text; comparing two char pointers would compare
  // addresses.
  u.usedBytes = state == std::string("exhausted") ? limit : 0;
  u.remainingBytes = limit - u.usedBytes;
  u.state = state == std::string("exhausted") ? CustomerUsageState::exhausted
                                              : CustomerUsageState::normal;
  return u;
}

inline CustomerRelease release(bool maintenance = false, bool upgrade = false) {
  return {QStringLiteral("macos"),
          QStringLiteral("1.0.0"),
          QStringLiteral("1.0.122"),
          upgrade ? ReleaseCompatibility::upgradeRequired : ReleaseCompatibility::supported,
          {maintenance, std::nullopt}};
}

inline CustomerDevice device(const QString& id, CredentialOperation operation,
                             CredentialCommandStatus status) {
  CustomerDevice d;
  d.deviceId = id;
  d.displayName = QStringLiteral("Office");
  d.platform = QStringLiteral("macos");
  d.credentialState = {operation, status};
  return d;
}

// An empty argument means no pending checkout at all. A pending checkout without an expiry can't
// be made through this parameter, so a test needing one has to set the field itself.
inline BillingSummary summary(std::optional<QDateTime> pendingExpiry = std::nullopt) {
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

// Runs the handler at once and wraps its outcome in a settled future. A handler that throws gives
// a failed future, which is how a test simulates an error. An unset handler ends there too,
// because calling an empty std::function throws std::bad_function_call.
template <class T>
Future<T> answer(std::function<T()> make) {
  try {
    // A void result can't be passed to ready(), so this branch calls the handler first and then
    // returns an empty ready future.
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
  // Has no default because a usage value needs a period start; the fixture's constructor supplies
  // one based on its own clock.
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
  // Incremented before the handler runs, so calls that fail are counted as well. Reading a name
  // that was never called through operator[] gives 0.
  std::map<std::string, int> calls;

  Future<CustomerEntitlement> entitlementForAccount() override {
    ++calls["entitlement"];
    return answer(onEntitlement);
  }
  Future<CustomerUsage> usageForAccount() override {
    ++calls["usage"];
    // Takes the completer out as it hands over the future, so one call waits and the next falls
    // through to onUsage. A test that wants to settle the held call must keep its own handle to
    // the completer.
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
    // Unlike heldUsage this isn't used up: while the flag is set, each revoke waits on the same
    // completer.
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
    // The default period is already over: it runs from 20 January to 19 February, while the clock
    // starts on 1 March. This body runs after the member initialisers, so cubit_ is built before
    // these two handlers exist.
    repository_.onUsage = [this] { return usage(start_.addDays(-40)); };
    repository_.onCheckout = [this] {
      return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                     now().addSecs(86400)};
    };
  }
  // Wall time derived from the manual scheduler, cut to whole milliseconds. Advancing it by 90
  // seconds turns 12:00:00 into 12:01:30, so timers and dates move together.
  QDateTime now() const {
    return start_.addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - base_).count());
  }
  // Picks the first manifest whose being staging matches the flag: true finds staging, false finds
  // some other environment.
  static StagingTrialClaimEligibility eligibility(bool eligible) {
    for (const auto& manifest : RuntimeEnvironmentCatalog::checkedIn()) {
      if ((manifest.name() == RuntimeEnvironmentName::staging) == eligible) {
        return StagingTrialClaimEligibility::forRuntime(manifest);
      }
    }
    ADD_FAILURE() << "no checked-in manifest";
    // ADD_FAILURE marks the test failed but doesn't stop it, so a value must still be returned.
    return StagingTrialClaimEligibility::forRuntime(RuntimeEnvironmentCatalog::checkedIn().front());
  }
  // Both link callbacks record the URL in opened_, but just the first can be made to report
  // failure. browserOpens_ is read when a link is opened, so a test may change it after the cubit
  // exists.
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
  // The log has a fixed clock, 2026-01-01T00:00:00Z in milliseconds, which doesn't follow now().
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1767225600000}; }};
  InProcessMessenger messenger_{scheduler_};
  nuvrel::test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{
      MethodChannel(messenger_.app(), nuvrel::test::FakeAuthHost::kChannel),
      [this] { return now(); }};
  FakeCustomerRepository repository_;
  bool browserOpens_ = true;
  std::vector<QUrl> opened_;
  // Must stay the last member. makeCubit hands over store_, repository_ and log_, which have to be
  // constructed first, and reverse destruction then removes the cubit before them.
  std::unique_ptr<CustomerCubit> cubit_ = makeCubit(true);
};

}  // namespace nuvrel::app::test

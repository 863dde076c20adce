/*
 * Checks the two predicates that tell a verified paid usage period and an exact staging trial from
 * near misses. Two helpers build entitlements and usage around one fixed instant, so no result
 * depends on the wall clock. Each test walks a table of named rows, starting from accepted input
 * and then varying the entitlement, the usage or the extra arguments, and prints the row's name
 * when an expectation fails.
 */
#include "client/customer/customer_state.h"

#include <gtest/gtest.h>

namespace nuvrel::app {
namespace {

const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

CustomerEntitlement paid(EntitlementState state = EntitlementState::enabled) {
  CustomerEntitlement e;
  e.planCode = CustomerPlan::personalMonthlyHkd;
  e.source = EntitlementSource::paid;
  e.state = state;
  e.issuedAt = kNow.addDays(-1);
  e.deviceLimit = 3;
  return e;
}

// The byte fields are derived from limit and used: 300000000000 with 250000000000 used gives a
// warning threshold of 240000000000 and 50000000000 remaining. Remaining stops at zero when used
// exceeds the limit. The state is not derived, so a caller has to pass one that fits the numbers.
CustomerUsage usage(const QDateTime& start, std::int64_t limit, std::int64_t used = 0,
                    CustomerUsageState state = CustomerUsageState::normal, int days = 30) {
  CustomerUsage u;
  u.periodStart = start;
  u.periodEnd = start.addDays(days);
  u.measuredAt = start;
  u.limitBytes = limit;
  u.warningAtBytes = limit * 4 / 5;
  u.usedBytes = used;
  u.remainingBytes = std::max<std::int64_t>(0, limit - used);
  u.state = state;
  return u;
}

TEST(CustomerStateTest, VerifiedPaidPeriod) {
  const std::int64_t paidLimit = 300000000000;
  // A period that starts exactly at the baseline is rejected, while the same period passes without
  // a baseline. A period that starts at the estimate passes even against a baseline one day after
  // kNow.
  const std::optional<QDateTime> baseline = kNow.addDays(-30);
  const std::optional<QDateTime> estimate = kNow.addSecs(-60);
  struct Case {
    const char* name;
    CustomerEntitlement entitlement;
    CustomerUsage usage;
    bool native;
    std::optional<QDateTime> baseline;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"new period", paid(), usage(kNow, paidLimit), false, baseline, true},
      {"grace", paid(EntitlementState::grace), usage(kNow, paidLimit), false, baseline, true},
      {"suspended", paid(EntitlementState::suspended), usage(kNow, paidLimit), false, baseline,
       false},
      {"old period", paid(), usage(kNow.addDays(-30), paidLimit), false, baseline, false},
      {"no baseline", paid(), usage(kNow.addDays(-30), paidLimit), false, std::nullopt, true},
      {"period at the estimate", paid(), usage(*estimate, paidLimit), false, kNow.addDays(1), true},
      {"trial limit without native", paid(), usage(kNow, 2000000000), false, baseline, false},
      {"any limit with native", paid(), usage(kNow, 2000000000), true, baseline, true},
      {"warning without native", paid(),
       usage(kNow, paidLimit, 250000000000, CustomerUsageState::warning), false, baseline, false},
      {"warning with native", paid(),
       usage(kNow, paidLimit, 250000000000, CustomerUsageState::warning), true, baseline, true},
      {"nothing left with native", paid(),
       usage(kNow, paidLimit, paidLimit, CustomerUsageState::exhausted), true, baseline, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVerifiedPaidPeriod(c.entitlement, c.usage, c.native, c.baseline, estimate),
              c.verified)
        << c.name;
  }
}

TEST(CustomerStateTest, ExactStagingTrial) {
  CustomerEntitlement pending;
  pending.planCode = CustomerPlan::boundedTrial;
  pending.source = EntitlementSource::trial;
  pending.state = EntitlementState::enabled;
  pending.cancelAtPeriodEnd = true;
  pending.deviceLimit = 1;
  // The pending trial has no issue or expiry date and still counts as exact. Once started, it runs
  // from one day before kNow to six days after, the same seven days as the usage period below.
  CustomerEntitlement started = pending;
  started.issuedAt = kNow.addDays(-1);
  started.expiresAt = kNow.addDays(6);
  const CustomerUsage trial = usage(kNow.addDays(-1), 2000000000, 0, CustomerUsageState::normal, 7);
  CustomerEntitlement twoSeats = started;
  twoSeats.deviceLimit = 2;
  struct Case {
    const char* name;
    CustomerEntitlement entitlement;
    CustomerUsage usage;
    bool exact;
  };
  // The ended row starts eight days before kNow and lasts seven, so it closed a day before kNow. A
  // single used byte or an eighth day is also enough to lose the match.
  const std::vector<Case> cases = {
      {"pending", pending, trial, true},
      {"started", started, trial, true},
      {"two seats", twoSeats, trial, false},
      {"bytes used", started, usage(kNow.addDays(-1), 2000000000, 1, CustomerUsageState::normal, 7),
       false},
      {"eight days", started, usage(kNow.addDays(-1), 2000000000, 0, CustomerUsageState::normal, 8),
       false},
      {"ended period", started,
       usage(kNow.addDays(-8), 2000000000, 0, CustomerUsageState::normal, 7), false},
      {"paid", paid(), trial, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isExactStagingTrial(c.entitlement, c.usage, kNow), c.exact) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::app

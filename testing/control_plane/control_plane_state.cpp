/*
 * Builds the account states the fake starts from or moves to, and writes them as the JSON of the
 * entitlement and usage replies. The factories fill an Entitlement or a Usage from a given moment
 * and leave the other fields at their defaults, so results depend on the caller's clock and not on
 * the system's. Absent optional values are written as null, so each key is present in each reply.
 */
#include "testing/control_plane/control_plane_state.h"

#include "base/time.h"

namespace nuvrel::fake {
namespace {

Value dateOrNull(const std::optional<QDateTime>& value) {
  if (!value) return nullptr;
  return formatIso8601Utc(*value).toStdString();
}

Value textOrNull(const std::optional<QString>& value) {
  if (!value) return nullptr;
  return value->toStdString();
}

constexpr std::int64_t kTrialLimitBytes = 2'000'000'000;
constexpr std::int64_t kTrialWarningBytes = 1'600'000'000;

}  // namespace

Entitlement Entitlement::none() { return {}; }

// Places now on day 12 of a 30-day period: issued 12 days ago, ending in 18.
Entitlement Entitlement::paidMonthly(const QDateTime& now, int deviceLimit) {
  Entitlement entitlement;
  entitlement.planCode = QStringLiteral("personal_monthly_hkd");
  entitlement.source = QStringLiteral("paid");
  entitlement.state = QStringLiteral("enabled");
  entitlement.issuedAt = now.addDays(-12);
  entitlement.currentPeriodEnd = now.addDays(18);
  entitlement.deviceLimit = deviceLimit;
  return entitlement;
}

// Sets no dates, because the 7 days have not begun. isPendingTrial tests for this combination of
// fields, so a change here must be matched there.
Entitlement Entitlement::pendingTrial() {
  Entitlement entitlement;
  entitlement.planCode = QStringLiteral("bounded_trial");
  entitlement.source = QStringLiteral("trial");
  entitlement.state = QStringLiteral("enabled");
  entitlement.cancelAtPeriodEnd = true;
  entitlement.deviceLimit = 1;
  return entitlement;
}

Entitlement Entitlement::startedTrial(const QDateTime& start) {
  Entitlement entitlement = pendingTrial();
  entitlement.issuedAt = start;
  entitlement.expiresAt = start.addDays(7);
  entitlement.currentPeriodEnd = start.addDays(7);
  return entitlement;
}

// startedTrial keeps the same source, state and device limit; its dates are what make this false.
bool Entitlement::isPendingTrial() const {
  return source == "trial" && state == "enabled" && !issuedAt && !expiresAt && !currentPeriodEnd &&
         !graceUntil && deviceLimit == 1 && cancelAtPeriodEnd;
}

Value Entitlement::toJson() const {
  return ValueMap{{"planCode", textOrNull(planCode)},
                  {"source", source.toStdString()},
                  {"state", state.toStdString()},
                  {"currentPeriodEnd", dateOrNull(currentPeriodEnd)},
                  {"cancelAtPeriodEnd", cancelAtPeriodEnd},
                  {"graceUntil", dateOrNull(graceUntil)},
                  {"issuedAt", dateOrNull(issuedAt)},
                  {"expiresAt", dateOrNull(expiresAt)},
                  {"deviceLimit", deviceLimit ? Value(*deviceLimit) : Value(nullptr)}};
}

// The limit and the warning mark keep the defaults of Usage, 300 and 240 billion bytes.
Usage Usage::paidPeriod(const QDateTime& periodStart, std::int64_t usedBytes) {
  Usage usage;
  usage.periodStart = periodStart;
  usage.periodEnd = periodStart.addDays(30);
  usage.usedBytes = usedBytes;
  return usage;
}

Usage Usage::trialPeriod(const QDateTime& periodStart) {
  Usage usage;
  usage.periodStart = periodStart;
  usage.periodEnd = periodStart.addDays(7);
  usage.limitBytes = kTrialLimitBytes;
  usage.warningAtBytes = kTrialWarningBytes;
  return usage;
}

// The higher threshold is tested first, as an exhausted period is also past its warning mark. For
// a trial, 1,700,000,000 bytes give "warning" and 2,000,000,000 give "exhausted".
QString Usage::state() const {
  if (usedBytes >= limitBytes) return QStringLiteral("exhausted");
  if (usedBytes >= warningAtBytes) return QStringLiteral("warning");
  return QStringLiteral("normal");
}

Value Usage::toJson(const QDateTime& measuredAt) const {
  // Use may run past the limit, so the remainder is held at 0 instead of going negative.
  const std::int64_t remaining = exhausted() ? 0 : limitBytes - usedBytes;
  return ValueMap{{"periodStart", formatIso8601Utc(periodStart).toStdString()},
                  {"periodEnd", formatIso8601Utc(periodEnd).toStdString()},
                  {"measuredAt", formatIso8601Utc(measuredAt).toStdString()},
                  {"usedBytes", usedBytes},
                  {"remainingBytes", remaining},
                  {"limitBytes", limitBytes},
                  {"warningAtBytes", warningAtBytes},
                  {"state", state().toStdString()}};
}

}  // namespace nuvrel::fake

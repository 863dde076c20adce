/*
 * Turns the service's decoded values into typed customer, device, release and billing records, and
 * rejects a record whose fields contradict each other. Each fromJson checks the shape through
 * strictMap, converts fields with the small helpers at the top, then applies rules that span
 * several fields. A broken rule throws CustomerFailure with "customer.response_invalid", so a
 * caller gets either a complete record or none. The wire tables serve both directions, reading
 * enums here and writing them through wireText. Questions such as whether a device is revoked are
 * not stored but worked out from the decoded fields on each call.
 */
#include "client/customer/customer_records.h"

#include <QRegularExpression>
#include <QSet>
#include <array>
#include <utility>

#include "base/decoding.h"
#include "base/time.h"
#include "client/customer/customer_failure.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::app {

namespace {

// N must equal the number of rows. Extra rows do not compile, but missing ones would leave entries
// with a null text pointer, which nullableEnum would then compare against.
template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, const char*>, N>;

// The two personal codes are spelled out again in planCode and checkoutPlanForCode, so a change to
// either has to be made in all three places.
constexpr WireTable<CustomerPlan, 5> kPlans{{
    {CustomerPlan::personalMonthlyHkd, "personal_monthly_hkd"},
    {CustomerPlan::personalAnnualHkd, "personal_annual_hkd"},
    {CustomerPlan::boundedTrial, "bounded_trial"},
    {CustomerPlan::approvedBeta, "approved_beta"},
    {CustomerPlan::temporaryAccess, "temporary_access"},
}};
constexpr WireTable<EntitlementSource, 5> kSources{{
    {EntitlementSource::none, "none"},
    {EntitlementSource::paid, "paid"},
    {EntitlementSource::trial, "trial"},
    {EntitlementSource::beta, "beta"},
    {EntitlementSource::temporaryAccess, "temporary_access"},
}};
constexpr WireTable<EntitlementState, 5> kStates{{
    {EntitlementState::none, "none"},
    {EntitlementState::enabled, "enabled"},
    {EntitlementState::grace, "grace"},
    {EntitlementState::suspended, "suspended"},
    {EntitlementState::ended, "ended"},
}};
constexpr WireTable<CustomerUsageState, 3> kUsageStates{{
    {CustomerUsageState::normal, "normal"},
    {CustomerUsageState::warning, "warning"},
    {CustomerUsageState::exhausted, "exhausted"},
}};
constexpr WireTable<CredentialOperation, 2> kOperations{{
    {CredentialOperation::ensure, "ensure"},
    {CredentialOperation::remove, "remove"},
}};
constexpr WireTable<CredentialCommandStatus, 6> kCommandStatuses{{
    {CredentialCommandStatus::none, "none"},
    {CredentialCommandStatus::pending, "pending"},
    {CredentialCommandStatus::processing, "processing"},
    {CredentialCommandStatus::acknowledged, "acknowledged"},
    {CredentialCommandStatus::deadLetter, "dead_letter"},
    {CredentialCommandStatus::superseded, "superseded"},
}};
constexpr WireTable<ReleaseCompatibility, 2> kCompatibilities{{
    {ReleaseCompatibility::supported, "supported"},
    {ReleaseCompatibility::upgradeRequired, "upgrade_required"},
}};

// Linear search by enumerator, so row order does not matter here. A value with no row gives a null
// QString instead of a failure.
template <class E, std::size_t N>
QString textOf(const WireTable<E, N>& table, E value) {
  for (const auto& [entry, text] : table) {
    if (entry == value) return QString::fromLatin1(text);
  }
  return {};
}

// Being noreturn is what lets the helpers below dereference an optional right after their check,
// and lets nullableEnum end without a return.
[[noreturn]] void invalid() { throw CustomerFailure("customer.response_invalid"); }

// One shared decoder whose callback drops both arguments and throws, so faults it reports carry
// the same code as the checks made in this code.
const StrictDecoder& decoder() {
  static const StrictDecoder d([](const QString&, const QString&) { invalid(); });
  return d;
}

// hasMatch accepts a match anywhere in the text, so every pattern passed here has to be anchored
// itself, through anchoredRegex or with \A and \z.
bool matches(const QRegularExpression& regex, const QString& text) {
  return regex.match(text).hasMatch();
}

// List only the keys that must be present. A key that may be missing is left out and read with
// optionalValue or has, as CustomerDevice does for "model" and "isCurrent"; a key that may be null
// is still listed and tested with isNull.
StrictMap strictMap(const Value& value, std::initializer_list<std::string_view> keys) {
  StrictMap map = decoder().map(value);
  map.requireKeys(keys);
  return map;
}

// Only null gives an empty result. A string without a row in the table is a failure, so a new
// service value has to be added to its table before it can be decoded.
template <class E, std::size_t N>
std::optional<E> nullableEnum(const Value& value, const WireTable<E, N>& table) {
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) invalid();
  for (const auto& [entry, text] : table) {
    if (value.asString() == text) return entry;
  }
  invalid();
}

template <class E, std::size_t N>
E requiredEnum(const Value& value, const WireTable<E, N>& table) {
  // Null is refused first, since nullableEnum would return an empty optional for it and the
  // dereference below needs a value.
  if (value.isNull()) invalid();
  return *nullableEnum(value, table);
}

// Null means no date, while a non-string or a text that parseIso8601 cannot read fails the whole
// record.
std::optional<QDateTime> nullableDate(const StrictMap& object, std::string_view key) {
  const Value& value = object.value(key);
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) invalid();
  const auto parsed = parseIso8601(QString::fromStdString(value.asString()));
  if (!parsed) invalid();
  return parsed;
}

QDateTime requiredDate(const StrictMap& object, std::string_view key) {
  auto date = nullableDate(object, key);
  if (!date) invalid();
  return *date;
}

QString requiredSemver(const Value& value) {
  if (!value.isString()) invalid();
  const QString text = QString::fromStdString(value.asString());
  if (!isCustomerVersion(text)) invalid();
  return text;
}

QString requiredUuid(const Value& value) {
  if (!value.isString()) invalid();
  const QString text = QString::fromStdString(value.asString());
  if (!isCustomerUuid(text)) invalid();
  return text;
}

// Counts Unicode characters, not UTF-16 units: one emoji outside the basic plane has a QString
// size of 2 but counts as 1 against a limit.
qsizetype codePoints(const QString& text) { return text.toUcs4().size(); }

QString platformText(const Value& value) {
  if (!value.isString()) invalid();
  const QString text = QString::fromStdString(value.asString());
  if (text != QLatin1String("macos") && text != QLatin1String("ios") &&
      text != QLatin1String("android")) {
    invalid();
  }
  return text;
}

// A missing key, a null and a placeholder all give an empty result, while blank, overlong or
// control-character text fails the record. The limit and the control check apply to the text
// before trimming, so "Pixel 8" followed by a newline is refused, not tidied.
std::optional<QString> optionalDeviceMetadata(const Value* value, qsizetype limit) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (!value->isString()) invalid();
  const QString text = QString::fromStdString(value->asString());
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || codePoints(text) > limit) invalid();
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) invalid();
  }
  // Hardware model identifiers and stand-ins are not names.
  static const QRegularExpression placeholder(
      QStringLiteral("\\A(?:unknown|null|Mac[a-zA-Z]*\\d+,\\d+|iPhone\\d+,\\d+|iPad\\d+,\\d+)\\z"),
      QRegularExpression::CaseInsensitiveOption);
  // Tested on the trimmed text and without regard to case: "iPhone15,2" and "UNKNOWN" are dropped,
  // whereas "Mac mini" is kept.
  if (matches(placeholder, trimmed)) return std::nullopt;
  return trimmed;
}

bool isDottedCode(const QString& text) {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*"));
  return matches(regex, text);
}

// The second test looks for an "@" in the encoded authority, which covers a user-info part that is
// present but reads as empty.
bool hasUserInfo(const QUrl& uri) {
  return !uri.userInfo().isEmpty() || uri.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'));
}

// QUrl::port returns -1 when the address names no port, which for https means the default 443.
bool portAllowed(const QUrl& uri) { return uri.port() == -1 || uri.port() == 443; }

bool isPlainHttps(const QUrl& uri) {
  return uri.isValid() && uri.scheme() == QLatin1String("https") && !uri.host().isEmpty() &&
         !hasUserInfo(uri) && portAllowed(uri);
}

// Reports every problem as an empty result instead of throwing, and leaves it to the caller to
// check the host and fail. The minimum is measured in UTF-16 units and the maximum in code points.
// An empty text is refused even with a minimum of 0, because an empty QUrl is not valid.
std::optional<QUrl> parseLink(const Value& value, qsizetype minChars) {
  if (!value.isString()) return std::nullopt;
  const QString text = QString::fromStdString(value.asString());
  if (text.size() < minChars || codePoints(text) > kMaxBillingUrlChars) return std::nullopt;
  QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  return uri;
}

}  // namespace

QString wireText(CustomerPlan value) { return textOf(kPlans, value); }
QString wireText(EntitlementSource value) { return textOf(kSources, value); }
QString wireText(EntitlementState value) { return textOf(kStates, value); }
QString wireText(CustomerUsageState value) { return textOf(kUsageStates, value); }
QString wireText(CredentialOperation value) { return textOf(kOperations, value); }
QString wireText(CredentialCommandStatus value) { return textOf(kCommandStatuses, value); }
QString wireText(ReleaseCompatibility value) { return textOf(kCompatibilities, value); }

QString planCode(CheckoutPlan plan) {
  return plan == CheckoutPlan::monthly ? QStringLiteral("personal_monthly_hkd")
                                       : QStringLiteral("personal_annual_hkd");
}

// Narrower than kPlans: trial, beta and temporary-access codes are real plans but cannot be
// bought, so they give an empty result.
std::optional<CheckoutPlan> checkoutPlanForCode(const QString& code) {
  if (code == QLatin1String("personal_monthly_hkd")) return CheckoutPlan::monthly;
  if (code == QLatin1String("personal_annual_hkd")) return CheckoutPlan::annual;
  return std::nullopt;
}

QString toString(CheckoutPlan value) {
  return value == CheckoutPlan::monthly ? QStringLiteral("CheckoutPlan.monthly")
                                        : QStringLiteral("CheckoutPlan.annual");
}

QString toString(CredentialCommandStatus value) {
  // Indexed by the enumerator's numeric value, so the names must follow the declaration order of
  // CredentialCommandStatus. Reordering the enum or adding a value without changing this array
  // would print a wrong name or read past the end.
  static constexpr std::array<const char*, 6> kNames{"none",         "pending",    "processing",
                                                     "acknowledged", "deadLetter", "superseded"};
  return QStringLiteral("CredentialCommandStatus.") +
         QString::fromLatin1(kNames[static_cast<std::size_t>(value)]);
}

// Takes exactly three numeric parts without leading zeros: "1.10.0" passes, while "1.2", "01.2.0"
// and "1.2.3-beta" do not.
bool isCustomerVersion(const QString& text) {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"));
  return matches(regex, text);
}

// Accepts lowercase hex only, with a version digit from 1 to 8 and a variant digit of 8, 9, a or
// b, so the all-zero UUID fails. As one id has a single spelling, plain string comparison is
// enough to find duplicates.
bool isCustomerUuid(const QString& text) {
  static const QRegularExpression regex = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return matches(regex, text);
}

// Checks fields one by one, then accepts just three overall shapes: no entitlement, an issued one,
// or a trial waiting for its first connection.
CustomerEntitlement CustomerEntitlement::fromJson(const Value& value) {
  const StrictMap map =
      strictMap(value, {"planCode", "source", "state", "currentPeriodEnd", "cancelAtPeriodEnd",
                        "graceUntil", "issuedAt", "expiresAt", "deviceLimit"});
  CustomerEntitlement e;
  e.planCode = nullableEnum(map.value("planCode"), kPlans);
  e.source = requiredEnum(map.value("source"), kSources);
  e.state = requiredEnum(map.value("state"), kStates);
  e.currentPeriodEnd = nullableDate(map, "currentPeriodEnd");
  e.cancelAtPeriodEnd = map.boolean("cancelAtPeriodEnd");
  e.graceUntil = nullableDate(map, "graceUntil");
  e.issuedAt = nullableDate(map, "issuedAt");
  e.expiresAt = nullableDate(map, "expiresAt");
  if (!map.isNull("deviceLimit")) {
    e.deviceLimit = static_cast<int>(map.integer("deviceLimit", {.min = 1, .max = 3}));
  }

  // The plan decides which source is allowed, and no plan allows only "none". For example,
  // "bounded_trial" with source "paid" is refused. A new CustomerPlan needs a case here, otherwise
  // the source would stay "none" and its records would fail.
  EntitlementSource implied = EntitlementSource::none;
  if (e.planCode) {
    switch (*e.planCode) {
      case CustomerPlan::personalMonthlyHkd:
      case CustomerPlan::personalAnnualHkd:
        implied = EntitlementSource::paid;
        break;
      case CustomerPlan::boundedTrial:
        implied = EntitlementSource::trial;
        break;
      case CustomerPlan::approvedBeta:
        implied = EntitlementSource::beta;
        break;
      case CustomerPlan::temporaryAccess:
        implied = EntitlementSource::temporaryAccess;
        break;
    }
  }
  if (e.source != implied) invalid();

  // planCode is not tested because the check above has already tied source "none" to a missing
  // plan.
  const bool noEntitlement = e.source == EntitlementSource::none &&
                             e.state == EntitlementState::none && !e.issuedAt && !e.expiresAt &&
                             !e.deviceLimit && !e.currentPeriodEnd && !e.graceUntil &&
                             !e.cancelAtPeriodEnd;
  // Only a paid entitlement may lack expiresAt; trial, beta and temporary access need both dates.
  // A state of "ended" or "suspended" still counts as issued and must carry issuedAt.
  const bool issued = e.source != EntitlementSource::none && e.state != EntitlementState::none &&
                      e.issuedAt && (e.expiresAt || e.source == EntitlementSource::paid);
  if (!noEntitlement && !issued && !e.isPendingTrial()) invalid();
  return e;
}

// Checks every field, including planCode, because it cannot assume that the object came through
// fromJson and its plan-to-source rule.
bool CustomerEntitlement::isExactNoEntitlement() const {
  return !planCode && source == EntitlementSource::none && state == EntitlementState::none &&
         !currentPeriodEnd && !graceUntil && !issuedAt && !expiresAt && !cancelAtPeriodEnd &&
         !deviceLimit;
}

// This shape has no issuedAt and so fails the issued rule in fromJson, which is why it is admitted
// separately. cancelAtPeriodEnd must be true, and an absent device limit never equals the expected
// number. Once issuedAt is set the record is no longer pending and must meet the issued rule,
// including an expiry.
bool CustomerEntitlement::isPendingTrial() const {
  // The decoder's pending-trial shape; a service that offers more seats before the first
  // connection changes only this device limit.
  static constexpr int kPendingTrialDeviceLimit = 1;
  return source == EntitlementSource::trial && state == EntitlementState::enabled && !issuedAt &&
         !expiresAt && !currentPeriodEnd && !graceUntil &&
         deviceLimit == kPendingTrialDeviceLimit && cancelAtPeriodEnd;
}

CustomerUsage CustomerUsage::fromJson(const Value& value) {
  const StrictMap map =
      strictMap(value, {"periodStart", "periodEnd", "measuredAt", "usedBytes", "remainingBytes",
                        "limitBytes", "warningAtBytes", "state"});
  CustomerUsage u;
  u.periodStart = requiredDate(map, "periodStart");
  u.periodEnd = requiredDate(map, "periodEnd");
  // Equal dates are refused too, so a period always has a positive length.
  if (u.periodEnd <= u.periodStart) invalid();
  u.measuredAt = requiredDate(map, "measuredAt");
  u.usedBytes = map.integer("usedBytes", {.min = 0});
  u.remainingBytes = map.integer("remainingBytes", {.min = 0});
  u.limitBytes = map.integer("limitBytes", {.min = 1});
  if (u.remainingBytes > u.limitBytes) invalid();
  u.warningAtBytes = map.integer("warningAtBytes", {.min = 1});
  // Keeping the warning mark strictly below the limit leaves room for the warning state. With a
  // limit of 100 and a mark of 80, usage 0 to 79 is normal, 80 to 99 is warning, and 100 or more
  // is exhausted.
  if (u.warningAtBytes >= u.limitBytes) invalid();
  u.state = requiredEnum(map.value("state"), kUsageStates);

  bool consistent = false;
  switch (u.state) {
    case CustomerUsageState::normal:
      consistent = u.usedBytes < u.warningAtBytes;
      break;
    case CustomerUsageState::warning:
      consistent = u.warningAtBytes <= u.usedBytes && u.usedBytes < u.limitBytes;
      break;
    case CustomerUsageState::exhausted:
      consistent = u.usedBytes >= u.limitBytes && u.remainingBytes == 0;
      break;
  }
  // Below the limit, used and remaining must add up exactly: 85 used of 100 needs 15 remaining.
  // Exhausted is exempt because usage may overshoot, where 120 used of 100 would give -20 while
  // the service must send 0.
  if (u.state != CustomerUsageState::exhausted && u.remainingBytes != u.limitBytes - u.usedBytes) {
    consistent = false;
  }
  if (!consistent) invalid();
  return u;
}

// Keeps only the operation and status. The command ids, generation and update time are still
// checked, so a malformed or duplicated id fails the device that contains it even though none of
// them is stored.
CredentialState CredentialState::fromJson(const Value& value) {
  const StrictMap map =
      strictMap(value, {"commandIds", "operation", "generation", "status", "updatedAt"});
  QSet<QString> ids;
  for (const Value& id : map.list("commandIds").items()) {
    const QString text = requiredUuid(id);
    if (ids.contains(text)) invalid();
    ids.insert(text);
  }
  CredentialState state;
  state.operation = nullableEnum(map.value("operation"), kOperations);
  // Called for its range check alone; the result is dropped.
  if (!map.isNull("generation")) map.integer("generation", {.min = 0});
  state.status = requiredEnum(map.value("status"), kCommandStatuses);
  nullableDate(map, "updatedAt");
  return state;
}

// Any fault inside the nested credential state fails the whole device. "model", "osVersion" and
// "isCurrent" may be missing, and an absent "isCurrent" leaves the member at its default.
CustomerDevice CustomerDevice::fromJson(const Value& value) {
  const StrictMap map = strictMap(value, {"deviceId", "displayName", "platform", "appVersion",
                                          "lastSeenAt", "revokedAt", "credentialState"});
  CustomerDevice d;
  d.deviceId = requiredUuid(map.value("deviceId"));
  d.displayName = map.string("displayName", {.maxChars = 128});
  // The string check limits only the length, so a name made of spaces has to be refused here. The
  // name is stored untrimmed.
  if (d.displayName.trimmed().isEmpty()) invalid();
  d.platform = platformText(map.value("platform"));
  d.model = optionalDeviceMetadata(map.optionalValue("model"), 128);
  d.osVersion = optionalDeviceMetadata(map.optionalValue("osVersion"), 64);
  if (!map.isNull("appVersion")) d.appVersion = requiredSemver(map.value("appVersion"));
  d.lastSeenAt = nullableDate(map, "lastSeenAt");
  d.revokedAt = nullableDate(map, "revokedAt");
  d.credentialState = CredentialState::fromJson(map.value("credentialState"));
  if (map.has("isCurrent")) d.isCurrent = map.boolean("isCurrent");
  return d;
}

// True while a removal was asked for but not acknowledged. Dead-lettered and superseded commands
// count as well, since neither confirms that the credential is gone. An "ensure" operation or no
// operation never blocks.
bool CustomerDevice::blocksReplacement() const {
  if (credentialState.operation != CredentialOperation::remove) return false;
  switch (credentialState.status) {
    case CredentialCommandStatus::pending:
    case CredentialCommandStatus::processing:
    case CredentialCommandStatus::deadLetter:
    case CredentialCommandStatus::superseded:
      return true;
    default:
      return false;
  }
}

// An acknowledged removal is enough even without revokedAt. Otherwise revokedAt counts only if no
// removal is outstanding: with revokedAt set and "remove" still "pending" the result is false, and
// it becomes true once the status is "acknowledged".
bool CustomerDevice::isRevoked() const {
  if (credentialState.operation == CredentialOperation::remove &&
      credentialState.status == CredentialCommandStatus::acknowledged) {
    return true;
  }
  if (!revokedAt) return false;
  return !blocksReplacement();
}

// A removal that ended as dead letter or superseded may be requested again, even if revokedAt is
// already set. One still pending or processing may not, which avoids a second request while the
// first is under way.
bool CustomerDevice::canRevoke() const {
  const bool removing = credentialState.operation == CredentialOperation::remove;
  const auto status = credentialState.status;
  if (removing && (status == CredentialCommandStatus::deadLetter ||
                   status == CredentialCommandStatus::superseded)) {
    return true;
  }
  if (isRevoked()) return false;
  if (removing && (status == CredentialCommandStatus::pending ||
                   status == CredentialCommandStatus::processing)) {
    return false;
  }
  return true;
}

// Leaves this object unchanged. revokedAt is carried over as it was, yet isRevoked, canRevoke and
// blocksReplacement on the copy follow the new state because they are computed on demand.
CustomerDevice CustomerDevice::withCredentialState(CredentialState state) const {
  CustomerDevice copy = *this;
  copy.credentialState = state;
  return copy;
}

MaintenanceControl MaintenanceControl::fromJson(const Value& value) {
  const StrictMap map = strictMap(value, {"active", "message"});
  MaintenanceControl m;
  m.active = map.boolean("active");
  if (!map.isNull("message")) m.message = map.string("message", {.maxChars = 280});
  return m;
}

CustomerRelease CustomerRelease::fromJson(const Value& value) {
  const StrictMap map = strictMap(value, {"platform", "minimumSupportedVersion",
                                          "recommendedVersion", "compatibility", "maintenance"});
  CustomerRelease r;
  r.minimumSupportedVersion = requiredSemver(map.value("minimumSupportedVersion"));
  r.platform = platformText(map.value("platform"));
  r.recommendedVersion = requiredSemver(map.value("recommendedVersion"));
  r.compatibility = requiredEnum(map.value("compatibility"), kCompatibilities);
  r.maintenance = MaintenanceControl::fromJson(map.value("maintenance"));
  return r;
}

// Unlike the ISO 8601 texts in the other records, this expiry is a whole number of seconds since
// the epoch, and it becomes a UTC time. Zero is refused, and the upper bound limits what reaches
// the date conversion.
CustomerCheckoutSession CustomerCheckoutSession::fromJson(const Value& value) {
  const StrictMap map = strictMap(value, {"url", "expiresAt"});
  const auto url = parseLink(map.value("url"), 1);
  if (!url || !isStripeCheckoutUrl(*url)) invalid();
  const std::int64_t seconds = map.integer("expiresAt", {.min = 1, .max = kMaxExpirySeconds});
  return {*url, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)};
}

// The result carries only the address, which must pass isBillingPortalUrl before it is handed out.
BillingPortalSession BillingPortalSession::fromJson(const Value& value) {
  const StrictMap map = strictMap(value, {"url"});
  const auto url = parseLink(map.value("url"), 0);
  if (!url || !isBillingPortalUrl(*url)) invalid();
  return {*url};
}

BillingPlan BillingPlan::fromJson(const Value& value) {
  // These patterns are static because the string options take them by pointer; they also need
  // compiling only once.
  static const QRegularExpression code = anchoredRegex(QStringLiteral("[a-z][a-z0-9_]{0,63}"));
  static const QRegularExpression currency = anchoredRegex(QStringLiteral("[A-Z]{3}"));
  const StrictMap map = strictMap(value, {"code", "currency", "amountMinor", "interval"});
  BillingPlan plan;
  // Any well-formed code of up to 64 characters passes, not just those in kPlans, so the service
  // can list a plan that checkoutPlanForCode does not recognise.
  plan.code = map.string("code", {.pattern = &code});
  plan.currency = map.string("currency", {.pattern = &currency});
  plan.amountMinor = map.integer("amountMinor", {.min = 0, .max = 999999999});
  plan.interval = map.string("interval");
  if (plan.interval != QLatin1String("month") && plan.interval != QLatin1String("year")) invalid();
  return plan;
}

// "status", "reason" and "pendingCheckout" must be present but may be null, which leaves the
// member empty. One bad plan in the list fails the whole summary instead of being skipped.
BillingSummary BillingSummary::fromJson(const Value& value) {
  static const QRegularExpression status = anchoredRegex(QStringLiteral("[a-z_]{1,64}"));
  const StrictMap map = strictMap(value, {"environment", "canCheckout", "canManage", "plans",
                                          "status", "reason", "pendingCheckout"});
  BillingSummary summary;
  summary.environment = map.string("environment");
  if (summary.environment != QLatin1String("disabled") &&
      summary.environment != QLatin1String("sandbox") &&
      summary.environment != QLatin1String("live")) {
    invalid();
  }
  summary.canCheckout = map.boolean("canCheckout");
  summary.canManage = map.boolean("canManage");
  for (const Value& plan : map.list("plans").items()) {
    summary.plans.push_back(BillingPlan::fromJson(plan));
  }
  if (!map.isNull("status")) summary.status = map.string("status", {.pattern = &status});
  if (!map.isNull("reason")) {
    summary.reason = map.string("reason");
    // Requires lowercase segments that each start with a letter and are joined by single dots, so
    // "billing.not_ready" passes and "billing..x" does not.
    if (!isDottedCode(*summary.reason)) invalid();
  }
  if (!map.isNull("pendingCheckout")) {
    const StrictMap pending = strictMap(map.value("pendingCheckout"), {"planCode", "expiresAt"});
    // Stricter than the plan list above: a pending checkout must name one of the two plans that
    // can be bought, though its expiry may be null.
    const auto plan = checkoutPlanForCode(pending.string("planCode"));
    if (!plan) invalid();
    summary.pendingCheckout = BillingPendingCheckout{*plan, nullableDate(pending, "expiresAt")};
  }
  return summary;
}

// The host must equal the configured one exactly, so a subdomain of it is refused, and so is an
// address without a path.
bool isStripeCheckoutUrl(const QUrl& uri) {
  return isPlainHttps(uri) && uri.host() == QLatin1String(build::kCheckoutHost) &&
         !uri.path().isEmpty();
}

// Accepts the session either in the query or as one path segment: "/p/session?x=1" and
// "/p/session/abc" pass, while "/p/session", "/p/session/" and "/p/session/a/b" do not. A fragment
// is refused in both forms.
bool isBillingPortalUrl(const QUrl& uri) {
  if (!isPlainHttps(uri) || uri.host() != QLatin1String(build::kPortalHost) || uri.hasFragment()) {
    return false;
  }
  static const QRegularExpression session = anchoredRegex(QStringLiteral("/p/session/[^/]+"));
  const QString path = uri.path();
  if (path == QLatin1String("/p/session")) return uri.hasQuery() && !uri.query().isEmpty();
  return matches(session, path);
}

// The length is measured on the percent-encoded form, where one non-ASCII character in the path
// takes several characters. No host is required here, unlike for checkout and portal addresses.
bool isBillingLegalUrl(const QUrl& uri) {
  return codePoints(uri.toString(QUrl::FullyEncoded)) <= kMaxBillingUrlChars && isPlainHttps(uri);
}

std::optional<QUrl> BillingLegalLinks::parse(const QString& text) {
  QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid() || !isBillingLegalUrl(uri)) return std::nullopt;
  return uri;
}

// The build settings are parsed on the first call and the same object is returned afterwards. A
// setting that does not pass parse leaves that link empty instead of throwing, so callers must
// check each one before use.
const BillingLegalLinks& BillingLegalLinks::builtIn() {
  static const BillingLegalLinks links{parse(QString::fromUtf8(build::kTermsUrl)),
                                       parse(QString::fromUtf8(build::kPrivacyUrl))};
  return links;
}

}  // namespace nuvrel::app

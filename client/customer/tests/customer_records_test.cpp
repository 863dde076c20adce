/*
 * Checks which JSON shapes the customer and billing records accept and what they decode to. Small
 * builders produce one valid map per record, and with() and without() change a single key in a
 * copy, so a rejected row points at the one rule it breaks. The tables feed those maps through
 * decodes(), which turns the decoder's exception into a bool and also checks the failure code.
 * Accepted records are then decoded directly where their values or predicates matter.
 */
#include "client/customer/customer_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "client/customer/customer_failure.h"

namespace nuvrel::app {
namespace {

Value json(const std::string& text) { return parseJson(text); }

// Catches CustomerFailure alone, so another exception type escapes and fails the test instead of
// passing as a rejection. A CustomerFailure with the wrong code still returns false, but the
// expectation has by then failed the test.
template <class F>
bool decodes(F factory, const Value& value) {
  try {
    factory(value);
    return true;
  } catch (const CustomerFailure& failure) {
    EXPECT_EQ(failure.code(), "customer.response_invalid");
    return false;
  }
}

// The empty fields are written out as explicit nulls because a missing key is rejected, as the
// "missing null key" row shows. The other entitlement builders start from this map and inherit its
// nulls.
ValueMap noEntitlement() {
  return json(R"({"planCode":null,"source":"none","state":"none","currentPeriodEnd":null,)"
              R"("cancelAtPeriodEnd":false,"graceUntil":null,"issuedAt":null,"expiresAt":null,)"
              R"("deviceLimit":null})")
      .asMap();
}

// A trial that is granted but not yet running: issuedAt, expiresAt and currentPeriodEnd keep the
// nulls of the base map. It has to carry the cancel flag and a device limit of exactly 1 to be
// accepted.
ValueMap pendingTrial() {
  ValueMap m = noEntitlement();
  m.set("planCode", "bounded_trial");
  m.set("source", "trial");
  m.set("state", "enabled");
  m.set("cancelAtPeriodEnd", true);
  m.set("deviceLimit", 1);
  return m;
}

// Leaves expiresAt null on purpose; a paid plan is valid without it, whereas a beta with the same
// gap is not.
ValueMap paid() {
  ValueMap m = noEntitlement();
  m.set("planCode", "personal_monthly_hkd");
  m.set("source", "paid");
  m.set("state", "enabled");
  m.set("issuedAt", "2026-01-01T00:00:00Z");
  m.set("currentPeriodEnd", "2026-02-01T00:00:00Z");
  m.set("deviceLimit", 3);
  return m;
}

// Takes the map by value, so the caller's base stays unchanged and calls can be nested to alter
// several keys.
ValueMap with(ValueMap m, const char* key, Value value) {
  m.set(key, std::move(value));
  return m;
}

// Removes the key entirely, which the decoders treat differently from a key set to null. It
// rebuilds the map from the remaining entries.
ValueMap without(ValueMap m, const char* key) {
  ValueMap out;
  for (const auto& [k, v] : m) {
    if (k != key) out.set(k, v);
  }
  return out;
}

TEST(CustomerEntitlementTest, Shapes) {
  // Has issuedAt but a null expiresAt, so the two beta rows below differ by the expiry alone.
  ValueMap beta = with(with(with(noEntitlement(), "planCode", "approved_beta"), "source", "beta"),
                       "state", "enabled");
  beta.set("issuedAt", "2026-01-01T00:00:00Z");
  struct Case {
    const char* name;
    ValueMap value;
    bool ok;
  };
  // Device limits run from 1 to 3: 0 and 4 fail on either side. The limit must also be an integer
  // in the JSON sense, so 1.0 and 1e0 fail although they equal 1. Unknown extra keys are ignored,
  // but a date without a zone, an unknown state or a flag given as text is refused.
  const std::vector<Case> cases = {
      {"no entitlement", noEntitlement(), true},
      {"no entitlement cancelling", with(noEntitlement(), "cancelAtPeriodEnd", true), false},
      {"pending trial", pendingTrial(), true},
      {"pending trial, two devices", with(pendingTrial(), "deviceLimit", 2), false},
      {"pending trial, not cancelling", with(pendingTrial(), "cancelAtPeriodEnd", false), false},
      {"trial plan paid source", with(pendingTrial(), "source", "paid"), false},
      {"paid without expiry", paid(), true},
      {"beta without expiry", beta, false},
      {"beta with expiry", with(beta, "expiresAt", "2026-03-01T00:00:00Z"), true},
      {"device limit 0", with(paid(), "deviceLimit", 0), false},
      {"device limit 4", with(paid(), "deviceLimit", 4), false},
      {"device limit 1.0", with(paid(), "deviceLimit", 1.0), false},
      {"device limit 1e0", with(paid(), "deviceLimit", json("1e0")), false},
      {"date without zone", with(paid(), "issuedAt", "2026-01-01T00:00:00"), false},
      {"missing null key", without(noEntitlement(), "graceUntil"), false},
      {"extra key", with(paid(), "extra", 1), true},
      {"unknown state", with(paid(), "state", "paused"), false},
      {"cancel flag as text", with(paid(), "cancelAtPeriodEnd", "false"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodes(CustomerEntitlement::fromJson, c.value), c.ok) << c.name;
  }
}

TEST(CustomerEntitlementTest, OffsetGivesTheSameUtcInstantAndPredicates) {
  const auto utc = CustomerEntitlement::fromJson(paid());
  // 08:00 at +08:00 is 00:00 UTC, the same instant paid() uses.
  const auto offset =
      CustomerEntitlement::fromJson(with(paid(), "issuedAt", "2026-01-01T08:00:00+08:00"));
  EXPECT_EQ(offset.issuedAt, utc.issuedAt);
  // QDateTime equality compares instants, not time specs, so the conversion to UTC needs its own
  // check.
  EXPECT_EQ(offset.issuedAt->timeSpec(), Qt::UTC);

  EXPECT_TRUE(CustomerEntitlement::fromJson(noEntitlement()).isExactNoEntitlement());
  EXPECT_FALSE(CustomerEntitlement::fromJson(pendingTrial()).isExactNoEntitlement());
  EXPECT_TRUE(CustomerEntitlement::fromJson(pendingTrial()).isPendingTrial());
  EXPECT_FALSE(utc.isPendingTrial());
}

// The fixed limit is 1000 bytes with a warning at 800; used, remaining and state are passed
// separately so that they can contradict each other.
ValueMap usage(std::int64_t used, std::int64_t remaining, const char* state) {
  ValueMap m =
      json(R"({"periodStart":"2026-01-01T00:00:00Z","periodEnd":"2026-02-01T00:00:00Z",)"
           R"("measuredAt":"2026-01-10T00:00:00Z","limitBytes":1000,"warningAtBytes":800})")
          .asMap();
  m.set("usedBytes", used);
  m.set("remainingBytes", remaining);
  m.set("state", state);
  return m;
}

TEST(CustomerUsageTest, StateAgainstCounters) {
  struct Case {
    const char* name;
    ValueMap value;
    bool ok;
  };
  // The state has to agree with the counters. With these limits 800 used is already a warning and
  // no longer normal, and 1000 used can't be a warning any more. Remaining is the limit less the
  // used bytes, but stays at 0 on overuse, so 1200 used with 0 left is valid. In the negative row
  // -1 and 1001 still add up to 1000, which leaves the sign as the reason for rejection. The
  // warning threshold must lie below the limit, and the period must end after it starts.
  const std::vector<Case> cases = {
      {"normal", usage(100, 900, "normal"), true},
      {"normal at warning", usage(800, 200, "normal"), false},
      {"warning at warning", usage(800, 200, "warning"), true},
      {"warning at limit", usage(1000, 0, "warning"), false},
      {"remaining off by one", usage(100, 899, "normal"), false},
      {"exhausted", usage(1200, 0, "exhausted"), true},
      {"exhausted one left", usage(1000, 1, "exhausted"), false},
      {"negative used", usage(-1, 1001, "normal"), false},
      {"period end = start", with(usage(1, 999, "normal"), "periodEnd", "2026-01-01T00:00:00Z"),
       false},
      {"null measuredAt", with(usage(1, 999, "normal"), "measuredAt", Value()), false},
      {"warning at limit bytes", with(usage(1, 999, "normal"), "warningAtBytes", 1000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(CustomerUsage::fromJson, c.value), c.ok) << c.name;
}

// A null operation pointer becomes a JSON null, which the "none" status in the revocation table
// uses.
ValueMap credential(const char* operation, const char* status) {
  ValueMap m = json(R"({"commandIds":[],"generation":null,"updatedAt":null})").asMap();
  m.set("operation", operation ? Value(operation) : Value());
  m.set("status", status);
  return m;
}

// The display name carries spaces on both sides so that the test can tell whether decoding keeps
// them. The optional model, osVersion and isCurrent keys are left out, which must be accepted.
ValueMap device() {
  ValueMap m =
      json(R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","displayName":" Office ",)"
           R"("platform":"macos","appVersion":"1.0.122","lastSeenAt":null,"revokedAt":null})")
          .asMap();
  m.set("credentialState", credential("ensure", "acknowledged"));
  return m;
}

TEST(CustomerDeviceTest, MetadataAndFields) {
  struct Case {
    const char* name;
    ValueMap value;
    std::optional<std::optional<QString>> model;  // nullopt: fails
  };
  // An explicit std::optional<QString>() fills the outer optional with an empty inner one: the
  // device decodes but has no model. Hardware identifiers such as "iPhone15,2" and the word
  // "unknown" in capitals end up that way, while control characters, blank text and overlong text
  // reject the whole device.
  const std::vector<Case> cases = {
      {"no model", device(), std::optional<QString>()},
      {"null model", with(device(), "model", Value()), std::optional<QString>()},
      {"trimmed model", with(device(), "model", " MacBook Air "), QStringLiteral("MacBook Air")},
      {"mac identifier", with(device(), "model", "MacBookPro18,3"), std::optional<QString>()},
      {"unknown", with(device(), "model", "UNKNOWN"), std::optional<QString>()},
      {"iphone identifier", with(device(), "model", "iPhone15,2"), std::optional<QString>()},
      {"tab", with(device(), "model", "Mac\tBook"), std::nullopt},
      {"delete", with(device(), "model", "Mac\x7f"), std::nullopt},
      {"empty", with(device(), "model", "  "), std::nullopt},
      {"129 chars", with(device(), "model", std::string(129, 'a')), std::nullopt},
      {"os version 65", with(device(), "osVersion", std::string(65, '1')), std::nullopt},
      {"blank name", with(device(), "displayName", "   "), std::nullopt},
      {"upper-case id", with(device(), "deviceId", "0F8FAD5B-D9CB-469F-A165-70867728950E"),
       std::nullopt},
      {"platform linux", with(device(), "platform", "linux"), std::nullopt},
      {"version 1.0", with(device(), "appVersion", "1.0"), std::nullopt},
      {"version 01.0.0", with(device(), "appVersion", "01.0.0"), std::nullopt},
      {"isCurrent text", with(device(), "isCurrent", "true"), std::nullopt},
      {"duplicate command ids",
       with(device(), "credentialState",
            with(credential("ensure", "pending"), "commandIds",
                 json(R"(["0f8fad5b-d9cb-469f-a165-70867728950e",)"
                      R"("0f8fad5b-d9cb-469f-a165-70867728950e"])"))),
       std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.model) {
      EXPECT_FALSE(decodes(CustomerDevice::fromJson, c.value)) << c.name;
      // Skips the direct decode below, which would throw for a device that is meant to be
      // rejected.
      continue;
    }
    const CustomerDevice d = CustomerDevice::fromJson(c.value);
    // The dereference removes the outer optional, so this compares the expected model, or its
    // absence, with the decoded one.
    EXPECT_EQ(d.model, *c.model) << c.name;
  }
  const CustomerDevice d = CustomerDevice::fromJson(device());
  EXPECT_FALSE(d.isCurrent);
  // The display name keeps its outer spaces, unlike the model, which is trimmed. A name made of
  // spaces alone is still refused.
  EXPECT_EQ(d.displayName, QStringLiteral(" Office "));
}

TEST(CustomerDeviceTest, RevokedAndRevocable) {
  struct Case {
    const char* operation;
    const char* status;
    bool revokedAt;
    bool isRevoked;
    bool canRevoke;
  };
  // A removal in progress overrides the date: remove/processing with revokedAt set is neither
  // revoked nor revocable, so a second removal isn't offered meanwhile. Once removal is
  // acknowledged the device counts as revoked even without a date. A dead-lettered removal can be
  // tried again although revokedAt is set, and a superseded one can be too. For
  // ensure/acknowledged the date alone decides.
  const std::vector<Case> cases = {
      {"ensure", "acknowledged", false, false, true}, {"ensure", "acknowledged", true, true, false},
      {"remove", "acknowledged", false, true, false}, {"remove", "pending", false, false, false},
      {"remove", "processing", true, false, false},   {"remove", "dead_letter", true, false, true},
      {"remove", "superseded", false, false, true},   {nullptr, "none", false, false, true},
  };
  for (const auto& c : cases) {
    ValueMap value = with(device(), "credentialState", credential(c.operation, c.status));
    if (c.revokedAt) value.set("revokedAt", "2026-01-02T00:00:00Z");
    const CustomerDevice d = CustomerDevice::fromJson(value);
    EXPECT_EQ(d.isRevoked(), c.isRevoked) << c.status << c.revokedAt;
    EXPECT_EQ(d.canRevoke(), c.canRevoke) << c.status << c.revokedAt;
  }
}

TEST(CustomerReleaseTest, Decodes) {
  const ValueMap release =
      json(R"({"platform":"macos","minimumSupportedVersion":"1.0.0","recommendedVersion":"1.2.3",)"
           R"("compatibility":"upgrade_required","maintenance":{"active":true,"message":null}})")
          .asMap();
  const CustomerRelease r = CustomerRelease::fromJson(release);
  EXPECT_EQ(r.compatibility, ReleaseCompatibility::upgradeRequired);
  EXPECT_TRUE(r.maintenance.active);
  // Replaces the whole maintenance object. The flag is valid, so the message of 281 characters is
  // what gets rejected.
  EXPECT_FALSE(decodes(CustomerRelease::fromJson,
                       with(release, "maintenance",
                            ValueMap{{"active", false}, {"message", std::string(281, 'm')}})));
  EXPECT_FALSE(decodes(CustomerRelease::fromJson, with(release, "compatibility", "unknown")));
}

TEST(CheckoutAndPortalTest, Links) {
  // Takes both fields as Value so that a row can pass the expiry as a number or as text.
  auto checkout = [](Value url, Value expires) {
    return ValueMap{{"url", std::move(url)}, {"expiresAt", std::move(expires)}};
  };
  const std::string good = "https://checkout.stripe.com/c/pay/cs_1";
  struct Case {
    const char* name;
    ValueMap value;
    bool ok;
  };
  // An expiry of 1 is valid, as the port 443 row shows, so in the other rows that use it the link
  // alone causes the rejection. The allowed range ends at kMaxExpirySeconds inclusive. An explicit
  // 443 is the default HTTPS port and passes, while 8443 doesn't. The overlong link has 8228
  // characters.
  const std::vector<Case> checkoutCases = {
      {"good", checkout(good, 1767225600), true},
      {"expiry 0", checkout(good, 0), false},
      {"expiry at max", checkout(good, CustomerCheckoutSession::kMaxExpirySeconds), true},
      {"expiry past max", checkout(good, CustomerCheckoutSession::kMaxExpirySeconds + 1), false},
      {"expiry as text", checkout(good, "1767225600"), false},
      {"port 8443", checkout("https://checkout.stripe.com:8443/c/pay", 1), false},
      {"port 443", checkout("https://checkout.stripe.com:443/c/pay", 1), true},
      {"user info", checkout("https://u@checkout.stripe.com/c/pay", 1), false},
      {"foreign host", checkout("https://checkout.example.com/c/pay", 1), false},
      {"http", checkout("http://checkout.stripe.com/c/pay", 1), false},
      {"empty path", checkout("https://checkout.stripe.com", 1), false},
      {"too long", checkout("https://checkout.stripe.com/" + std::string(8200, 'a'), 1), false},
  };
  for (const auto& c : checkoutCases) {
    EXPECT_EQ(decodes(CustomerCheckoutSession::fromJson, c.value), c.ok) << c.name;
  }
  const auto session = CustomerCheckoutSession::fromJson(checkout(good, 1767225600));
  // The expiry is read as seconds since the epoch; 1767225600 is midnight UTC on 1 January 2026.
  EXPECT_EQ(session.expiresAt, QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));

  struct PortalCase {
    const char* url;
    bool ok;
  };
  // The bare /p/session path needs a query, or else exactly one further segment; a second segment
  // or a fragment is refused.
  const std::vector<PortalCase> portalCases = {
      {"https://billing.stripe.com/p/session?x=1", true},
      {"https://billing.stripe.com/p/session", false},
      {"https://billing.stripe.com/p/session/abc", true},
      {"https://billing.stripe.com/p/session/abc/def", false},
      {"https://billing.stripe.com/p/session/abc#top", false},
      {"https://billing.stripe.com:444/p/session/abc", false},
      {"https://billing.example.com/p/session/abc", false},
  };
  for (const auto& c : portalCases) {
    // The additional "other" key is there to show that unknown keys don't affect portal decoding.
    EXPECT_EQ(decodes(BillingPortalSession::fromJson, ValueMap{{"url", c.url}, {"other", 1}}), c.ok)
        << c.url;
  }
}

TEST(BillingSummaryTest, Decodes) {
  const ValueMap plan = json(R"({"code":"personal_monthly_hkd","currency":"HKD",)"
                             R"("amountMinor":6800,"interval":"month"})")
                            .asMap();
  // Status, reason and pending checkout default to explicit nulls, since leaving out a nullable
  // key such as reason is an error.
  auto summary = [&](ValueMap p, Value pending = Value()) {
    return ValueMap{{"environment", "sandbox"},
                    {"canCheckout", true},
                    {"canManage", false},
                    {"plans", ValueList{std::move(p)}},
                    {"status", Value()},
                    {"reason", Value()},
                    {"pendingCheckout", std::move(pending)}};
  };
  struct Case {
    const char* name;
    ValueMap value;
    bool ok;
  };
  // Plan codes are treated differently by place: an unknown code in the plan list is kept, but a
  // pending checkout must name a plan that can be bought, so bounded_trial fails there.
  const std::vector<Case> cases = {
      {"plain", summary(plan), true},
      {"null pending expiry",
       summary(plan, ValueMap{{"planCode", "personal_annual_hkd"}, {"expiresAt", Value()}}), true},
      {"pending of unknown plan",
       summary(plan, ValueMap{{"planCode", "bounded_trial"}, {"expiresAt", Value()}}), false},
      {"unknown plan code", summary(with(plan, "code", "family_plan")), true},
      {"lower-case currency", summary(with(plan, "currency", "hkd")), false},
      {"a billion minor units", summary(with(plan, "amountMinor", 1000000000)), false},
      {"interval week", summary(with(plan, "interval", "week")), false},
      {"reason not dotted", with(summary(plan), "reason", "Not Allowed"), false},
      {"missing reason", without(summary(plan), "reason"), false},
      {"environment test", with(summary(plan), "environment", "test"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(BillingSummary::fromJson, c.value), c.ok) << c.name;

  const BillingSummary s = BillingSummary::fromJson(
      summary(with(plan, "code", "family_plan"),
              ValueMap{{"planCode", "personal_annual_hkd"}, {"expiresAt", Value()}}));
  // The unknown plan survives decoding and simply maps to no checkout plan, so callers must handle
  // the empty result.
  EXPECT_EQ(s.plans.front().checkoutPlan(), std::nullopt);
  // A null expiry still leaves a pending checkout present, with just its expiresAt empty.
  EXPECT_EQ(s.pendingCheckout, (BillingPendingCheckout{CheckoutPlan::annual, std::nullopt}));
  EXPECT_EQ(BillingPlan::fromJson(plan).checkoutPlan(), CheckoutPlan::monthly);
}

TEST(BillingLinksTest, LegalLinks) {
  EXPECT_TRUE(BillingLegalLinks::builtIn().isConfigured());
  // Naming port 443 explicitly is allowed for HTTPS. The rows below fail on the scheme, the user
  // info and a length of 8219 characters.
  EXPECT_TRUE(BillingLegalLinks::parse(QStringLiteral("https://nuvrel.com:443/terms")));
  EXPECT_FALSE(BillingLegalLinks::parse(QStringLiteral("http://nuvrel.com/terms")));
  EXPECT_FALSE(BillingLegalLinks::parse(QStringLiteral("https://a@nuvrel.com/terms")));
  EXPECT_FALSE(BillingLegalLinks::parse("https://nuvrel.com/" + QString(8200, QLatin1Char('a'))));
  EXPECT_EQ(toString(CheckoutPlan::monthly), QStringLiteral("CheckoutPlan.monthly"));
  EXPECT_EQ(CustomerFailure("billing.unavailable").toString(),
            QStringLiteral("CustomerFailure(billing.unavailable)"));
}

}  // namespace
}  // namespace nuvrel::app

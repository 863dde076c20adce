/*
 * Checks the rules that decide whether a connection may be made and the steps that bring the
 * runtime up. Authorization has three results: true, false for a definite denial, and no value
 * while something is still unknown; a denial wins over unknowns. The watch test follows that
 * result through a fact source and its change listener. The remaining tests cover the order of the
 * restore steps after failures, and how configuration errors and exceptions become failure codes.
 */
#include "client/connection/product_runtime.h"

#include <gtest/gtest.h>

#include "client/connection/product_connection_authorization.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using F = ConnectionAuthorizationFacts;

// Baseline facts that authorize a connection. Tests edit a fresh copy, so a changed result comes
// from the edit.
F allowed() {
  F facts;
  facts.startupSafety = F::StartupSafety::clear;
  facts.signOut = F::SignOut::idle;
  facts.signedIn = true;
  facts.customer = F::Customer::ready;
  facts.usageExhausted = false;
  facts.deviceAccess = F::DeviceAccess::available;
  facts.hasUsableProvision = true;
  return facts;
}

TEST(ProductConnectionAuthorizationTest, DenialsThenUnknownsThenTrue) {
  using Edit = std::function<void(F&)>;
  // The loop at the end of this test refers to entries 4 (signedIn) and 6 (usageExhausted) by
  // position, so inserting or reordering entries means changing those numbers too.
  const std::vector<Edit> denials = {
      [](F& f) { f.startupSafety = F::StartupSafety::shutdownBlocked; },
      [](F& f) { f.startupSafety = F::StartupSafety::startupFailed; },
      [](F& f) { f.signOut = F::SignOut::running; },
      [](F& f) { f.signOut = F::SignOut::pending; },
      [](F& f) { f.signedIn = false; },
      [](F& f) { f.customer = F::Customer::blocked; },
      [](F& f) { f.usageExhausted = true; },
      [](F& f) { f.checkoutAwaitingCredential = true; },
      [](F& f) { f.deviceAccess = F::DeviceAccess::confirmedUnavailable; },
  };
  const std::vector<Edit> unknowns = {
      [](F& f) { f.startupSafety = F::StartupSafety::checking; },
      [](F& f) { f.signOut = F::SignOut::checking; },
      [](F& f) {
        // Being signed out denies by itself, but while an activation is busy the sign-in state may
        // still change, so the answer stays open.
        f.signedIn = false;
        f.activationBusy = true;
      },
      [](F& f) { f.customer = F::Customer::initial; },
      [](F& f) { f.customer = F::Customer::loading; },  // a refresh
      [](F& f) { f.customer = F::Customer::failed; },   // offline
      [](F& f) { f.usageExhausted.reset(); },
      [](F& f) {
        // With no usable provision, a read error leaves device access undecided, whereas
        // confirmedUnavailable is a denial.
        f.hasUsableProvision = false;
        f.deviceAccess = F::DeviceAccess::readError;
      },
  };
  EXPECT_EQ(productConnectionAuthorization(allowed()), true);
  for (std::size_t i = 0; i < unknowns.size(); ++i) {
    F facts = allowed();
    unknowns[i](facts);
    EXPECT_EQ(productConnectionAuthorization(facts), std::nullopt) << "unknown " << i;
  }
  for (std::size_t i = 0; i < denials.size(); ++i) {
    // One denial beside every unknown input still denies.
    F facts = allowed();
    // The edits pile up on one set of facts. The three customer edits overwrite each other, so the
    // customer ends as failed, and signedIn ends as false with activationBusy set.
    for (const auto& unknown : unknowns) unknown(facts);
    // Denial 4 is the signed-out case. With activationBusy left over from the unknowns it would be
    // undecided instead of denied.
    if (i == 4) facts.activationBusy = false;
    if (i == 6) facts.customer = F::Customer::ready;  // exhaustion is read from a ready customer
    denials[i](facts);
    EXPECT_EQ(productConnectionAuthorization(facts), false) << "denial " << i;
  }
}

TEST(ProductConnectionAuthorizationTest, WatchEmitsOnListenAndPerChange) {
  F customer = allowed();
  std::vector<std::function<void()>> listeners;
  // The source reads customer by reference each time it is asked, so editing the variable emits
  // nothing until the stored listener is called.
  AuthorizationFactSource source{[&customer](F& facts) { facts = customer; },
                                 [&listeners](std::function<void()> onChange) {
                                   listeners.push_back(std::move(onChange));
                                   return Subscription([] {});
                                 }};
  std::vector<std::optional<bool>> seen;
  const auto stream = watchProductConnectionAuthorization({source});
  // Listening emits the current result at once, which gives the first true in seen before any
  // change is reported.
  Subscription subscription = stream([&seen](std::optional<bool> value) { seen.push_back(value); });
  customer.customer = F::Customer::loading;
  listeners.front()();
  customer.customer = F::Customer::blocked;
  listeners.front()();
  EXPECT_EQ(seen, (std::vector<std::optional<bool>>{true, std::nullopt, false}));
}

class RestoreRuntimeTest : public nuvrel::test::ManualTimeTest {
 protected:
  // Builds a step that notes its name when it is started and before it fails, so order also shows
  // the steps that failed.
  std::function<Future<void>()> step(const std::string& name, bool fails = false) {
    return [this, name, fails] {
      order.push_back(name);
      if (fails) return Future<void>::failed(StateError(QStringLiteral("failed")));
      return Future<void>::ready();
    };
  }
  std::vector<std::string> order;
};

TEST_F(RestoreRuntimeTest, ThreeOrderings) {
  // A failed signOut neither stops safety nor escapes from restoreRuntime. The last callback
  // returns false here, which lets safety run.
  run(restoreRuntime(step("installation"), step("signOut", true), step("safety"),
                     [] { return false; }));
  EXPECT_EQ(order, (std::vector<std::string>{"installation", "signOut", "safety"}));
  order.clear();
  // With the last callback returning true, safety is skipped although both earlier steps
  // succeeded.
  run(restoreRuntime(step("installation"), step("signOut"), step("safety"), [] { return true; }));
  EXPECT_EQ(order, (std::vector<std::string>{"installation", "signOut"}));
  order.clear();
  // A failed installation skips signOut, but safety still runs.
  run(restoreRuntime(step("installation", true), step("signOut"), step("safety"),
                     [] { return false; }));
  EXPECT_EQ(order, (std::vector<std::string>{"installation", "safety"}));
}

TEST(ProductRuntimeInitialisationTest, ChecksAndMapsFailures) {
  // The tenant text selects what this callback throws, so a single table can cover the exception
  // types as well as the normal result.
  const std::function<QString(const ProductRuntimeConfiguration&)> configured =
      [](const ProductRuntimeConfiguration& c) {
        if (c.serviceTenantId == QLatin1String("not-a-uuid")) throw Failure("auth.invalid_tenant");
        if (c.serviceTenantId == QLatin1String("format")) throw FormatError(QStringLiteral("f"));
        if (c.serviceTenantId == QLatin1String("argument")) {
          throw ArgumentError(QStringLiteral("baseUri"), QStringLiteral("a"));
        }
        return QStringLiteral("configured");
      };
  const std::function<QString(ProductRuntimeFailure)> failure = [](ProductRuntimeFailure f) {
    return codeOf(f);
  };
  const QString tenant = QStringLiteral("0b8f3c2e-6a4d-4e1f-9c7b-2d5a8e3f1c6b");
  const QString resolver = QStringLiteral("https://dns.nuvrel.com/dns-query");
  struct Case {
    QString resolver;
    QString tenant;
    QString expected;
  };
  // In the config_missing and config_invalid rows the tenant would let the callback succeed, so
  // those codes come from checks on the configuration itself. A resolver of blanks counts as
  // missing, like an empty tenant. A query, user info, a space, plain http or a fragment makes the
  // resolver invalid. In the last three rows the type of the exception decides the code: the
  // Failure's own auth.invalid_tenant is replaced.
  const std::vector<Case> cases = {
      {resolver, tenant, QStringLiteral("configured")},
      {QStringLiteral("  "), tenant, QStringLiteral("runtime.config_missing")},
      {resolver, QString(), QStringLiteral("runtime.config_missing")},
      {resolver + QStringLiteral("?x=1"), tenant, QStringLiteral("runtime.config_invalid")},
      {QStringLiteral("https://user@dns.nuvrel.com/"), tenant,
       QStringLiteral("runtime.config_invalid")},
      {QStringLiteral("https://dns.nuvrel.com/a b"), tenant,
       QStringLiteral("runtime.config_invalid")},
      {QStringLiteral("http://dns.nuvrel.com/"), tenant, QStringLiteral("runtime.config_invalid")},
      {QStringLiteral("https://dns.nuvrel.com/#f"), tenant,
       QStringLiteral("runtime.config_invalid")},
      {resolver, QStringLiteral("not-a-uuid"),
       QStringLiteral("runtime.auth_initialization_failed")},
      {resolver, QStringLiteral("format"), QStringLiteral("runtime.format_invalid")},
      {resolver, QStringLiteral("argument"), QStringLiteral("runtime.argument_invalid")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initializeProductRuntime<QString>({c.resolver, c.tenant}, configured, failure),
              c.expected)
        << c.resolver.toStdString() << " " << c.tenant.toStdString();
  }
}

}  // namespace
}  // namespace nuvrel::app

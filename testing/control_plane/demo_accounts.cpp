#include "testing/control_plane/demo_accounts.h"

namespace nuvrel::fake {

void seedDemoState(FakeControlPlane& plane) {
  const QDateTime now = plane.now();
  Entitlement paid = Entitlement::paidMonthly(now);
  // Twelve days into a thirty-day period, a third of the traffic used.
  plane.addAccount(kDemoEmail, paid, Usage::paidPeriod(now.addDays(-12), 96'500'000'000));
  plane.setPaymentCustomer(kDemoEmail, true);
  plane.addAccount(kBlockedEmail, Entitlement::none());

  Node hongKong;
  hongKong.nodeId = QStringLiteral("2b7c9e4a-5d1f-4a8e-9c3b-7f6d5e4c3b2a");
  hongKong.displayName = QStringLiteral("Hong Kong 1");
  hongKong.region = QStringLiteral("hong-kong");
  hongKong.modes = {QStringLiteral("ai"), QStringLiteral("full")};
  hongKong.hostname = QStringLiteral("127.0.0.2");
  plane.addNode(hongKong);

  Node singapore;
  singapore.nodeId = QStringLiteral("8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b");
  singapore.displayName = QStringLiteral("Singapore 1");
  singapore.region = QStringLiteral("singapore");
  singapore.modes = {QStringLiteral("ai"), QStringLiteral("full")};
  singapore.hostname = QStringLiteral("127.0.0.3");
  plane.addNode(singapore);
}

}  // namespace nuvrel::fake

#include "testing/control_plane/demo_accounts.h"

namespace nuvrel::fake {

namespace {

// Fixed ids, so that a node chosen in one run is still there in the next.
Node demoNode(QString id, QString name, QString region, QString address) {
  Node node;
  node.nodeId = std::move(id);
  node.displayName = std::move(name);
  node.region = std::move(region);
  node.modes = {QStringLiteral("ai"), QStringLiteral("full")};
  node.hostname = std::move(address);
  return node;
}

}  // namespace

void seedDemoState(FakeControlPlane& plane) {
  const QDateTime now = plane.now();
  Entitlement paid = Entitlement::paidMonthly(now);
  // Twelve days into a thirty-day period, a third of the traffic used.
  plane.addAccount(kDemoEmail, paid, Usage::paidPeriod(now.addDays(-12), 96'500'000'000));
  plane.setPaymentCustomer(kDemoEmail, true);
  plane.addAccount(kBlockedEmail, Entitlement::none());

  plane.addNode(demoNode(QStringLiteral("2b7c9e4a-5d1f-4a8e-9c3b-7f6d5e4c3b2a"),
                         QStringLiteral("Hong Kong 1"), QStringLiteral("hong-kong"),
                         QStringLiteral("127.0.0.2")));
  plane.addNode(demoNode(QStringLiteral("8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"),
                         QStringLiteral("Singapore 1"), QStringLiteral("singapore"),
                         QStringLiteral("127.0.0.3")));
}

}  // namespace nuvrel::fake

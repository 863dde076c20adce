#pragma once

// Why the customer state blocks the account, and which trial or paid access issue it has; the
// screens show both, so they share this one definition with the customer holder.
namespace nuvrel::app {

enum class CustomerBlockReason { maintenance, upgradeRequired, entitlement };
enum class ConnectionAccessIssue {
  trialIneligible,
  trialEnded,
  trialExhausted,
  paidEnded,
  paidExhausted
};

}  // namespace nuvrel::app

// What the customer cubit's sources share: the status rules, the failure codes, the flight
// slots and the timed billing step. Only those sources include this header.
#pragma once

#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/timeout.h"
#include "client/customer/customer_cubit.h"
#include "client/customer/customer_failure.h"

namespace nuvrel::app::customer_cubit_internal {

using std::chrono::milliseconds;

// Grace counts as live, so an account in grace keeps its ready status.
inline bool isLive(const CustomerEntitlement& e) {
  return e.state == EntitlementState::enabled || e.state == EntitlementState::grace;
}

// An acknowledged removal no longer counts as removing, and neither does a pending `ensure`.
inline bool isRemoving(const CredentialState& c) {
  return c.operation == CredentialOperation::remove &&
         (c.status == CredentialCommandStatus::pending ||
          c.status == CredentialCommandStatus::processing);
}

// The code a failure shows: a CustomerFailure's own, else `fallback`.
inline QString customerCode(const std::exception_ptr& failure, const char* fallback) {
  // Rethrowing is how the type inside an exception_ptr is found. The pointer must not be null,
  // since rethrowing a null one is undefined.
  try {
    std::rethrow_exception(failure);
  } catch (const CustomerFailure& f) {
    return QString::fromStdString(f.code());
  } catch (...) {
  }
  return QString::fromLatin1(fallback);
}

// Handlers are tried in order, so a timeout gets its own code even if its type is also a Failure.
// Exceptions outside both types become "unknown".
inline QString eventCode(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    return QStringLiteral("diagnostic.timeout");
  } catch (const Failure& f) {
    return QString::fromStdString(f.code());
  } catch (...) {
  }
  return QStringLiteral("unknown");
}

// Status and reason from the release gate and the entitlement.
inline std::pair<CustomerAccessStatus, std::optional<CustomerBlockReason>> derive(
    const CustomerRelease& release, bool trialIneligible,
    const std::optional<CustomerEntitlement>& entitlement) {
  // The order of the tests is the precedence: active maintenance blocks an account with a live
  // entitlement, and the reason given is maintenance, even if an upgrade is required too.
  if (release.maintenance.active) {
    return {CustomerAccessStatus::blocked, CustomerBlockReason::maintenance};
  }
  if (release.compatibility == ReleaseCompatibility::upgradeRequired) {
    return {CustomerAccessStatus::blocked, CustomerBlockReason::upgradeRequired};
  }
  if (trialIneligible) return {CustomerAccessStatus::blocked, CustomerBlockReason::entitlement};
  if (entitlement && isLive(*entitlement)) return {CustomerAccessStatus::ready, std::nullopt};
  return {CustomerAccessStatus::blocked, CustomerBlockReason::entitlement};
}

// A re-read entitlement decides a ready or entitlement-blocked status; any other status (and
// the block reason of a ready one) stays.
inline void applyEntitlementStatus(CustomerState& state, const CustomerEntitlement& entitlement) {
  const bool entitlementBlocked = state.status == CustomerAccessStatus::blocked &&
                                  state.blockReason == CustomerBlockReason::entitlement;
  // An account blocked for maintenance leaves here unchanged, so a live entitlement cannot lift
  // that block.
  if (state.status != CustomerAccessStatus::ready && !entitlementBlocked) return;
  if (isLive(entitlement)) {
    state.status = CustomerAccessStatus::ready;
  } else {
    state.status = CustomerAccessStatus::blocked;
    state.blockReason = CustomerBlockReason::entitlement;
  }
}

// Keeps `work` in `slot` until it ends (unless a newer flight took the slot).
template <class Owner>
Future<void> keepFlight(Owner* owner, std::optional<Future<void>>& slot, std::uint64_t& slotId,
                        std::uint64_t id, Future<void> work, LifetimeToken alive,
                        std::function<void()> onEnd = {}) {
  (void)owner;
  // Finished work is not stored, so the next caller starts new work instead of joining an old
  // result. `onEnd` still runs.
  if (work.isReady()) {
    if (onEnd) onEnd();
    return work;
  }
  slot = work;
  slotId = id;
  // `slot` and `slotId` are held by reference and must live as long as the owner behind `alive`,
  // which is why the token is tested first. If flight 8 has replaced flight 7, the end of 7 finds
  // the id changed, leaves the slot alone and skips `onEnd`.
  work.then([&slot, &slotId, id, alive, onEnd](const Future<void>&) {
    if (!alive.isAlive() || slotId != id) return;
    slot.reset();
    slotId = 0;
    if (onEnd) onEnd();
  });
  return work;
}

}  // namespace nuvrel::app::customer_cubit_internal

namespace nuvrel::app {

using namespace customer_cubit_internal;

// Wraps one billing call in a "started" event and an outcome event. A failure is recorded and
// rethrown with its type intact; a success is recorded only if the checkout generation has not
// moved.
template <class T>
Future<T> CustomerCubit::billingStep(QString phase, std::function<Future<T>()> work) {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t generation = checkoutGeneration_;
  recordBilling(phase, QStringLiteral("ok"), QStringLiteral("started"));
  const auto started = scheduler_.now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<milliseconds>(scheduler_.now() - started).count();
  };
  std::exception_ptr failure;
  // An optional cannot hold void, so a bool stands in for it. For other types the optional spares
  // T a default constructor.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    // Called inside the try block, so a throw before any future exists is recorded as a failure
    // too.
    Future<T> running = work();
    if constexpr (std::is_void_v<T>) {
      co_await alive.guard(running);
      result = true;
    } else {
      result.emplace(co_await alive.guard(running));
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    recordBilling(phase, eventCode(failure), QStringLiteral("failed"), elapsed());
    std::rethrow_exception(failure);
  }
  if (generation == checkoutGeneration_) {
    bool succeeded = true;
    // A step that returns false is recorded as "failed" with the code "ok", unlike an exception,
    // which carries its own code.
    if constexpr (std::is_same_v<T, bool>) succeeded = *result;
    recordBilling(phase, QStringLiteral("ok"),
                  succeeded ? QStringLiteral("succeeded") : QStringLiteral("failed"), elapsed());
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace nuvrel::app

// The device list and the device removals of CustomerCubit, with their reconciliation.
#include <algorithm>

#include "client/customer/customer_cubit_internal.h"

namespace nuvrel::app {

// ---------------------------------------------------------------------------------------
// Devices.

Future<void> CustomerCubit::refreshDevices(bool requireFreshRead) {
  const LifetimeToken alive = guard_.token();
  Future<std::exception_ptr> read = requestDevices(requireFreshRead);
  // A failed read does not throw here: requestDevices hands the failure back as a value, which is
  // dropped. The failure shows up as devicesErrorCode in the state.
  co_await alive.guard(read);
}

// Yields null for success, or the failure as a value. A plain request joins the read in
// deviceRead_; a fresh one is chained behind it, so the two do not overlap. An invalidated account
// gets null at once.
Future<std::exception_ptr> CustomerCubit::requestDevices(bool requireFreshRead) {
  if (accountInvalidated_) return Future<std::exception_ptr>::ready(nullptr);
  if (deviceRead_ && !requireFreshRead) return *deviceRead_;
  const std::uint64_t id = ++deviceReadId_;
  Future<std::exception_ptr> read = runDeviceRead(deviceRead_);
  if (read.isReady()) return read;
  deviceRead_ = read;
  // The token is tested first because the cubit may be gone. With read 1 pending and fresh read 2
  // chained behind it, the end of read 1 finds deviceReadId_ at 2 and leaves the slot to read 2.
  read.then([this, id, alive = guard_.token()](const Future<std::exception_ptr>&) {
    if (alive.isAlive() && deviceReadId_ == id) deviceRead_.reset();
  });
  return read;
}

Future<std::exception_ptr> CustomerCubit::runDeviceRead(
    std::optional<Future<std::exception_ptr>> previous) {
  const LifetimeToken alive = guard_.token();
  if (previous) co_await alive.guard(*previous);
  // Taken after the wait for the previous read. A removal that changes the list during that wait
  // would otherwise make this read count as stale before it has started.
  const std::uint64_t listGeneration = deviceListGeneration_;
  change({.isDevicesRefreshing = true});
  try {
    Future<std::vector<CustomerDevice>> read = repository_.devicesForAccount();
    std::vector<CustomerDevice> devices = co_await alive.guard(read);
    // If the generation was 3 at the start and a removal has made it 4, the answer may still show
    // the old device and is dropped.
    if (listGeneration == deviceListGeneration_) {
      change(
          {.devices = std::move(devices), .isDevicesRefreshing = false, .clearDevicesError = true});
    }
    co_return nullptr;
  } catch (const OwnerGoneError&) {
    // OwnerGoneError has to get past the catch-all below, which writes to the cubit. Several
    // coroutines below use the same pair of handlers.
    throw;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (listGeneration != deviceListGeneration_) co_return nullptr;
    change({.isDevicesRefreshing = false, .devicesErrorCode = eventCode(failure)});
    co_return failure;
  }
}

// The bump makes a read in flight drop its answer, and the emptied slot keeps the next request
// from joining or waiting for it.
void CustomerCubit::retireDeviceReads() {
  ++deviceListGeneration_;
  pendingFailure_.reset();
  deviceRead_.reset();
  deviceReadId_ = 0;
}

// Sets revokingDeviceId, the mark that admits one removal at a time, and returns the generation
// the later steps must still match. Errors of other devices stay.
std::uint64_t CustomerCubit::beginDeviceRemoval(const QString& deviceId) {
  std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
  errors.erase(deviceId);
  change({.revokingDeviceId = deviceId, .deviceRemovalErrorCodes = errors, .clearError = true});
  return removalGeneration_;
}

void CustomerCubit::recordDeviceRemovalFailure(const QString& deviceId, const QString& code,
                                               std::uint64_t generation,
                                               std::optional<std::vector<CustomerDevice>> devices) {
  // A late failure is dropped once the generation has moved, for example after a timeout that has
  // already written its own error and released the mark.
  if (generation != removalGeneration_ || isClosed()) return;
  std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
  errors[deviceId] = code;
  change({.devices = std::move(devices),
          .deviceRemovalErrorCodes = errors,
          .clearRevokingDevice = true});
}

// The work may go on after kRemovalLimit, so a timeout retires it by bumping removalGeneration_. A
// removal begun at 4 leaves 5 behind, and the late work then finds 4 != 5 and ends with false.
// Other exceptions pass to the caller.
Future<bool> CustomerCubit::withDeviceRemovalTimeout(QString deviceId, std::uint64_t generation,
                                                     Future<bool> work) {
  const LifetimeToken alive = guard_.token();
  Future<bool> limited = withTimeout(scheduler_, work, kRemovalLimit);
  try {
    co_return co_await alive.guard(limited);
  } catch (const TimeoutError&) {
  }
  if (generation == removalGeneration_ && !isClosed()) {
    ++removalGeneration_;
    std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
    errors[deviceId] = QStringLiteral("customer.unavailable");
    change({.deviceRemovalErrorCodes = errors, .clearRevokingDevice = true});
  }
  co_return false;
}

Future<bool> CustomerCubit::revokeDevice(QString deviceId) {
  if (state().revokingDeviceId) return Future<bool>::ready(false);
  for (const CustomerDevice& device : state().devices) {
    // A device already being removed gets no second revoke command; the pending one is polled
    // instead.
    if (device.deviceId == deviceId && isRemoving(device.credentialState)) {
      return reconcileDeviceRemoval(deviceId);
    }
  }
  const std::uint64_t generation = beginDeviceRemoval(deviceId);
  return withDeviceRemovalTimeout(deviceId, generation, runRevoke(deviceId, generation));
}

// The id is taken by value, as a reference could dangle while the coroutine is suspended. The
// returned credential state goes into the list before polling starts, so the device shows as
// removing in the meantime if that is what the repository reported.
Future<bool> CustomerCubit::runRevoke(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    Future<CredentialState> revoke = repository_.revokeDevice(deviceId);
    const CredentialState credential = co_await alive.guard(revoke);
    if (generation != removalGeneration_) co_return false;
    std::vector<CustomerDevice> devices = state().devices;
    for (CustomerDevice& device : devices) {
      if (device.deviceId == deviceId) device = device.withCredentialState(credential);
    }
    // A list read begun before the command can still carry the earlier credential state; the bump
    // discards it.
    ++deviceListGeneration_;
    change({.devices = std::move(devices), .clearDevicesError = true});
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    recordDeviceRemovalFailure(
        deviceId, customerCode(std::current_exception(), "customer.unavailable"), generation);
    co_return false;
  }
  Future<bool> polled = pollDeviceRemoval(deviceId, generation);
  co_return co_await alive.guard(polled);
}

// A removal still pending or processing leads to another read, up to kRemovalReads; an
// acknowledged one takes the device off the list and yields true; other states are stored on the
// device with an error. The generation is tested again after each await, because a timeout may
// have retired this poll.
Future<bool> CustomerCubit::pollDeviceRemoval(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    for (int read = 1; read <= kRemovalReads; ++read) {
      Future<CredentialState> next = repository_.credentialStateForDevice(deviceId);
      const CredentialState credential = co_await alive.guard(next);
      if (generation != removalGeneration_ || isClosed()) co_return false;
      if (isRemoving(credential)) {
        if (read < kRemovalReads) {
          Future<void> pause = scheduler_.delay(kRemovalPause);
          co_await alive.guard(pause);
          if (generation != removalGeneration_ || isClosed()) co_return false;
        }
        continue;
      }
      if (credential.operation == CredentialOperation::remove &&
          credential.status == CredentialCommandStatus::acknowledged) {
        const std::uint64_t listGeneration = deviceListGeneration_;
        // The current list is the fallback: a failed re-read does not undo a removal that is
        // already acknowledged.
        std::vector<CustomerDevice> devices = state().devices;
        try {
          Future<std::vector<CustomerDevice>> reread = repository_.devicesForAccount();
          std::vector<CustomerDevice> fresh = co_await alive.guard(reread);
          if (listGeneration == deviceListGeneration_) devices = std::move(fresh);
        } catch (const OwnerGoneError&) {
          throw;
        } catch (...) {
        }
        if (generation != removalGeneration_ || isClosed()) co_return false;
        if (listGeneration != deviceListGeneration_) devices = state().devices;
        // Even a fresh list may still contain the device, so it is erased from whichever list was
        // chosen.
        std::erase_if(devices, [&](const CustomerDevice& d) { return d.deviceId == deviceId; });
        ++deviceListGeneration_;
        std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
        errors.erase(deviceId);
        change({.devices = std::move(devices),
                .deviceRemovalErrorCodes = errors,
                .clearRevokingDevice = true});
        co_return true;
      }
      std::vector<CustomerDevice> devices = state().devices;
      for (CustomerDevice& device : devices) {
        if (device.deviceId == deviceId) device = device.withCredentialState(credential);
      }
      recordDeviceRemovalFailure(deviceId, QStringLiteral("customer.device_removal_failed"),
                                 generation, std::move(devices));
      co_return false;
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    recordDeviceRemovalFailure(
        deviceId, customerCode(std::current_exception(), "customer.unavailable"), generation);
    co_return false;
  }
  // The reads ran out with the command still under way. The mark is released without an error
  // code, and reconcileDeviceRemoval can resume the polling later.
  if (generation == removalGeneration_) change({.clearRevokingDevice = true});
  co_return false;
}

// Sends the command without polling. True means the repository call succeeded, not that the
// removal was acknowledged, and the device list stays as it was.
Future<bool> CustomerCubit::submitOwnDeviceRemoval(QString deviceId) {
  if (state().revokingDeviceId) return Future<bool>::ready(false);
  const std::uint64_t generation = beginDeviceRemoval(deviceId);
  return runOwnRemoval(std::move(deviceId), generation);
}

Future<bool> CustomerCubit::runOwnRemoval(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    Future<CredentialState> revoke = repository_.revokeDevice(deviceId);
    co_await alive.guard(revoke);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    recordDeviceRemovalFailure(
        deviceId, customerCode(std::current_exception(), "customer.unavailable"), generation);
    co_return false;
  }
  if (generation != removalGeneration_ || isClosed()) co_return false;
  change({.clearRevokingDevice = true});
  co_return true;
}

Future<bool> CustomerCubit::reconcileDeviceRemoval(QString deviceId) {
  if (state().revokingDeviceId) return Future<bool>::ready(false);
  // `found` points into the state's list, so it is used before beginDeviceRemoval changes the
  // state.
  const auto found = std::find_if(state().devices.begin(), state().devices.end(),
                                  [&](const CustomerDevice& d) { return d.deviceId == deviceId; });
  if (found == state().devices.end() || !isRemoving(found->credentialState)) {
    return Future<bool>::ready(false);
  }
  const std::uint64_t generation = beginDeviceRemoval(deviceId);
  return withDeviceRemovalTimeout(deviceId, generation, pollDeviceRemoval(deviceId, generation));
}

Future<void> CustomerCubit::reconcileDeviceRemovals() { return runReconcileRemovals(); }

Future<void> CustomerCubit::runReconcileRemovals() {
  const LifetimeToken alive = guard_.token();
  // Ids are collected first, because a reconciliation can replace the device list while a loop
  // over it is suspended.
  std::vector<QString> removing;
  for (const CustomerDevice& device : state().devices) {
    if (isRemoving(device.credentialState)) removing.push_back(device.deviceId);
  }
  for (const QString& deviceId : removing) {
    if (state().revokingDeviceId) co_return;
    Future<bool> reconciled = reconcileDeviceRemoval(deviceId);
    co_await alive.guard(reconciled);
  }
}

Future<bool> CustomerCubit::reconcileProtectedConnection(QString deviceId) {
  return runReconcileProtected(std::move(deviceId), checkoutGeneration_);
}

// True needs a live paid or trial entitlement, usage that is not exhausted and, without the native
// runtime, an acknowledged `ensure` credential. The generation dates from the call, so a checkout
// change during the reads discards the result.
Future<bool> CustomerCubit::runReconcileProtected(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    Future<CustomerEntitlement> entitlementRead = repository_.entitlementForAccount();
    const CustomerEntitlement entitlement = co_await alive.guard(entitlementRead);
    Future<CustomerUsage> usageRead = repository_.usageForAccount();
    const CustomerUsage usage = co_await alive.guard(usageRead);
    if (!usesNativeRuntime_) {
      Future<CredentialState> credentialRead = repository_.credentialStateForDevice(deviceId);
      const CredentialState credential = co_await alive.guard(credentialRead);
      const bool ready = credential.operation == CredentialOperation::ensure &&
                         credential.status == CredentialCommandStatus::acknowledged;
      if (!ready) {
        if (isCurrent(generation) && (credential.status == CredentialCommandStatus::pending ||
                                      credential.status == CredentialCommandStatus::processing)) {
          change({.checkoutStatus = CustomerCheckoutStatus::awaitingCredential,
                  .checkoutErrorCode = QStringLiteral("billing.credential_pending")});
        }
        co_return false;
      }
    }
    const bool connectable = isLive(entitlement) &&
                             (entitlement.source == EntitlementSource::paid ||
                              entitlement.source == EntitlementSource::trial) &&
                             usage.state != CustomerUsageState::exhausted;
    if (!connectable || !isCurrent(generation)) co_return false;
    CustomerState next = state().copyWith({.status = CustomerAccessStatus::ready,
                                           .entitlement = entitlement,
                                           .usage = usage,
                                           .clearUsageError = true,
                                           .clearError = true});
    publish(std::move(next));
    // The account is published as ready even when a device read failure is pending; that failure
    // just turns the result to false.
    co_return !pendingFailure_.has_value();
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

}  // namespace nuvrel::app

/*
 * Test doubles for the account, subscription, device, lifecycle and update holders: an action is
 * recorded for the test to inspect, and no real work is done. Calls that return a future mostly
 * hand out one kept in a member the test can reach, while the lifecycle save is finished by the
 * time it returns. That save is also the one override here that changes the holder's state. Log
 * entries are plain strings, so a changed wording breaks the tests that compare them.
 */
#pragma once

#include <QStringList>
#include <deque>

#include "client/presentation/account/account_views.h"
#include "client/presentation/account/subscription_views.h"
#include "client/presentation/settings/settings_sheet.h"
#include "testing/screens/fake_holders.h"

namespace nuvrel::app::testing {

class FakeAccount final : public FakeHolderBase<view::AccountHolder, view::AccountState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  // The result of `add` is dropped, because the interface gives the caller nothing to wait on.
  void refreshUsage() override { calls.add("refreshUsage"); }
  void refreshBilling() override { calls.add("refreshBilling"); }
  void recordBilling(const QString& phase) override { phases << phase; }

  QStringList phases;
  PendingCalls calls;
};

// The billing side of the customer holder; the payment check answers when the test says.
class FakeSubscription final
    : public FakeHolderBase<view::SubscriptionHolder, view::SubscriptionState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  void refreshSubscription() override { log << QStringLiteral("refresh"); }
  void manageSubscription() override { log << QStringLiteral("manage"); }
  // A missing id is logged as "-", so no id with the monthly plan gives "start - monthly". A plan
  // other than monthly is logged as annual.
  void startTrialUpgrade(const std::optional<QString>& id, view::CheckoutPlan plan) override {
    log << QStringLiteral("start %1 %2")
               .arg(id.value_or(QStringLiteral("-")), plan == view::CheckoutPlan::monthly
                                                          ? QStringLiteral("monthly")
                                                          : QStringLiteral("annual"));
  }
  void cancelPendingCheckout(const std::optional<QString>& id) override {
    log << QStringLiteral("cancel ") + id.value_or(QStringLiteral("-"));
  }
  Future<void> checkPaymentConfirmation(const std::optional<QString>& id) override {
    log << QStringLiteral("check ") + id.value_or(QStringLiteral("-"));
    // The id goes to `log` alone; checks for different ids share the name "check" here.
    return checks.add("check");
  }

  QStringList log;
  PendingCalls checks;
};

// The device side of the customer holder; removals answer when the test says.
class FakeDeviceList final : public FakeHolderBase<view::DeviceListHolder, view::DeviceListState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  void reconcileDeviceRemovals() override { log << QStringLiteral("reconcileAll"); }
  void refreshDevices() override { log << QStringLiteral("refresh"); }
  Future<bool> revokeDevice(const QString& id) override { return answer("revoke " + id); }
  Future<bool> reconcileDeviceRemoval(const QString& id) override {
    return answer("reconcile " + id);
  }
  Future<bool> submitOwnDeviceRemoval(const QString& id) override {
    return answer("submitOwn " + id);
  }

  QStringList log;
  // One completer per removal call, in call order. Indexes differ from `log`, which also holds
  // refreshes: after refreshDevices() and revokeDevice("a"), log[1] belongs to pending[0].
  std::deque<Completer<bool>> pending;

 private:
  Future<bool> answer(const QString& entry) {
    log << entry;
    pending.emplace_back();
    return pending.back().future();
  }
};

// The lifecycle holder: a save succeeds, or fails keeping the old value with its message.
class FakeLifecycle final : public FakeHolderBase<view::LifecycleHolder, view::LifecycleState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> setStatusBarTraffic(bool value) override {
    update([&](view::LifecycleState& s) {
      if (failSaves) {
        s.errorMessageId = QStringLiteral("lifecycleSaveFailed");
      } else {
        s.statusBarTraffic = value;
        // Clears the message an earlier failed save left in the state.
        s.errorMessageId.reset();
      }
    });
    // Ready after a failed save too, so the caller learns of the failure from the state alone.
    return Future<void>::ready();
  }
  // Read at each save, so it applies until the test resets it.
  bool failSaves = false;
};

// The update holder: records the calls and changes nothing on its own.
class FakeAppUpdates final : public FakeHolderBase<view::AppUpdateHolder, view::AppUpdateState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> checkOnSettingsEntry() override { return calls.add("checkOnSettingsEntry"); }
  Future<void> refreshStatus() override { return calls.add("refreshStatus"); }
  Future<void> probeForUpdates() override { return calls.add("probeForUpdates"); }
  Future<void> beginUpdate() override { return calls.add("beginUpdate"); }
  Future<void> recheckSkippedVersion() override { return calls.add("recheckSkippedVersion"); }

  PendingCalls calls;
};

}  // namespace nuvrel::app::testing

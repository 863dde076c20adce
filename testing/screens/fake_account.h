#pragma once

#include <QStringList>
#include <deque>

#include "client/presentation/account/account_views.h"
#include "testing/screens/fake_holders.h"

namespace nuvrel::app::testing {

class FakeAccount final : public FakeHolderBase<view::AccountHolder, view::AccountState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  void refreshUsage() override { calls.add("refreshUsage"); }
  void refreshBilling() override { calls.add("refreshBilling"); }
  void recordBilling(const QString& phase) override { phases << phase; }

  QStringList phases;
  PendingCalls calls;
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
  std::deque<Completer<bool>> pending;

 private:
  Future<bool> answer(const QString& entry) {
    log << entry;
    pending.emplace_back();
    return pending.back().future();
  }
};

}  // namespace nuvrel::app::testing

#pragma once

#include <QStringList>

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

}  // namespace nuvrel::app::testing

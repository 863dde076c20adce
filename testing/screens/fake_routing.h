#pragma once

#include <QSet>
#include <deque>
#include <vector>

#include "client/presentation/routing/routing_management_sheet.h"
#include "testing/screens/fake_holders.h"

namespace nuvrel::app::testing {

// The routing catalogue holder of the routing sheet; saves answer when the test says.
class FakeSheetCatalog final
    : public FakeHolderBase<RoutingCatalogSheetHolder, RoutingCatalogSheetState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> load() override { return calls.add("load"); }
  Future<bool> save(QSet<QString> packIds) override {
    saved.push_back(packIds);
    saves.emplace_back();
    return saves.back().future();
  }
  PendingCalls calls;
  std::vector<QSet<QString>> saved;
  std::deque<Completer<bool>> saves;
};

}  // namespace nuvrel::app::testing

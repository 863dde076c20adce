#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/async/single_flight.h"
#include "client/connection/connection_records.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

struct GuestNodeCatalogState {
  std::optional<GuestNodeInventory> inventory;
  std::optional<QString> selectedNodeId;
  bool hasExplicitSelection = false;
  bool isLoading = false;
  std::optional<QString> errorCode;
  friend bool operator==(const GuestNodeCatalogState&, const GuestNodeCatalogState&) = default;
};

// The public node list shown before sign-in, with the visitor's choice.
class GuestNodeCatalogCubit final : public Cubit<GuestNodeCatalogState> {
 public:
  using PublicNodes = std::function<Future<GuestNodeInventory>()>;

  static constexpr int kRetries = 2;
  static constexpr std::chrono::milliseconds kRetryDelay{1000};

  explicit GuestNodeCatalogCubit(PublicNodes publicNodes,
                                 Scheduler& scheduler = Scheduler::defaultScheduler());

  // Single flight. Retries a list the service could not give, twice, a second apart, until
  // one list has been loaded.
  Future<void> load();
  void selectNode(const QString& nodeId);
  void clearSelection();

 private:
  Future<void> loadOnce();
  GuestNodeCatalogState withInventory(GuestNodeInventory inventory) const;

  PublicNodes publicNodes_;
  Scheduler& scheduler_;
  SingleFlight<void> flight_;
  bool loadedOnce_ = false;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

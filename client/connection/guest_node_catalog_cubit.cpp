/*
 * Keeps the public node list and the visitor's choice in one published state. load() joins callers
 * into a single run of loadOnce(), which fetches the list, retries an early failure and publishes
 * either the new list or an error code. withInventory() reconciles the choice with each new list,
 * and selectNode() accepts only a node that the current list marks selectable.
 */
#include "client/connection/guest_node_catalog_cubit.h"

namespace nuvrel::app {

namespace {

bool isSelectable(const GuestNodeInventory& inventory, const QString& nodeId) {
  const GuestNodeSummary* node = inventory.find(nodeId);
  return node != nullptr && node->selectable;
}

}  // namespace

GuestNodeCatalogCubit::GuestNodeCatalogCubit(PublicNodes publicNodes, Scheduler& scheduler)
    : Cubit(GuestNodeCatalogState{}), publicNodes_(std::move(publicNodes)), scheduler_(scheduler) {}

Future<void> GuestNodeCatalogCubit::load() {
  return flight_.run([this] { return loadOnce(); });
}

Future<void> GuestNodeCatalogCubit::loadOnce() {
  const LifetimeToken alive = guard_.token();
  GuestNodeCatalogState loading = state();
  loading.isLoading = true;
  loading.errorCode.reset();
  emit(loading);
  int retries = 0;
  while (true) {
    std::optional<QString> code;
    try {
      GuestNodeInventory inventory = co_await alive.guard(publicNodes_());
      loadedOnce_ = true;
      emit(withInventory(std::move(inventory)));
      co_return;
    } catch (const OwnerGoneError&) {
      throw;
    } catch (const Failure& failure) {
      code = QString::fromStdString(failure.code());
    } catch (...) {
      code = QStringLiteral("connection.unavailable");
    }
    // With kRetries at 2, an unavailable service is asked three times, with a 1000 ms pause after
    // the first and second failure. Once a list has loaded, a later failure is published at once
    // and the old list stays in the state. The wait sits here because C++ does not allow co_await
    // inside a catch handler.
    if (*code == QLatin1String("connection.unavailable") && retries < kRetries && !loadedOnce_) {
      ++retries;
      co_await alive.guard(scheduler_.delay(kRetryDelay));
      continue;
    }
    GuestNodeCatalogState failed = state();
    failed.isLoading = false;
    failed.errorCode = code;
    emit(failed);
    co_return;
  }
}

GuestNodeCatalogState GuestNodeCatalogCubit::withInventory(GuestNodeInventory inventory) const {
  GuestNodeCatalogState next = state();
  next.isLoading = false;
  next.errorCode.reset();
  // A choice that is still selectable is kept with its explicit flag; otherwise the suggestion, if
  // selectable, replaces it.
  if (!next.selectedNodeId || !isSelectable(inventory, *next.selectedNodeId)) {
    const bool suggested =
        inventory.suggestedNodeId && isSelectable(inventory, *inventory.suggestedNodeId);
    next.selectedNodeId = suggested ? inventory.suggestedNodeId : std::nullopt;
    next.hasExplicitSelection = false;
  }
  next.inventory = std::move(inventory);
  return next;
}

void GuestNodeCatalogCubit::selectNode(const QString& nodeId) {
  if (!state().inventory || !isSelectable(*state().inventory, nodeId)) return;
  GuestNodeCatalogState next = state();
  next.selectedNodeId = nodeId;
  next.hasExplicitSelection = true;
  next.errorCode.reset();
  emit(next);
}

void GuestNodeCatalogCubit::clearSelection() {
  if (!state().selectedNodeId) return;
  GuestNodeCatalogState next = state();
  next.selectedNodeId.reset();
  next.hasExplicitSelection = false;
  emit(next);
}

}  // namespace nuvrel::app

/*
 * Publishes the routing catalog with the chosen optional packs and carries that state through
 * loading, source updates, saving and clearing. A load or a clear raises generation_, and a load
 * or update that resumes with an older number ends without emitting. The busy flag separates the
 * rest: a source update is dropped while it is set, and a save does not start. OwnerGoneError is
 * rethrown ahead of each catch-all, so it ends the coroutine instead of becoming a failed state.
 */
#include "client/connection/routing_catalog_cubit.h"

#include <algorithm>

namespace nuvrel::app {

namespace {

const QStringList& googleParts() {
  static const QStringList parts{QStringLiteral("gmail"), QStringLiteral("google-account"),
                                 QStringLiteral("google-drive"), QStringLiteral("google-maps"),
                                 QStringLiteral("google-search")};
  return parts;
}

}  // namespace

std::vector<RoutingPackEntry> RoutingCatalogState::entries() const {
  std::vector<RoutingPackEntry> list;
  if (!catalog) return list;
  const bool hasGoogle = catalog->find(QStringLiteral("google")) != nullptr;
  for (const RoutingPack& pack : catalog->packs) {
    // With packs google, gmail and video the list is google, video; without the google pack, gmail
    // is listed like the others.
    if (hasGoogle && googleParts().contains(pack.packId)) continue;
    list.push_back({pack.displayName, pack.mandatory, pack.packId});
  }
  return list;
}

std::unique_ptr<RoutingCatalogCubit> RoutingCatalogCubit::native(
    EditTest editTest, NativeRoutingPreferences& preferences, NativeRoutingCatalogSource& source) {
  return std::make_unique<RoutingCatalogCubit>(std::move(editTest), preferences, source);
}

RoutingCatalogCubit::RoutingCatalogCubit(EditTest editTest, NativeRoutingPreferences& preferences,
                                         NativeRoutingCatalogSource& source)
    : Cubit(RoutingCatalogState{}),
      editTest_(std::move(editTest)),
      preferences_(preferences),
      source_(source) {
  // The update runs under the current generation without raising it, so it cancels nothing, while
  // a load or clear that begins during its preference read makes it give up.
  updates_ = source_.updates([this](const RoutingCatalog& catalog) {
    if (state().busy || isClosed()) return;
    applyUpdate(catalog, generation_);
  });
}

void RoutingCatalogCubit::setUpdateRecoveryCancellation(UpdateRecoveryCancellation hook) {
  cancelUpdateRecovery_ = std::move(hook);
}

bool RoutingCatalogCubit::canEdit() const {
  // A kept catalog is not enough: after a failed read, editing stays blocked until a later load or
  // update succeeds.
  return editTest_() && state().catalog.has_value() && !state().busy && !state().loadFailed;
}

// The number is raised before the work starts. With two overlapping loads numbered 1 and 2, the
// first finds 1 != 2 on resuming and leaves the state to the second.
Future<void> RoutingCatalogCubit::load() { return loadGeneration(++generation_); }

Future<void> RoutingCatalogCubit::loadGeneration(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  RoutingCatalogState loading = state();
  loading.busy = true;
  emit(loading);
  std::optional<RoutingCatalog> catalog;
  QStringList enabled;
  try {
    catalog = co_await alive.guard(source_.load());
    enabled = co_await alive.guard(preferences_.readForCatalog(*catalog));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // Both reads count as one: a catalog whose preferences cannot be read is dropped too, so a new
    // catalog is not paired with the old choices.
    catalog.reset();
  }
  if (generation != generation_) co_return;
  RoutingCatalogState next = state();
  next.busy = false;
  if (catalog) {
    next.catalog = std::move(catalog);
    next.enabledPackIds = std::move(enabled);
    next.loadFailed = false;
    next.messageKey.reset();
  } else {
    next.loadFailed = true;
    next.messageKey = QStringLiteral("catalogReadFailed");
  }
  emit(next);
}

Future<void> RoutingCatalogCubit::applyUpdate(RoutingCatalog catalog, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  std::optional<QStringList> enabled;
  try {
    enabled = co_await alive.guard(preferences_.readForCatalog(catalog));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  // The busy test is needed beside the generation, because a save may have begun during the read
  // and a save does not raise the number.
  if (generation != generation_ || state().busy) co_return;
  RoutingCatalogState next = state();
  if (enabled) {
    next.catalog = std::move(catalog);
    next.enabledPackIds = std::move(*enabled);
    next.loadFailed = false;
  } else {
    next.loadFailed = true;
    next.messageKey = QStringLiteral("catalogReadFailed");
  }
  emit(next);
}

Future<bool> RoutingCatalogCubit::save(QStringList ids) {
  if (!canEdit()) return Future<bool>::ready(false);
  return saveChoices(std::move(ids));
}

Future<bool> RoutingCatalogCubit::saveChoices(QStringList ids) {
  const LifetimeToken alive = guard_.token();
  if (cancelUpdateRecovery_) {
    try {
      co_await alive.guard(cancelUpdateRecovery_());
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      // Saving the choice does not depend on the recovery being cancelled.
    }
  }
  // Read after the hook has finished, since the state may have changed during that wait and the
  // catalog may be gone.
  const RoutingCatalogState previous = state();
  if (!previous.catalog) co_return false;
  // Mandatory and unknown ids fall out here. With m mandatory, {b, m, a, b} is stored as {a, b},
  // which keeps enabledPackIds sorted.
  ids.removeIf([&](const QString& id) { return !previous.catalog->isOptionalPack(id); });
  ids.sort();
  ids.removeDuplicates();
  // Built from the state before the save, so a refused write shows the earlier choice again.
  RoutingCatalogState failed = previous;
  failed.busy = false;
  failed.messageKey = QStringLiteral("saveChoicesFailed");
  // A selection that cannot render would fail every connect.
  if (!previous.catalog->fitsWith(ids)) {
    emit(failed);
    co_return false;
  }
  RoutingCatalogState saving = previous;
  saving.busy = true;
  emit(saving);
  bool saved = true;
  try {
    co_await alive.guard(preferences_.writeSelection(ids));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    saved = false;
  }
  if (!saved) {
    emit(failed);
    co_return false;
  }
  RoutingCatalogState done = state();
  done.busy = false;
  done.enabledPackIds = ids;
  done.messageKey = QStringLiteral("savedNextConnection");
  emit(done);
  co_return true;
}

void RoutingCatalogCubit::clear() {
  ++generation_;
  emit(RoutingCatalogState{});
}

void RoutingCatalogCubit::close() {
  // The subscription is dropped before the base closes, so that no source update reaches a closed
  // cubit.
  updates_ = {};
  Cubit::close();
}

}  // namespace nuvrel::app

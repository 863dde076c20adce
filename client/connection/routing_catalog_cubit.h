#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/subscription.h"
#include "client/connection/native_routing_catalog_source.h"
#include "client/connection/native_routing_preferences.h"
#include "client/connection/routing_catalog.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

struct RoutingPackEntry {
  QString displayName;
  bool mandatory = false;
  QString packId;
  friend bool operator==(const RoutingPackEntry&, const RoutingPackEntry&) = default;
};

struct RoutingCatalogState {
  std::optional<RoutingCatalog> catalog;
  // The enabled optional packs, sorted.
  QStringList enabledPackIds;
  // While the catalog loads and while choices are saved.
  bool busy = false;
  bool loadFailed = false;
  // "catalogReadFailed", "savedNextConnection" or "saveChoicesFailed".
  std::optional<QString> messageKey;

  // The packs as the card lists them: with a "google" pack, its five parts are left out.
  std::vector<RoutingPackEntry> entries() const;
  friend bool operator==(const RoutingCatalogState&, const RoutingCatalogState&) = default;
};

// The routing catalog and the user's optional packs for the routing sheet and the connect gate.
class RoutingCatalogCubit final : public Cubit<RoutingCatalogState> {
 public:
  // Whether the tunnel allows editing now (disconnected, tunnel control not busy).
  using EditTest = std::function<bool()>;
  using UpdateRecoveryCancellation = std::function<Future<void>()>;

  static std::unique_ptr<RoutingCatalogCubit> native(EditTest editTest,
                                                     NativeRoutingPreferences& preferences,
                                                     NativeRoutingCatalogSource& source);
  RoutingCatalogCubit(EditTest editTest, NativeRoutingPreferences& preferences,
                      NativeRoutingCatalogSource& source);

  // Installed once the update recovery exists; save() runs it first.
  void setUpdateRecoveryCancellation(UpdateRecoveryCancellation hook);

  // A newer load makes an older one give up; a failure keeps the previous catalog.
  Future<void> load();
  // Keeps only optional packs of the catalog. False (and nothing stored) when editing is not
  // allowed, when the selection would not fit the configuration, or when the store refuses.
  Future<bool> save(QStringList ids);
  bool canEdit() const;
  bool canConnect() const { return !state().busy; }
  // Back to the initial state; the stored selection is kept.
  void clear();
  void close() override;

 private:
  Future<void> loadGeneration(std::uint64_t generation);
  Future<bool> saveChoices(QStringList ids);
  Future<void> applyUpdate(RoutingCatalog catalog, std::uint64_t generation);

  EditTest editTest_;
  NativeRoutingPreferences& preferences_;
  NativeRoutingCatalogSource& source_;
  UpdateRecoveryCancellation cancelUpdateRecovery_;
  std::uint64_t generation_ = 0;
  Subscription updates_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

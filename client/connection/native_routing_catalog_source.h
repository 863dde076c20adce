#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "base/async/broadcast_stream.h"
#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/async/single_flight.h"
#include "client/connection/routing_catalog.h"
#include "client/platform/preferences_store.h"

namespace nuvrel::app {

// The best routing catalog among the shipped one, the cached one and the last fetched one.
class NativeRoutingCatalogSource {
 public:
  using TextSource = std::function<Future<QString>()>;
  using CachedRead = std::function<Future<std::optional<QString>>()>;
  using CachedWrite = std::function<Future<void>(QString text)>;
  using UpdateCallback = std::function<void(const RoutingCatalog&)>;

  static constexpr const char* kCacheKey = "native-routing-catalog-v1";
  static constexpr const char* kAssetPath = ":/assets/routing/catalog.json";
  static constexpr std::chrono::milliseconds kRefreshWait{5000};

  NativeRoutingCatalogSource(TextSource asset, TextSource fetch, CachedRead cachedRead,
                             CachedWrite cachedWrite,
                             Scheduler& scheduler = Scheduler::defaultScheduler());

  // Single flight: fetches, and caches and broadcasts a catalog newer than the best known.
  // Fetch and validation failures are swallowed; a failed cache write still broadcasts.
  Future<void> refresh();
  // The highest revision among the valid candidates (ties: fetched, cached, shipped), after
  // waiting up to 5 s for a running refresh. "connection.catalog_unavailable" when none is.
  Future<RoutingCatalog> load();
  [[nodiscard]] Subscription updates(UpdateCallback onUpdate);

  // The shipped catalog from the application's resources.
  static TextSource resourceAsset(QString path = QString::fromLatin1(kAssetPath));
  // The cache under "native-routing-catalog-v1"; a refused write fails with the state error
  // "Catalog save failed".
  static CachedRead cacheReader(PreferencesStore& store);
  static CachedWrite cacheWriter(PreferencesStore& store);

 private:
  Future<void> refreshOnce();
  // Cached, then shipped: each valid one, in that order.
  Future<std::vector<RoutingCatalog>> storedCandidates();

  TextSource asset_;
  TextSource fetch_;
  CachedRead cachedRead_;
  CachedWrite cachedWrite_;
  Scheduler& scheduler_;
  std::optional<RoutingCatalog> fetched_;
  SingleFlight<void> refreshFlight_;
  BroadcastStream<RoutingCatalog> updates_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

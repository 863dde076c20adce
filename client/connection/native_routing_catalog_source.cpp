/*
 * Picks the routing catalog with the highest revision among a fetched, a cached and a shipped
 * copy. A refresh decodes the fetched text and, when it beats the copies at hand, keeps it in
 * memory, writes it to the cache and then tells the subscribers. load chooses afresh from the same
 * copies on each call. Waits go through the lifetime guard, whose OwnerGoneError must get past the
 * handlers that swallow other failures.
 */
#include "client/connection/native_routing_catalog_source.h"

#include <QFile>

#include "base/async/timeout.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

namespace {

std::optional<RoutingCatalog> parsed(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  try {
    return decodeRoutingCatalog(*text);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

template <class T>
Future<std::optional<T>> orNone(Future<T> work) {
  try {
    co_return co_await work;
  } catch (...) {
    co_return std::nullopt;
  }
}

// A false from the store becomes an exception, so a refused save fails like any other write.
Future<void> writeCache(Future<bool> write) {
  const bool written = co_await write;
  if (!written) throw StateError(QStringLiteral("Catalog save failed"));
}

}  // namespace

NativeRoutingCatalogSource::NativeRoutingCatalogSource(TextSource asset, TextSource fetch,
                                                       CachedRead cachedRead,
                                                       CachedWrite cachedWrite,
                                                       Scheduler& scheduler)
    : asset_(std::move(asset)),
      fetch_(std::move(fetch)),
      cachedRead_(std::move(cachedRead)),
      cachedWrite_(std::move(cachedWrite)),
      scheduler_(scheduler) {}

Subscription NativeRoutingCatalogSource::updates(UpdateCallback onUpdate) {
  return updates_.subscribe(std::move(onUpdate));
}

Future<std::vector<RoutingCatalog>> NativeRoutingCatalogSource::storedCandidates() {
  const LifetimeToken alive = guard_.token();
  std::vector<RoutingCatalog> candidates;
  // The guard wraps orNone, not the reverse, or orNone would swallow OwnerGoneError too. A failed
  // read and an empty cache both end as no candidate.
  std::optional<std::optional<QString>> cached = co_await alive.guard(orNone(cachedRead_()));
  if (auto catalog = parsed(cached.value_or(std::nullopt))) candidates.push_back(*catalog);
  std::optional<QString> shipped = co_await alive.guard(orNone(asset_()));
  if (auto catalog = parsed(shipped)) candidates.push_back(*catalog);
  co_return candidates;
}

Future<void> NativeRoutingCatalogSource::refresh() {
  return refreshFlight_.run([this] { return refreshOnce(); });
}

Future<void> NativeRoutingCatalogSource::refreshOnce() {
  const LifetimeToken alive = guard_.token();
  const std::optional<QString> text = co_await alive.guard(orNone(fetch_()));
  const std::optional<RoutingCatalog> remote = parsed(text);
  if (!remote) co_return;
  // Starting at 0 means a first catalog needs revision 1 or more. With cached 7 and shipped 5, a
  // fetched 7 is dropped and an 8 is taken.
  std::int64_t best = fetched_ ? fetched_->revision : 0;
  const std::vector<RoutingCatalog> known = co_await alive.guard(storedCandidates());
  for (const RoutingCatalog& catalog : known) best = std::max(best, catalog.revision);
  if (remote->revision <= best) co_return;
  // Set before the write, so load finds the new catalog even when the cache refuses it.
  fetched_ = remote;
  try {
    co_await alive.guard(cachedWrite_(*text));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // The newer catalog is still in use for this run.
  }
  updates_.emit(*remote);
}

Future<RoutingCatalog> NativeRoutingCatalogSource::load() {
  const LifetimeToken alive = guard_.token();
  // Joins a refresh in progress but does not start one; a timeout or failure falls through to the
  // copies at hand. refreshOnce must not await load, which would wait on that same refresh.
  if (refreshFlight_.isRunning()) {
    try {
      co_await alive.guard(withTimeout(scheduler_, refresh(), kRefreshWait));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
  }
  std::vector<RoutingCatalog> candidates;
  if (fetched_) candidates.push_back(*fetched_);
  std::vector<RoutingCatalog> stored = co_await alive.guard(storedCandidates());
  for (RoutingCatalog& catalog : stored) candidates.push_back(std::move(catalog));
  if (candidates.empty()) throw NativeConnectionFailure("connection.catalog_unavailable");
  // The first of the highest revision: candidates are in tie order already.
  const RoutingCatalog* best = &candidates.front();
  // Only a strictly higher revision replaces the pick: fetched 8, cached 9 and shipped 9 give the
  // cached one.
  for (const RoutingCatalog& candidate : candidates) {
    if (candidate.revision > best->revision) best = &candidate;
  }
  co_return *best;
}

NativeRoutingCatalogSource::TextSource NativeRoutingCatalogSource::resourceAsset(QString path) {
  // The file is read anew on each call, and the returned future is already finished.
  return [path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      return Future<QString>::failed(StateError(QStringLiteral("Catalog asset unavailable")));
    }
    return Future<QString>::ready(QString::fromUtf8(file.readAll()));
  };
}

NativeRoutingCatalogSource::CachedRead NativeRoutingCatalogSource::cacheReader(
    PreferencesStore& store) {
  // The store is captured by reference, here and in cacheWriter, so it must outlive the returned
  // function.
  return [&store] { return store.getString(QString::fromLatin1(kCacheKey)); };
}

NativeRoutingCatalogSource::CachedWrite NativeRoutingCatalogSource::cacheWriter(
    PreferencesStore& store) {
  return [&store](QString text) {
    return writeCache(store.setString(QString::fromLatin1(kCacheKey), std::move(text)));
  };
}

}  // namespace nuvrel::app

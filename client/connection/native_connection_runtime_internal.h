// What the native connection runtime's sources share: the failure and ownership rules, the
// stored record's key, the route rules of a routing selection and the runtime's own records.
// Only those sources include this header.
#pragma once

#include <QString>
#include <QStringList>
#include <algorithm>
#include <string>
#include <utility>

#include "client/connection/native_connection_runtime.h"
#include "client/connection/routing_catalog_cubit.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app::native_connection_runtime_internal {

[[noreturn]] inline void fail(std::string code) { throw NativeConnectionFailure(std::move(code)); }

inline QString text(const std::string& value) { return QString::fromStdString(value); }

inline bool isOpaque(const ConnectionSession& session) {
  return session.idToken.startsWith(QLatin1String("n3."));
}

// The session owns the intent: same user, and its token key names the intent's tenant and
// session.
inline bool owns(const ConnectionSession& session, const NativeConnectionIntent& intent) {
  const auto key = sessionTokenKey(session);
  return key && session.userId == intent.userId && key->tenantId == intent.tenantId &&
         key->sessionId == intent.sessionId;
}

// A failure of any kind, as the code a settlement or a stop reports.
template <class T>
Future<T> orFail(Future<T> work, const char* code) {
  try {
    co_return co_await work;
  } catch (const NativeConnectionFailure&) {
    throw;
  } catch (...) {
    fail(code);
  }
}

inline const QString& recordKey() {
  static const QString key = QString::fromLatin1(NativeConnectionRuntime::kRecordKey);
  return key;
}

inline Future<bool> ignoreFailure(Future<bool> work) {
  try {
    co_return co_await work;
  } catch (...) {
    co_return false;
  }
}

// The mandatory packs and the selected optional ones, as route rules.
inline TunnelRoutingPolicy routingOf(const RoutingCatalog& catalog, const QStringList& selection) {
  TunnelRoutingPolicy routing;
  routing.catalogRevision = catalog.revision;
  for (const RoutingPack& pack : catalog.packs) {
    if (!pack.mandatory && !selection.contains(pack.packId)) continue;
    routing.selectedPackIds.append(pack.packId);
    routing.rules.push_back(
        {pack.packId, pack.exactHosts, pack.domainSuffixes, TunnelRouteAction::proxy});
  }
  routing.selectedPackIds.sort();
  routing.selectedPackIds.removeDuplicates();
  return routing;
}

// A selected pack the routing sheet does not list (a part hidden by its umbrella pack) must
// not be dropped silently.
inline void requireEntries(const RoutingCatalog& catalog, const QStringList& selection) {
  RoutingCatalogState state;
  state.catalog = catalog;
  const auto entries = state.entries();
  for (const QString& id : selection) {
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.packId == id && !entry.mandatory;
    });
    if (!listed) fail("routing.selection_unavailable");
  }
}

}  // namespace nuvrel::app::native_connection_runtime_internal

namespace nuvrel::app {

using namespace native_connection_runtime_internal;

struct NativeConnectionRuntime::Prepared {
  NativeConnectionIntent intent;
  TunnelProfile profile;
  TunnelCredentials credentials;
  QString routingKey;
  std::uint64_t generation = 0;
};

struct NativeConnectionRuntime::Installed {
  NativeConnectionIntent intent;
  QString digest;
  QString routingKey;
  bool verified = false;
};

// The background give-up of one stopped connection. The host part is idempotent and the
// control-plane stop is sent with the same stop key, so a failed give-up is started again
// from the part that failed.
struct NativeConnectionRuntime::GiveUp {
  NativeConnectionIntent intent;
  bool ownedBySession = true;
  bool hostDone = false;
  // False for a prepared connection the host never recorded: no queue entry to complete.
  bool queuedOnHost = true;
  Future<void> running;
};

struct NativeConnectionRuntime::Owner {
  ConnectionSession session;
  SessionTokenKey key;
};

}  // namespace nuvrel::app

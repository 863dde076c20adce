#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "client/connection/connection_records.h"
#include "client/connection/native_connection_gateway.h"
#include "client/connection/native_connection_preferences.h"
#include "client/diagnostics/connection_events.h"

namespace nuvrel::app {

// What the bootstrap cannot see itself when it picks the node: the runtime's remembered
// choice and the node of the host's install record when that record belongs to this session
// and device.
struct BootstrapSelectionContext {
  std::optional<QString> rememberedNodeId;
  std::optional<QString> installedNodeId;
};

// Loads or registers this device and its nodes: session, installation id, token, register,
// nodes, then the node selection; each failure names its stage.
class NativeConnectionBootstrap {
 public:
  using SessionReader = std::function<Future<std::optional<ConnectionSession>>()>;
  // Yields the identity token; fails with the account failure of a missing or spent session.
  using IdTokenCheck = std::function<Future<QString>()>;
  using Counter = std::function<std::uint64_t()>;
  using SelectionContextProvider =
      std::function<Future<BootstrapSelectionContext>(ConnectionSession, QString deviceId)>;

  NativeConnectionBootstrap(NativeConnectionGateway& gateway,
                            NativeConnectionPreferences& preferences, SessionReader sessionReader,
                            IdTokenCheck idTokenCheck, QString platform, QString appVersion,
                            QString deviceName, Counter networkGeneration,
                            ConnectionEvents& events = ConnectionEvents::instance());

  // Installed by the connection runtime once it exists; until then the suggested node, then
  // the first selectable one, is chosen.
  void setSelectionContextProvider(SelectionContextProvider provider);
  // The runtime generation: concurrent loads of one generation share one result.
  void setGenerationSource(Counter generation);

  // A new enrollment object on every completed load. Retried once, whole, when a request
  // found the service unavailable and the network changed meanwhile.
  Future<SharedEnrollment> load();

  // The selection rule on its own: remembered, installed, suggested (when selectable), first
  // selectable, none.
  static std::optional<NativeNodeSummary> selectNode(const NativeNodeInventory& inventory,
                                                     const BootstrapSelectionContext& context);

 private:
  Future<SharedEnrollment> loadWithRetry();
  Future<SharedEnrollment> loadOnce();

  NativeConnectionGateway& gateway_;
  NativeConnectionPreferences& preferences_;
  SessionReader sessionReader_;
  IdTokenCheck idTokenCheck_;
  QString platform_;
  QString appVersion_;
  QString deviceName_;
  Counter networkGeneration_;
  ConnectionEvents& events_;
  SelectionContextProvider selectionContext_;
  Counter generation_;
  std::optional<std::pair<std::uint64_t, Future<SharedEnrollment>>> pending_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/connection/connection_records.h"
#include "client/connection/macos_sing_box_tunnel_engine.h"
#include "client/connection/native_connection_bootstrap.h"
#include "client/connection/native_connection_gateway.h"
#include "client/connection/native_connection_platform.h"
#include "client/connection/routing_catalog.h"
#include "client/platform/preferences_store.h"
#include "packages/tunnel_domain/tunnel_profile.h"

namespace nuvrel::app {

// What a rebuild needs to know of the connection it replaces.
struct NativeRebuildContext {
  NativeConnectionIntent intent;
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
  QString nodeId;
  QString routingKey;
  std::uint64_t generation = 0;
  friend bool operator==(const NativeRebuildContext&, const NativeRebuildContext&) = default;
};

// The answer of an adoption attempt.
struct NativeRestoreOutcome {
  enum class Kind { adopted, notAdopted, unknown };
  Kind kind = Kind::unknown;
  std::optional<QString> nodeId;  // adopted only
  bool hadRecord = false;         // notAdopted only

  static NativeRestoreOutcome adopted(QString nodeId) { return {Kind::adopted, nodeId, true}; }
  static NativeRestoreOutcome notAdopted(bool hadRecord) {
    return {Kind::notAdopted, std::nullopt, hadRecord};
  }
  static NativeRestoreOutcome unknown() { return {}; }
  friend bool operator==(const NativeRestoreOutcome&, const NativeRestoreOutcome&) = default;
};

// The client's note of what it installed, kept because the host journal holds no routing
// information and "same mode and routing" must survive a restart.
struct InstalledConnectionRecord {
  QString operationId;
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
  QString nodeId;
  QString routingKey;

  QString toJson() const;
  // Strict: exactly the four keys with their patterns; none for anything else.
  static std::optional<InstalledConnectionRecord> fromJson(const QString& text);
  friend bool operator==(const InstalledConnectionRecord&,
                         const InstalledConnectionRecord&) = default;
};

// Lower-case hex SHA-256 of {"catalogRevision":n,"packIds":[sorted ids]}.
QString routingKeyOf(std::int64_t catalogRevision, QStringList packIds);

// Prepares connections on the control plane, installs and starts them through the host, reuses
// or adopts an existing one, and gives connections up (local stop, host retirement,
// control-plane stop). Every failure is a NativeConnectionFailure.
class NativeConnectionRuntime {
 public:
  using SessionReader = NativeConnectionBootstrap::SessionReader;
  using IdTokenCheck = NativeConnectionBootstrap::IdTokenCheck;
  using CatalogLoad = std::function<Future<RoutingCatalog>()>;
  // The stored optional packs for the catalog the source loads now.
  using RoutingSelection = std::function<Future<QStringList>()>;
  using InstallationIdSource = std::function<Future<std::optional<QString>>()>;
  using Adopt = std::function<Future<std::optional<bool>>(TunnelRoutingMode mode, QString digest)>;
  using IsCurrent = std::function<bool()>;
  using LocalStopResult = MacOsSingBoxTunnelEngine::LocalStopResult;
  using StartRequest = MacOsSingBoxTunnelEngine::NativeStartRequest;

  // What the runtime reaches beyond the bootstrap and the host.
  struct Seams {
    NativeConnectionGateway& gateway;
    SessionReader sessionReader;
    IdTokenCheck idTokenCheck;
    InstallationIdSource installationId;
    PreferencesStore& store;
  };

  static constexpr const char* kRecordKey = "native-installed-connection-v1";
  static constexpr std::chrono::milliseconds kPrepareDeadline{30000};
  static constexpr std::chrono::milliseconds kInstallWindow{30000};
  static constexpr std::chrono::milliseconds kStartWindow{30000};
  static constexpr std::chrono::milliseconds kStopWindow{75000};
  static constexpr std::chrono::milliseconds kRepeatInterval{1000};
  static constexpr std::chrono::milliseconds kControlPlaneStopDeadline{75000};
  static constexpr std::chrono::milliseconds kDrainStopDeadline{10000};
  static constexpr std::chrono::milliseconds kSignOutWait{5000};
  static constexpr std::size_t kRetirementQueueLimit = 32;

  // `resolver` is the DNS-over-HTTPS address of the product runtime configuration. Installs the
  // bootstrap's selection context and generation source.
  NativeConnectionRuntime(NativeConnectionBootstrap& bootstrap,
                          NativeConnectionPlatform& nativePlatform, QString resolver,
                          CatalogLoad catalogSource, RoutingSelection routingSelection, Seams seams,
                          Scheduler& scheduler = Scheduler::defaultScheduler());
  ~NativeConnectionRuntime();
  NativeConnectionRuntime(const NativeConnectionRuntime&) = delete;
  NativeConnectionRuntime& operator=(const NativeConnectionRuntime&) = delete;

  std::uint64_t generation() const noexcept { return generation_; }

  // Prepares a connection for `mode` within 30 s. With a rebuild, its node is used and
  // `rebuildIsCurrent` is asked after every await.
  Future<void> prepare(TunnelRoutingMode mode, std::optional<NativeRebuildContext> rebuild = {},
                       IsCurrent rebuildIsCurrent = {});
  // The prepared material; "connection.not_prepared" without one.
  Future<TunnelProfile> profile();
  Future<TunnelCredentials> credentials();

  // The engine's start: installs the prepared connection and starts it.
  Future<void> start(StartRequest request);
  // The engine's local stop. A full stop (not pauseOnly) then gives the connection up in the
  // background.
  Future<LocalStopResult> stopLocally(bool pauseOnly);
  // Restarts the install when it still fits mode, node, revision and routing; its digest.
  Future<std::optional<QString>> startInstalled(TunnelRoutingMode mode);
  Future<NativeRestoreOutcome> restoreExisting(TunnelRoutingMode mode, Adopt adopt);
  // Marks the install verified when the host still reports its material.
  Future<bool> confirmConnected(std::function<bool()> isConnected);
  // A new enrollment with `nodeId` selected; gives up an install of another node first.
  Future<SharedEnrollment> selectNode(QString nodeId);
  // The bootstrap's load, kept as the enrollment that preparations use.
  Future<SharedEnrollment> loadEnrollment();

  std::optional<NativeRebuildContext> captureRebuildContext(
      std::optional<NativeRebuildContext> previous = {});
  Future<void> completeRebuild(NativeRebuildContext context);
  Future<void> persistRebuildCancellation(NativeRebuildContext context);
  // Abandons preparation in flight and drops the prepared connection.
  void invalidate();
  // After a sign-out: also forgets the account's enrollment and node choice, so the next
  // account enrolls and chooses afresh.
  void forgetEnrollment();
  std::optional<QString> installedNode() const;

  // The host part of the give-up of whatever the journal holds, each call waiting at most
  // 5 s. True only when the journal answers null; never fails.
  Future<bool> retireForSignOut();
  // Retires the session's queued installs on the control plane (unless opaque) and completes
  // them on the host; "connection.stop_pending" otherwise.
  Future<void> drainRetirements(ConnectionSession session);

  // Whether a give-up is still running or failed (for the tests and the composition root).
  bool hasOutstandingSettlement() const;

 private:
  struct Prepared;
  struct Installed;
  struct GiveUp;
  struct Owner;

  static std::unique_ptr<Prepared> makePrepared(NativeConnectionIntent intent,
                                                TunnelProfile profile,
                                                TunnelCredentials credentials, QString routingKey,
                                                std::uint64_t generation);
  static std::unique_ptr<Installed> makeInstalled(NativeConnectionIntent intent, QString digest,
                                                  QString routingKey, bool verified);

  Future<void> prepareBody(TunnelRoutingMode mode, std::optional<NativeRebuildContext> rebuild,
                           IsCurrent rebuildIsCurrent);
  Future<void> awaitSettlement(Scheduler::Clock::time_point deadline);
  Future<void> startBody(StartRequest request);
  Future<LocalStopResult> stopLocallyBody(bool pauseOnly);
  Future<std::optional<QString>> startInstalledBody(TunnelRoutingMode mode);
  Future<NativeRestoreOutcome> restoreBody(TunnelRoutingMode mode, Adopt adopt);
  Future<SharedEnrollment> selectNodeBody(QString nodeId);
  Future<bool> retireForSignOutBody();
  Future<void> drainBody(ConnectionSession session);

  // Calls while they answer false, every second, until `window` after the first call.
  Future<bool> repeatWhileFalse(std::function<Future<bool>()> call,
                                std::chrono::milliseconds window, IsCurrent isCurrent = {});
  // Persist stop, then the stop under the retry rule; "connection.local_stop_required".
  Future<void> stopOnHost(NativeConnectionIntent intent);
  // Starts (or restarts from the part that failed) the background give-up of `intent`.
  void beginGiveUp(NativeConnectionIntent intent, bool ownedBySession);
  Future<void> runGiveUp(std::shared_ptr<GiveUp> giveUp);
  Future<void> retireOnHost(NativeConnectionIntent intent);
  Future<void> stopOnControlPlane(NativeConnectionIntent intent, bool queuedOnHost = true);
  // The give-up of a prepared connection whose install failed: stopped at the service.
  Future<void> abandonUninstalled(NativeConnectionIntent intent);
  // The token for a give-up's control-plane calls; none when no session may send them.
  Future<std::optional<QString>> giveUpToken(NativeConnectionIntent intent);
  Future<void> drainOwnedRetirements(ConnectionSession session, bool required);
  Future<void> forgetRecordOf(QString operationId);

  Future<Owner> currentOwner();
  // The stored session; none when there is none or it cannot be read.
  Future<std::optional<ConnectionSession>> storedSession();
  Future<QString> currentRoutingKey();
  Future<SharedEnrollment> currentEnrollment();
  std::optional<QString> selectedNodeId() const;
  Future<std::optional<InstalledConnectionRecord>> readRecord();
  Future<BootstrapSelectionContext> selectionContext(ConnectionSession session, QString deviceId);

  NativeConnectionBootstrap& bootstrap_;
  NativeConnectionPlatform& platform_;
  QString resolver_;
  CatalogLoad catalogSource_;
  RoutingSelection routingSelection_;
  Seams seams_;
  Scheduler& scheduler_;

  std::uint64_t generation_ = 0;
  SharedEnrollment enrollment_;
  // Raised when a sign-out forgets the enrollment.
  std::uint64_t enrollmentEpoch_ = 0;
  std::optional<QString> selectedNodeId_;
  std::unique_ptr<Prepared> prepared_;
  std::unique_ptr<Installed> installed_;
  std::shared_ptr<GiveUp> settlement_;
  std::optional<Future<void>> signOutHostPart_;
  std::optional<NativeRebuildContext> failedRebuild_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

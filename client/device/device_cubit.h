#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/auth/utc_clock.h"
#include "client/connection/connection_records.h"
#include "client/device/device_provision.h"
#include "client/diagnostics/connection_events.h"
#include "client/presentation/cubit.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

// The fourteen codes that confirm this device unusable.
bool confirmsDeviceUnusable(const QString& code);

struct DeviceState {
  std::optional<DeviceProvision> provision{};
  // Compared by identity: a new load is a new object.
  SharedEnrollment enrollment{};
  std::int64_t revision = 0;
  bool loading = false;
  std::optional<QString> errorCode{};
  bool deviceLimitReached = false;
  std::optional<QString> bootstrapDiagnostic{};
  std::optional<NativeBootstrapStage> failedStage{};
  std::optional<QString> selectedNodeId{};
  std::optional<QString> offlineFailureCode{};

  // The enrollment's device id, else the provision's.
  std::optional<QString> deviceId() const;
  bool hasUsableProvision() const;
  DeviceAccessStatus accessStatus() const;
  // The message catalogue id of the error to show ("deviceCredentialPending", ...).
  std::optional<QString> errorMessageId() const;
  // Its English catalogue text; screens look the id up in the user's language.
  std::optional<QString> errorMessage() const;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

// The stored provision for a runtime without the native connection engine.
class DeviceRepositoryContract {
 public:
  virtual ~DeviceRepositoryContract() = default;
  virtual Future<DeviceProvision> bootstrap() = 0;
  virtual Future<std::optional<DeviceProvision>> restoreLocalProvision() = 0;
};

// This Mac as an enrolled device: the native enrollment and its node selection, or a stored
// provision with its offline lease.
class DeviceCubit final : public Cubit<DeviceState> {
 public:
  using NativeBootstrap = std::function<Future<SharedEnrollment>()>;
  using NodeSelection = std::function<Future<SharedEnrollment>(QString nodeId)>;
  using Hook = std::function<Future<void>()>;

  struct Options {
    // Absent without a product runtime.
    NativeBootstrap nativeBootstrap{};
    NodeSelection selectNode{};
    // Records a revoked-installation recovery and starts a secure sign-out.
    Hook recoverRevokedInstallation{};
    // Cancels an update's recovery before a node change.
    std::function<void()> cancelUpdateRecovery{};
  };

  DeviceCubit(DeviceRepositoryContract& repository, Options options, Scheduler& scheduler,
              ConnectionEvents& events = ConnectionEvents::instance(),
              UtcClock clock = systemUtcNow);

  // Single flight; never fails.
  Future<void> bootstrap();
  Future<void> selectNode(QString nodeId);
  // Once for the life of the holder.
  Future<void> restoreLocalProvision();
  Future<void> recoverRevokedInstallation();
  // Completes and fails as the preparation does; a device-limit failure also shows here.
  Future<void> observeNativePreparation(std::function<Future<void>()> preparation);
  // After a secure sign-out: only the revision survives.
  void completeSecureSignOut();
  void close() override;

 private:
  Future<void> runBootstrap(std::uint64_t generation);
  Future<void> runSelection(QString nodeId, std::uint64_t selection, std::uint64_t generation);
  Future<void> runRestore();
  Future<void> runRecovery();
  Future<void> runObserved(std::function<Future<void>()> preparation, std::uint64_t generation);
  void publishProvision(DeviceProvision provision);
  void armLease(QDateTime until);
  bool isCurrent(std::uint64_t generation) const {
    return generation == bootstrapGeneration_ && !isClosed();
  }

  DeviceRepositoryContract& repository_;
  Options options_;
  Scheduler& scheduler_;
  ConnectionEvents& events_;
  UtcClock clock_;
  std::uint64_t bootstrapGeneration_ = 0;
  std::uint64_t selectionGeneration_ = 0;
  std::uint64_t leaseTimer_ = 0;
  std::optional<Future<void>> bootstrapFlight_;
  std::optional<Future<void>> restoreFlight_;
  std::optional<Future<void>> recoveryFlight_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

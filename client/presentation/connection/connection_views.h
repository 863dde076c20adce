#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "client/presentation/scope/holders.h"

// What the connection screens read beyond the holders of the screen foundation: the device's
// servers and node lists, the guest catalogue, the extension-setup operations and the latency
// probe. The composition binds adapters over the connection engine and the device holder.
namespace nuvrel::app::view {

// A server the device is assigned to.
struct AssignedServer {
  QString id{};
  QString region{};
  bool operator==(const AssignedServer&) const = default;
};

struct LatencyEndpoint {
  QString host{};
  int port = 0;
  bool operator==(const LatencyEndpoint&) const = default;
};

// A node of the device's native enrolment.
struct NativeNodeSummary {
  QString nodeId{};
  QString displayName{};
  QString reason{};
  QString configurationRevision{};
  QStringList modes;  // mode names: "ai", "full"
  bool selectable = false;
  std::optional<LatencyEndpoint> latencyProbe{};
  bool operator==(const NativeNodeSummary&) const = default;
};

struct NativeDeviceEnrollment {
  std::optional<QString> selectedNodeId{};
  std::vector<NativeNodeSummary> nodes{};
  bool operator==(const NativeDeviceEnrollment&) const = default;
};

// The device holder's enrolment and loading flag, for the native picker.
struct DeviceNodesState {
  std::optional<NativeDeviceEnrollment> enrollment{};
  bool isLoading = false;
  bool operator==(const DeviceNodesState&) const = default;
};

class DeviceNodesHolder : public Holder<DeviceNodesState> {
 public:
  virtual void selectNode(const QString& nodeId) = 0;
};

struct GuestNodeSummary {
  QString nodeId{};
  QString displayName{};
  QString region{};
  QStringList modes{};
  bool selectable = false;
  QString reason{};
  bool operator==(const GuestNodeSummary&) const = default;
};

// The guest node catalogue's state; `inventory` is none until one list has arrived.
struct GuestNodeCatalogState {
  std::optional<std::vector<GuestNodeSummary>> inventory{};
  std::optional<QString> selectedNodeId{};
  bool isLoading = false;
  std::optional<QString> errorCode{};
  bool operator==(const GuestNodeCatalogState&) const = default;
};

class GuestNodeCatalogHolder : public Holder<GuestNodeCatalogState> {
 public:
  virtual Future<void> load() = 0;
  virtual void selectNode(const QString& nodeId) = 0;
};

// The tunnel control holder's extension-setup side.
class ExtensionSetupControl {
 public:
  virtual ~ExtensionSetupControl() = default;
  // The intent of a connect that waits for the extension, or none.
  virtual std::optional<int> pendingExtensionConnectIntent() const = 0;
  virtual Future<void> openExtensionSettings() = 0;
  virtual Future<void> cancelExtensionSetup(int intent) = 0;
};

// The rest of the tunnel control holder the connection page uses.
class TunnelPageControl {
 public:
  virtual ~TunnelPageControl() = default;
  virtual Future<void> selectRoutingMode(TunnelRoutingMode mode, bool manual) = 0;
  // The holder drives a native connection runtime.
  virtual bool hasNativeRuntime() const = 0;
  // How long the current connection has lasted; none when not connected.
  virtual std::optional<std::chrono::seconds> connectionDuration() const = 0;
};

// The update-recovery holder: a reconnection after an update and its receipt's mode.
enum class UpdateRecoveryStatus { idle, recovering, failed };
struct UpdateRecoveryState {
  UpdateRecoveryStatus status = UpdateRecoveryStatus::idle;
  std::optional<TunnelRoutingMode> receiptMode{};
  bool operator==(const UpdateRecoveryState&) const = default;
};

class UpdateRecoveryHolder : public Holder<UpdateRecoveryState> {
 public:
  virtual Future<void> cancel() = 0;
  virtual Future<void> retry() = 0;
};

// One latency measurement in whole milliseconds, or none.
using LatencyMeasure = std::function<Future<std::optional<int>>(LatencyEndpoint endpoint)>;

}  // namespace nuvrel::app::view

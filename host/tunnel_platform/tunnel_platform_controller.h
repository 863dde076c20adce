#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/failure.h"
#include "base/value.h"
#include "embedder/event_channel.h"
#include "embedder/method_channel.h"
#include "host/native_runtime/apple_tunnel_start_lease.h"
#include "host/platform/desktop/system_log.h"
#include "host/platform/desktop/url_opener.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/system_extension/system_extension_linux.h"
#include "host/platform/system_extension/system_extension_service.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/tunnel_platform/active_tunnel_detector.h"
#include "host/tunnel_platform/app_update_preparation_fence.h"
#include "host/tunnel_platform/app_update_recovery.h"
#include "host/tunnel_platform/status_bar_traffic.h"
#include "host/tunnel_platform/tunnel_manager_loading.h"
#include "host/tunnel_platform/tunnel_status.h"

namespace nuvrel::host {

// A failure of the own-profile selection, described as the system describes its errors.
class TunnelProfileError : public Failure {
 public:
  static TunnelProfileError duplicateProfiles() {
    return TunnelProfileError("tunnel.duplicate_profiles");
  }
  static TunnelProfileError configurationMissing() {
    return TunnelProfileError("tunnel.configuration_missing");
  }

 private:
  explicit TunnelProfileError(const char* domain)
      : Failure(domain, QStringLiteral("The operation couldn\u2019t be completed. (%1 error 1.)")
                            .arg(QLatin1String(domain))) {}
};

// The parameters carried through a direct start.
struct DirectStartRequest {
  // True for startTunnel, whose configuration goes as start options; false for the probe.
  bool passesOptions = false;
  std::string configJSON;
  std::string engineID;
  std::optional<Value> diagnosticAttemptId;
};

// The three hooks the update controller calls; each may be called from any thread and
// completes on the main thread.
struct TunnelUpdateHooks {
  std::function<void(std::function<void(bool)>)> prepareInstallation;
  std::function<void()> cancelPreparation;
  // Whether the own profile is enabled, from a fresh load of the profiles.
  std::function<void(std::function<void(bool)>)> ownProfileEnabled;
};

// The extension activation in flight, and whether the system asked the user to approve it.
struct SystemExtensionRequestIdentityGate {
  SystemExtensionRequestPtr activeRequest;
  bool awaitingApproval = false;
};

// One properties record of the system, as the status decision reads it.
struct SystemExtensionPropertySnapshot {
  QString bundleVersion;
  QString shortVersion;
  bool isEnabled = false;
  bool isAwaitingUserApproval = false;
  bool isUninstalling = false;

  static SystemExtensionPropertySnapshot of(const SystemExtensionProperties& properties);
};

// The reply of one properties read, answered by the result or the time-out, whichever is first.
class ExtensionPropertiesResultDelivery {
 public:
  explicit ExtensionPropertiesResultDelivery(MethodResult result) : result_(std::move(result)) {}
  void deliver(const QString& status);

 private:
  std::optional<MethodResult> result_;
};

// The host's one owner of the product's VPN profile and of its packet-tunnel system extension.
// It answers "com.nuvrel.client/tunnel", streams "com.nuvrel.client/tunnel-events", attests
// "connected" only from the running provider's own reply, starts and stops the tunnel
// directly, activates the extension, stops the tunnel before an update and samples the traffic
// for the status item. Everything runs on the main thread; the update hooks hop there first.
// Make it with create(): the extension service holds it weakly as its requests' delegate.
class TunnelPlatformController final
    : public StreamHandler,
      public SystemExtensionRequestDelegate,
      public std::enable_shared_from_this<TunnelPlatformController> {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/tunnel";
  static constexpr const char* kEventChannelName = "com.nuvrel.client/tunnel-events";
  static constexpr const char* kInstallExtensionArgument = "--install-extension";
  static constexpr const char* kRequestRejectedLine = "Nuvrel system extension request rejected";
  static constexpr const char* kInstallRequestedLine = "Nuvrel system extension install requested";
  static constexpr const char* kInstallFailedLine = "Nuvrel system extension install failed";
  static constexpr std::chrono::milliseconds kPropertiesTimeout{2000};
  // An apply restarts the engine; it gets more than a status read, and never hangs the call.
  static constexpr std::chrono::milliseconds kApplyTimeout{10000};
  static constexpr double kStartConfirmationLimit = 25.0;

  struct Dependencies {
    std::shared_ptr<TunnelManagerLoading> managerLoader;
    std::shared_ptr<const ActiveTunnelDetecting> activeTunnelDetector;
    // Makes the first own profile when none exists.
    std::shared_ptr<VpnService> vpn;
    std::shared_ptr<SystemExtensionService> extensions;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<SystemLog> systemLog;
    std::shared_ptr<const BundleInfoSource> bundle;
    // Must outlive the controller.
    Scheduler* scheduler = nullptr;
    std::shared_ptr<AppUpdateRecovery> recovery;
    AppUpdatePreparationFence* fence = &AppUpdatePreparationFence::shared();
    // Takes the start lease; throws while another start holds it.
    std::function<std::unique_ptr<AppleTunnelStartLease>()> startLease = [] {
      return std::make_unique<AppleTunnelStartLease>();
    };
    // Whether the extension's environment lock is held (held when there is no private folder).
    std::function<bool()> environmentLockHeld = isNativeEnvironmentLockHeld;
  };

  // Throws ArgumentError for a missing dependency.
  static std::shared_ptr<TunnelPlatformController> create(Dependencies dependencies);
  ~TunnelPlatformController() override;
  TunnelPlatformController(const TunnelPlatformController&) = delete;
  TunnelPlatformController& operator=(const TunnelPlatformController&) = delete;

  // Whether the process's arguments ask for the extension exactly once. Two or more throw
  // TunnelRoutingContractError: a repeated flag is refused rather than guessed at.
  static bool launchRequestsExtensionInstall(const QStringList& arguments);

  // The tunnel channel's method handler.
  void handle(const MethodCall& call, const MethodResult& result);
  // The tunnel-events stream.
  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override;
  std::optional<MethodError> onCancel(const Value& arguments) override;

  // The extension activation the shell submits at every launch; its outcome goes to the log.
  void requestExtensionActivationAtLaunch();

  // The update hooks.
  void prepareForUpdateInstallation(std::function<void(bool)> completion);
  void cancelUpdateInstallationPreparation();
  // Whether the own profile among `managers` is enabled; false for a load error, duplicates or
  // none. Reads and changes no controller state; the completion runs on the main thread.
  static void reportOwnProfileEnabled(
      std::optional<std::vector<std::shared_ptr<VpnManager>>> managers,
      std::optional<VpnError> error, const BundleInfo& bundle,
      std::function<void(bool)> completion);
  // The traffic reader of the status item: at most one sample per call, on the main thread,
  // and none for a read that a newer read overtook.
  void readStatusBarTraffic(std::function<void(StatusBarTrafficSample)> completion);

  // The own profile among the loaded ones: the one active own profile, else the only own one;
  // throws TunnelProfileError::duplicateProfiles for two active or two inactive ones.
  static std::shared_ptr<VpnManager> ownManager(
      const std::vector<std::shared_ptr<VpnManager>>& managers, const BundleInfo& bundle);
  static bool isOwnProfile(const VpnManager& manager, const BundleInfo& bundle);
  // The protocol that every direct and probe start writes into the own profile.
  static VpnProviderProtocol directOnlyProviderProtocol(const BundleInfo& bundle);
  static const std::string& directOnlyConfiguration();

  // Extension status from properties, and from an activation error.
  static QString extensionStatus(const std::vector<SystemExtensionPropertySnapshot>& properties,
                                 const ShippedExtensionVersions& shipped);
  static QString extensionFailureStatus(const SystemExtensionError& error);
  static std::string extensionFailureCode(const SystemExtensionError& error);
  ShippedExtensionVersions shippedExtensionVersions() const;

  // Loads the profiles, selects the own one and caches and observes it (none included); fails
  // with the load's VpnError or TunnelProfileError. Completes on the main thread.
  Future<std::shared_ptr<VpnManager>> loadOwnManager();

  // For tests: the probe flag that the channel methods leave behind.
  bool allowsProbeAttestation() const noexcept { return allowsProbeAttestation_; }

  // SystemExtensionRequestDelegate.
  SystemExtensionReplacementAction actionForReplacing(
      const SystemExtensionRequestPtr& request, const SystemExtensionProperties& existing,
      const SystemExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const SystemExtensionRequestPtr& request) override;
  void requestDidFinish(const SystemExtensionRequestPtr& request,
                        SystemExtensionResult result) override;
  void requestDidFail(const SystemExtensionRequestPtr& request,
                      const SystemExtensionError& error) override;
  void requestFoundProperties(const SystemExtensionRequestPtr& request,
                              const std::vector<SystemExtensionProperties>& properties) override;

 private:
  // Where an activation's outcome goes: a channel reply or the launch log. One of the two.
  struct InstallReply {
    std::optional<MethodResult> channel;
    bool toLaunchLog = false;
    void outcome(TunnelPlatformController& controller, const std::string& text) const;
    void failure(TunnelPlatformController& controller, const std::string& code,
                 const std::string& message) const;
  };
  // Every start step answers through this: null, or an error value.
  using StartReply = std::function<void(std::optional<MethodError>)>;

  explicit TunnelPlatformController(Dependencies dependencies);

  BundleInfo bundle() const { return dependencies_.bundle->bundleInfo(); }
  QString extensionIdentifier() const;

  // The profile cache.
  struct OwnProfile {
    std::shared_ptr<VpnManager> manager;
    std::exception_ptr failure;
  };
  // The cached own profile, else what loadOwnManager() finds; never fails.
  Future<OwnProfile> findOwnManager();
  // Every profile, or none when the load failed; never fails.
  Future<std::optional<std::vector<std::shared_ptr<VpnManager>>>> loadProfiles() const;
  void observeStatus(const std::shared_ptr<VpnManager>& manager);
  void forgetManager();
  Future<ProviderStatus> requestProviderStatus(const std::shared_ptr<VpnManager>& manager) const;

  // Status reads and events.
  Future<void> readStatus(MethodResult result);
  Future<void> readDiagnosticStatus(MethodResult result);
  Future<void> listen();
  void publishStatus(const std::shared_ptr<VpnManager>& manager);
  void publishFixedStatus(VpnStatus status);
  void deliverEvent(VpnStatus status, VpnStatus osStatus);

  // Direct and probe starts.
  void startTunnel(const Value& arguments, const MethodResult& result);
  void startProbe(const MethodResult& result);
  Future<void> runDirectStart(DirectStartRequest request,
                              std::shared_ptr<AppleTunnelStartLease> lease, StartReply reply);
  bool checkStartConflicts(const std::vector<std::shared_ptr<VpnManager>>& profiles) const;
  Future<std::shared_ptr<VpnManager>> configureOwnProfile(std::shared_ptr<VpnManager> own);
  void startOwnProfile(const std::shared_ptr<VpnManager>& manager,
                       const DirectStartRequest& request) const;
  Future<void> confirmDirectStart(StartReply reply);

  // Stop and apply.
  Future<void> stop(MethodResult result);
  Future<void> stopOwnProfile(std::shared_ptr<VpnManager> manager);
  void applyConfiguration(const Value& arguments, const MethodResult& result);

  // Extension activation.
  void submitActivation(InstallReply reply);
  void deliverInstallOutcome(const std::string& outcome);
  // The launch activation's result sink: one line for an outcome, another for a failure.
  void logLaunchActivationResult(bool failed) const;
  void readExtensionStatus(const MethodResult& result);
  void openExtensionSettings(const MethodResult& result);
  bool isActiveRequest(const SystemExtensionRequestPtr& request) const;

  // Update preparation.
  Future<void> prepareOnMain(std::function<void(bool)> completion);

  Future<void> readTraffic(GenerationCounter::Token token,
                           std::function<void(StatusBarTrafficSample)> completion);

  Dependencies dependencies_;
  std::shared_ptr<VpnManager> manager_;
  Subscription statusObserver_;
  std::optional<EventSink> eventSink_;
  std::optional<InstallReply> pendingInstallResult_;
  SystemExtensionRequestPtr activeExtensionRequest_;
  SystemExtensionRequestIdentityGate extensionRequestGate_;
  std::optional<QString> extensionStatusOverride_;
  std::set<SystemExtensionRequestPtr> alreadyCurrentReplacementRequests_;
  // Properties reads in flight, each with the reply it answers once.
  std::map<SystemExtensionRequestPtr, ExtensionPropertiesResultDelivery>
      extensionPropertiesRequests_;
  std::function<void(bool)> pendingUpdatePreparation_;
  bool allowsProbeAttestation_ = false;
  StatusDeliveryGate statusDeliveryGate_;
  StatusDeliveryGate statusBarTrafficGate_;
};

}  // namespace nuvrel::host

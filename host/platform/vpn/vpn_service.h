#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/subscription.h"
#include "base/value.h"
#include "host/platform/vpn/vpn_profile_store.h"
#include "host/platform/vpn/vpn_tunnel_provider.h"
#include "host/platform/vpn/vpn_types.h"

namespace nuvrel {
class SerialWorkQueue;
}

namespace nuvrel::host {

class VpnService;
class VpnConnection;

// Who acts through a manager: the application, or the user in the system's settings (only
// test doubles make the second kind, to script edits "by the user").
enum class VpnActor { kApplication, kUser };

// Points at which a test double watches or steers the service. Each runs on the thread of
// the operation (loads, saves and removes on the store queue; start, stop and sends on the
// main thread); throwing a VpnError refuses the operation.
class VpnServiceHooks {
 public:
  virtual ~VpnServiceHooks() = default;
  virtual void willLoad() {}
  virtual void willSave(VpnActor /*actor*/, const QString& /*profileId*/,
                        const VpnProfileConfiguration& /*config*/, VpnStatus /*statusNow*/) {}
  virtual void willRemove(VpnActor /*actor*/, const QString& /*profileId*/,
                          VpnStatus /*statusNow*/) {}
  // `options` is none for a start by the on-demand rules (actor Application then).
  virtual void willStart(VpnActor /*actor*/, const QString& /*profileId*/,
                         const std::optional<ValueMap>& /*options*/, bool /*byOnDemand*/,
                         VpnStatus /*statusNow*/) {}
  virtual void willStop(VpnActor /*actor*/, const QString& /*profileId*/, VpnStatus /*statusNow*/) {
  }
  virtual void willSendMessage(const QString& /*profileId*/, const Bytes& /*message*/,
                               VpnStatus /*statusNow*/) {}
  // False makes the service accept a start and then do nothing: the profile stays
  // disconnected, as the system leaves some starts without a trace.
  virtual bool startsTunnel(bool /*byOnDemand*/) { return true; }
  // False keeps the last-disconnect-error read from ever answering.
  virtual bool answersLastDisconnectError() { return true; }
  // False makes the read answer that there is no last disconnect error.
  virtual bool reportsLastDisconnectError() { return true; }
  // False lets a tunnel whose provider failed to start go from connecting straight to
  // disconnected, as the system also reports some failed starts.
  virtual bool showsDisconnectingAfterFailedStart() { return true; }
  virtual void statusChanged(const QString& /*profileId*/, VpnStatus /*status*/) {}
};

// One profile as a caller sees it: a snapshot of its preferences that changes only by a
// local edit or a load, and a connection whose status is live and shared by every manager
// object of the same profile. Thread-safe.
class VpnManager : public std::enable_shared_from_this<VpnManager> {
 public:
  using Completion = std::function<void(std::optional<VpnError>)>;

  const QString& profileId() const noexcept { return profileId_; }
  VpnActor actor() const noexcept { return actor_; }
  VpnProfileConfiguration configuration() const;
  void setConfiguration(VpnProfileConfiguration configuration);
  void editConfiguration(const std::function<void(VpnProfileConfiguration&)>& edit);
  // The revision the snapshot was loaded or saved at; none until it was saved once.
  std::optional<std::int64_t> loadedRevision() const;

  std::shared_ptr<VpnConnection> connection();

  // Completions run on the service's store queue, not on the main thread. Call from main.
  void loadFromPreferences(Completion completion);
  void saveToPreferences(Completion completion);
  void removeFromPreferences(Completion completion);

 private:
  friend class VpnService;
  VpnManager(std::weak_ptr<VpnService> service, VpnStoredProfile stored, bool saved,
             VpnActor actor);

  std::weak_ptr<VpnService> service_;
  const QString profileId_;
  const VpnActor actor_;
  mutable std::mutex mutex_;
  VpnProfileConfiguration configuration_;
  std::optional<std::int64_t> revision_;
};

// The session of one manager: status, start, stop, provider messages. Status and observers
// belong to the profile, so every manager's connection of one profile reports the same.
class VpnConnection {
 public:
  using StatusObserver = std::function<void(VpnStatus)>;

  VpnStatus status() const;
  // Main thread. Throws VpnError: the profile was never saved or was removed (invalid),
  // the manager's snapshot is older than the stored profile (stale), it is disabled, or
  // its provider does not exist. Starting a running tunnel does nothing.
  void startTunnel(std::optional<ValueMap> options = std::nullopt);
  // Main thread. Returns at once; the status reports the stop.
  void stopTunnel();
  // Main thread. Throws VpnError(ConnectionFailed) unless the provider is running. The
  // handler (may be empty) runs on a provider thread with the reply, none for no data.
  void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> handler = {});
  // The completion runs on a provider thread.
  void fetchLastDisconnectError(std::function<void(std::optional<VpnDisconnectError>)> completion);
  // Every status change of the profile reaches the observer on the main thread, in order.
  Subscription observeStatus(StatusObserver observer);

 private:
  friend class VpnManager;
  VpnConnection(std::weak_ptr<VpnService> service, std::shared_ptr<VpnManager> manager,
                QString profileId, VpnActor actor);

  std::weak_ptr<VpnService> service_;
  VpnActor actor_;
  // A connection keeps its manager, whose snapshot revision a start is checked against.
  std::shared_ptr<VpnManager> manager_;
  QString profileId_;
};

// The VPN and network-extension service: the profiles in the preferences, and the state
// machine of every profile's tunnel session, which runs the providers from the factory.
class VpnService : public std::enable_shared_from_this<VpnService> {
 public:
  struct Options {
    QString storeDirectory;
    VpnProviderFactory providerFactory;
    std::shared_ptr<VpnServiceHooks> hooks;
    // Primary IPv4 interface of the machine; none when offline.
    std::function<std::optional<QString>()> primaryInterface;
  };
  using LoadCompletion =
      std::function<void(std::vector<std::shared_ptr<VpnManager>>, std::optional<VpnError>)>;

  // Main thread.
  static std::shared_ptr<VpnService> create(Options options);
  ~VpnService();

  // Every profile, as new manager objects. Completion on the store queue. Main thread.
  void loadAllManagers(LoadCompletion completion, VpnActor actor = VpnActor::kApplication);
  // An unsaved profile with a fresh id.
  std::shared_ptr<VpnManager> newManager(VpnActor actor = VpnActor::kApplication);
  // Main thread; the interface that carries the default IPv4 route.
  std::optional<QString> primaryIpv4Interface() const;

  VpnStatus status(const QString& profileId) const;
  // Whether any profile's tunnel is connected or reasserting. Any thread.
  bool hasRunningTunnel() const;

  // Every status change of every profile, on the main thread, as the system's change
  // notification for any VPN configuration.
  using AnyStatusObserver = std::function<void(const QString& profileId, VpnStatus status)>;
  Subscription observeAnyStatus(AnyStatusObserver observer);

 protected:
  // For a stand-in that waits until the service is quiet, through a class derived from this
  // one: the jobs handed to the store and provider queues so far, and a job queued behind them.
  static std::uint64_t queuedJobCount(const VpnService& service) noexcept;
  static void queueBehindStoreJobs(VpnService& service, std::function<void()> job);
  static void queueBehindProviderJobs(VpnService& service, std::function<void()> job);

 private:
  friend class VpnManager;
  friend class VpnConnection;
  class SessionHost;
  struct Session;
  class Preferences;

  explicit VpnService(Options options);

  void runOnStoreQueue(std::function<void()> job);
  void runOnProviderQueue(std::function<void()> job);

  void start(VpnActor actor, const QString& id, std::optional<std::int64_t> managerRevision,
             std::optional<ValueMap> options, bool byOnDemand);
  void stop(VpnActor actor, const QString& id, VpnStopReason reason);
  void sendMessage(const QString& id, Bytes message,
                   std::function<void(std::optional<Bytes>)> handler);
  void fetchLastError(const QString& id,
                      std::function<void(std::optional<VpnDisconnectError>)> completion);
  Subscription observe(const QString& id, VpnConnection::StatusObserver observer);

  // Main thread.
  void providerStarted(const QString& id, std::uint64_t generation,
                       std::optional<VpnDisconnectError> error);
  void providerCancelled(const QString& id, std::uint64_t generation,
                         std::optional<VpnDisconnectError> error);
  void providerReasserting(const QString& id, std::uint64_t generation, bool reasserting);
  void providerStopped(const QString& id, std::uint64_t generation);
  void enforceStoredProfile(const QString& id);
  void restartOnDemandIfArmed(const QString& id);
  // Caller holds mutex_.
  void setStatusLocked(const QString& id, Session& session, VpnStatus status);
  Session& sessionLocked(const QString& id);

  Options options_;
  // Shared with the store queue's jobs, which never hold the service itself: the service is
  // only ever destroyed on the main thread.
  std::shared_ptr<Preferences> preferences_;
  std::unique_ptr<SerialWorkQueue> storeQueue_;
  std::unique_ptr<SerialWorkQueue> providerQueue_;
  // Jobs handed to either queue so far.
  std::atomic<std::uint64_t> queuedJobs_{0};
  // Guards sessions_; taken before the preferences' own lock, never after it.
  mutable std::mutex mutex_;
  std::map<QString, std::shared_ptr<Session>> sessions_;
  std::map<std::uint64_t, std::shared_ptr<AnyStatusObserver>> anyStatusObservers_;
  std::uint64_t nextObserverId_ = 1;
};

}  // namespace nuvrel::host

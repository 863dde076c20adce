/*
 * Runs the tunnel sessions of VPN profiles and ties them to the stored preferences. Managers and
 * connections hold the service weakly and forward to it; blocking store work runs on one serial
 * queue, calls into a provider on another, and provider answers return through the main thread.
 * mutex_ guards the sessions and observers, and a generation number per session lets late answers
 * of an earlier run be dropped. A profile has to be loaded or saved through this service before it
 * can start, because start reads the cache and not the disk.
 */
#include "host/platform/vpn/vpn_service.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "base/async/executor.h"
#include "base/async/serial_work_queue.h"
#include "base/encoding.h"

namespace nuvrel::host {
namespace {

bool isRunning(VpnStatus status) {
  return status == VpnStatus::kConnected || status == VpnStatus::kReasserting;
}

// A session that a stop still has to take down.
bool isStoppable(VpnStatus status) { return status == VpnStatus::kConnecting || isRunning(status); }

// Wraps a completion so that a provider that answers twice is heard once.
template <class... Args>
std::function<void(Args...)> once(std::type_identity_t<std::function<void(Args...)>> fn) {
  // The flag is shared by all copies of the returned function, so answering through two copies
  // still counts as two answers. The atomic exchange lets just one caller through when two threads
  // answer together.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [fn = std::move(fn), called](Args... args) {
    if (fn && !called->exchange(true)) fn(std::move(args)...);
  };
}

}  // namespace

// The state of one profile's tunnel, guarded by the service's mutex_. The entry stays in place
// when a tunnel stops, so observers and the last error carry over from one run to the next.
struct VpnService::Session {
  VpnStatus status = VpnStatus::kInvalid;
  std::optional<VpnDisconnectError> lastError;
  std::shared_ptr<VpnTunnelProvider> provider;
  // Raised at each start, and also when a failed start is closed at once. Provider callbacks carry
  // the number they were created with; one carrying 1 is ignored once this is 2.
  std::uint64_t generation = 0;
  // Set when the provider reports a successful start and cleared by the next start;
  // providerStopped restarts on demand only if it is set.
  bool reachedConnected = false;
  // The reason given to the stop that took the session down. It decides in providerStopped whether
  // a restart is considered.
  VpnStopReason endReason = VpnStopReason::kUserInitiated;
  // Shared pointers let a delivery copy the observers under the mutex and call them after
  // releasing it, even if one is unsubscribed in between.
  std::map<std::uint64_t, std::shared_ptr<VpnConnection::StatusObserver>> observers;
};

// Handed to a provider; forwards to the main thread, where a stale session is ignored.
class VpnService::SessionHost : public VpnProviderHost {
 public:
  SessionHost(std::weak_ptr<VpnService> service, QString id, std::uint64_t generation)
      : service_(std::move(service)), id_(std::move(id)), generation_(generation) {}

  void setReasserting(bool reasserting) override {
    // The job copies the fields instead of using this, because the provider may have released its
    // host by the time the main thread runs it.
    hopToMain([service = service_, id = id_, generation = generation_, reasserting] {
      if (auto self = service.lock()) self->providerReasserting(id, generation, reasserting);
    });
  }
  void cancelTunnel(std::optional<VpnDisconnectError> error) override {
    hopToMain([service = service_, id = id_, generation = generation_, error] {
      if (auto self = service.lock()) self->providerCancelled(id, generation, error);
    });
  }

 private:
  std::weak_ptr<VpnService> service_;
  QString id_;
  std::uint64_t generation_;
};

// The preferences side: the store and the last known stored form of every profile,
// refreshed by every store operation of this service. Store calls block and run on the
// store queue; changes are handed to the main thread, where the service enforces them.
class VpnService::Preferences {
 public:
  Preferences(const QString& directory, std::shared_ptr<VpnServiceHooks> hooks)
      : store_(directory), hooks_(std::move(hooks)) {}

  VpnServiceHooks* hooks() const { return hooks_.get(); }
  void setOwner(std::weak_ptr<VpnService> owner) { owner_ = std::move(owner); }

  std::optional<VpnStoredProfile> cached(const QString& id) const {
    // The service calls this with its own mutex held, so the order is the service's mutex first
    // and this one second. Nothing done under this mutex may call into the service.
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(id);
    return it == cache_.end() ? std::nullopt : std::optional(it->second);
  }

  std::vector<VpnStoredProfile> load() {
    if (hooks_) hooks_->willLoad();
    std::vector<VpnStoredProfile> profiles = store_.loadAll();
    std::vector<QString> touched;
    {
      std::lock_guard lock(mutex_);
      // The ids cached before are collected too, so that a profile gone from the file is also
      // enforced. With a and b cached and b and c on disk, the list is a, b, b, c; the repeated b
      // only has its state checked once more.
      for (const auto& [id, stored] : cache_) touched.push_back(id);
      cache_.clear();
      for (const VpnStoredProfile& profile : profiles) {
        cache_[profile.id] = profile;
        touched.push_back(profile.id);
      }
    }
    enforce(std::move(touched));
    return profiles;
  }

  VpnStoredProfile save(const QString& id, std::optional<std::int64_t> revision,
                        const VpnProfileConfiguration& configuration) {
    // The store goes first: a stale revision or a failed write throws here and leaves the cache as
    // it was.
    VpnStoredProfile stored = store_.save(id, revision, configuration);
    {
      std::lock_guard lock(mutex_);
      cache_[id] = stored;
    }
    enforce({id});
    return stored;
  }

  void remove(const QString& id) {
    if (!store_.remove(id)) {
      throw VpnError(VpnErrorCode::kConfigurationInvalid,
                     QStringLiteral("The VPN configuration does not exist."));
    }
    {
      std::lock_guard lock(mutex_);
      cache_.erase(id);
    }
    enforce({id});
  }

 private:
  void enforce(std::vector<QString> ids) {
    // Queued after the cache was updated, so enforceStoredProfile sees the new form. The weak
    // owner turns the job into nothing when the service is gone.
    hopToMain([owner = owner_, ids = std::move(ids)] {
      if (auto service = owner.lock()) {
        for (const QString& id : ids) service->enforceStoredProfile(id);
      }
    });
  }

  VpnProfileStore store_;
  std::shared_ptr<VpnServiceHooks> hooks_;
  std::weak_ptr<VpnService> owner_;
  mutable std::mutex mutex_;
  std::map<QString, VpnStoredProfile> cache_;
};

// ---- VpnManager ----

VpnManager::VpnManager(std::weak_ptr<VpnService> service, VpnStoredProfile stored, bool saved,
                       VpnActor actor)
    : service_(std::move(service)),
      profileId_(stored.id),
      actor_(actor),
      configuration_(std::move(stored.configuration)),
      revision_(saved ? std::optional(stored.revision) : std::nullopt) {}

VpnProfileConfiguration VpnManager::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void VpnManager::setConfiguration(VpnProfileConfiguration configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}

// The callback runs with the manager's mutex held, so it must work on its argument and not call
// this manager's accessors, which take the same mutex.
void VpnManager::editConfiguration(const std::function<void(VpnProfileConfiguration&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(configuration_);
}

std::optional<std::int64_t> VpnManager::loadedRevision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

// Each call makes a new connection that keeps this manager alive, because startTunnel asks the
// manager for its loaded revision.
std::shared_ptr<VpnConnection> VpnManager::connection() {
  return std::shared_ptr<VpnConnection>(
      new VpnConnection(service_, shared_from_this(), profileId_, actor_));
}

void VpnManager::loadFromPreferences(Completion completion) {
  auto service = service_.lock();
  if (!service) {
    completion(VpnError(VpnErrorCode::kConfigurationUnknown));
    return;
  }
  auto self = shared_from_this();
  // The job holds the manager and the preferences but not the service. If it held the last
  // reference to the service, the destructor would run on the very queue it has to join.
  service->runOnStoreQueue(
      [self, preferences = service->preferences_, completion = std::move(completion)] {
        std::optional<VpnError> error;
        try {
          const std::vector<VpnStoredProfile> profiles = preferences->load();
          const auto found = std::find_if(profiles.begin(), profiles.end(),
                                          [&](const auto& p) { return p.id == self->profileId_; });
          if (found == profiles.end()) {
            throw VpnError(VpnErrorCode::kConfigurationInvalid,
                           QStringLiteral("The VPN configuration does not exist."));
          }
          // Edits that were not saved are overwritten here. The lock ends with the try block, so
          // the completion below can use the manager freely.
          std::lock_guard lock(self->mutex_);
          self->configuration_ = found->configuration;
          self->revision_ = found->revision;
        } catch (const VpnError& failure) {
          error = failure;
        }
        completion(error);
      });
}

void VpnManager::saveToPreferences(Completion completion) {
  auto service = service_.lock();
  if (!service) {
    completion(VpnError(VpnErrorCode::kConfigurationUnknown));
    return;
  }
  // Configuration and revision are copied together when the call is made; edits that follow while
  // the job waits are not part of this save.
  VpnProfileConfiguration snapshot;
  std::optional<std::int64_t> revision;
  {
    std::lock_guard lock(mutex_);
    snapshot = configuration_;
    revision = revision_;
  }
  // Read before queuing, so the hook is told the status at the time of the call and not at the
  // time the job runs.
  const VpnStatus statusNow = service->status(profileId_);
  auto self = shared_from_this();
  service->runOnStoreQueue([self, preferences = service->preferences_, snapshot, revision,
                            statusNow, completion = std::move(completion)] {
    std::optional<VpnError> error;
    try {
      if (preferences->hooks()) {
        preferences->hooks()->willSave(self->actor_, self->profileId_, snapshot, statusNow);
      }
      const VpnStoredProfile stored = preferences->save(self->profileId_, revision, snapshot);
      // Only the revision is taken over. Edits made during the save stay in configuration_, and
      // with revision 4 stored here the next save can write them as 5.
      std::lock_guard lock(self->mutex_);
      self->revision_ = stored.revision;
    } catch (const VpnError& failure) {
      error = failure;
    }
    completion(error);
  });
}

void VpnManager::removeFromPreferences(Completion completion) {
  auto service = service_.lock();
  if (!service) {
    completion(VpnError(VpnErrorCode::kConfigurationUnknown));
    return;
  }
  const VpnStatus statusNow = service->status(profileId_);
  auto self = shared_from_this();
  service->runOnStoreQueue(
      [self, preferences = service->preferences_, statusNow, completion = std::move(completion)] {
        std::optional<VpnError> error;
        try {
          if (preferences->hooks())
            preferences->hooks()->willRemove(self->actor_, self->profileId_, statusNow);
          // No revision is compared, so a manager that loaded an older revision can remove the
          // profile as well.
          preferences->remove(self->profileId_);
          std::lock_guard lock(self->mutex_);
          // Without a revision the manager counts as never saved, so saving it again creates the
          // profile anew with revision 1.
          self->revision_.reset();
        } catch (const VpnError& failure) {
          error = failure;
        }
        completion(error);
      });
}

// ---- VpnConnection ----

VpnConnection::VpnConnection(std::weak_ptr<VpnService> service, std::shared_ptr<VpnManager> manager,
                             QString profileId, VpnActor actor)
    : service_(std::move(service)),
      actor_(actor),
      manager_(std::move(manager)),
      profileId_(std::move(profileId)) {}

VpnStatus VpnConnection::status() const {
  auto service = service_.lock();
  return service ? service->status(profileId_) : VpnStatus::kInvalid;
}

void VpnConnection::startTunnel(std::optional<ValueMap> options) {
  auto service = service_.lock();
  if (!service) throw VpnError(VpnErrorCode::kConfigurationUnknown);
  service->start(actor_, profileId_, manager_->loadedRevision(), std::move(options), false);
}

void VpnConnection::stopTunnel() {
  if (auto service = service_.lock())
    service->stop(actor_, profileId_, VpnStopReason::kUserInitiated);
}

void VpnConnection::sendProviderMessage(Bytes message,
                                        std::function<void(std::optional<Bytes>)> handler) {
  auto service = service_.lock();
  if (!service) throw VpnError(VpnErrorCode::kConnectionFailed);
  service->sendMessage(profileId_, std::move(message), std::move(handler));
}

void VpnConnection::fetchLastDisconnectError(
    std::function<void(std::optional<VpnDisconnectError>)> completion) {
  // With the service gone the completion is destroyed without being called. The awaitable form in
  // vpn_async relies on that drop to fail its future.
  if (auto service = service_.lock()) service->fetchLastError(profileId_, std::move(completion));
}

Subscription VpnConnection::observeStatus(StatusObserver observer) {
  auto service = service_.lock();
  if (!service) return {};
  return service->observe(profileId_, std::move(observer));
}

// ---- VpnService ----

std::shared_ptr<VpnService> VpnService::create(Options options) {
  std::shared_ptr<VpnService> service(new VpnService(std::move(options)));
  // The owner is set after construction because weak_from_this has nothing to give while the
  // constructor is still running.
  service->preferences_->setOwner(service);
  return service;
}

VpnService::VpnService(Options options)
    : options_(std::move(options)),
      preferences_(std::make_shared<Preferences>(options_.storeDirectory, options_.hooks)),
      storeQueue_(std::make_unique<SerialWorkQueue>(QStringLiteral("com.nuvrel.vpn.preferences"))),
      providerQueue_(std::make_unique<SerialWorkQueue>(QStringLiteral("com.nuvrel.vpn.provider"))) {
}

VpnService::~VpnService() {
  // Queued jobs hold no reference to the service; the queues finish them and join here.
  storeQueue_.reset();
  providerQueue_.reset();
}

void VpnService::runOnStoreQueue(std::function<void()> job) {
  // Counts the jobs handed to either queue, not the ones still waiting; running a job does not
  // lower it.
  ++queuedJobs_;
  storeQueue_->run(std::move(job));
}

void VpnService::runOnProviderQueue(std::function<void()> job) {
  ++queuedJobs_;
  providerQueue_->run(std::move(job));
}

std::uint64_t VpnService::queuedJobCount(const VpnService& service) noexcept {
  return service.queuedJobs_.load();
}

// The queue is serial, so this job starts only after the store jobs queued before it have
// finished.
void VpnService::queueBehindStoreJobs(VpnService& service, std::function<void()> job) {
  service.runOnStoreQueue(std::move(job));
}

void VpnService::queueBehindProviderJobs(VpnService& service, std::function<void()> job) {
  service.runOnProviderQueue(std::move(job));
}

void VpnService::loadAllManagers(LoadCompletion completion, VpnActor actor) {
  runOnStoreQueue([service = weak_from_this(), preferences = preferences_,
                   completion = std::move(completion), actor] {
    std::vector<std::shared_ptr<VpnManager>> managers;
    std::optional<VpnError> error;
    try {
      for (VpnStoredProfile& profile : preferences->load()) {
        managers.push_back(
            std::shared_ptr<VpnManager>(new VpnManager(service, std::move(profile), true, actor)));
      }
    } catch (const VpnError& failure) {
      // A failure hands over an empty list together with the error, not a partly filled one.
      managers.clear();
      error = failure;
    }
    completion(std::move(managers), error);
  });
}

std::shared_ptr<VpnManager> VpnService::newManager(VpnActor actor) {
  // The random id becomes the profile's id at its first save. The revision 0 is not used: passing
  // false for saved makes the loaded revision none, which is what the store expects for a new
  // profile.
  VpnStoredProfile fresh{QString::fromStdString(randomUuidV4()), 0, {}};
  return std::shared_ptr<VpnManager>(
      new VpnManager(weak_from_this(), std::move(fresh), false, actor));
}

std::optional<QString> VpnService::primaryIpv4Interface() const {
  return options_.primaryInterface ? options_.primaryInterface() : std::nullopt;
}

VpnStatus VpnService::status(const QString& profileId) const {
  std::lock_guard lock(mutex_);
  // A session's own status comes first. Without a session, a cached profile counts as disconnected
  // and an unknown one as invalid.
  if (auto it = sessions_.find(profileId); it != sessions_.end()) return it->second->status;
  return preferences_->cached(profileId) ? VpnStatus::kDisconnected : VpnStatus::kInvalid;
}

bool VpnService::hasRunningTunnel() const {
  std::lock_guard lock(mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [](const auto& entry) { return isRunning(entry.second->status); });
}

// Needs mutex_ held by the caller. It creates a missing session by the same rule that status()
// uses, so even observing or asking about an unknown id adds an entry, with status invalid.
VpnService::Session& VpnService::sessionLocked(const QString& id) {
  auto& slot = sessions_[id];
  if (!slot) {
    slot = std::make_shared<Session>();
    slot->status = preferences_->cached(id) ? VpnStatus::kDisconnected : VpnStatus::kInvalid;
  }
  return *slot;
}

// Needs mutex_ held by the caller. The status changes at once but is announced later from the main
// thread, and the hop must be queued because its job takes mutex_ again. Each job carries its own
// value, so a quick change from connecting to connected is still announced as two steps.
void VpnService::setStatusLocked(const QString& id, Session& session, VpnStatus status) {
  if (session.status == status) return;
  session.status = status;
  // Observers are looked up at delivery, so a subscription ended before then hears nothing.
  hopToMain([service = weak_from_this(), id, status] {
    auto self = service.lock();
    if (!self) return;
    std::vector<std::shared_ptr<VpnConnection::StatusObserver>> observers;
    std::vector<std::shared_ptr<AnyStatusObserver>> anyObservers;
    {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->sessions_.find(id); it != self->sessions_.end()) {
        for (const auto& [key, observer] : it->second->observers) observers.push_back(observer);
      }
      for (const auto& [key, observer] : self->anyStatusObservers_)
        anyObservers.push_back(observer);
    }
    // The hook and the observers run after the mutex is released, so they may call status, stop or
    // observe themselves.
    if (self->options_.hooks) self->options_.hooks->statusChanged(id, status);
    for (const auto& observer : observers) (*observer)(status);
    for (const auto& observer : anyObservers) (*observer)(id, status);
  });
}

Subscription VpnService::observe(const QString& id, VpnConnection::StatusObserver observer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = nextObserverId_++;
  sessionLocked(id).observers[key] =
      std::make_shared<VpnConnection::StatusObserver>(std::move(observer));
  // The subscription holds the service weakly and may outlive it. An observer removed while a
  // delivery is already going through its copied list still gets that one status.
  return Subscription([service = weak_from_this(), id, key] {
    if (auto self = service.lock()) {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->sessions_.find(id); it != self->sessions_.end()) {
        it->second->observers.erase(key);
      }
    }
  });
}

Subscription VpnService::observeAnyStatus(AnyStatusObserver observer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = nextObserverId_++;
  anyStatusObservers_[key] = std::make_shared<AnyStatusObserver>(std::move(observer));
  return Subscription([service = weak_from_this(), key] {
    if (auto self = service.lock()) {
      std::lock_guard lock(self->mutex_);
      self->anyStatusObservers_.erase(key);
    }
  });
}

// Configuration problems are thrown to the caller right away, while a failure inside the provider
// shows up later as a status change and a last error. Starting a profile that is already active
// returns without an error.
void VpnService::start(VpnActor actor, const QString& id,
                       std::optional<std::int64_t> managerRevision, std::optional<ValueMap> options,
                       bool byOnDemand) {
  if (options_.hooks) options_.hooks->willStart(actor, id, options, byOnDemand, status(id));
  VpnProviderProtocol protocol;
  {
    std::lock_guard lock(mutex_);
    const std::optional<VpnStoredProfile> stored = preferences_->cached(id);
    if (!stored) {
      throw VpnError(VpnErrorCode::kConfigurationInvalid,
                     QStringLiteral("The VPN configuration was not saved."));
    }
    // A manager without a revision never equals a stored one, so an unsaved manager is refused as
    // stale. An on-demand start has no manager and skips the comparison.
    if (!byOnDemand && managerRevision != stored->revision) {
      throw VpnError(VpnErrorCode::kConfigurationStale,
                     QStringLiteral("The VPN configuration changed since it was loaded."));
    }
    const VpnProfileConfiguration& configuration = stored->configuration;
    if (!configuration.enabled) {
      throw VpnError(VpnErrorCode::kConfigurationDisabled,
                     QStringLiteral("The VPN configuration is disabled."));
    }
    if (!configuration.protocol ||
        configuration.protocol->kind != VpnProtocolKind::kTunnelProvider ||
        configuration.protocol->providerBundleIdentifier.isEmpty()) {
      throw VpnError(VpnErrorCode::kConfigurationInvalid,
                     QStringLiteral("The VPN configuration has no tunnel provider."));
    }
    // This comes after the configuration checks, so a bad profile throws in any state. A start
    // during disconnecting is dropped and not kept for later.
    if (sessionLocked(id).status != VpnStatus::kDisconnected) return;
    protocol = *configuration.protocol;
  }
  if (options_.hooks && !options_.hooks->startsTunnel(byOnDemand)) return;
  // The factory is called without the mutex, so it does not hold up other callers and may itself
  // ask the service.
  std::shared_ptr<VpnTunnelProvider> provider =
      options_.providerFactory ? options_.providerFactory(protocol.providerBundleIdentifier)
                               : nullptr;
  if (!provider) {
    throw VpnError(VpnErrorCode::kConfigurationInvalid,
                   QStringLiteral("The tunnel provider is not installed."));
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    Session& session = sessionLocked(id);
    // Checked a second time because the mutex was released in between: two threads can both pass
    // the first check, but only one of them finds the session still disconnected here.
    if (session.status != VpnStatus::kDisconnected) return;
    // From here on callbacks of the previous run no longer match. The leftovers of that run are
    // cleared as well, so its error is not reported for this one.
    generation = ++session.generation;
    session.provider = provider;
    session.lastError.reset();
    session.reachedConnected = false;
    session.endReason = VpnStopReason::kUserInitiated;
    setStatusLocked(id, session, VpnStatus::kConnecting);
  }
  // The provider gets the protocol that was checked above, so a save that lands after the check
  // does not alter this start.
  VpnProviderStart request{id, std::move(protocol), std::move(options),
                           std::make_shared<SessionHost>(weak_from_this(), id, generation)};
  runOnProviderQueue(
      [provider, request = std::move(request), service = weak_from_this(), id, generation] {
        provider->startTunnel(
            request, once<std::optional<VpnDisconnectError>>(
                         [service, id, generation](std::optional<VpnDisconnectError> error) {
                           // The provider may answer from its own thread; the hop brings the
                           // answer to the main thread, where providerStarted compares the
                           // generation.
                           hopToMain([service, id, generation, error] {
                             if (auto self = service.lock())
                               self->providerStarted(id, generation, error);
                           });
                         }));
      });
}

void VpnService::stop(VpnActor actor, const QString& id, VpnStopReason reason) {
  // Only stops asked for by a user reach the hook; those caused by the provider or by a changed
  // profile pass it by.
  if (options_.hooks && reason == VpnStopReason::kUserInitiated) {
    options_.hooks->willStop(actor, id, status(id));
  }
  std::shared_ptr<VpnTunnelProvider> provider;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    Session& session = sessionLocked(id);
    // A session that is still connecting can be stopped too. Of two stops close together only the
    // first passes, so the provider is told once and the first reason is the one kept.
    if (!isStoppable(session.status)) return;
    session.endReason = reason;
    setStatusLocked(id, session, VpnStatus::kDisconnecting);
    // Provider and generation are read under the same lock, so they belong to the same run.
    provider = session.provider;
    generation = session.generation;
  }
  // The queue is serial, so stopTunnel is called after an earlier startTunnel call has returned,
  // though that start may not have completed yet. Its late success finds the status disconnecting
  // and is ignored by providerStarted.
  runOnProviderQueue([provider, reason, service = weak_from_this(), id, generation] {
    provider->stopTunnel(reason, once<>(std::function<void()>([service, id, generation] {
                           hopToMain([service, id, generation] {
                             if (auto self = service.lock()) self->providerStopped(id, generation);
                           });
                         })));
  });
}

void VpnService::providerStarted(const QString& id, std::uint64_t generation,
                                 std::optional<VpnDisconnectError> error) {
  {
    std::lock_guard lock(mutex_);
    Session& session = sessionLocked(id);
    if (session.generation != generation || session.status != VpnStatus::kConnecting) return;
    if (!error) {
      session.reachedConnected = true;
      setStatusLocked(id, session, VpnStatus::kConnected);
      return;
    }
    // Stored before the status changes, so an observer that asks for the last error on hearing the
    // new status finds it.
    session.lastError = error;
    if (options_.hooks && !options_.hooks->showsDisconnectingAfterFailedStart()) {
      // The provider is still told to stop, but nothing of that session is heard again.
      std::shared_ptr<VpnTunnelProvider> provider = std::move(session.provider);
      // If the failed start had generation 4, this makes it 5: a late cancelTunnel with 4 no
      // longer matches, and the next start takes 6.
      ++session.generation;
      setStatusLocked(id, session, VpnStatus::kDisconnected);
      runOnProviderQueue(
          [provider] { provider->stopTunnel(VpnStopReason::kProviderFailed, [] {}); });
      return;
    }
  }
  // The mutex is released first because stop takes it itself. The session is still connecting, so
  // it goes through disconnecting until the provider confirms.
  stop(VpnActor::kApplication, id, VpnStopReason::kProviderFailed);
}

void VpnService::providerCancelled(const QString& id, std::uint64_t generation,
                                   std::optional<VpnDisconnectError> error) {
  {
    std::lock_guard lock(mutex_);
    Session& session = sessionLocked(id);
    if (session.generation != generation) return;
    // A cancel that comes while the session is already going down is ignored and leaves the
    // recorded error alone.
    if (!isStoppable(session.status)) return;
    // A cancel without an error also clears whatever was recorded before.
    session.lastError = error;
  }
  stop(VpnActor::kApplication, id, VpnStopReason::kProviderFailed);
}

void VpnService::providerReasserting(const QString& id, std::uint64_t generation,
                                     bool reasserting) {
  std::lock_guard lock(mutex_);
  Session& session = sessionLocked(id);
  // A provider that reports reasserting before it is connected is ignored, and the wish is not
  // remembered for later.
  if (session.generation != generation || !isRunning(session.status)) return;
  setStatusLocked(id, session, reasserting ? VpnStatus::kReasserting : VpnStatus::kConnected);
}

void VpnService::providerStopped(const QString& id, std::uint64_t generation) {
  // Stays false when the tunnel was taken down because its profile was removed or disabled, since
  // those stops carry reasons of their own.
  bool restart = false;
  {
    std::lock_guard lock(mutex_);
    Session& session = sessionLocked(id);
    if (session.generation != generation || session.status != VpnStatus::kDisconnecting) return;
    // The session lets go of its provider here; jobs still queued hold their own reference to it.
    session.provider.reset();
    setStatusLocked(id, session,
                    preferences_->cached(id) ? VpnStatus::kDisconnected : VpnStatus::kInvalid);
    // A tunnel that was up and dropped (or was stopped while its rules still say connect)
    // comes back by itself; one that never came up is not retried in a loop.
    restart = session.reachedConnected && (session.endReason == VpnStopReason::kUserInitiated ||
                                           session.endReason == VpnStopReason::kProviderFailed);
  }
  if (restart) {
    // Queued after the status delivery above and run without the mutex, which start has to take.
    hopToMain([service = weak_from_this(), id] {
      if (auto self = service.lock()) self->restartOnDemandIfArmed(id);
    });
  }
}

void VpnService::restartOnDemandIfArmed(const QString& id) {
  // The profile is read again at this point, so one that was disabled or removed since the tunnel
  // went down stays down.
  const std::optional<VpnStoredProfile> stored = preferences_->cached(id);
  if (!stored || !stored->configuration.enabled || !stored->configuration.onDemandEnabled ||
      !stored->configuration.hasConnectRule()) {
    return;
  }
  try {
    // The revision is none because no manager takes part. If something else has started the
    // profile meanwhile, start returns without doing anything.
    start(VpnActor::kApplication, id, std::nullopt, std::nullopt, true);
  } catch (const VpnError&) {
    // The rules stay armed; the next change of the profile or the network decides.
  }
}

// Brings a session in line with the cached profile after a store operation. It acts on the present
// state rather than on what changed, so running it again for the same id does no harm.
void VpnService::enforceStoredProfile(const QString& id) {
  std::optional<VpnStopReason> stopReason;
  {
    std::lock_guard lock(mutex_);
    const std::optional<VpnStoredProfile> stored = preferences_->cached(id);
    const auto sessionIt = sessions_.find(id);
    // Without a session there is nothing to adjust, as status() works out its answer from the
    // cache.
    if (sessionIt == sessions_.end()) return;
    Session& session = *sessionIt->second;
    const bool active = isStoppable(session.status);
    if (!stored) {
      if (active) {
        // An active tunnel is stopped first and becomes invalid in providerStopped, once the
        // provider has confirmed. A session already disconnecting needs nothing here for the same
        // reason.
        stopReason = VpnStopReason::kConfigurationRemoved;
      } else if (session.status == VpnStatus::kDisconnected) {
        setStatusLocked(id, session, VpnStatus::kInvalid);
      }
    } else if (session.status == VpnStatus::kInvalid) {
      // Happens for a profile that was observed before its first save, or saved again after a
      // removal. start only goes ahead from disconnected, so this step is what opens the session
      // for it.
      setStatusLocked(id, session, VpnStatus::kDisconnected);
    } else if (active && !stored->configuration.enabled) {
      // Other changes leave the tunnel running with the protocol it was started with; they take
      // effect at the next start.
      stopReason = VpnStopReason::kConfigurationDisabled;
    }
  }
  // Called outside the block because stop takes mutex_ itself. Neither reason is kUserInitiated,
  // so the willStop hook is not called although the actor is the user.
  if (stopReason) stop(VpnActor::kUser, id, *stopReason);
}

void VpnService::sendMessage(const QString& id, Bytes message,
                             std::function<void(std::optional<Bytes>)> handler) {
  if (options_.hooks) options_.hooks->willSendMessage(id, message, status(id));
  std::shared_ptr<VpnTunnelProvider> provider;
  {
    std::lock_guard lock(mutex_);
    Session& session = sessionLocked(id);
    // Messages are accepted while the tunnel is reasserting but not while it is still connecting;
    // then the call throws and the handler is not used.
    if (!isRunning(session.status) || !session.provider) {
      throw VpnError(VpnErrorCode::kConnectionFailed,
                     QStringLiteral("The tunnel provider is not running."));
    }
    // The copy keeps the provider alive until the message is handled, even if the session ends and
    // drops it first.
    provider = session.provider;
  }
  runOnProviderQueue([provider, message = std::move(message),
                      handler = once<std::optional<Bytes>>(std::move(handler))] {
    provider->handleAppMessage(message, handler);
  });
}

void VpnService::fetchLastError(const QString& id,
                                std::function<void(std::optional<VpnDisconnectError>)> completion) {
  std::optional<VpnDisconnectError> error;
  {
    std::lock_guard lock(mutex_);
    // Taken at the time of the call, so a start that clears the error before the job runs does not
    // change the answer.
    error = sessionLocked(id).lastError;
  }
  // Returning here destroys the completion unanswered, so a caller must be ready for no reply.
  if (options_.hooks && !options_.hooks->answersLastDisconnectError()) return;
  if (options_.hooks && !options_.hooks->reportsLastDisconnectError()) error.reset();
  // The answer goes through the provider queue, so it comes after provider calls queued earlier
  // and not from within this call.
  runOnProviderQueue([completion = std::move(completion), error] { completion(error); });
}

}  // namespace nuvrel::host

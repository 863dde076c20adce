#include "host/platform/vpn/testing/vpn_fake_service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "base/async/executor.h"
#include "base/failure.h"

namespace nuvrel::host {

struct FakeVpnService::State {
  mutable std::mutex mutex;
  ScriptedProviderBehavior behavior;
  VpnProviderFactory factory;
  std::vector<QString> knownProviders;
  std::vector<VpnTunnelProvider::StartCompletion> heldStarts;
  std::vector<std::pair<VpnTunnelProvider::MessageCompletion, std::optional<Bytes>>> heldReplies;
  std::vector<std::function<void()>> heldStops;
  std::map<QString, std::shared_ptr<VpnProviderHost>> hosts;
  std::optional<VpnError> denySave;
  std::optional<VpnError> failLoad;
  std::optional<VpnError> refuseStart;
  std::deque<VpnError> refuseNextStarts;
  bool ignoreStarts = false;
  bool answersLastError = true;
  bool reportsLastError = true;
  bool failedStartShowsDisconnecting = true;
  std::optional<QString> primary = QStringLiteral("eth0");
  std::vector<VpnEvent> events;
  std::size_t sessions = 0;

  void record(VpnEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // The host of the profile's latest scripted session, null when none started.
  std::shared_ptr<VpnProviderHost> hostOf(const QString& profileId) const {
    std::lock_guard lock(mutex);
    const auto it = hosts.find(profileId);
    return it == hosts.end() ? nullptr : it->second;
  }
};

class FakeVpnService::Hooks : public VpnServiceHooks {
 public:
  explicit Hooks(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void willLoad() override {
    state_->record({.kind = VpnEvent::Kind::kLoad});
    std::lock_guard lock(state_->mutex);
    if (state_->failLoad) throw *state_->failLoad;
  }
  void willSave(VpnActor actor, const QString& id, const VpnProfileConfiguration& config,
                VpnStatus status) override {
    state_->record({.kind = VpnEvent::Kind::kSave,
                    .actor = actor,
                    .profileId = id,
                    .status = status,
                    .configuration = config});
    std::lock_guard lock(state_->mutex);
    if (actor == VpnActor::kApplication && state_->denySave) throw *state_->denySave;
  }
  void willRemove(VpnActor actor, const QString& id, VpnStatus status) override {
    state_->record(
        {.kind = VpnEvent::Kind::kRemove, .actor = actor, .profileId = id, .status = status});
  }
  void willStart(VpnActor actor, const QString& id, const std::optional<ValueMap>& options,
                 bool byOnDemand, VpnStatus status) override {
    state_->record({.kind = VpnEvent::Kind::kStart,
                    .actor = actor,
                    .profileId = id,
                    .status = status,
                    .options = options,
                    .byOnDemand = byOnDemand});
    std::lock_guard lock(state_->mutex);
    if (byOnDemand) return;
    if (!state_->refuseNextStarts.empty()) {
      const VpnError error = state_->refuseNextStarts.front();
      state_->refuseNextStarts.pop_front();
      throw error;
    }
    if (state_->refuseStart) throw *state_->refuseStart;
  }
  bool startsTunnel(bool byOnDemand) override {
    std::lock_guard lock(state_->mutex);
    return byOnDemand || !state_->ignoreStarts;
  }
  void willStop(VpnActor actor, const QString& id, VpnStatus status) override {
    state_->record(
        {.kind = VpnEvent::Kind::kStop, .actor = actor, .profileId = id, .status = status});
  }
  void willSendMessage(const QString& id, const Bytes& message, VpnStatus status) override {
    state_->record(
        {.kind = VpnEvent::Kind::kMessage, .profileId = id, .status = status, .message = message});
  }
  bool answersLastDisconnectError() override {
    std::lock_guard lock(state_->mutex);
    return state_->answersLastError;
  }
  bool reportsLastDisconnectError() override {
    std::lock_guard lock(state_->mutex);
    return state_->reportsLastError;
  }
  bool showsDisconnectingAfterFailedStart() override {
    std::lock_guard lock(state_->mutex);
    return state_->failedStartShowsDisconnecting;
  }
  void statusChanged(const QString& id, VpnStatus status) override {
    state_->record({.kind = VpnEvent::Kind::kStatus, .profileId = id, .status = status});
  }

 private:
  std::shared_ptr<State> state_;
};

class FakeVpnService::Provider : public VpnTunnelProvider {
 public:
  Provider(std::shared_ptr<State> state, ScriptedProviderBehavior behavior)
      : state_(std::move(state)), behavior_(std::move(behavior)) {}

  void startTunnel(const VpnProviderStart& start, StartCompletion completion) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->hosts[start.profileId] = start.host;
      ++state_->sessions;
      if (behavior_.start == ScriptedProviderBehavior::Start::kHold) {
        state_->heldStarts.push_back(std::move(completion));
        return;
      }
    }
    if (behavior_.start == ScriptedProviderBehavior::Start::kFail) {
      completion(behavior_.startError);
    } else {
      completion(std::nullopt);
    }
  }

  void stopTunnel(VpnStopReason, std::function<void()> completion) override {
    if (behavior_.stopCompletes) {
      completion();
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->heldStops.push_back(std::move(completion));
  }

  void handleAppMessage(const Bytes& message, MessageCompletion completion) override {
    std::optional<Bytes> reply = behavior_.answer ? behavior_.answer(message) : std::nullopt;
    switch (behavior_.reply) {
      case ScriptedProviderBehavior::Reply::kImmediate:
        completion(std::move(reply));
        break;
      case ScriptedProviderBehavior::Reply::kFromOtherThread:
        std::thread([completion = std::move(completion), reply = std::move(reply)] {
          completion(reply);
        }).detach();
        break;
      case ScriptedProviderBehavior::Reply::kHold: {
        std::lock_guard lock(state_->mutex);
        state_->heldReplies.emplace_back(std::move(completion), std::move(reply));
        break;
      }
      case ScriptedProviderBehavior::Reply::kNever:
        break;
    }
  }

 private:
  std::shared_ptr<State> state_;
  ScriptedProviderBehavior behavior_;
};

FakeVpnService::FakeVpnService(QString storeDirectory) : state_(std::make_shared<State>()) {
  VpnService::Options options;
  options.storeDirectory = std::move(storeDirectory);
  options.hooks = std::make_shared<Hooks>(state_);
  options.primaryInterface = [state = state_]() {
    std::lock_guard lock(state->mutex);
    return state->primary;
  };
  options.providerFactory =
      [state = state_](const QString& bundleIdentifier) -> std::unique_ptr<VpnTunnelProvider> {
    VpnProviderFactory factory;
    ScriptedProviderBehavior behavior;
    {
      std::lock_guard lock(state->mutex);
      factory = state->factory;
      behavior = state->behavior;
      if (!state->knownProviders.empty() &&
          std::find(state->knownProviders.begin(), state->knownProviders.end(), bundleIdentifier) ==
              state->knownProviders.end()) {
        return nullptr;
      }
    }
    if (factory) {
      if (auto provider = factory(bundleIdentifier)) return provider;
    }
    return std::make_unique<Provider>(state, std::move(behavior));
  };
  service_ = VpnService::create(std::move(options));
}

FakeVpnService::~FakeVpnService() = default;

void FakeVpnService::setBehavior(ScriptedProviderBehavior behavior) {
  std::lock_guard lock(state_->mutex);
  state_->behavior = std::move(behavior);
}

void FakeVpnService::setProviderFactory(VpnProviderFactory factory) {
  std::lock_guard lock(state_->mutex);
  state_->factory = std::move(factory);
}

void FakeVpnService::setKnownProviders(std::vector<QString> bundleIdentifiers) {
  std::lock_guard lock(state_->mutex);
  state_->knownProviders = std::move(bundleIdentifiers);
}

void FakeVpnService::completeHeldStarts(std::optional<VpnDisconnectError> error) {
  std::vector<VpnTunnelProvider::StartCompletion> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->heldStarts);
  }
  for (auto& completion : held) completion(error);
}

void FakeVpnService::releaseHeldReplies() {
  std::vector<std::pair<VpnTunnelProvider::MessageCompletion, std::optional<Bytes>>> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->heldReplies);
  }
  for (auto& [completion, reply] : held) completion(reply);
}

std::size_t FakeVpnService::heldReplyCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldReplies.size();
}

std::size_t FakeVpnService::heldStartCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldStarts.size();
}

std::size_t FakeVpnService::heldStopCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldStops.size();
}

void FakeVpnService::completeHeldStops() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->heldStops);
  }
  for (auto& completion : held) completion();
}

void FakeVpnService::providerCancels(const QString& profileId,
                                     std::optional<VpnDisconnectError> error) {
  if (auto host = state_->hostOf(profileId)) host->cancelTunnel(std::move(error));
}

void FakeVpnService::providerReasserts(const QString& profileId, bool reasserting) {
  if (auto host = state_->hostOf(profileId)) host->setReasserting(reasserting);
}

void FakeVpnService::denySaves(std::optional<VpnError> error) {
  std::lock_guard lock(state_->mutex);
  state_->denySave = std::move(error);
}

void FakeVpnService::allowSaves() { denySaves(std::nullopt); }

void FakeVpnService::failLoads(std::optional<VpnError> error) {
  std::lock_guard lock(state_->mutex);
  state_->failLoad = std::move(error);
}

void FakeVpnService::refuseStarts(std::optional<VpnError> error) {
  std::lock_guard lock(state_->mutex);
  state_->refuseStart = std::move(error);
}

void FakeVpnService::refuseNextStarts(std::vector<VpnError> errors) {
  std::lock_guard lock(state_->mutex);
  state_->refuseNextStarts.assign(errors.begin(), errors.end());
}

void FakeVpnService::ignoreStarts(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignoreStarts = ignore;
}

void FakeVpnService::setAnswersLastDisconnectError(bool answers) {
  std::lock_guard lock(state_->mutex);
  state_->answersLastError = answers;
}

void FakeVpnService::setReportsLastDisconnectError(bool reports) {
  std::lock_guard lock(state_->mutex);
  state_->reportsLastError = reports;
}

void FakeVpnService::setFailedStartShowsDisconnecting(bool shows) {
  std::lock_guard lock(state_->mutex);
  state_->failedStartShowsDisconnecting = shows;
}

void FakeVpnService::setPrimaryInterface(std::optional<QString> name) {
  std::lock_guard lock(state_->mutex);
  state_->primary = std::move(name);
}

void FakeVpnService::withUserManager(const QString& profileId,
                                     std::function<void(const std::shared_ptr<VpnManager>&)> action,
                                     VpnManager::Completion completion) {
  service_->loadAllManagers(
      [profileId, action = std::move(action), completion = std::move(completion)](
          std::vector<std::shared_ptr<VpnManager>> managers, std::optional<VpnError> error) {
        // Managers are driven from the main thread, as the settings app would.
        hopToMain([profileId, action, completion, managers = std::move(managers), error] {
          if (error) {
            completion(error);
            return;
          }
          for (const auto& manager : managers) {
            if (manager->profileId() == profileId) {
              action(manager);
              return;
            }
          }
          completion(VpnError(VpnErrorCode::kConfigurationInvalid));
        });
      },
      VpnActor::kUser);
}

void FakeVpnService::userEditProfile(const QString& profileId,
                                     std::function<void(VpnProfileConfiguration&)> edit,
                                     VpnManager::Completion completion) {
  withUserManager(
      profileId,
      [edit = std::move(edit), completion](const std::shared_ptr<VpnManager>& manager) {
        manager->editConfiguration(edit);
        manager->saveToPreferences(completion);
      },
      completion);
}

void FakeVpnService::userRemoveProfile(const QString& profileId,
                                       VpnManager::Completion completion) {
  withUserManager(
      profileId,
      [completion](const std::shared_ptr<VpnManager>& manager) {
        manager->removeFromPreferences(completion);
      },
      completion);
}

namespace {

// Never made: it only opens the service's queue seam to settle().
class ServiceQueues final : public VpnService {
 public:
  ServiceQueues() = delete;
  using VpnService::queueBehindProviderJobs;
  using VpnService::queueBehindStoreJobs;
  using VpnService::queuedJobCount;
};

}  // namespace

void FakeVpnService::settle() {
  constexpr int kMaxRounds = 1000;
  constexpr int kMainLoopDepth = 4;
  auto barrier = [this](auto submit) {
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    submit(*service_, [reached] { reached->set_value(); });
    done.wait();
  };
  for (int round = 0; round < kMaxRounds; ++round) {
    const std::uint64_t before = ServiceQueues::queuedJobCount(*service_);
    barrier(&ServiceQueues::queueBehindStoreJobs);
    barrier(&ServiceQueues::queueBehindProviderJobs);
    // Hops may hop again; a few rounds of the main queue deliver those too.
    for (int depth = 0; depth < kMainLoopDepth; ++depth) {
      bool reached = false;
      Executor::main().enqueue([&reached] { reached = true; });
      while (!reached) QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    if (ServiceQueues::queuedJobCount(*service_) == before + 2) return;
  }
  throw StateError(QStringLiteral("The VPN service never settled."), "state.livelock");
}

std::vector<VpnEvent> FakeVpnService::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<VpnEvent> FakeVpnService::events(VpnEvent::Kind kind) const {
  std::vector<VpnEvent> result;
  for (VpnEvent& event : events()) {
    if (event.kind == kind) result.push_back(std::move(event));
  }
  return result;
}

void FakeVpnService::clearEvents() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

std::size_t FakeVpnService::providerSessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {

// One thing that happened at the VPN service, in the order it happened.
struct VpnEvent {
  enum class Kind { kLoad, kSave, kRemove, kStart, kStop, kMessage, kStatus };

  Kind kind = Kind::kLoad;
  VpnActor actor = VpnActor::kApplication;
  QString profileId{};
  // The profile's status when the call was made (kStatus: the new status).
  VpnStatus status = VpnStatus::kInvalid;
  std::optional<VpnProfileConfiguration> configuration{};  // kSave
  std::optional<ValueMap> options{};                       // kStart
  bool byOnDemand = false;                                 // kStart
  Bytes message{};                                         // kMessage
};

// How a scripted provider behaves. A script is read when a tunnel session starts.
struct ScriptedProviderBehavior {
  enum class Start { kSucceed, kFail, kHold };
  enum class Reply { kImmediate, kFromOtherThread, kHold, kNever };

  Start start = Start::kSucceed;
  // The error of kFail (also kept as the last disconnect error).
  VpnDisconnectError startError{QStringLiteral("NEVPNConnectionErrorDomain"), 1,
                                QStringLiteral("The tunnel provider failed.")};
  Reply reply = Reply::kImmediate;
  // Answers a provider message; none answers without data. Runs on the provider thread.
  std::function<std::optional<Bytes>(const Bytes&)> answer;
  // False leaves a stopped tunnel disconnecting until completeHeldStops().
  bool stopCompletes = true;
};

// The scriptable stand-in for the system VPN service in tests: the real state machine and
// profile store (in the given directory) with scripted providers, scripted refusals,
// profile edits "by the user", and an ordered log of everything the host did.
class FakeVpnService {
 public:
  explicit FakeVpnService(QString storeDirectory);
  ~FakeVpnService();
  FakeVpnService(const FakeVpnService&) = delete;
  FakeVpnService& operator=(const FakeVpnService&) = delete;

  const std::shared_ptr<VpnService>& service() const noexcept { return service_; }

  // Providers: scripted by default; a factory (such as the simulated packet-tunnel
  // extension) may take over for some bundle identifiers.
  void setBehavior(ScriptedProviderBehavior behavior);
  void setProviderFactory(VpnProviderFactory factory);
  void setKnownProviders(std::vector<QString> bundleIdentifiers);

  // Held work of scripted providers, released from the test.
  void completeHeldStarts(std::optional<VpnDisconnectError> error = std::nullopt);
  void releaseHeldReplies();
  void completeHeldStops();
  // Work reaches the provider on its own thread; wait for these before releasing it.
  std::size_t heldStartCount() const;
  std::size_t heldReplyCount() const;
  std::size_t heldStopCount() const;
  // What the running scripted provider of a profile tells the service.
  void providerCancels(const QString& profileId, std::optional<VpnDisconnectError> error);
  void providerReasserts(const QString& profileId, bool reasserting);

  // Scripted refusals. A denied save fails with the given error (permission denied by
  // default) until cleared.
  void denySaves(
      std::optional<VpnError> error = VpnError(VpnErrorCode::kConfigurationReadWriteFailed,
                                               QStringLiteral("Permission denied.")));
  void allowSaves();
  void failLoads(std::optional<VpnError> error);
  void refuseStarts(std::optional<VpnError> error);
  // The next starts by the application are refused with these errors, one start each, in
  // order, before a standing refusal applies.
  void refuseNextStarts(std::vector<VpnError> errors);
  // True: starts by the application are accepted and then nothing happens, so the profile
  // stays disconnected.
  void ignoreStarts(bool ignore);
  void setAnswersLastDisconnectError(bool answers);
  // False: the read answers that there is no last disconnect error, whatever ended the tunnel.
  void setReportsLastDisconnectError(bool reports);
  // False: a failed start goes from connecting straight to disconnected.
  void setFailedStartShowsDisconnecting(bool shows);
  void setPrimaryInterface(std::optional<QString> name);

  // Edits and removals "by the user" in the system settings; the completion runs on the
  // store queue with the outcome.
  void userEditProfile(const QString& profileId, std::function<void(VpnProfileConfiguration&)> edit,
                       VpnManager::Completion completion);
  void userRemoveProfile(const QString& profileId, VpnManager::Completion completion);

  // Main thread. Waits until the store and provider queues have run everything queued and the
  // main loop has delivered what they handed to it, again and again until no new work comes;
  // tests on virtual time call it before moving the clock, so time never outruns a queue.
  void settle();

  // The log, oldest first.
  std::vector<VpnEvent> events() const;
  std::vector<VpnEvent> events(VpnEvent::Kind kind) const;
  void clearEvents();
  // Started scripted provider sessions (each one starts a new provider object).
  std::size_t providerSessions() const;

 private:
  struct State;
  class Hooks;
  class Provider;

  void withUserManager(const QString& profileId,
                       std::function<void(const std::shared_ptr<VpnManager>&)> action,
                       VpnManager::Completion completion);

  std::shared_ptr<State> state_;
  std::shared_ptr<VpnService> service_;
};

}  // namespace nuvrel::host

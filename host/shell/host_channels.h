#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "embedder/binary_messenger.h"
#include "embedder/event_channel.h"
#include "embedder/method_channel.h"

namespace nuvrel::host {

enum class ChannelKind { kMethod, kEvent };

// The host's channels in the one order start-up registers them.
enum class HostChannel {
  kTunnel,
  kTunnelEvents,
  kAuth,
  kPolicyStorage,
  kPolicyVerification,
  kLifecycle,
  kLifecycleEvents,
  kUpdate,
  kDiagnostics,
  kExternalUrl,
  kDeviceMetadata,
};

struct HostChannelSpec {
  HostChannel slot;
  const char* name;
  ChannelKind kind;
};

// Every slot, in order, with its channel name and kind.
const std::array<HostChannelSpec, 11>& hostChannelOrder();
const HostChannelSpec& hostChannelSpec(HostChannel slot);

// The window's channels, registered through one door so that the order cannot drift: each
// slot is filled at most once and only after every slot before it that is filled, and its
// kind must match. A slot may stay empty (its controller is not built). Entries keep their
// channel handles for the life of the window; the messenger must outlive the list.
class HostChannelList {
 public:
  struct Entry {
    HostChannel slot;
    std::string name;
    ChannelKind kind;
    std::shared_ptr<const MethodChannel> method;
    std::shared_ptr<const EventChannel> event;
  };

  explicit HostChannelList(BinaryMessenger& messenger) : messenger_(&messenger) {}

  // Both throw StateError for a slot out of order, filled twice or of the other kind.
  std::shared_ptr<const MethodChannel> registerMethod(HostChannel slot, MethodCallHandler handler);
  std::shared_ptr<const EventChannel> registerEvent(HostChannel slot,
                                                    std::shared_ptr<StreamHandler> handler);

  const std::vector<Entry>& entries() const { return entries_; }
  // Removes every handler from the messenger, the last registered first, and forgets the
  // entries: the controllers the handlers kept are let go and their streams end.
  void clear();
  // The filled slot's entry, or null.
  const Entry* find(HostChannel slot) const;

 private:
  void admit(HostChannel slot, ChannelKind kind) const;

  BinaryMessenger* messenger_;
  std::vector<Entry> entries_;
};

// The channel handler adapter: the call and its reply go to the controller's handle(), and
// the handler keeps the controller alive.
template <class Controller>
MethodCallHandler forwardTo(std::shared_ptr<Controller> controller) {
  return [controller = std::move(controller)](const MethodCall& call, const MethodResult& result) {
    controller->handle(call, result);
  };
}

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/value.h"
#include "host/platform/process/clock.h"

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::host {

class VpnService;

// The two provider messages of the extension's journal, the strict reply parser and the rules
// an extension snapshot must meet, shared by the live replies and the cache.
class NativeDiagnosticsMessages {
 public:
  NativeDiagnosticsMessages() = delete;

  static constexpr const char* kRead = "diagnostics.read.v2";
  static constexpr const char* kClear = "diagnostics.clear.v2";
  static constexpr std::size_t kMaxReplyBytes = 524288;
  static constexpr std::size_t kMaxDepth = 32;

  // A JSON object of at most kMaxReplyBytes, no key repeated in any object (compared after
  // unescaping), nested at most kMaxDepth deep with the object itself counted; else none.
  static std::optional<ValueMap> parseReply(const std::optional<Bytes>& bytes);
  // Every rule of the extension snapshot at the reference time (ms since 1970).
  static bool isValidSnapshot(const ValueMap& object, std::int64_t referenceMs);
  // Only {"cleared": true}.
  static bool isCleared(const std::optional<Bytes>& bytes);
  // {events: [], truncatedEvents: 0, droppedEvents: 0, availability: "unavailable"}.
  static ValueMap unavailableSnapshot();
};

// Finds the product's own running tunnel, sends it one journal message and hands back the
// validated reply within a time limit, or nothing.
class NativeDiagnosticsTransport {
 public:
  using Reply = std::function<void(std::optional<Bytes>)>;
  // Hands a message to the tunnel; throws VpnError when the send is refused. The reply runs
  // once, on any thread.
  using Sender = std::function<void(Bytes message, Reply reply)>;
  // Answers once, on any thread, with a sender for the own running tunnel or none.
  using Resolver = std::function<void(std::function<void(std::optional<Sender>)>)>;
  using Completion = std::function<void(std::optional<Bytes>)>;

  static constexpr std::chrono::milliseconds kTimeout{2000};

  // `scheduler` runs the time-out and must outlive every request.
  NativeDiagnosticsTransport(Resolver resolve, Scheduler& scheduler,
                             std::shared_ptr<const WallClock> clock,
                             std::chrono::milliseconds timeout = kTimeout);

  // `clear` false reads, true clears. The completion runs exactly once, on any thread: a read
  // with the snapshot written again compactly with sorted keys, a clear with {"cleared": bool}
  // once any reply arrived; nothing without a running own tunnel, for a refused send, an
  // invalid read reply, or no reply within the time-out.
  void send(bool clear, Completion completion) const;

  // The own tunnel of the build `bundleIdentifier` among the service's profiles: exactly one
  // own profile, connected or reasserting.
  static Resolver resolveOwnTunnel(std::shared_ptr<VpnService> service,
                                   std::optional<QString> bundleIdentifier);

 private:
  Resolver resolve_;
  Scheduler* scheduler_;
  std::shared_ptr<const WallClock> clock_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nuvrel::host

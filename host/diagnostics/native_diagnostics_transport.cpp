/*
 * Sends one read or clear message to the running tunnel and ends each request through a single
 * shared state. A request first queues its timer on the main loop, then asks the resolver for a
 * sender; the reply goes through the strict parser and the snapshot rules before it is written out
 * again. Timer, resolver, failed send and reply may race on different threads, and whichever
 * reaches the shared state first delivers the result while the rest find nothing left to call. The
 * checks keep no state, so they can judge stored snapshots as well, given a reference time.
 */
#include "host/diagnostics/native_diagnostics_transport.h"

#include <mutex>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {
namespace {

// Checks the upper bound only, and the bound itself passes: with max 1000, 1000 is accepted and
// 1001 is not.
bool isWholeNumberAtMost(const Value* value, std::int64_t max) {
  const auto n = jsonInteger(value);
  return n && *n <= max;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One request, shared by the time-out, the resolution and the reply handler.
struct RequestState : std::enable_shared_from_this<RequestState> {
  std::mutex lock;
  // Guarded by the lock, as is the sent flag. An empty callback means that the request has ended.
  NativeDiagnosticsTransport::Completion callback;
  bool sent = false;
  // Main thread only.
  CancellableDelay timeout;
  bool finished = false;

  // Ends the request from any thread. The callback is moved out under the lock, so of two racing
  // calls, say time-out and reply, only the first gets it and the second returns early.
  void complete(std::optional<Bytes> bytes) {
    NativeDiagnosticsTransport::Completion taken;
    {
      std::lock_guard guard(lock);
      taken = std::exchange(callback, {});
    }
    if (!taken) return;
    // An answered request leaves no timer behind to wake the main loop.
    hopToMain([self = shared_from_this()] {
      // If this hop runs before the one in which send starts the timer, the flag keeps that timer
      // from being started at all; otherwise cancelling is enough.
      self->finished = true;
      self->timeout.cancel();
    });
    // Called after the lock is released, because a completion that came back to this state would
    // deadlock on the non-recursive mutex.
    taken(std::move(bytes));
  }
};

}  // namespace

std::optional<ValueMap> NativeDiagnosticsMessages::parseReply(const std::optional<Bytes>& bytes) {
  // The size is tested before parsing, so an oversized reply costs no parse.
  if (!bytes || bytes->size() > kMaxReplyBytes) return std::nullopt;
  try {
    // The reader refuses repeated keys after unescaping and counts the top container as 1.
    Value value =
        parseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                  JsonReadOptions{kMaxDepth, kMaxReplyBytes});
    if (!value.isMap()) return std::nullopt;
    return std::move(value.asMap());
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// Goes from cheap to costly: keys, counters and list size first, then the written size, then each
// event. Later steps rely on the earlier ones, for example asMap on an event needs the map check
// made above it.
bool NativeDiagnosticsMessages::isValidSnapshot(const ValueMap& object, std::int64_t referenceMs) {
  for (const char* key : {"events", "truncatedEvents", "droppedEvents", "availability"}) {
    if (!object.contains(key)) return false;
  }
  // The four keys above are required and activeSession is the only optional one; any other key
  // refuses the whole snapshot.
  for (const auto& entry : object) {
    if (entry.first != "events" && entry.first != "truncatedEvents" &&
        entry.first != "droppedEvents" && entry.first != "availability" &&
        entry.first != "activeSession") {
      return false;
    }
  }
  const Value& availability = object.at("availability");
  if (!availability.isString() ||
      (availability.asString() != "available" && availability.asString() != "partial" &&
       availability.asString() != "unavailable")) {
    return false;
  }
  if (!isWholeNumberAtMost(object.find("truncatedEvents"),
                           NativeDiagnosticsJournal::kCounterLimit) ||
      !isWholeNumberAtMost(object.find("droppedEvents"), NativeDiagnosticsJournal::kCounterLimit)) {
    return false;
  }
  const Value& events = object.at("events");
  if (!events.isList() || events.asList().size() > NativeDiagnosticsJournal::kMaxEvents) {
    return false;
  }
  for (const Value& event : events.asList()) {
    if (!event.isMap()) return false;
  }
  // Measures the object as written again, not the bytes received, so the limit also holds for a
  // snapshot that did not come through parseReply. An object that cannot be written is refused.
  try {
    if (writeJson(Value(object)).size() > kMaxReplyBytes) return false;
  } catch (const Failure&) {
    return false;
  }
  // One bad event refuses the whole snapshot instead of being dropped. Events marked with another
  // source, such as "app", do not pass as the extension's.
  for (const Value& event : events.asList()) {
    const Value* source = event.get("source");
    if (source == nullptr || !source->isString() || source->asString() != "extension" ||
        !NativeDiagnosticsJournal::validateEvent(event.asMap(), referenceMs, true)) {
      return false;
    }
  }
  // The session check compares no times, so the limits against the reference are applied here:
  // neither the start nor the last observation may lie after it.
  if (const Value* session = object.find("activeSession")) {
    if (!NativeDiagnosticsJournal::validateSession(*session) ||
        !isWholeNumberAtMost(session->get("startedAt"), referenceMs)) {
      return false;
    }
    // May be absent; when present it must be a whole number no later than the reference.
    if (const Value* last = session->get("lastObservedAt");
        last != nullptr && !isWholeNumberAtMost(last, referenceMs)) {
      return false;
    }
  }
  return true;
}

bool NativeDiagnosticsMessages::isCleared(const std::optional<Bytes>& bytes) {
  const std::optional<ValueMap> object = parseReply(bytes);
  // Exactly one key is allowed, so {"cleared": true, "x": 1} does not count as cleared.
  if (!object || object->size() != 1) return false;
  const Value* cleared = object->find("cleared");
  return cleared != nullptr && cleared->isBool() && cleared->asBool();
}

// Carries the four keys that isValidSnapshot requires and no activeSession.
ValueMap NativeDiagnosticsMessages::unavailableSnapshot() {
  return ValueMap{{"events", ValueList{}},
                  {"truncatedEvents", 0},
                  {"droppedEvents", 0},
                  {"availability", "unavailable"}};
}

NativeDiagnosticsTransport::NativeDiagnosticsTransport(Resolver resolve, Scheduler& scheduler,
                                                       std::shared_ptr<const WallClock> clock,
                                                       std::chrono::milliseconds timeout)
    : resolve_(std::move(resolve)),
      scheduler_(&scheduler),
      clock_(std::move(clock)),
      timeout_(timeout) {}

// The callbacks capture the shared state and copies of the clock, scheduler pointer and time-out
// rather than this object, so a pending request does not need the transport to stay alive.
void NativeDiagnosticsTransport::send(bool clear, Completion completion) const {
  auto state = std::make_shared<RequestState>();
  state->callback = std::move(completion);
  // Timers belong to the main loop; the time-out counts from there.
  hopToMain([scheduler = scheduler_, timeout = timeout_, state] {
    if (state->finished) return;
    state->timeout = scheduler->cancellableDelay(timeout);
    // Also when the scheduler goes away first: the request still ends.
    state->timeout.elapsed().then([state](const Future<void>&) { state->complete(std::nullopt); });
  });
  resolve_([state, clear, clock = clock_](std::optional<Sender> sender) {
    {
      std::lock_guard guard(state->lock);
      // When the time-out came first, the late sender is dropped and no message goes out, so a
      // clear already reported as failed is not started afterwards. The sent flag stops a second
      // answer from sending twice.
      if (!state->callback || state->sent) return;
      state->sent = true;
    }
    if (!sender) {
      state->complete(std::nullopt);
      return;
    }
    // Handles the reply for both messages. After a time-out it may still run, but its result is
    // then discarded by complete.
    auto normalize = [state, clear, clock](std::optional<Bytes> reply) {
      // A clear ends with bytes even for an empty or malformed reply: those give {"cleared":
      // false}, while no result at all means that no reply came in time or nothing could be sent.
      if (clear) {
        const bool cleared = NativeDiagnosticsMessages::isCleared(reply);
        state->complete(bytesOf(writeJson(ValueMap{{"cleared", cleared}})));
        return;
      }
      // Read when the reply arrives, not when the request starts. For a request made at 5000 and
      // answered at 5300, an event recorded at 5200 would otherwise lie in the future and refuse
      // the snapshot.
      const std::int64_t now = clock->now().toMSecsSinceEpoch();
      const std::optional<ValueMap> object = NativeDiagnosticsMessages::parseReply(reply);
      if (!object || !NativeDiagnosticsMessages::isValidSnapshot(*object, now)) {
        state->complete(std::nullopt);
        return;
      }
      try {
        state->complete(bytesOf(writeJson(Value(*object), JsonStyle::SortedKeys)));
      } catch (const Failure&) {
        state->complete(std::nullopt);
      }
    };
    // A refused send will bring no reply, so the request ends here at once instead of waiting for
    // the time-out.
    try {
      (*sender)(
          bytesOf(clear ? NativeDiagnosticsMessages::kClear : NativeDiagnosticsMessages::kRead),
          std::move(normalize));
    } catch (const VpnError&) {
      state->complete(std::nullopt);
    }
  });
}

NativeDiagnosticsTransport::Resolver NativeDiagnosticsTransport::resolveOwnTunnel(
    std::shared_ptr<VpnService> service, std::optional<QString> bundleIdentifier) {
  // Holds the service weakly, so a stored resolver does not keep it alive; once it is gone the
  // answer is none. Profiles are loaded anew for each request.
  return [weak = std::weak_ptr<VpnService>(service),
          bundleIdentifier](std::function<void(std::optional<Sender>)> answer) {
    // The service is driven from the main thread; its loads answer on its store queue.
    hopToMain([weak, bundleIdentifier, answer = std::move(answer)] {
      auto service = weak.lock();
      if (!service) {
        answer(std::nullopt);
        return;
      }
      service->loadAllManagers([bundleIdentifier, answer](
                                   std::vector<std::shared_ptr<VpnManager>> managers,
                                   std::optional<VpnError> error) {
        if (error) {
          answer(std::nullopt);
          return;
        }
        std::vector<std::shared_ptr<VpnManager>> own;
        for (const auto& manager : managers) {
          const VpnProfileConfiguration config = manager->configuration();
          if (!config.protocol || config.protocol->kind != VpnProtocolKind::kTunnelProvider) {
            continue;
          }
          // Stays none when the key is missing or is not a string; the ownership check still runs
          // and decides with that.
          std::optional<QString> environment;
          if (config.protocol->providerConfiguration) {
            const Value* value = config.protocol->providerConfiguration->find("nuvrelEnvironment");
            if (value != nullptr && value->isString()) {
              environment = QString::fromStdString(value->asString());
            }
          }
          if (isOwnTunnelProvider(config.protocol->providerBundleIdentifier, environment,
                                  bundleIdentifier)) {
            own.push_back(manager);
          }
        }
        // With no own profile there is no one to ask, and with two it is unclear which tunnel
        // holds the journal, so both cases answer none.
        if (own.size() != 1) {
          answer(std::nullopt);
          return;
        }
        std::shared_ptr<VpnConnection> connection = own.front()->connection();
        const VpnStatus status = connection->status();
        // Other states, connecting among them, answer none at once.
        if (status != VpnStatus::kConnected && status != VpnStatus::kReasserting) {
          answer(std::nullopt);
          return;
        }
        // Sends go out from the main thread, as the service expects.
        hopToMain([connection, answer] {
          // The sender shares ownership of the connection, which therefore outlives the list of
          // managers. The send method calls it inside this answer, so the message leaves within
          // this main-thread hop.
          answer(Sender([connection](Bytes message, Reply reply) {
            connection->sendProviderMessage(std::move(message), std::move(reply));
          }));
        });
      });
    });
  };
}

}  // namespace nuvrel::host

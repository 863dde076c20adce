#include "host/platform/vpn/packet_tunnel/packet_tunnel_journal.h"

#include <algorithm>

#include "base/json.h"

namespace nuvrel::host {
namespace {

constexpr std::int64_t kMaxCounter = 1000000000000;
// The host judges a reply against its own clock when it arrives, and refuses the whole
// snapshot for a single event past seven days; events that close to the limit stay out.
constexpr std::int64_t kAgeMarginMs = 60000;

}  // namespace

PacketTunnelJournal::PacketTunnelJournal(std::function<std::int64_t()> clockMs)
    : clockMs_(std::move(clockMs)) {}

void PacketTunnelJournal::record(const char* stage, const char* code, ValueMap details,
                                 std::int64_t durationMs, bool durationMeasured) {
  const std::int64_t now = clockMs_();
  std::lock_guard lock(mutex_);
  ValueMap event{{"time", now},
                 {"stage", stage},
                 {"code", code},
                 {"durationMs", std::clamp<std::int64_t>(durationMs, 0, 600000)},
                 {"durationMeasured", durationMeasured},
                 {"source", "extension"},
                 {"sequence", sequence_++}};
  for (auto& [key, value] : details) event.set(key, std::move(value));
  events_.push_back(std::move(event));
  if (events_.size() > kMaxEvents) {
    events_.pop_front();
    truncated_ = std::min(truncated_ + 1, kMaxCounter);
  }
}

void PacketTunnelJournal::setActiveSession(std::optional<ValueMap> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

std::optional<ValueMap> PacketTunnelJournal::activeSession() const {
  std::lock_guard lock(mutex_);
  return session_;
}

ValueMap PacketTunnelJournal::snapshot() const {
  const std::int64_t now = clockMs_();
  std::lock_guard lock(mutex_);
  // The host refuses a whole snapshot for one stale or future event, so age them out here.
  std::deque<Value> events;
  std::int64_t dropped = 0;
  for (const ValueMap& event : events_) {
    const std::int64_t time = event.at("time").asInt();
    if (time > now || now - time >= kMaxAgeMs - kAgeMarginMs) {
      ++dropped;
    } else {
      events.emplace_back(event);
    }
  }
  std::int64_t truncated = truncated_;
  auto build = [&] {
    ValueMap reply{{"events", ValueList(events.begin(), events.end())},
                   {"truncatedEvents", truncated},
                   {"droppedEvents", std::min(dropped, kMaxCounter)},
                   {"availability", "available"}};
    if (session_) reply.set("activeSession", *session_);
    return reply;
  };
  ValueMap reply = build();
  while (!events.empty() && writeJson(reply).size() > kMaxSnapshotBytes) {
    const std::size_t cut = std::max<std::size_t>(1, events.size() / 10);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut));
    truncated = std::min(truncated + static_cast<std::int64_t>(cut), kMaxCounter);
    reply = build();
  }
  return reply;
}

void PacketTunnelJournal::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  truncated_ = 0;
  // The running session stays described: clearing the journal does not end the tunnel.
}

}  // namespace nuvrel::host

/*
 * Keeps each event as JSON text with its time, and updates the byte total and the time bounds as
 * entries come and go, so the limits are checked without measuring the whole log. Events enter at
 * the back through append, which enforces no limit; prune removes by time first and then from the
 * front by count or size. encodeDocument joins the kept texts and both counters.
 */
#include "client/diagnostics/retained_events.h"

#include <algorithm>

#include "base/json.h"

namespace nuvrel::app {

void RetainedEvents::append(ValueMap event) {
  // Read before the event is moved into the JSON value, since `event` must not be used after that.
  const std::int64_t time = event.at("time").asInt();
  Entry entry{writeJson(Value(std::move(event)), JsonStyle::Compact), time};
  oldestTimeMs_ = std::min(oldestTimeMs_, time);
  newestTimeMs_ = std::max(newestTimeMs_, time);
  // Each entry counts one byte for a comma: texts of 10 and 20 bytes make 2 + 11 + 21 = 34, one
  // more than the joined array takes.
  retainedBytes_ += sizeOf(entry);
  entries_.push_back(std::move(entry));
}

ValueMap RetainedEvents::Entry::event() const { return std::move(parseJson(json).asMap()); }

bool RetainedEvents::prune(std::int64_t nowMs) {
  const std::size_t countBefore = entries_.size();
  const std::int64_t droppedBefore = droppedEvents_;
  const bool stale =
      !entries_.empty() && (newestTimeMs_ > nowMs || nowMs - oldestTimeMs_ > kMaxAgeMs);
  if (stale) {
    std::deque<Entry> kept;
    // The bounds are rebuilt from the kept entries alone, which also corrects what truncation left
    // stale.
    oldestTimeMs_ = std::numeric_limits<std::int64_t>::max();
    newestTimeMs_ = std::numeric_limits<std::int64_t>::min();
    for (Entry& entry : entries_) {
      if (entry.timeMs > nowMs) {
        ++droppedEvents_;
        retainedBytes_ -= sizeOf(entry);
      } else if (nowMs - entry.timeMs > kMaxAgeMs) {
        retainedBytes_ -= sizeOf(entry);
      } else {
        oldestTimeMs_ = std::min(oldestTimeMs_, entry.timeMs);
        newestTimeMs_ = std::max(newestTimeMs_, entry.timeMs);
        kept.push_back(std::move(entry));
      }
    }
    entries_ = std::move(kept);
  }
  // Runs after the removal by time, so expired events neither push out newer ones nor count as
  // truncated.
  while (!entries_.empty() && (entries_.size() > kMaxEvents || retainedBytes_ > kMaxBytes)) {
    retainedBytes_ -= sizeOf(entries_.front());
    entries_.pop_front();
    ++truncatedEvents_;
  }
  return entries_.size() != countBefore || droppedEvents_ != droppedBefore;
}

void RetainedEvents::clear() {
  entries_.clear();
  oldestTimeMs_ = std::numeric_limits<std::int64_t>::max();
  newestTimeMs_ = std::numeric_limits<std::int64_t>::min();
  retainedBytes_ = kEmptyBytes;
  truncatedEvents_ = 0;
  droppedEvents_ = 0;
}

std::vector<ValueMap> RetainedEvents::events() const {
  std::vector<ValueMap> events;
  events.reserve(entries_.size());
  for (const Entry& entry : entries_) events.push_back(entry.event());
  return events;
}

std::string RetainedEvents::encodeDocument() const {
  std::string text;
  text.reserve(static_cast<std::size_t>(retainedBytes_) + 96);
  text += R"({"schemaVersion":2,"events":[)";
  bool first = true;
  for (const Entry& entry : entries_) {
    if (!first) text += ',';
    first = false;
    text += entry.json;
  }
  text += R"(],"truncatedEvents":)";
  text += std::to_string(truncatedEvents_);
  text += R"(,"droppedEvents":)";
  text += std::to_string(droppedEvents_);
  text += '}';
  return text;
}

}  // namespace nuvrel::app

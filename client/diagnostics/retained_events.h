#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/value.h"

namespace nuvrel::app {

// The events the log keeps, oldest first, with the bounds of their stored form. Each
// event's compact JSON text is made once on append and kept instead of the event's tree of
// values, so memory follows the stored size, the size limit is a running total and persisting
// only joins texts. The few readers of whole events parse them back.
class RetainedEvents {
 public:
  static constexpr std::size_t kMaxEvents = 2000;
  static constexpr std::int64_t kMaxBytes = 522240;
  // An event this old stays; one millisecond older is removed.
  static constexpr std::int64_t kMaxAgeMs = 604799999;
  // The empty event array "[]".
  static constexpr std::int64_t kEmptyBytes = 2;

  struct Entry {
    std::string json;
    std::int64_t timeMs;

    // The event, read back from its text.
    ValueMap event() const;
  };

  // `event` must be valid (it has an integer `time`).
  void append(ValueMap event);
  // Removes events from the future (counted as dropped), events older than kMaxAgeMs
  // (not counted), then the oldest while over the count or size bound (counted as truncated).
  // True when anything was removed.
  bool prune(std::int64_t nowMs);
  // No events and zero counters.
  void clear();

  void addDropped(std::int64_t count) { droppedEvents_ += count; }
  void setCounters(std::int64_t truncated, std::int64_t dropped) {
    truncatedEvents_ = truncated;
    droppedEvents_ = dropped;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::deque<Entry>& entries() const noexcept { return entries_; }
  std::vector<ValueMap> events() const;
  std::int64_t retainedBytes() const noexcept { return retainedBytes_; }
  std::int64_t truncatedEvents() const noexcept { return truncatedEvents_; }
  std::int64_t droppedEvents() const noexcept { return droppedEvents_; }

  // The stored document: {"schemaVersion":2,"events":[...],"truncatedEvents":n,
  // "droppedEvents":n}, compact.
  std::string encodeDocument() const;

 private:
  static std::int64_t sizeOf(const Entry& entry) {
    return static_cast<std::int64_t>(entry.json.size()) + 1;
  }

  std::deque<Entry> entries_;
  // Bounds of the retained times: the oldest may be stale low and the newest stale high after
  // truncation, which only costs a needless scan. They spare the scan on almost every record.
  std::int64_t oldestTimeMs_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t newestTimeMs_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t retainedBytes_ = kEmptyBytes;
  std::int64_t truncatedEvents_ = 0;
  std::int64_t droppedEvents_ = 0;
};

}  // namespace nuvrel::app

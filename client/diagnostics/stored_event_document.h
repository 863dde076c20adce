#pragma once

#include <QString>
#include <cstdint>

#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/retained_events.h"

namespace nuvrel::app {

// Reading the stored event log, the one place (with pruning) where stored events are read
// leniently: whatever cannot be used is dropped and counted, never trusted.
class StoredEventDocument {
 public:
  static constexpr std::int64_t kMaxTextBytes = 524288;
  static constexpr std::size_t kMaxEvents = 2000;
  static constexpr std::int64_t kMaxCounter = 1000000000;

  // Appends the usable events of `text` (a version-2 document or a version-1 bare array) to
  // `events`, counting what it refuses in `events`' dropped counter. `sequence` is the log's
  // next sequence number and moves past every loaded event. Throws when the text is not
  // JSON; the events appended before the throw stay.
  static void load(const QString& text, const DiagnosticStageSet& stages, RetainedEvents& events,
                   std::int64_t& sequence);
};

}  // namespace nuvrel::app

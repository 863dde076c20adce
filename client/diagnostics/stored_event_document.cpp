/*
 * Parses the stored text, recognises one of two layouts and passes each item through schema
 * validation into the retained events. A document refused as a whole counts as one dropped event
 * and adds nothing, while a refused item costs one and the loop goes on. No pruning happens here,
 * so old events are appended as well.
 */
#include "client/diagnostics/stored_event_document.h"

#include <algorithm>
#include <limits>

#include "base/json.h"

namespace nuvrel::app {
namespace {

std::int64_t storedCounter(const Value* value) {
  if (value == nullptr || !value->isInt()) return 0;
  const std::int64_t count = value->asInt();
  // An out-of-range counter reads as 0 and is not clamped to the limit.
  return count >= 0 && count <= StoredEventDocument::kMaxCounter ? count : 0;
}

}  // namespace

void StoredEventDocument::load(const QString& text, const DiagnosticStageSet& stages,
                               RetainedEvents& events, std::int64_t& sequence) {
  const QByteArray utf8 = text.toUtf8();
  // The limit applies to UTF-8 bytes, not to QString's UTF-16 units, and is checked before any
  // parsing.
  if (utf8.size() > kMaxTextBytes) {
    events.addDropped(1);
    return;
  }
  const Value document =
      parseJson(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));

  const bool legacy = document.isList();
  const Value* list = nullptr;
  if (legacy) {
    list = &document;
  } else if (const Value* version = document.get("schemaVersion");
             version != nullptr && version->isInt() && version->asInt() == 2) {
    list = document.get("events");
  }
  if (list == nullptr || !list->isList()) {
    events.addDropped(1);
    return;
  }
  if (list->asList().size() > kMaxEvents) {
    events.addDropped(1);
    return;
  }
  if (!legacy) {
    // Must come before the loop, because setCounters overwrites: a stored dropped count of 3 and
    // two refused items then give 5.
    events.setCounters(storedCounter(document.get("truncatedEvents")),
                       storedCounter(document.get("droppedEvents")));
  }

  for (const Value& item : list->asList()) {
    std::optional<ValueMap> event = ConnectionEventSchema::validate(item, stages, legacy);
    if (!event.has_value()) {
      events.addDropped(1);
      continue;
    }
    if (legacy) {
      event->set("durationMeasured", Value(event->at("durationMs").asInt() != 0));
      event->set("source", Value("app"));
      event->set("sequence", Value(sequence));
      ++sequence;
    } else {
      if (event->at("source").asString() != "app") {
        events.addDropped(1);
        continue;
      }
      // A hostile document cannot overflow the log's numbering: at the largest number the
      // log stays there.
      constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
      const std::int64_t stored = event->at("sequence").asInt();
      // With `sequence` at 5, a stored 9 moves it to 10, and a later stored 3 leaves it there.
      sequence = std::max(sequence, stored < kLargest ? stored + 1 : kLargest);
    }
    events.append(std::move(*event));
  }
}

}  // namespace nuvrel::app

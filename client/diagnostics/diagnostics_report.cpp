/*
 * Merges the client log, the extension journal and the host's update journal into one size-limited
 * JSON report. A builder takes the log first, then the two replies, and each step adds events to
 * one shared list and adjusts the totals, per-producer counters and availability words. The last
 * step sorts the list, renumbers app events when an update reply was given, encodes each event
 * once and trims the oldest until the limits hold. Trimming changes the counters, so the part of
 * the document around the events is encoded again after each event removed for the total size.
 */
#include "client/diagnostics/diagnostics_report.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/connection_events.h"

namespace nuvrel::app {
namespace {

// A journal with more entries than this is refused whole, not cut; exactly 2000 still passes.
constexpr std::size_t kMaxJournalEntries = 2000;
constexpr std::size_t kMaxVersionChars = 40;

// A producer counter: an integer, or nullopt for "unknown".
using Counter = std::optional<std::int64_t>;

// The values index kProducerNames, the counters and the arrays in coverage(), so all of them must
// keep this order, with kUnknown last as the catch-all.
enum Producer : std::size_t { kAppClient, kHostUpdate, kExtension, kUnknown };
constexpr std::array<const char*, 4> kProducerNames = {"appClient", "hostUpdate", "extension",
                                                       "unknown"};

struct ProducerCounters {
  Counter dropped;
  Counter truncated;
};

// An unknown counter stays unknown, since adding one to it would claim a number nobody reported. A
// known one stops at kMaxCounter.
void bump(Counter& counter) {
  if (counter.has_value()) {
    *counter = std::min(*counter + 1, DiagnosticsReport::kMaxCounter);
  }
}

Value counterValue(const Counter& counter) {
  return counter.has_value() ? Value(*counter) : Value("unknown");
}

std::size_t producerOf(const ValueMap& event) {
  const Value* producer = event.find("producer");
  if (producer == nullptr || !producer->isString()) return kUnknown;
  // The search ends before kUnknown, so the text "unknown" and an unlisted name both reach the
  // final return.
  for (std::size_t i = 0; i < kUnknown; ++i) {
    if (producer->asString() == kProducerNames[i]) return i;
  }
  return kUnknown;
}

std::int64_t intOf(const ValueMap& event, std::string_view key) {
  const Value* value = event.find(key);
  return value != nullptr && value->isInt() ? value->asInt() : 0;
}

bool isOneOf(const Value* value, std::initializer_list<std::string_view> allowed) {
  if (value == nullptr || !value->isString()) return false;
  return std::find(allowed.begin(), allowed.end(), value->asString()) != allowed.end();
}

bool isAvailability(const Value* value) {
  return isOneOf(value, {"available", "unavailable", "partial"});
}

bool isCounterValue(const Value* value) {
  return value != nullptr && value->isInt() && value->asInt() >= 0 &&
         value->asInt() <= DiagnosticsReport::kMaxCounter;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9]+(?:\.[0-9]+){0,2}$, at most 40 characters.
bool numericVersion(const Value* value) {
  if (value == nullptr || !value->isString()) return false;
  const std::string& text = value->asString();
  if (text.empty() || text.size() > kMaxVersionChars) return false;
  // For "1.2.3" the two dots raise groups to 3, and a further dot is then refused. Each dot clears
  // digits, so "1." and "1..2" fail for want of a digit after the dot.
  int groups = 1;
  bool digits = false;
  for (char c : text) {
    if (isDigit(c)) {
      digits = true;
    } else if (c == '.' && digits && groups < 3) {
      ++groups;
      digits = false;
    } else {
      return false;
    }
  }
  return digits;
}

// ^[0-9]{1,3}[A-Z][0-9]{1,6}[a-z]?$
bool osBuild(const Value* value) {
  if (value == nullptr || !value->isString()) return false;
  const std::string& text = value->asString();
  std::size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i < 1 || i > 3 || i >= text.size() || text[i] < 'A' || text[i] > 'Z') return false;
  // Steps over the capital letter, so start marks the second run of digits. For "22F76" the first
  // run ends at 2, start is 3 and the second run ends at 5, which is the whole text.
  const std::size_t start = ++i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i - start < 1 || i - start > 6) return false;
  if (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
  return i == text.size();
}

// The lookup result goes to the rule unchecked, so a rule must return false for a null pointer;
// only then is the dereference valid.
Value metadataText(const ValueMap& metadata, const char* key, bool (*rule)(const Value*)) {
  const Value* value = metadata.find(key);
  return rule(value) ? *value : Value("unknown");
}

// The window includes now and excludes an event exactly kMaxAgeMs old. Events dated after now, or
// without an integer time, are outside it.
bool within(const ValueMap& event, std::int64_t now) {
  const Value* time = event.find("time");
  if (time == nullptr || !time->isInt()) return false;
  return time->asInt() <= now && now - time->asInt() < DiagnosticsReport::kMaxAgeMs;
}

// One event of the merged list with what sorting and the caps read of it.
struct Item {
  ValueMap event;
  std::int64_t time = 0;
  bool app = false;
  std::int64_t sequence = 0;
  std::size_t producer = kUnknown;
  // Empty until finish() fills it, after renumbering; the size caps and splice() rely on it.
  std::string json;  // its compact JSON text
};

Item itemOf(ValueMap event) {
  Item item;
  item.time = intOf(event, "time");
  const Value* source = event.find("source");
  item.app = source != nullptr && source->isString() && source->asString() == "app";
  item.sequence = intOf(event, "sequence");
  item.producer = producerOf(event);
  // The move comes last because every field above is read from the event.
  item.event = std::move(event);
  return item;
}

// The calls must run in order: constructor, readExtension(), readUpdates(), finish(). The
// constructor sets the app availability that readUpdates() may lower, and the order of reading
// decides ties in the sort.
class Builder {
 public:
  Builder(const ReportLogState& log, std::int64_t now, const ValueMap& metadata)
      : now_(now), metadata_(metadata) {
    truncated_ = log.truncatedEvents;
    dropped_ = log.droppedEvents;
    appClientAvailability_ =
        !log.lastWriteSucceeded || log.droppedEvents > 0 ? "partial" : "available";
    appAvailability_ = appClientAvailability_;
    counters_[kAppClient] = {std::clamp<std::int64_t>(log.droppedEvents, 0, kMax),
                             std::clamp<std::int64_t>(log.truncatedEvents, 0, kMax)};
    items_.reserve(log.events.size());
    for (const ValueMap& event : log.events) {
      // Log events outside the window are left out without being counted as dropped, unlike
      // entries of the two journals.
      if (within(event, now_)) items_.push_back(itemOf(event));
    }
  }

  // Every check that can refuse the journal runs before the first member is changed. A refused
  // journal therefore leaves the extension "unavailable", its counters unknown and the totals
  // untouched.
  void readExtension(const Value& journal) {
    if (!journal.isMap()) return;
    const ValueMap& map = journal.asMap();
    std::optional<ValueMap> snapshot;
    // Either key alone makes both required: a journal with a capture time but no valid live
    // availability is refused whole.
    if (map.contains("capturedAt") || map.contains("liveAvailability")) {
      const Value* captured = map.find("capturedAt");
      const Value* live = map.find("liveAvailability");
      if (captured == nullptr || !captured->isInt() || captured->asInt() < 0 ||
          captured->asInt() > now_ || !isAvailability(live)) {
        return;
      }
      snapshot = ValueMap{{"capturedAt", *captured}, {"liveAvailability", *live}};
    }
    for (const auto& entry : map) {
      if (entry.first != "events" && entry.first != "truncatedEvents" &&
          entry.first != "droppedEvents" && entry.first != "availability" &&
          entry.first != "activeSession" && entry.first != "capturedAt" &&
          entry.first != "liveAvailability") {
        return;
      }
    }
    const Value* events = map.find("events");
    if (events == nullptr || !events->isList() || events->asList().size() > kMaxJournalEntries ||
        !isAvailability(map.find("availability"))) {
      return;
    }
    snapshot_ = std::move(snapshot);
    extensionAvailability_ = map.at("availability").asString();
    if (extensionAvailability_ != "unavailable") {
      const Value* dropped = map.find("droppedEvents");
      const Value* truncated = map.find("truncatedEvents");
      counters_[kExtension] = {isCounterValue(dropped) ? Counter(dropped->asInt()) : Counter(),
                               isCounterValue(truncated) ? Counter(truncated->asInt()) : Counter()};
    }
    // A snapshot whose live side is not fully available overrides the journal's own word, so
    // "available" becomes "partial", and so does "unavailable".
    if (snapshot_.has_value() && snapshot_->at("liveAvailability").asString() != "available") {
      extensionAvailability_ = "partial";
    }
    // A missing or invalid count adds 0 here, so the totals stay numbers while the extension's own
    // counter above shows "unknown".
    truncated_ += DiagnosticsReport::counter(map.find("truncatedEvents"));
    dropped_ += DiagnosticsReport::counter(map.find("droppedEvents"));
    for (const Value& entry : events->asList()) {
      std::optional<ValueMap> event =
          ConnectionEventSchema::validate(entry, ConnectionEvents::stages());
      if (event.has_value() && isOneOf(event->find("source"), {"extension"}) &&
          within(*event, now_)) {
        items_.push_back(itemOf(std::move(*event)));
      } else {
        dropExtension();
      }
    }
    const Value* activeSession = map.find("activeSession");
    session_ =
        ConnectionEventSchema::session(activeSession != nullptr ? *activeSession : Value(), now_);
    // An absent session is normal; only one that was sent and then refused counts as a drop.
    if (activeSession != nullptr && !session_.has_value()) dropExtension();
    if (session_.has_value()) {
      const Value* terminal = session_->find("terminalObserved");
      // Only a session seen to end expires by age, measured from its last observation or, without
      // one, from its start. A session without that mark is kept however old it is.
      if (terminal != nullptr && terminal->isBool() && terminal->asBool()) {
        const std::int64_t last = session_->contains("lastObservedAt")
                                      ? intOf(*session_, "lastObservedAt")
                                      : intOf(*session_, "startedAt");
        if (now_ - last >= DiagnosticsReport::kMaxAgeMs) session_.reset();
      }
    }
  }

  void readUpdates(const Value& updates) {
    // Set for a refused reply too. App events can come from both the log and this reply, so
    // finish() gives them a single run of numbers.
    renumber_ = !updates.isNull();
    if (updates.isNull()) return;
    const ValueMap* map = updates.isMap() ? &updates.asMap() : nullptr;
    // A reply that is not a map is refused at once, and the null pointer is then not followed.
    // Unlike a refused extension journal, a refused reply counts as one drop and marks the app
    // side "partial".
    bool refused = map == nullptr;
    if (!refused) {
      for (const auto& entry : *map) {
        if (entry.first != "events" && entry.first != "availability" &&
            entry.first != "truncatedEvents" && entry.first != "droppedEvents") {
          refused = true;
        }
      }
      const Value* events = map->find("events");
      refused = refused || !isCounterValue(map->find("truncatedEvents")) ||
                !isCounterValue(map->find("droppedEvents")) || events == nullptr ||
                !events->isList() || events->asList().size() > kMaxJournalEntries ||
                !isAvailability(map->find("availability"));
    }
    if (refused) {
      dropped_ += 1;
      appAvailability_ = "partial";
      updateAvailability_ = "partial";
      return;
    }
    updateAvailability_ = map->at("availability").asString();
    const std::int64_t droppedCount = map->at("droppedEvents").asInt();
    const std::int64_t truncatedCount = map->at("truncatedEvents").asInt();
    // An unavailable journal keeps its own counters unknown, although its counts still enter the
    // totals below. An "available" reply with 3 dropped events is reported as "partial" with a
    // counter of 3.
    if (updateAvailability_ != "unavailable") {
      counters_[kHostUpdate] = {droppedCount, truncatedCount};
      if (droppedCount > 0) updateAvailability_ = "partial";
    }
    truncated_ += truncatedCount;
    dropped_ += droppedCount;
    if (map->at("availability").asString() != "available" || droppedCount > 0) {
      appAvailability_ = "partial";
    }
    for (const Value& entry : map->at("events").asList()) {
      std::optional<ValueMap> event =
          ConnectionEventSchema::validate(entry, ConnectionEvents::stages());
      // The host may add only app events of these two stages; any other entry is counted as
      // dropped, even when it is valid.
      if (event.has_value() && isOneOf(event->find("source"), {"app"}) &&
          isOneOf(event->find("stage"), {"update", "lifecycle"}) && within(*event, now_)) {
        items_.push_back(itemOf(std::move(*event)));
      } else {
        dropped_ += 1;
        appAvailability_ = "partial";
        if (updateAvailability_ != "unavailable") updateAvailability_ = "partial";
        bump(counters_[kHostUpdate].dropped);
      }
    }
  }

  std::string finish() {
    // Stable: equal keys keep the merged order (log, extension, updates).
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      // Oldest first, which the trimming and coverage() depend on. At equal times app events come
      // before the others, then the lower sequence wins.
      if (a.time != b.time) return a.time < b.time;
      if (a.app != b.app) return a.app;
      return a.sequence < b.sequence;
    });
    std::int64_t next = 0;
    for (Item& item : items_) {
      // Numbers are given before encoding, because they affect the text sizes, and before
      // trimming. If the three oldest app events are then removed, the remaining numbers start at
      // 3.
      if (renumber_ && item.app) item.event.set("sequence", Value(next++));
      item.json = writeJson(Value(item.event));
    }
    capSource(true);
    capSource(false);

    // Events are the document's last key, so its text is the rest with the event texts
    // spliced in and its length known without encoding them again.
    std::size_t first = 0;
    std::int64_t eventBytes = 0;
    // Each text is counted with one comma, which is one too many for a non-empty list, so the
    // total below takes 1 back. Texts of 100 and 50 bytes give 152 here and add 151 to the head.
    for (const Item& item : items_) eventBytes += static_cast<std::int64_t>(item.json.size()) + 1;
    while (true) {
      std::string head = writeJson(Value(document(first)));
      const std::int64_t count = static_cast<std::int64_t>(items_.size() - first);
      const std::int64_t total =
          static_cast<std::int64_t>(head.size()) + eventBytes - (count > 0 ? 1 : 0);
      if (count == 0 || total <= DiagnosticsReport::kMaxReportBytes) {
        return splice(std::move(head), first);
      }
      // The event stays in the list and only first moves past it, so document(), coverage() and
      // splice() must all start from first.
      const Item& oldest = items_[first++];
      eventBytes -= static_cast<std::int64_t>(oldest.json.size()) + 1;
      bump(counters_[oldest.producer].truncated);
      truncated_ += 1;
    }
  }

 private:
  static constexpr std::int64_t kMax = DiagnosticsReport::kMaxCounter;

  void dropExtension() {
    dropped_ += 1;
    extensionAvailability_ = "partial";
    bump(counters_[kExtension].dropped);
  }

  void capSource(bool app) {
    // Starts with the two brackets and adds a comma per event. Texts of 10 and 20 bytes count as
    // 34, one more than the 33 they take as an array.
    std::int64_t size = 2;
    std::size_t count = 0;
    for (const Item& item : items_) {
      if (item.app != app) continue;
      size += static_cast<std::int64_t>(item.json.size()) + 1;
      ++count;
    }
    if (count <= DiagnosticsReport::kMaxSourceEvents &&
        size <= DiagnosticsReport::kMaxSourceBytes) {
      return;
    }
    std::vector<Item> kept;
    kept.reserve(items_.size());
    for (Item& item : items_) {
      // Both values shrink with each removal, so the test turns false as soon as the two limits
      // hold. Only the oldest events of this source go; those of the other source pass through in
      // order.
      if (item.app == app && (count > DiagnosticsReport::kMaxSourceEvents ||
                              size > DiagnosticsReport::kMaxSourceBytes)) {
        size -= static_cast<std::int64_t>(item.json.size()) + 1;
        --count;
        truncated_ += 1;
        bump(counters_[item.producer].truncated);
        continue;
      }
      kept.push_back(std::move(item));
    }
    items_ = std::move(kept);
  }

  ValueMap coverage(std::size_t first) const {
    struct Seen {
      std::int64_t count = 0;
      std::int64_t start = 0;
      std::int64_t end = 0;
      std::int64_t lastObserved = 0;
    };
    std::array<Seen, 4> seen{};
    for (std::size_t i = first; i < items_.size(); ++i) {
      const Item& item = items_[i];
      Seen& s = seen[item.producer];
      const Value* observed = item.event.find("observedAt");
      // An event without an integer observedAt counts as last observed at its own time.
      const std::int64_t last =
          observed != nullptr && observed->isInt() ? observed->asInt() : item.time;
      if (s.count == 0) {
        s.start = item.time;
        s.lastObserved = last;
      }
      s.end = item.time;
      // Observation times need not follow the sort order, hence the maximum. Events at 100,
      // observed until 250, and at 200 give an end of 200 but a last observation of 250.
      s.lastObserved = std::max(s.lastObserved, last);
      ++s.count;
    }
    const std::array<std::string, 4> availability = {appClientAvailability_, updateAvailability_,
                                                     extensionAvailability_, "unknown"};
    ValueMap result;
    for (std::size_t p = 0; p < 4; ++p) {
      const Seen& s = seen[p];
      const auto timeOr = [&](std::int64_t t) { return s.count > 0 ? Value(t) : Value("unknown"); };
      result.appendUnchecked(
          kProducerNames[p],
          Value(ValueMap{{"retainedEvents", s.count},
                         {"coverageStart", timeOr(s.start)},
                         {"coverageEnd", timeOr(s.end)},
                         {"lastObservedAt", timeOr(s.lastObserved)},
                         {"availability", availability[p]},
                         {"droppedEvents", counterValue(counters_[p].dropped)},
                         {"truncatedEvents", counterValue(counters_[p].truncated)}}));
    }
    return result;
  }

  // The document without its events, which splice() adds.
  ValueMap document(std::size_t first) const {
    ValueMap doc;
    // The number of keys when the four optional ones are present: the two coverage times, the
    // session and the snapshot.
    doc.reserve(17);
    doc.appendUnchecked("schemaVersion", Value(2));
    const Value* environment = metadata_.find("environment");
    doc.appendUnchecked("environment",
                        isOneOf(environment, {"production", "staging", "development"})
                            ? *environment
                            : Value("unknown"));
    doc.appendUnchecked("appVersion", metadataText(metadata_, "appVersion", numericVersion));
    doc.appendUnchecked("appBuild", metadataText(metadata_, "appBuild", numericVersion));
    doc.appendUnchecked("osVersion", metadataText(metadata_, "osVersion", numericVersion));
    doc.appendUnchecked("osBuild", metadataText(metadata_, "osBuild", osBuild));
    const Value* platform = metadata_.find("platform");
    doc.appendUnchecked(
        "platform", isOneOf(platform, {"ios", "macos", "android"}) ? *platform : Value("unknown"));
    doc.appendUnchecked("exportedAt", Value(now_));
    if (first < items_.size()) {
      doc.appendUnchecked("coverageStart", Value(items_[first].time));
      doc.appendUnchecked("coverageEnd", Value(items_.back().time));
    }
    doc.appendUnchecked("truncatedEvents", Value(truncated_));
    doc.appendUnchecked("droppedEvents", Value(dropped_));
    // The app word here covers the log and the update journal together; producerCoverage reports
    // them separately.
    doc.appendUnchecked("sources", Value(ValueMap{{"app", appAvailability_},
                                                  {"extension", extensionAvailability_}}));
    doc.appendUnchecked("producerCoverage", Value(coverage(first)));
    if (session_.has_value()) doc.appendUnchecked("activeSession", Value(*session_));
    if (snapshot_.has_value()) doc.appendUnchecked("extensionSnapshot", Value(*snapshot_));
    // Must stay the last key: splice() cuts two characters off the end and would damage any key
    // added after it.
    doc.appendUnchecked("events", Value(ValueList{}));
    return doc;
  }

  std::string splice(std::string head, std::size_t first) const {
    // head ends with "[]}".
    head.resize(head.size() - 2);
    bool comma = false;
    for (std::size_t i = first; i < items_.size(); ++i) {
      if (comma) head.push_back(',');
      head += items_[i].json;
      comma = true;
    }
    head += "]}";
    return head;
  }

  std::int64_t now_;
  // Held by reference, so the caller's metadata must outlive the builder.
  const ValueMap& metadata_;
  std::vector<Item> items_;
  std::int64_t truncated_ = 0;
  std::int64_t dropped_ = 0;
  std::string appClientAvailability_;
  std::string appAvailability_;
  std::string extensionAvailability_ = "unavailable";
  std::string updateAvailability_ = "unavailable";
  // Every counter starts unknown. Nothing assigns the pair at kUnknown, so that producer reports
  // "unknown" even after some of its events are trimmed.
  std::array<ProducerCounters, 4> counters_{};
  std::optional<ValueMap> session_;
  std::optional<ValueMap> snapshot_;
  bool renumber_ = false;
};

}  // namespace

// Negative, oversized, missing and non-integer values all read as 0, so a malformed count cannot
// distort a total.
std::int64_t DiagnosticsReport::counter(const Value* value) {
  return isCounterValue(value) ? value->asInt() : 0;
}

std::string DiagnosticsReport::build(const ReportLogState& log, std::int64_t nowMs,
                                     const ValueMap& metadata, const Value& journal,
                                     const Value& updates) {
  Builder builder(log, nowMs, metadata);
  builder.readExtension(journal);
  builder.readUpdates(updates);
  return builder.finish();
}

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "host/platform/process/clock.h"

namespace nuvrel {
class SerialWorkQueue;
}

namespace nuvrel::host {

// The host's engine for a small, bounded, crash-safe journal of diagnostic events in one JSON
// file ("journal.json"), shared between processes of the application under a non-blocking
// file lock ("journal.lock"). Every change is a load-modify-save of the whole file. A clear is
// remembered by time, boot session and uptime, so events recorded before it and written after
// it are discarded. The class also holds the host's event vocabulary and its checks.
class NativeDiagnosticsJournal {
 public:
  static constexpr std::size_t kMaxFileBytes = 524288;
  static constexpr std::size_t kMaxEvents = 2000;
  // Events at least this old (ms) fail the age rule.
  static constexpr std::int64_t kMaxAgeMs = 604800000;
  static constexpr std::int64_t kCounterLimit = 1000000000000;
  static constexpr std::int64_t kMaxPending = 64;
  static constexpr const char* kLockFileName = "journal.lock";
  static constexpr const char* kFileName = "journal.json";

  // The file's content in memory.
  struct State {
    QString generation;
    std::int64_t clearedAt = 0;
    std::optional<QString> clearedBootId;
    double clearedUptime = 0;
    std::int64_t nextSequence = 0;
    ValueList events;
    std::optional<ValueMap> session;
    std::optional<QString> sessionStartBootId;
    double sessionStartUptime = 0;
    std::int64_t truncated = 0;
    std::int64_t dropped = 0;
    bool partial = false;

    // A new random generation, everything else empty.
    static State fresh();
  };

  struct Options {
    // None makes the journal unavailable.
    std::optional<QString> directory;
    QString source = QStringLiteral("app");
    std::shared_ptr<const WallClock> clock;
    // Seconds of system uptime on a clock that every process shares.
    std::function<double()> uptime = systemUptime;
    std::optional<QString> bootId = bootSessionId();
    // Runs every file operation; shared with whoever reads the journal synchronously.
    std::shared_ptr<SerialWorkQueue> queue;
    // Replaces a file whole or not at all; a seam for crash tests.
    std::function<void(const QString& path, const Bytes& data)> replaceFile;
  };

  // What a producer captured when it recorded one event.
  struct CapturedEvent {
    QString epoch;
    std::optional<QString> generation;
    std::int64_t timeMs = 0;
    double uptime = 0;
    ValueMap event;
  };

  enum class Submission { kQueued, kRefused, kCountedAsLost };
  // Builds the event under the gate from the current scope id and the journal's source.
  using EventBuilder = std::function<ValueMap(const QString& scopeId, const QString& source)>;

  explicit NativeDiagnosticsJournal(Options options);
  ~NativeDiagnosticsJournal();
  NativeDiagnosticsJournal(const NativeDiagnosticsJournal&) = delete;
  NativeDiagnosticsJournal& operator=(const NativeDiagnosticsJournal&) = delete;

  SerialWorkQueue& queue() const { return *queue_; }
  const std::optional<QString>& bootId() const { return bootId_; }
  const QString& source() const { return source_; }
  std::int64_t nowMs() const;
  double uptimeNow() const { return uptime_(); }

  // ---- producer side, from any thread but the queue ----
  // Under the gate: builds the event, checks it with the age rule at timeMs (refused: not
  // counted), counts it as lost when kMaxPending appends wait already, else captures the
  // epoch and generation and queues the append.
  Submission submit(const EventBuilder& build, std::int64_t timeMs, double uptime);
  // Returns once everything queued before this call has been processed.
  void waitForQueue();
  // A clear asked for in this process: events captured earlier are discarded when they reach
  // the queue, and nothing lost before it is counted any more.
  void startNewEpoch();

  // ---- on the queue ----
  void record(const CapturedEvent& captured);
  // {events, truncatedEvents, droppedEvents, availability[, activeSession]}.
  ValueMap snapshot();
  // True when the cleared file was written.
  bool clear();

  // Steps of the operations above, run with the file lock held; public for tests.
  State loadState() const;
  bool save(const State& state) const;
  static Value fileObject(const State& state);

  // In-memory counters, read under the gate.
  std::int64_t pendingDropped() const;
  QString scopeId() const;

  // The boot session of the running system: the kernel's boot id, lower case, when it
  // parses as a UUID.
  static std::optional<QString> bootSessionId();
  static std::optional<QString> parseBootSessionId(const QByteArray& text);
  // CLOCK_MONOTONIC in seconds; system-wide, so two processes compare the same clock.
  static double systemUptime();

  // ---- vocabulary and checks ----
  static const std::vector<std::string_view>& eventStages();
  static const std::vector<std::string_view>& eventCodes();
  static const std::vector<std::string_view>& sessionStatuses();
  static const std::vector<std::string_view>& eventReasons();
  static const std::vector<std::string_view>& requiredEventKeys();
  static const std::vector<std::string_view>& optionalEventKeys();
  // The value list of an enumerated key; null for other keys.
  static const std::vector<std::string_view>* detailValueSet(std::string_view key);

  // The host's event check: `nowMs` is the reference time, used only with the age rule (time
  // not after now and less than kMaxAgeMs before it).
  static bool validateEvent(const ValueMap& event, std::int64_t nowMs, bool applyAgeRule);
  static bool validateEvent(const Value& event, std::int64_t nowMs, bool applyAgeRule);
  // Every event passes with the age rule; an empty list passes.
  static bool validateEvents(const ValueList& events, std::int64_t nowMs);
  // Every value is "available", "unavailable" or "partial".
  static bool availabilityValuesValid(const ValueMap& values);
  // Every listed key is present as "unknown" or a version text.
  static bool versionFieldsValid(const std::vector<std::string_view>& keys, const ValueMap& map);
  static bool isVersionText(const Value* value);
  // The active-session summary check; compares no times.
  static bool validateSession(const Value& value);
  // The report check of schema version 2: the canonical bytes (sorted keys, compact), or none.
  static std::optional<std::string> exportDocument(std::string_view text, std::int64_t hostTimeMs);

 private:
  class FileLock;

  void adoptGeneration(const State& state);
  // Drops what the age and size rules refuse; the file's text of what is left.
  std::optional<std::string> trim(State& state) const;
  // Writes a file text within kMaxFileBytes.
  bool write(const std::optional<std::string>& text) const;
  std::optional<FileLock> acquireLock() const;

  const std::optional<QString> directory_;
  const QString source_;
  const std::shared_ptr<const WallClock> clock_;
  const std::function<double()> uptime_;
  const std::optional<QString> bootId_;
  const std::shared_ptr<SerialWorkQueue> queue_;
  const std::function<void(const QString&, const Bytes&)> replaceFile_;

  mutable std::mutex gate_;
  std::int64_t pending_ = 0;
  std::int64_t pendingDropped_ = 0;
  std::optional<QString> generation_;
  QString localEpoch_;
  std::optional<QString> lastNetwork_;
  QString scopeId_;
  std::int64_t networkGeneration_ = 0;
};

}  // namespace nuvrel::host

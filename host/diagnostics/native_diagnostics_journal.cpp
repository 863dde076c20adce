/*
 * Keeps diagnostic events in one JSON file that is rewritten whole on each change. submit
 * validates an event and queues it; record then takes the lock file, loads the state, decides
 * whether a clear has overtaken the event, trims and writes. snapshot and clear work under the
 * same lock file. The gate protects the fields in memory, such as scope, epoch, generation and
 * pending counts, and is taken after the file lock where both are needed. Losses wait in
 * pendingDropped_ until a saved file can carry them.
 */
#include "host/diagnostics/native_diagnostics_journal.h"

#include <sys/stat.h>
#include <time.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "base/async/serial_work_queue.h"
#include "base/encoding.h"
#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/private_files.h"
#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

QString newLowerUuid() { return QString::fromStdString(randomUuidV4()); }

// A UUID in any letter case, kept as written.
bool parsesAsUuid(const Value* value) {
  return value != nullptr && value->isString() &&
         isCanonicalUuid(QString::fromStdString(value->asString()).toLower());
}

// Integers are accepted beside doubles, since a whole number of seconds may be stored as either.
// Negative and non-finite values give nullopt, which makes loadState reject the file.
std::optional<double> uptimeValue(const Value* value) {
  if (value == nullptr) return std::nullopt;
  double d = 0;
  if (value->isInt()) {
    d = static_cast<double>(value->asInt());
  } else if (value->isDouble()) {
    d = value->asDouble();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::optional<std::int64_t> counterValue(const Value* value) {
  const auto n = jsonInteger(value);
  if (!n || *n > NativeDiagnosticsJournal::kCounterLimit) return std::nullopt;
  return n;
}

// The sum is formed before the cap is applied, so both operands must be small enough to add
// without overflow. counterValue keeps loaded counters within the limit for this reason as well.
std::int64_t capped(std::int64_t a, std::int64_t b) {
  return std::min(a + b, NativeDiagnosticsJournal::kCounterLimit);
}

// Stands for a file that exists but can't be used. The one dropped event and the partial flag make
// the loss visible in the next snapshot, and the next successful save replaces the file.
NativeDiagnosticsJournal::State invalidFile() {
  NativeDiagnosticsJournal::State state = NativeDiagnosticsJournal::State::fresh();
  state.dropped = 1;
  state.partial = true;
  return state;
}

std::optional<std::string> serialise(const NativeDiagnosticsJournal::State& state) {
  try {
    return writeJson(NativeDiagnosticsJournal::fileObject(state), JsonStyle::SortedKeys);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

void replaceWithPrivateFile(const QString& path, const Bytes& data) {
  replaceFileAtomically(path, data, 0600);
}

}  // namespace

// The held "journal.lock"; released when it goes.
class NativeDiagnosticsJournal::FileLock {
 public:
  explicit FileLock(PrivateLockFile file) : file_(std::move(file)) {}

 private:
  PrivateLockFile file_;
};

// Every call makes a different generation. Until a first save, each load of an absent file
// therefore yields another one, which adoptGeneration accepts without renewing the scope because
// no clear is recorded.
NativeDiagnosticsJournal::State NativeDiagnosticsJournal::State::fresh() {
  State state;
  state.generation = newLowerUuid();
  return state;
}

// Clock, uptime, queue and file replacement have defaults, but directory and boot id don't.
// Without a directory no lock can be taken and events count as lost; without a boot id record
// falls back to comparing generations. Epoch and scope are new for each instance.
NativeDiagnosticsJournal::NativeDiagnosticsJournal(Options options)
    : directory_(std::move(options.directory)),
      source_(std::move(options.source)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemWallClock>()),
      uptime_(options.uptime ? std::move(options.uptime) : systemUptime),
      bootId_(std::move(options.bootId)),
      queue_(options.queue ? std::move(options.queue)
                           : std::make_shared<SerialWorkQueue>(
                                 QStringLiteral("com.nuvrel.diagnostics.journal"))),
      replaceFile_(options.replaceFile ? std::move(options.replaceFile) : replaceWithPrivateFile),
      localEpoch_(newLowerUuid()),
      scopeId_(newLowerUuid()) {}

// The wait is skipped on the queue itself, where it would wait for the task that is still running.
NativeDiagnosticsJournal::~NativeDiagnosticsJournal() {
  // Queued appends refer to this object; let them finish first.
  if (!queue_->isCurrent()) queue_->runAndWait([] {});
}

std::int64_t NativeDiagnosticsJournal::nowMs() const { return clock_->now().toMSecsSinceEpoch(); }

std::int64_t NativeDiagnosticsJournal::pendingDropped() const {
  std::lock_guard lock(gate_);
  return pendingDropped_;
}

QString NativeDiagnosticsJournal::scopeId() const {
  std::lock_guard lock(gate_);
  return scopeId_;
}

// ---- producer side ----

NativeDiagnosticsJournal::Submission NativeDiagnosticsJournal::submit(const EventBuilder& build,
                                                                      std::int64_t timeMs,
                                                                      double uptime) {
  CapturedEvent captured;
  {
    std::lock_guard lock(gate_);
    // The builder runs with the gate held, so the scope id it receives belongs to the same moment
    // as the epoch and generation captured below.
    captured.event = build(scopeId_, source_);
    // A refused event changes no counter, unlike one turned away because the queue is full.
    if (!validateEvent(captured.event, timeMs, true)) return Submission::kRefused;
    if (pending_ >= kMaxPending) {
      pendingDropped_ = capped(pendingDropped_, 1);
      return Submission::kCountedAsLost;
    }
    // Each way out of record must take this back once, or the queue would slowly fill up to
    // kMaxPending for good.
    ++pending_;
    captured.epoch = localEpoch_;
    captured.generation = generation_;
  }
  captured.timeMs = timeMs;
  captured.uptime = uptime;
  // Dispatched after the gate is released, because record takes the gate itself.
  queue_->dispatch([this, captured = std::move(captured)] { record(captured); });
  return Submission::kQueued;
}

void NativeDiagnosticsJournal::waitForQueue() {
  // The queue is serial, so the empty task runs after everything queued before it.
  queue_->runAndWait([] {});
}

// Events still queued carry the old epoch, and record discards them without counting them as
// dropped. The file isn't touched.
void NativeDiagnosticsJournal::startNewEpoch() {
  std::lock_guard lock(gate_);
  localEpoch_ = newLowerUuid();
  pendingDropped_ = 0;
}

// ---- file steps ----

std::optional<NativeDiagnosticsJournal::FileLock> NativeDiagnosticsJournal::acquireLock() const {
  if (!directory_ || !makePrivateDirectories(*directory_)) return std::nullopt;
  std::optional<PrivateLockFile> file =
      PrivateLockFile::open(QDir(*directory_).filePath(QString::fromLatin1(kLockFileName)));
  // The attempt doesn't wait for another holder. A busy lock costs record its event, while
  // snapshot reports "unavailable" and clear returns false.
  if (!file || !file->tryLock()) return std::nullopt;
  return FileLock(std::move(*file));
}

// Call with the file lock held. An absent file gives a fresh state, an unusable one gives
// invalidFile, and some smaller defects below cost only part of the content.
NativeDiagnosticsJournal::State NativeDiagnosticsJournal::loadState() const {
  if (!directory_) return State::fresh();
  const QString path = QDir(*directory_).filePath(QString::fromLatin1(kFileName));
  struct stat info {};
  const QByteArray encoded = QFile::encodeName(path);
  // lstat doesn't follow a symbolic link, so a link at this path fails the regular file test
  // below.
  if (::lstat(encoded.constData(), &info) != 0) {
    return errno == ENOENT ? State::fresh() : invalidFile();
  }
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxFileBytes)) {
    return invalidFile();
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return invalidFile();
  // One byte more than the limit is requested, so a file that grew after lstat is still noticed.
  const QByteArray bytes = file.read(static_cast<qint64>(kMaxFileBytes) + 1);
  if (bytes.size() > static_cast<qsizetype>(kMaxFileBytes)) return invalidFile();
  Value parsed;
  try {
    parsed = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const Failure&) {
    return invalidFile();
  }
  if (!parsed.isMap()) return invalidFile();
  ValueMap& doc = parsed.asMap();
  static constexpr std::string_view kKeys[] = {
      "generation",         "clearedAt",          "clearedUptime", "clearedBootId",
      "sessionStartUptime", "sessionStartBootId", "nextSequence",  "events",
      "activeSession",      "truncatedEvents",    "droppedEvents", "partial"};
  // An unknown key rejects the file. A key added to fileObject must be added to this list too, or
  // the next load would discard what was just saved.
  for (const auto& entry : doc) {
    if (std::find(std::begin(kKeys), std::end(kKeys), entry.first) == std::end(kKeys)) {
      return invalidFile();
    }
  }
  const Value* generation = doc.find("generation");
  const auto clearedAt = jsonInteger(doc.find("clearedAt"));
  const auto clearedUptime = uptimeValue(doc.find("clearedUptime"));
  const auto sessionStartUptime = uptimeValue(doc.find("sessionStartUptime"));
  const auto nextSequence = counterValue(doc.find("nextSequence"));
  const auto truncated = counterValue(doc.find("truncatedEvents"));
  const auto dropped = counterValue(doc.find("droppedEvents"));
  const auto partial = jsonBool(doc.find("partial"));
  Value* events = doc.find("events");
  // The two boot ids and activeSession are missing from this test because they are optional.
  if (!isAttemptId(generation) || !clearedAt || !clearedUptime || !sessionStartUptime ||
      !nextSequence || !truncated || !dropped || !partial || events == nullptr ||
      !events->isList() || events->asList().size() > kMaxEvents) {
    return invalidFile();
  }
  for (const Value& event : events->asList()) {
    // One bad event rejects the whole file here. trim checks again with the current time and
    // removes events one by one.
    if (!validateEvent(event, 0, false)) return invalidFile();
  }

  State state;
  state.generation = QString::fromStdString(generation->asString());
  state.clearedAt = *clearedAt;
  state.clearedUptime = *clearedUptime;
  state.nextSequence = *nextSequence;
  state.sessionStartUptime = *sessionStartUptime;
  const Value* clearedBootId = doc.find("clearedBootId");
  const Value* sessionStartBootId = doc.find("sessionStartBootId");
  const bool clearedBootValid = clearedBootId == nullptr || parsesAsUuid(clearedBootId);
  if (clearedBootValid && clearedBootId != nullptr) {
    state.clearedBootId = QString::fromStdString(clearedBootId->asString());
  }
  // Generation, clear marks and nextSequence are already set, so record can still judge new events
  // and continue the numbering.
  if (!clearedBootValid || (sessionStartBootId != nullptr && !parsesAsUuid(sessionStartBootId))) {
    // The clear can no longer be placed in time: nothing of the file's events is trusted.
    state.dropped = 1;
    state.partial = true;
    return state;
  }
  if (sessionStartBootId != nullptr) {
    state.sessionStartBootId = QString::fromStdString(sessionStartBootId->asString());
  }
  state.events = events->asList();
  state.truncated = *truncated;
  state.dropped = *dropped;
  state.partial = *partial;
  if (const Value* session = doc.find("activeSession")) {
    // An invalid session costs only itself: the events stay, and the loss counts as one dropped
    // item.
    if (validateSession(*session)) {
      state.session = session->asMap();
    } else {
      state.dropped = capped(state.dropped, 1);
      state.partial = true;
    }
  }
  return state;
}

// Counterpart of loadState. Absent optional values are left out rather than written as null, since
// a null boot id would not pass as a UUID there.
Value NativeDiagnosticsJournal::fileObject(const State& state) {
  ValueMap object;
  object.set("generation", state.generation.toStdString());
  object.set("clearedAt", state.clearedAt);
  object.set("clearedUptime", state.clearedUptime);
  if (state.clearedBootId) object.set("clearedBootId", state.clearedBootId->toStdString());
  object.set("sessionStartUptime", state.sessionStartUptime);
  if (state.sessionStartBootId) {
    object.set("sessionStartBootId", state.sessionStartBootId->toStdString());
  }
  object.set("nextSequence", state.nextSequence);
  object.set("events", state.events);
  if (state.session) object.set("activeSession", *state.session);
  object.set("truncatedEvents", state.truncated);
  object.set("droppedEvents", state.dropped);
  object.set("partial", state.partial);
  return object;
}

void NativeDiagnosticsJournal::adoptGeneration(const State& state) {
  // Caller holds the gate.
  const bool cleared = state.clearedBootId || state.clearedAt > 0 || state.clearedUptime > 0;
  // A new scope needs both a changed generation and a recorded clear. A mere change, as with a
  // file saved for the first time, keeps the scope.
  if ((!generation_ || *generation_ != state.generation) && cleared) {
    scopeId_ = newLowerUuid();
    lastNetwork_.reset();
    networkGeneration_ = 0;
  }
  generation_ = state.generation;
}

// Changes the state so that it fits the age, count and byte limits, and returns the text for it.
// Callers must read events and counters after this call, not before.
std::optional<std::string> NativeDiagnosticsJournal::trim(State& state) const {
  const std::int64_t now = nowMs();
  if (state.session) {
    const ValueMap& session = *state.session;
    // Only a session with terminalObserved true can expire; one still open is kept whatever its
    // age.
    if (jsonBool(session.find("terminalObserved")) == true) {
      std::int64_t last = 0;
      if (const auto observed = jsonInteger(session.find("lastObservedAt"))) {
        last = *observed;
      } else if (const auto started = jsonInteger(session.find("startedAt"))) {
        last = *started;
      }
      // An age of exactly kMaxAgeMs already expires, as does a time in the future. With neither
      // time readable, last is 0 and the session counts as dating from the Unix epoch.
      if (last > now || now - last > kMaxAgeMs - 1) state.session.reset();
    }
  }
  const std::size_t before = state.events.size();
  std::erase_if(state.events,
                [now](const Value& event) { return !validateEvent(event, now, true); });
  state.truncated =
      capped(state.truncated, static_cast<std::int64_t>(before - state.events.size()));

  while (!state.events.empty()) {
    // record appends at the back, so the front holds the events stored first and the excess is cut
    // there.
    if (state.events.size() > kMaxEvents) {
      const std::size_t excess = state.events.size() - kMaxEvents;
      state.events.erase(state.events.begin(),
                         state.events.begin() + static_cast<std::ptrdiff_t>(excess));
      state.truncated = capped(state.truncated, static_cast<std::int64_t>(excess));
      continue;
    }
    std::optional<std::string> text = serialise(state);
    if (text && text->size() <= kMaxFileBytes) return text;
    // Drop from the oldest end until the events removed cover the excess, then measure again.
    std::size_t excess = text ? text->size() - kMaxFileBytes : 1;
    std::size_t removed = 0;
    while (removed < state.events.size() && excess > 0) {
      std::size_t length = 1;
      try {
        length += writeJson(state.events[removed]).size();
      } catch (const Failure&) {
      }
      excess = length >= excess ? 0 : excess - length;
      ++removed;
    }
    // At least one event goes in each round, so the loop ends.
    state.events.erase(
        state.events.begin(),
        state.events.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(removed, 1)));
    state.truncated =
        capped(state.truncated, static_cast<std::int64_t>(std::max<std::size_t>(removed, 1)));
  }
  // Reached with no events left. A large session could still exceed the limit, which write tests
  // again.
  return serialise(state);
}

bool NativeDiagnosticsJournal::save(const State& state) const { return write(serialise(state)); }

bool NativeDiagnosticsJournal::write(const std::optional<std::string>& text) const {
  if (!directory_) return false;
  // Refusing here leaves the previous file in place.
  if (!text || text->size() > kMaxFileBytes) return false;
  const QString path = QDir(*directory_).filePath(QString::fromLatin1(kFileName));
  try {
    replaceFile_(path, Bytes(text->begin(), text->end()));
  } catch (const std::exception&) {
    return false;
  }
  // The mode is set again because replaceFile_ may be supplied through the options and needn't
  // apply it.
  return ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
}

// ---- operations on the queue ----

void NativeDiagnosticsJournal::record(const CapturedEvent& captured) {
  // Held until record returns, so no other holder of the lock can change the file between load and
  // write.
  std::optional<FileLock> lock = acquireLock();
  if (!lock) {
    std::lock_guard guard(gate_);
    pendingDropped_ = capped(pendingDropped_, 1);
    --pending_;
    return;
  }
  State state = loadState();
  std::int64_t taken = 0;
  bool accepted = false;
  ValueMap event = captured.event;
  {
    std::lock_guard guard(gate_);
    // The epoch is compared under the gate, so startNewEpoch falls either wholly before or wholly
    // after this decision.
    const bool epochMatches = localEpoch_ == captured.epoch;
    adoptGeneration(state);
    const auto generationRule = [&] {
      // An event captured before this instance had adopted a generation has none and fails the
      // rule.
      return captured.generation && *captured.generation == state.generation;
    };
    if (!epochMatches) {
      accepted = false;
    } else if (state.clearedBootId) {
      if (!bootId_) {
        accepted = generationRule();
      } else if (*bootId_ == *state.clearedBootId) {
        // Within one boot, uptime decides, as wall clock changes don't affect it. After a clear at
        // 500.0, an event from 499.9 is discarded and one from 500.1 kept.
        accepted = captured.uptime > state.clearedUptime;
      } else {
        // The clear happened in a different boot from this one, so uptimes can't be compared and
        // the event is taken as newer.
        accepted = true;
      }
    } else if (bootId_) {
      // Without a boot id for the clear, wall time has to decide. A journal that was never cleared
      // has clearedAt 0, which lets current events through.
      accepted = state.clearedAt < captured.timeMs;
    } else if (state.clearedAt > 0 || state.clearedUptime > 0) {
      accepted = generationRule();
    } else {
      accepted = true;
    }
    if (accepted) {
      // The scope may have been renewed since submit, by a clear or by adoptGeneration above, so
      // the event gets the current one.
      event.set("scopeId", scopeId_.toStdString());
      // Taking the count and zeroing it in one step under the gate keeps a loss from being written
      // twice.
      taken = std::exchange(pendingDropped_, 0);
    } else {
      --pending_;
    }
  }
  if (!accepted) return;
  state.dropped = capped(state.dropped, taken);
  // The flag is saved and loaded with the state, so later snapshots stay "partial" as well.
  if (taken > 0) state.partial = true;
  // If the save fails, the file keeps the old nextSequence and the number goes to a later event.
  event.set("sequence", state.nextSequence);
  state.nextSequence = capped(state.nextSequence, 1);
  state.events.push_back(std::move(event));
  // The text that trim measured is the one written.
  const bool saved = write(trim(state));
  std::lock_guard guard(gate_);
  // A failed save loses this event and the count it carried; both go back into the pending
  // count, or droppedEvents would under-report.
  if (!saved) pendingDropped_ = capped(pendingDropped_, taken + 1);
  // Lowered after the write, so kMaxPending also covers the event being stored.
  --pending_;
}

// Reading also writes: pending losses and the effect of trimming are stored before the result is
// built.
ValueMap NativeDiagnosticsJournal::snapshot() {
  std::optional<FileLock> lock = acquireLock();
  if (!lock) {
    // The pending count is reported but not taken, so a later save can still store it.
    return ValueMap{{"events", ValueList{}},
                    {"truncatedEvents", 0},
                    {"droppedEvents", pendingDropped()},
                    {"availability", "unavailable"}};
  }
  State state = loadState();
  std::int64_t taken = 0;
  {
    std::lock_guard guard(gate_);
    taken = std::exchange(pendingDropped_, 0);
    adoptGeneration(state);
  }
  state.dropped = capped(state.dropped, taken);
  if (taken > 0) state.partial = true;
  // The text that trim measured is the one written.
  const bool saved = write(trim(state));
  if (!saved) {
    std::lock_guard guard(gate_);
    // Only the taken count goes back, since a snapshot adds no event of its own.
    pendingDropped_ = capped(pendingDropped_, taken);
  }
  ValueMap result;
  // Set, not listed: an initializer list would copy the events.
  result.set("events", Value(std::move(state.events)));
  result.set("truncatedEvents", state.truncated);
  result.set("droppedEvents", state.dropped);
  result.set("availability", saved && !state.partial ? "available" : "partial");
  if (state.session) result.set("activeSession", *state.session);
  return result;
}

// Replaces the whole state with an empty one that carries the marks of the clear. record compares
// queued events with those marks, so events captured earlier don't come back.
bool NativeDiagnosticsJournal::clear() {
  std::optional<FileLock> lock = acquireLock();
  if (!lock) return false;
  State state = State::fresh();
  state.clearedAt = nowMs();
  state.clearedBootId = bootId_;
  state.clearedUptime = uptime_();
  // On failure the fields in memory stay as they were, in step with the file.
  if (!save(state)) return false;
  std::lock_guard guard(gate_);
  // With the generation set here, the next adoptGeneration finds it equal and doesn't renew the
  // scope a second time.
  generation_ = state.generation;
  lastNetwork_.reset();
  networkGeneration_ = 0;
  scopeId_ = newLowerUuid();
  return true;
}

// ---- system values ----

std::optional<QString> NativeDiagnosticsJournal::parseBootSessionId(const QByteArray& text) {
  // Trimming removes the newline that ends the kernel's file, and lower case gives the form that
  // isCanonicalUuid is asked to check.
  const QString id = QString::fromLatin1(text.trimmed()).toLower();
  if (!isCanonicalUuid(id)) return std::nullopt;
  return id;
}

std::optional<QString> NativeDiagnosticsJournal::bootSessionId() {
  QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // A UUID has 36 characters, so 128 bytes hold it with its newline.
  return parseBootSessionId(file.read(128));
}

double NativeDiagnosticsJournal::systemUptime() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds with a fraction: 5 s and 500000000 ns give 5.5. Values are comparable only within one
  // boot, which is why clear stores the boot id beside them.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace nuvrel::host

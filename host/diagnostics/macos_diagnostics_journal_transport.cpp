/*
 * Holds the newest valid snapshot of the tunnel extension's diagnostics, in memory and in a shared
 * cache file, and combines it with the outcome of each live request. Reads, clears and transport
 * replies are all posted to one serial queue, so the state there needs no mutex; the cache file,
 * shared between processes, has a lock file. A read goes through the generation check, the
 * request, validation, pruning and delivery, and readers that arrive meanwhile share its result. A
 * clear raises the generation, which voids replies still under way, and leaves a pending mark in
 * the cache that a later read must settle before it asks for events.
 */
#include "host/diagnostics/macos_diagnostics_journal_transport.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <limits>
#include <utility>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "base/async/serial_work_queue.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/private_files.h"
#include "host/platform/process/atomic_file.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {
namespace {

constexpr const char* kCacheFileName = "snapshot.json";
constexpr const char* kCacheLockName = "snapshot.lock";

QString newLowerUuid() { return QString::fromStdString(randomUuidV4()); }

// Sorted keys give equal values equal text, which the digest comparison of the cache relies on. A
// value that cannot be written gives none instead of an exception on the queue.
std::optional<std::string> sortedText(const Value& value) {
  try {
    return writeJson(value, JsonStyle::SortedKeys);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Starting is a step of its own because shared_from_this and weak_from_this work only once a
// shared_ptr owns the object, which is not yet so in the constructor.
std::shared_ptr<MacOSDiagnosticsJournalTransport> MacOSDiagnosticsJournalTransport::create(
    Options options) {
  std::shared_ptr<MacOSDiagnosticsJournalTransport> object(
      new MacOSDiagnosticsJournalTransport(std::move(options)));
  object->start();
  return object;
}

// transport_ is built from options_, so options_ must stay declared before it. The random
// generation stands until the cache load takes over the one in the file. Without a directory file_
// stays empty, and the cache steps then do nothing.
MacOSDiagnosticsJournalTransport::MacOSDiagnosticsJournalTransport(Options options)
    : options_(std::move(options)),
      transport_(options_.resolve, *options_.scheduler, options_.clock),
      queue_(std::make_shared<SerialWorkQueue>(QStringLiteral("com.nuvrel.diagnostics.snapshot"))),
      cacheGeneration_(newLowerUuid()) {
  if (options_.cacheDirectory) {
    file_ = QDir(*options_.cacheDirectory).filePath(QString::fromLatin1(kCacheFileName));
  }
}

MacOSDiagnosticsJournalTransport::~MacOSDiagnosticsJournalTransport() { stopped_ = true; }

void MacOSDiagnosticsJournalTransport::start() {
  // The cache load waits for the lock of another process; it runs on the queue, never on the
  // constructing (main) thread, and every read queued after it sees what it restored.
  queue_->dispatch([self = shared_from_this()] { self->loadCacheAtStart(); });
  if (!options_.observing) return;
  if (options_.vpnService) {
    // The subscription holds a weak reference, so observing does not keep the object alive; a
    // queued refresh holds a strong one until it has run.
    observer_ =
        options_.vpnService->observeAnyStatus([weak = weak_from_this()](const QString&, VpnStatus) {
          if (auto self = weak.lock()) {
            self->queue_->dispatch([self] { self->refresh(); });
            self->updateTimer();
          }
        });
  }
  updateTimer();
  // Queued behind the cache load, so a clear left pending by an earlier run is already known when
  // this refresh chooses its request.
  queue_->dispatch([self = shared_from_this()] { self->refresh(); });
}

void MacOSDiagnosticsJournalTransport::updateTimer() {
  // Without a service to ask, the tunnel may be running at any time.
  const bool wanted =
      !stopped_ && (!options_.vpnService || options_.vpnService->hasRunningTunnel());
  // A delay already armed is left to run out: a status change 3 s into the 5 s wait leaves the
  // timed refresh due 2 s later instead of pushing it back.
  if (wanted && !timerArmed_) {
    armTimer();
  } else if (!wanted) {
    timerArmed_ = false;
    refreshTimer_.cancel();
  }
}

void MacOSDiagnosticsJournalTransport::armTimer() {
  timerArmed_ = true;
  refreshTimer_ = options_.scheduler->cancellableDelay(kRefreshInterval);
  refreshTimer_.elapsed().then([weak = weak_from_this()](const Future<void>& f) {
    auto self = weak.lock();
    // Returning here ends the chain, since the next delay is armed only by the updateTimer call
    // below.
    if (!self || self->stopped_ || f.hasFailure()) return;
    // The delay fires once. The flag must drop before updateTimer, which arms only when it is
    // unset; otherwise the timed refresh would run a single time.
    self->timerArmed_ = false;
    self->queue_->dispatch([self] { self->refresh(); });
    self->updateTimer();
  });
}

void MacOSDiagnosticsJournalTransport::shutdown() {
  // Set first, so that a delay elapsing meanwhile neither refreshes nor arms another. Reads and
  // clears do not look at this flag and are still answered.
  stopped_ = true;
  observer_.cancel();
  // The timer fields belong to the main thread. From another thread only the flag is set, and the
  // pending delay finds it on elapsing.
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
    timerArmed_ = false;
    refreshTimer_.cancel();
  }
}

void MacOSDiagnosticsJournalTransport::waitUntilIdle() const {
  // An empty step at the end of the queue. A request still waiting for its reply is not covered,
  // because the reply is queued only when it arrives.
  queue_->runAndWait([] {});
}

void MacOSDiagnosticsJournalTransport::read(ReadCompletion completion) {
  queue_->dispatch([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->performRead(std::move(completion));
  });
}

void MacOSDiagnosticsJournalTransport::clear(ClearCompletion completion) {
  queue_->dispatch([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->performClear(std::move(completion));
  });
}

// Parses the text anew at each call, so the caller owns the tree and may change it. snapshot_ must
// be set; the callers check that first.
ValueMap MacOSDiagnosticsJournalTransport::heldSnapshot() const {
  // Written by this object from a validated snapshot, so it reads back.
  return std::move(
      parseJson(*snapshot_, JsonReadOptions{NativeDiagnosticsMessages::kMaxDepth, 0}).asMap());
}

std::int64_t MacOSDiagnosticsJournalTransport::nowMs() const {
  return options_.clock->now().toMSecsSinceEpoch();
}

// ---- read and clear ----

void MacOSDiagnosticsJournalTransport::refresh() {
  // No reader: nothing is served, so no snapshot is built for it.
  performRead(nullptr);
}

// The reply is moved onto the queue before the handler sees it, because handlers change queue
// state. The captured self keeps the object alive until the transport answers.
void MacOSDiagnosticsJournalTransport::sendOnQueue(
    bool clear, std::function<void(std::optional<Bytes>)> handler) {
  transport_.send(clear, [self = shared_from_this(),
                          handler = std::move(handler)](std::optional<Bytes> reply) mutable {
    self->queue_->dispatch(
        [handler = std::move(handler), reply = std::move(reply)]() mutable { handler(reply); });
  });
}

void MacOSDiagnosticsJournalTransport::performRead(ReadCompletion completion) {
  // While a clear is under way a reader is answered at once: events fetched now could date from
  // before the clear.
  if (clearing_ > 0) {
    if (completion) completion(NativeDiagnosticsMessages::unavailableSnapshot());
    return;
  }
  // A refresh adds an empty completion, which deliver drops. A reader that finds a request open
  // only joins the list and gets that request's result.
  callbacks_.push_back(std::move(completion));
  if (reading_) return;
  reading_ = true;
  // Must come before g is taken, as it may adopt another process's generation and raise the
  // counter. With g taken first as 3 and the counter then raised to 4, the reply would be thrown
  // away as stale.
  if (file_) syncGeneration();
  const std::int64_t g = generation_;
  auto self = shared_from_this();
  // An unconfirmed clear is sent again first, and the snapshot is asked for only after the
  // extension confirms it.
  if (awaitingClear_) {
    sendOnQueue(true, [self, g](std::optional<Bytes> reply) {
      self->handleClearFirstReply(g, std::move(reply));
    });
  } else {
    sendOnQueue(false, [self, g](std::optional<Bytes> reply) {
      self->handleReadReply(g, std::move(reply));
    });
  }
}

void MacOSDiagnosticsJournalTransport::handleClearFirstReply(std::int64_t g,
                                                             std::optional<Bytes> reply) {
  if (g == generation_ && NativeDiagnosticsMessages::isCleared(reply)) {
    awaitingClear_ = false;
    // False when the cache could not be written or another process's generation was adopted
    // instead; no events are requested then.
    if (persist(false)) {
      // reading_ stays set and the readers stay listed across this second request, so later
      // readers join it too.
      sendOnQueue(false, [self = shared_from_this(), g](std::optional<Bytes> next) {
        self->handleReadReply(g, std::move(next));
      });
      return;
    }
  }
  deliver(NativeDiagnosticsMessages::unavailableSnapshot());
}

void MacOSDiagnosticsJournalTransport::handleReadReply(std::int64_t g, std::optional<Bytes> reply) {
  // The generation moved while the request was out, through a clear or an adopted cache, so the
  // reply may hold events that were cleared.
  if (g != generation_) {
    deliver(NativeDiagnosticsMessages::unavailableSnapshot());
    return;
  }
  // Taken once, so that validation, capture time and pruning agree on the same moment.
  const std::int64_t now = nowMs();
  std::optional<QString> live;
  std::optional<ValueMap> object = NativeDiagnosticsMessages::parseReply(reply);
  if (object && NativeDiagnosticsMessages::isValidSnapshot(*object, now)) {
    // Copied out before the object is moved into the text below.
    live = QString::fromStdString(object->at("availability").asString());
    // An unavailable reply is valid but brings nothing to hold; the older snapshot stays and is
    // served as partial.
    if (*live != QLatin1String("unavailable")) {
      snapshot_ = sortedText(Value(std::move(*object)));
      capturedAt_ = now;
      quietUntil_.reset();
      // The result is not needed here: a failed write shows in storageFailed_, and an adopted
      // generation has dropped the snapshot, so served answers accordingly.
      persist(false);
    }
  }
  prune(now);
  // With only a refresh waiting, parsing the whole snapshot would be wasted work. Delivery still
  // has to run, since it empties the list and ends the read.
  deliver(hasReader() ? served(live) : ValueMap{});
}

ValueMap MacOSDiagnosticsJournalTransport::served(const std::optional<QString>& live) const {
  if (!snapshot_ || !capturedAt_) return NativeDiagnosticsMessages::unavailableSnapshot();
  ValueMap value = heldSnapshot();
  const QString liveAvailability = live.value_or(QStringLiteral("unavailable"));
  value.set("capturedAt", *capturedAt_);
  value.set("liveAvailability", liveAvailability.toStdString());
  // With a snapshot held and a silent extension, the reader gets the old events and their old
  // capture time, marked partial, with live availability unavailable.
  if (liveAvailability != QLatin1String("available") || storageFailed_) {
    value.set("availability", "partial");
  }
  // A session the extension last saw running is not vouched for once the extension cannot be
  // reached (the tunnel is down or silent): its status is no longer known.
  if (const Value* session = value.find("activeSession");
      liveAvailability == QLatin1String("unavailable") && session != nullptr && session->isMap() &&
      jsonBool(session->get("terminalObserved")) == false) {
    ValueMap unconfirmed = session->asMap();
    unconfirmed.set("status", "unknown");
    value.set("activeSession", std::move(unconfirmed));
  }
  if (storageFailed_) {
    const std::int64_t held = jsonInteger(value.find("droppedEvents")).value_or(0);
    // A storage failure adds one to the count in the served copy: 4 held becomes 5, and a missing
    // count becomes 1. The held snapshot is not changed, so repeated reads do not add up.
    value.set("droppedEvents", std::min(held + 1, NativeDiagnosticsJournal::kCounterLimit));
  }
  return value;
}

bool MacOSDiagnosticsJournalTransport::hasReader() const {
  return std::any_of(callbacks_.begin(), callbacks_.end(),
                     [](const ReadCompletion& completion) { return bool(completion); });
}

// Each path that follows reading_ being set must end here, or later reads would join a request
// that never finishes.
void MacOSDiagnosticsJournalTransport::deliver(ValueMap value) {
  std::vector<ReadCompletion> taken = std::exchange(callbacks_, {});
  // Calling an empty std::function throws, so the refreshes' entries must go before the loop,
  // which also counts on the last entry being a real reader.
  std::erase_if(taken, [](const ReadCompletion& completion) { return !completion; });
  reading_ = false;
  // The last reader gets the snapshot itself, the others a copy each.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i + 1 < taken.size()) {
      taken[i](value);
    } else {
      taken[i](std::move(value));
    }
  }
}

void MacOSDiagnosticsJournalTransport::prune(std::int64_t now) {
  if (!snapshot_ || !capturedAt_) return;
  // A snapshot captured at 1000 is dropped from 604801000 on, exactly seven days later. One
  // captured in the future, after the clock went back, is dropped as well.
  if (*capturedAt_ > now || now - *capturedAt_ >= kMaxSnapshotAgeMs) {
    snapshot_.reset();
    capturedAt_.reset();
    persist(false);
    return;
  }
  // Nothing held passed its seven days since the last prune, and the clock has not gone back.
  if (quietUntil_ && now >= quietUntil_->first && now < quietUntil_->second) return;
  bool changed = false;
  // The earliest time at which something held becomes too old; it keeps the maximum when nothing
  // held has a limit.
  std::int64_t due = std::numeric_limits<std::int64_t>::max();
  ValueMap snapshot = heldSnapshot();
  // In place: a copy of the kept events would double the tree of a full snapshot.
  if (Value* events = snapshot.find("events"); events != nullptr && events->isList()) {
    changed = std::erase_if(events->asList(), [now](const Value& event) {
                return !NativeDiagnosticsJournal::validateEvent(event, now, true);
              }) > 0;
    for (const Value& event : events->asList()) {
      if (const auto time = jsonInteger(event.get("time"))) {
        // The age check refuses an event from exactly this time on, so it fits the open end of the
        // quiet window. Of events at 1000 and 5000, the first sets it.
        due = std::min(due, *time + NativeDiagnosticsJournal::kMaxAgeMs);
      }
    }
  } else {
    snapshot.set("events", ValueList{});
  }
  // Only a session seen to have ended is aged out by its own time; one last seen running stays as
  // long as its snapshot.
  if (const Value* session = snapshot.find("activeSession");
      session != nullptr && session->isMap() &&
      jsonBool(session->get("terminalObserved")) == true) {
    // The last observation counts, or the start when there is none. If that time is not a valid
    // count, the session stays and sets no limit.
    const Value* t = session->get("lastObservedAt") != nullptr ? session->get("lastObservedAt")
                                                               : session->get("startedAt");
    if (const auto last = jsonInteger(t);
        last && (*last > now || now - *last >= kMaxSnapshotAgeMs)) {
      snapshot.remove("activeSession");
      changed = true;
    } else if (last) {
      due = std::min(due, *last + kMaxSnapshotAgeMs);
    }
  }
  // Stored even when nothing was removed, which is the case it saves work for. The snapshot's own
  // age is left out because it is checked before the window.
  quietUntil_ = std::make_pair(now, due);
  if (!changed) return;
  snapshot_ = sortedText(Value(std::move(snapshot)));
  persist(false);
}

void MacOSDiagnosticsJournalTransport::performClear(ClearCompletion completion) {
  // Replies to requests sent earlier carry a smaller number and are ignored from here on.
  const std::int64_t g = ++generation_;
  snapshot_.reset();
  capturedAt_.reset();
  quietUntil_.reset();
  awaitingClear_ = true;
  // The new identifier tells other processes sharing the cache to drop what they hold: they find
  // it differs from theirs and adopt it.
  cacheGeneration_ = newLowerUuid();
  // Forced, so it overwrites whatever generation the file holds, and done before the request goes
  // out, so that a restart in between still finds the clear pending.
  persist(true);
  // A count and not a flag, because clears can overlap: after two clears and one reply it is 1,
  // and reads are still refused.
  ++clearing_;
  // Kept for the reply, since a later write may succeed and reset the flag although the pending
  // mark was not stored.
  const bool stored = !storageFailed_;
  sendOnQueue(true, [self = shared_from_this(), g, stored,
                     completion = std::move(completion)](std::optional<Bytes> reply) mutable {
    self->handleClearReply(g, stored, std::move(reply), std::move(completion));
  });
}

void MacOSDiagnosticsJournalTransport::handleClearReply(std::int64_t g, bool stored,
                                                        std::optional<Bytes> reply,
                                                        ClearCompletion completion) {
  --clearing_;
  const bool cleared = NativeDiagnosticsMessages::isCleared(reply);
  // With two clears out, the reply to the first does not match the generation and cannot end the
  // wait for the second.
  if (g == generation_ && cleared) {
    awaitingClear_ = false;
    persist(false);
  }
  completion(stored && cleared && !storageFailed_);
}

// ---- cache ----

std::optional<QString> MacOSDiagnosticsJournalTransport::cacheDirectory(
    const std::optional<QString>& bundleIdentifier, const QString& dataHome) {
  // With an empty data home QDir would resolve the path against the working directory, so that
  // case gives none.
  if (!isCacheEnabled(bundleIdentifier) || dataHome.isEmpty()) return std::nullopt;
  const QString relative = isStagingBundleIdentifier(bundleIdentifier)
                               ? QStringLiteral("Nuvrel Staging/ProviderDiagnostics")
                               : QStringLiteral("Nuvrel/ProductionV2/ProviderDiagnostics");
  return QDir(dataHome).filePath(relative);
}

bool MacOSDiagnosticsJournalTransport::isCacheEnabled(
    const std::optional<QString>& bundleIdentifier) {
  return bundleIdentifier && (*bundleIdentifier == QLatin1String(kProductionBundleIdentifierBase) ||
                              *bundleIdentifier == QLatin1String(kStagingBundleIdentifierBase));
}

// The result tells whether the step ran, not whether it succeeded. Failing to get the lock sets
// storageFailed_, which readers see as partial. The lock object stays in scope until the step has
// returned.
bool MacOSDiagnosticsJournalTransport::withCacheLock(const std::function<void()>& step) {
  if (!file_) {
    step();
    return true;
  }
  if (!makePrivateDirectories(*options_.cacheDirectory)) {
    storageFailed_ = true;
    return false;
  }
  std::optional<PrivateLockFile> lock = PrivateLockFile::open(
      QDir(*options_.cacheDirectory).filePath(QString::fromLatin1(kCacheLockName)));
  // A holder that keeps the lock past the wait counts as a lock failure: the queue must go on.
  if (!lock || !lock->lockWithin(options_.lockWait)) {
    storageFailed_ = true;
    return false;
  }
  step();
  return true;
}

std::optional<ValueMap> MacOSDiagnosticsJournalTransport::readCacheObject() const {
  if (!file_) return std::nullopt;
  const QByteArray encoded = QFile::encodeName(*file_);
  struct stat info {};
  // Checked before opening, since opening a named pipe, for example, could block the queue.
  if (::stat(encoded.constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kMaxCacheBytes)) {
    return std::nullopt;
  }
  QFile file(*file_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte more than the limit is asked for, so a file that grew after the stat is noticed:
  // 525312 bytes pass, 525313 do not.
  const QByteArray bytes = file.read(static_cast<qint64>(kMaxCacheBytes) + 1);
  if (bytes.size() > static_cast<qsizetype>(kMaxCacheBytes)) return std::nullopt;
  Value parsed;
  try {
    parsed = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const Failure&) {
    return std::nullopt;
  }
  if (!parsed.isMap()) return std::nullopt;
  for (const auto& entry : parsed.asMap()) {
    if (entry.first != "awaitingClear" && entry.first != "generation" &&
        entry.first != "capturedAt" && entry.first != "snapshot") {
      return std::nullopt;
    }
  }
  // jsonBool is tested for a value being there, so false passes. Callers rely on this check when
  // they read both keys with at; snapshot and capturedAt are left to restoreCache.
  if (!isAttemptId(parsed.get("generation")) || !jsonBool(parsed.get("awaitingClear"))) {
    return std::nullopt;
  }
  return std::move(parsed.asMap());
}

std::optional<ValueMap> MacOSDiagnosticsJournalTransport::readAndRememberCache() {
  std::optional<ValueMap> object = readCacheObject();
  // Remembered even when the content was refused, so that syncGeneration does not read the same
  // bad file again at every read.
  knownCache_ = file_ ? FileIdentity::of(*file_) : std::nullopt;
  rememberCache(object);
  return object;
}

// The digest is of the sorted text, not of the file's bytes, so layout and key order do not count
// as a change. Without an object all three are unknown, and holdsSameContent then says no.
void MacOSDiagnosticsJournalTransport::rememberCache(const std::optional<ValueMap>& object) {
  knownGeneration_.reset();
  knownCacheDigest_.reset();
  knownCapturedAt_.reset();
  if (!object) return;
  knownGeneration_ = object->at("generation").asString();
  if (const std::optional<std::string> text = sortedText(*object))
    knownCacheDigest_ = sha256(*text);
  knownCapturedAt_ = jsonInteger(object->find("capturedAt"));
}

bool MacOSDiagnosticsJournalTransport::cacheUnchangedSinceKnown() const {
  return file_ && knownCache_ && FileIdentity::of(*file_) == knownCache_;
}

void MacOSDiagnosticsJournalTransport::loadCacheAtStart() {
  // A missing file is normal at a first start. It must not reach restoreCache, which would record
  // it as a storage failure.
  if (!file_ || !QFile::exists(*file_)) return;
  if (!withCacheLock([this] { restoreCache(); })) return;
  // Runs after the lock step is over, because prune may persist, which takes the lock itself.
  prune(nowMs());
}

void MacOSDiagnosticsJournalTransport::restoreCache() {
  std::optional<ValueMap> object = readAndRememberCache();
  if (!object) {
    discardCache();
    return;
  }
  // Taken over without raising generation_: this runs first on the queue, so no request is out
  // that would have to be voided.
  cacheGeneration_ = QString::fromStdString(object->at("generation").asString());
  awaitingClear_ = object->at("awaitingClear").asBool();
  // The snapshot is not loaded while a clear is pending; the next read sends the clear first.
  if (awaitingClear_) return;
  const Value* snapshot = object->find("snapshot");
  const Value* capturedAt = object->find("capturedAt");
  // Neither key is a sound cache that holds no snapshot; one without the other is treated as
  // damage below.
  if (snapshot == nullptr && capturedAt == nullptr) return;
  const auto captured = jsonInteger(capturedAt);
  if (!captured || snapshot == nullptr || !snapshot->isMap()) {
    discardCache();
    return;
  }
  const std::optional<std::string> text = sortedText(*snapshot);
  // The file's tree goes before the snapshot is parsed again, so that two never coexist.
  object.reset();
  std::optional<ValueMap> parsed;
  if (text) parsed = NativeDiagnosticsMessages::parseReply(bytesOf(*text));
  // Validated as of its capture time, so events that were young enough then pass; the prune after
  // loading removes those that have aged since.
  if (!parsed || !NativeDiagnosticsMessages::isValidSnapshot(*parsed, *captured) ||
      parsed->at("availability").asString() == "unavailable") {
    discardCache();
    return;
  }
  snapshot_ = text;
  capturedAt_ = *captured;
  quietUntil_.reset();
}

// The failure flag also keeps persist from taking its shortcut, so the next call tries to write
// the file anew; a completed write resets the flag.
void MacOSDiagnosticsJournalTransport::discardCache() {
  storageFailed_ = true;
  knownCache_.reset();
  rememberCache(std::nullopt);
  if (file_) QFile::remove(*file_);
}

void MacOSDiagnosticsJournalTransport::syncGeneration() {
  // A file as this object left it holds no generation it has not adopted already.
  if (cacheUnchangedSinceKnown()) return;
  // If the lock cannot be had or the file is unreadable, the own generation stays in force.
  withCacheLock([this] {
    if (const std::optional<ValueMap> object = readAndRememberCache()) adoptGeneration(*object);
  });
}

// A different generation means that another process cleared or started the cache anew. The held
// snapshot goes and replies under way are voided. The file's own snapshot is not taken over; the
// next live reply supplies one.
void MacOSDiagnosticsJournalTransport::adoptGeneration(const ValueMap& object) {
  const Value* generation = object.find("generation");
  if (generation == nullptr || !generation->isString() ||
      QString::fromStdString(generation->asString()) == cacheGeneration_) {
    return;
  }
  ++generation_;
  cacheGeneration_ = QString::fromStdString(generation->asString());
  snapshot_.reset();
  capturedAt_.reset();
  quietUntil_.reset();
  awaitingClear_ = jsonBool(object.find("awaitingClear")).value_or(true);
}

// True when the file holds the current state or there is no file to keep. False means no lock, a
// failed write, or another generation adopted in place of writing, after which the caller's state
// has changed.
bool MacOSDiagnosticsJournalTransport::persist(bool forced) {
  if (!file_) return true;
  // Nothing to write into a file that still holds what this object would write: no lock, no
  // folders.
  if (!forced && !storageFailed_ && knownCacheDigest_ && cacheUnchangedSinceKnown() &&
      knownGeneration_ == cacheGeneration_.toStdString() && holdsSameContent(cacheObject())) {
    return true;
  }
  bool written = false;
  const bool locked = withCacheLock([this, forced, &written] { written = writeCache(forced); });
  return locked && written;
}

ValueMap MacOSDiagnosticsJournalTransport::cacheObject() const {
  ValueMap object{{"awaitingClear", awaitingClear_},
                  {"generation", cacheGeneration_.toStdString()}};
  // A snapshot is left out while a clear is pending, so that cleared events cannot come back from
  // the file.
  if (snapshot_ && capturedAt_ && !awaitingClear_) {
    object.set("snapshot", heldSnapshot());
    object.set("capturedAt", *capturedAt_);
  }
  return object;
}

bool MacOSDiagnosticsJournalTransport::holdsSameContent(const ValueMap& object) const {
  if (!knownCacheDigest_) return false;
  // Unchanged content is not rewritten until its capture time has moved by an hour.
  ValueMap comparison = object;
  const std::optional<std::int64_t> held = knownCapturedAt_;
  // With 10000000 in the file, a capture at 13599999 is compared as if unchanged, while one at
  // 13600000 causes a write. A capture time that went backwards is written as well.
  if (held && capturedAt_ && *capturedAt_ - *held >= 0 &&
      *capturedAt_ - *held <= kRewriteAfterMs - 1) {
    comparison.set("capturedAt", *held);
  }
  const std::optional<std::string> a = sortedText(comparison);
  return a && sha256(*a) == *knownCacheDigest_;
}

bool MacOSDiagnosticsJournalTransport::writeCache(bool forced) {
  // Read again under the lock, because another process may have replaced the file since the last
  // look.
  const std::optional<ValueMap> existing = readAndRememberCache();
  // Another process's generation wins over an ordinary write; writing here would put back events
  // that it has cleared. Only performClear forces its way past this.
  if (existing && !forced &&
      existing->at("generation").asString() != cacheGeneration_.toStdString()) {
    adoptGeneration(*existing);
    return false;
  }
  const ValueMap object = cacheObject();
  const std::optional<std::string> text = sortedText(object);
  if (!text || text->size() > kMaxCacheBytes) {
    storageFailed_ = true;
    return false;
  }
  // After a storage failure the file is written even if its content matches, since only a
  // completed write resets the flag.
  if (!forced && !storageFailed_ && existing && holdsSameContent(object)) return true;
  try {
    replaceFileAtomically(*file_, bytesOf(*text), 0600);
  } catch (const std::exception&) {
    storageFailed_ = true;
    // What the file holds is uncertain now, so the next check must not take it for known.
    knownCache_.reset();
    return false;
  }
  if (::chmod(QFile::encodeName(*file_).constData(), 0600) != 0) {
    storageFailed_ = true;
    knownCache_.reset();
    return false;
  }
  storageFailed_ = false;
  // Taken while the lock is still held, so that this object's own write is not mistaken for a
  // change by another process.
  knownCache_ = FileIdentity::of(*file_);
  rememberCache(object);
  return true;
}

}  // namespace nuvrel::host

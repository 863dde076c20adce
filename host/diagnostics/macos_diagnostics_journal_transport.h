#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/value.h"
#include "host/diagnostics/native_diagnostics_transport.h"
#include "host/platform/process/clock.h"
#include "host/platform/process/file_identity.h"

namespace nuvrel {
class SerialWorkQueue;
}  // namespace nuvrel

namespace nuvrel::host {

class VpnService;

// The host's copy of the packet-tunnel extension's journal: the latest valid snapshot, kept
// for up to seven days in memory and in a cache file shared by every host process of this
// build and user, refreshed on every VPN status change and every 5 s while a tunnel runs (with
// none, a refresh could only read what every read reads for itself), served with its capture
// time and the outcome of the latest live read. The cache file is locked and read again only
// when a stat shows that it changed since this object last read or wrote it. A clear is carried
// through to the extension, across restarts if need be, before extension events are served again.
//
// Every field lives on one serial queue; read and clear only enqueue work, and their
// completions run on that queue.
class MacOSDiagnosticsJournalTransport
    : public std::enable_shared_from_this<MacOSDiagnosticsJournalTransport> {
 public:
  static constexpr std::chrono::milliseconds kRefreshInterval{5000};
  static constexpr std::chrono::milliseconds kLockWait{2000};
  static constexpr std::size_t kMaxCacheBytes = 525312;
  static constexpr std::int64_t kMaxSnapshotAgeMs = 604800000;
  static constexpr std::int64_t kRewriteAfterMs = 3600000;

  struct Options {
    // No directory: nothing is read or written.
    std::optional<QString> cacheDirectory;
    // Refresh at start, on a timer and on VPN status changes.
    bool observing = false;
    std::shared_ptr<const WallClock> clock;
    // Runs the refresh timer and the request time-outs; must outlive the object.
    Scheduler* scheduler = nullptr;
    NativeDiagnosticsTransport::Resolver resolve;
    // Observed for status changes when observing.
    std::shared_ptr<VpnService> vpnService;
    // Longest wait for the cache lock held by another process.
    std::chrono::milliseconds lockWait = kLockWait;
  };

  using ReadCompletion = std::function<void(ValueMap)>;
  using ClearCompletion = std::function<void(bool)>;

  static std::shared_ptr<MacOSDiagnosticsJournalTransport> create(Options options);
  ~MacOSDiagnosticsJournalTransport();

  // From any thread; the completion runs once, on the queue, with the served snapshot.
  void read(ReadCompletion completion);
  // From any thread; true when the extension confirmed the clear and the cache records it.
  void clear(ClearCompletion completion);
  // Cancels the timer and the status observer.
  void shutdown();
  // Returns once the queue has run everything queued before the call (tests, teardown).
  void waitUntilIdle() const;

  // "<data home>/Nuvrel/ProductionV2/ProviderDiagnostics" for the production bundle identifier,
  // "<data home>/Nuvrel Staging/ProviderDiagnostics" for staging, none otherwise.
  static std::optional<QString> cacheDirectory(const std::optional<QString>& bundleIdentifier,
                                               const QString& dataHome);
  static bool isCacheEnabled(const std::optional<QString>& bundleIdentifier);

 private:
  explicit MacOSDiagnosticsJournalTransport(Options options);
  void start();
  // Main thread: arms the refresh timer while a tunnel runs, calls it off otherwise.
  void updateTimer();
  void armTimer();

  // ---- on the queue ----
  void refresh();
  void performRead(ReadCompletion completion);
  void handleClearFirstReply(std::int64_t g, std::optional<Bytes> reply);
  void handleReadReply(std::int64_t g, std::optional<Bytes> reply);
  // Whether a waiting completion is a reader's (a refresh's is empty).
  bool hasReader() const;
  void deliver(ValueMap value);
  void prune(std::int64_t nowMs);
  void performClear(ClearCompletion completion);
  void handleClearReply(std::int64_t g, bool stored, std::optional<Bytes> reply,
                        ClearCompletion completion);
  ValueMap served(const std::optional<QString>& live) const;
  void sendOnQueue(bool clear, std::function<void(std::optional<Bytes>)> handler);

  // ---- cache ----
  bool withCacheLock(const std::function<void()>& step);
  std::optional<ValueMap> readCacheObject() const;
  // readCacheObject() under the lock, remembered with the file's identity.
  std::optional<ValueMap> readAndRememberCache();
  bool cacheUnchangedSinceKnown() const;
  ValueMap cacheObject() const;
  // Whether `object` is what the file as last known holds.
  bool holdsSameContent(const ValueMap& object) const;
  ValueMap heldSnapshot() const;
  void rememberCache(const std::optional<ValueMap>& object);
  void loadCacheAtStart();
  void restoreCache();
  void discardCache();
  void syncGeneration();
  void adoptGeneration(const ValueMap& object);
  bool persist(bool forced);
  bool writeCache(bool forced);

  std::int64_t nowMs() const;

  const Options options_;
  NativeDiagnosticsTransport transport_;
  std::shared_ptr<SerialWorkQueue> queue_;
  std::optional<QString> file_;
  std::atomic<bool> stopped_{false};
  Subscription observer_;
  // Main thread.
  CancellableDelay refreshTimer_;
  bool timerArmed_ = false;

  // Queue state. The snapshot is kept as its sorted JSON text, a fraction of its tree of values.
  std::optional<std::string> snapshot_;
  std::optional<std::int64_t> capturedAt_;
  // [from, until): times at which a prune of the held snapshot removes nothing, as the last
  // prune found; reset whenever another snapshot is held.
  std::optional<std::pair<std::int64_t, std::int64_t>> quietUntil_;
  bool awaitingClear_ = false;
  bool storageFailed_ = false;
  QString cacheGeneration_;
  std::int64_t generation_ = 0;
  bool reading_ = false;
  std::int64_t clearing_ = 0;
  std::vector<ReadCompletion> callbacks_;
  // The cache file as this object last read or wrote it; none: unknown.
  std::optional<FileIdentity> knownCache_;
  // Its generation, the digest of its sorted text and its capture time, when it held a valid
  // object.
  std::optional<std::string> knownGeneration_;
  std::optional<Bytes> knownCacheDigest_;
  std::optional<std::int64_t> knownCapturedAt_;
};

}  // namespace nuvrel::host

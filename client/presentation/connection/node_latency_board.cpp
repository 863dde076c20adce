/*
 * Measures node latencies for a list and mode, and keeps a map of what to show per node. A refresh
 * works out the scope, fills the map from the cache or with loading records, and queues the rest
 * for a few workers, which take nodes until the queue is empty. A current result goes into the
 * cache and the map, and a changed map calls the listener. The generation number decides whether a
 * late result still counts: a new scope or run raises it, and older runs stop.
 */
#include "client/presentation/connection/node_latency_board.h"

#include <QStringList>
#include <algorithm>
#include <deque>

namespace nuvrel::app {

// Shared by the workers of one run; its generation is compared with the board's to tell whether
// the run is still current.
struct NodeLatencyBoard::Run {
  int generation = 0;
  std::deque<view::NativeNodeSummary> queue;
  int workers = 0;
};

NodeLatencyBoard::NodeLatencyBoard(Scheduler& scheduler, view::LatencyMeasure measure)
    : scheduler_(scheduler), measure_(std::move(measure)) {}

NodeLatencyBoard::~NodeLatencyBoard() {
  // Running workers see the board gone at their next check.
  *alive_ = false;
  ++generation_;
}

QString NodeLatencyBoard::scopeFor(const std::vector<view::NativeNodeSummary>& nodes,
                                   const QString& mode) {
  QStringList parts{mode};
  for (const auto& node : nodes) {
    // Sorted on a copy, so the same modes in another order give the same scope and do not restart
    // the measurements.
    QStringList modes = node.modes;
    modes.sort();
    parts << QStringList{node.nodeId,
                         node.configurationRevision,
                         node.selectable ? QStringLiteral("true") : QStringLiteral("false"),
                         modes.join(QLatin1Char(',')),
                         node.latencyProbe ? node.latencyProbe->host : QStringLiteral("null"),
                         node.latencyProbe ? QString::number(node.latencyProbe->port)
                                           : QStringLiteral("null")}
                 .join(QChar(0x0000));
  }
  return parts.join(QChar(0x0001));
}

QString NodeLatencyBoard::cacheKey(const view::NativeNodeSummary& node) {
  const QString host = node.latencyProbe ? node.latencyProbe->host : QStringLiteral("null");
  const QString port =
      node.latencyProbe ? QString::number(node.latencyProbe->port) : QStringLiteral("null");
  return QStringList{node.nodeId, node.configurationRevision, host, port}.join(QLatin1Char(':'));
}

std::optional<NodeLatencyBoard::Shown> NodeLatencyBoard::shown(
    const std::vector<view::NativeNodeSummary>& nodes, const QString& mode,
    const QString& nodeId) const {
  if (lastScope_ != scopeFor(nodes, mode)) return std::nullopt;
  const auto found = shown_.find(nodeId);
  if (found == shown_.end()) return std::nullopt;
  return found->second;
}

void NodeLatencyBoard::refresh(const std::vector<view::NativeNodeSummary>& nodes,
                               const QString& mode) {
  const QString scope = scopeFor(nodes, mode);
  if (scope != lastScope_) {
    lastScope_ = scope;
    ++generation_;
    // The abandoned run no longer clears this flag, so it is cleared here; otherwise the new scope
    // would not be measured.
    inFlight_ = false;
    publish({});
  }
  if (inFlight_) return;
  inFlight_ = true;
  measure(nodes, mode);
}

void NodeLatencyBoard::measure(const std::vector<view::NativeNodeSummary>& nodes,
                               const QString& mode) {
  auto run = std::make_shared<Run>();
  run->generation = ++generation_;
  // Keeps cached values of listed nodes only, so the cache does not grow with nodes that have
  // left.
  std::map<QString, Cached> kept;
  for (const auto& node : nodes) {
    const auto found = cache_.find(cacheKey(node));
    if (found != cache_.end()) kept.insert(*found);
  }
  cache_ = std::move(kept);

  const auto now = scheduler_.now();
  std::map<QString, Shown> next;
  for (const auto& node : nodes) {
    if (!node.selectable || !node.modes.contains(mode) || !node.latencyProbe || !measure_) {
      next[node.nodeId] = Shown{};
      continue;
    }
    const auto found = cache_.find(cacheKey(node));
    // A value stored 29 s ago is reused; at 30 s the node is measured again.
    if (found == cache_.end() || now - found->second.at >= kFreshFor) {
      next[node.nodeId] = Shown{.loading = true};
      run->queue.push_back(node);
    } else {
      next[node.nodeId] = Shown{.milliseconds = found->second.milliseconds};
    }
  }
  publish(std::move(next));
  // Six stale nodes give four workers and two waiting nodes; two give two workers.
  const int workers = std::min<int>(kMaxWorkers, static_cast<int>(run->queue.size()));
  if (workers == 0) {
    inFlight_ = false;
    return;
  }
  run->workers = workers;
  for (int i = 0; i < workers; ++i) work(run);
}

void NodeLatencyBoard::work(std::shared_ptr<Run> run) {
  auto finish = [this, run] {
    // The last worker of the current run opens the way for the next refresh; an older run must
    // leave the flag to its successor.
    if (--run->workers == 0 && run->generation == generation_) inFlight_ = false;
  };
  if (run->generation != generation_ || run->queue.empty()) {
    finish();
    return;
  }
  const view::NativeNodeSummary node = run->queue.front();
  run->queue.pop_front();
  std::weak_ptr<bool> alive = alive_;
  Future<std::optional<int>> measured;
  try {
    measured = measure_(*node.latencyProbe);
  } catch (...) {
    // A throwing call counts as no value, so the worker goes on with the queue.
    measured = Future<std::optional<int>>::ready(std::nullopt);
  }
  measured.then([this, alive, run, node](const Future<std::optional<int>>& done) {
    const auto board = alive.lock();
    // Tested before a member is touched, since the board may be gone.
    if (!board || !*board) return;
    if (run->generation != generation_) {
      --run->workers;
      return;
    }
    const std::optional<int> value =
        done.hasFailure() ? std::nullopt : std::optional<int>(done.result());
    cache_[cacheKey(node)] = Cached{scheduler_.now(), value};
    std::map<QString, Shown> next = shown_;
    next[node.nodeId] = Shown{.milliseconds = value};
    publish(std::move(next));
    work(run);
  });
}

void NodeLatencyBoard::publish(std::map<QString, Shown> next) {
  if (next == shown_) return;
  shown_ = std::move(next);
  if (onChanged_) onChanged_();
}

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/scheduler.h"
#include "client/presentation/connection/connection_views.h"

namespace nuvrel::app {

// The native picker's latency measurements: run when the menu opens, at most four at once over
// one queue, each result (also "no value") reused for 30 s per node, revision and endpoint. A
// change of nodes or mode abandons running work: late results are neither shown nor cached.
class NodeLatencyBoard {
 public:
  static constexpr int kMaxWorkers = 4;
  static constexpr std::chrono::seconds kFreshFor{30};

  struct Shown {
    bool loading = false;
    std::optional<int> milliseconds{};
    bool operator==(const Shown&) const = default;
  };

  NodeLatencyBoard(Scheduler& scheduler, view::LatencyMeasure measure);
  ~NodeLatencyBoard();
  NodeLatencyBoard(const NodeLatencyBoard&) = delete;
  NodeLatencyBoard& operator=(const NodeLatencyBoard&) = delete;

  // Measures for the nodes and mode of this opening of the menu.
  void refresh(const std::vector<view::NativeNodeSummary>& nodes, const QString& mode);
  // The shown record of a node for the scope of `nodes` and `mode`; none when that scope is
  // not the last refreshed one or the node has no record.
  std::optional<Shown> shown(const std::vector<view::NativeNodeSummary>& nodes, const QString& mode,
                             const QString& nodeId) const;
  bool inFlight() const { return inFlight_; }

  // Told whenever the shown map changed.
  void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }

  static QString scopeFor(const std::vector<view::NativeNodeSummary>& nodes, const QString& mode);
  static QString cacheKey(const view::NativeNodeSummary& node);

 private:
  struct Cached {
    Scheduler::Clock::time_point at;
    std::optional<int> milliseconds;
  };
  struct Run;

  void measure(const std::vector<view::NativeNodeSummary>& nodes, const QString& mode);
  void work(std::shared_ptr<Run> run);
  void publish(std::map<QString, Shown> next);

  Scheduler& scheduler_;
  view::LatencyMeasure measure_;
  std::optional<QString> lastScope_;
  std::map<QString, Shown> shown_;
  std::map<QString, Cached> cache_;
  int generation_ = 0;
  bool inFlight_ = false;
  std::function<void()> onChanged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nuvrel::app

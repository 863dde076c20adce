/*
 * Stands in for the inputs of the connection screens, so a test can set what a screen reads and
 * inspect what it asks for. Methods that return a future log the call in PendingCalls, while node
 * selections are just appended to a list. Neither changes the state a screen sees, so a test that
 * wants a reaction has to push a state or set the field itself.
 */
#pragma once

#include <optional>

#include "client/presentation/connection/connection_views.h"
#include "testing/screens/fake_holders.h"

// Fakes of the connection screens' own inputs.
namespace nuvrel::app::testing {

class FakeExtensionSetup final : public view::ExtensionSetupControl {
 public:
  std::optional<int> pendingExtensionConnectIntent() const override { return pending; }
  Future<void> openExtensionSettings() override { return calls.add("openExtensionSettings"); }
  Future<void> cancelExtensionSetup(int intent) override {
    // Only the intent is recorded; `pending` keeps its value, so a test that expects the intent to
    // be gone must reset it.
    cancelled.push_back(intent);
    return calls.add("cancelExtensionSetup");
  }

  std::optional<int> pending;
  std::vector<int> cancelled;
  PendingCalls calls;
};

class FakeDeviceNodes final
    : public FakeHolderBase<view::DeviceNodesHolder, view::DeviceNodesState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  void selectNode(const QString& nodeId) override { selected.push_back(nodeId); }
  std::vector<QString> selected;
};

class FakeGuestNodes final
    : public FakeHolderBase<view::GuestNodeCatalogHolder, view::GuestNodeCatalogState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> load() override { return calls.add("load"); }
  void selectNode(const QString& nodeId) override { selected.push_back(nodeId); }
  std::vector<QString> selected;
  PendingCalls calls;
};

class FakeTunnelPageControl final : public view::TunnelPageControl {
 public:
  Future<void> selectRoutingMode(TunnelRoutingMode mode, bool manual) override {
    modes.push_back(mode);
    (void)manual;
    return calls.add("selectRoutingMode");
  }
  bool hasNativeRuntime() const override { return nativeRuntime; }
  std::optional<std::chrono::seconds> connectionDuration() const override { return duration; }

  bool nativeRuntime = true;
  std::optional<std::chrono::seconds> duration;
  std::vector<TunnelRoutingMode> modes;
  PendingCalls calls;
};

class FakeUpdateRecovery final
    : public FakeHolderBase<view::UpdateRecoveryHolder, view::UpdateRecoveryState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> cancel() override { return calls.add("cancel"); }
  Future<void> retry() override { return calls.add("retry"); }
  PendingCalls calls;
};

// Latency measurements the test answers by hand, in the order asked.
class FakeLatency {
 public:
  // The returned callback captures this object and must not outlive it. Each request adds one
  // entry to both `asked` and `pending`, which keeps their indexes in step.
  view::LatencyMeasure measure() {
    return [this](view::LatencyEndpoint endpoint) {
      asked.push_back(endpoint.host);
      pending.emplace_back();
      return pending.back().future();
    };
  }
  int running() const {
    int n = 0;
    for (const auto& completer : pending) n += completer.future().isReady() ? 0 : 1;
    return n;
  }
  // Answers the oldest unanswered measurement.
  void answer(std::optional<int> milliseconds) {
    // Answered completers stay in the list and are skipped: after three requests and one answer,
    // answer(40) completes the second and running() drops from 2 to 1. With nothing open the call
    // does nothing.
    for (auto& completer : pending) {
      if (!completer.future().isReady()) {
        completer.complete(milliseconds);
        return;
      }
    }
  }

  std::vector<QString> asked;
  std::deque<Completer<std::optional<int>>> pending;
};

}  // namespace nuvrel::app::testing

/*
 * Gives screen tests two building blocks: a holder whose state the test pushes, and a log of calls
 * whose futures the test can complete. FakeHolderBase keeps the latest state next to a broadcast
 * stream, and the concrete fakes add a PendingCalls for their methods that return futures.
 * Recording a call leaves the state alone; a new state comes from push() or update().
 */
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "base/async/broadcast_stream.h"
#include "base/async/future.h"
#include "client/presentation/scope/holders.h"

// Fakes of the holders the screens see: push states, record calls, complete them by hand.
namespace nuvrel::app::testing {

template <class Interface, class State>
class FakeHolderBase : public Interface {
 public:
  explicit FakeHolderBase(State initial = {}) : state_(std::move(initial)) {}

  State state() const override { return state_; }
  Subscription stream(typename Interface::StateCallback onState) override {
    return stream_.subscribe(std::move(onState));
  }

  // Publishes a new state, like the real holder's emit (also an equal one).
  void push(State next) {
    // Stored before it is emitted, so a listener that calls state() from its callback reads the
    // new value.
    state_ = std::move(next);
    stream_.emit(state_);
  }
  template <class F>
  void update(F&& change) {
    // The change works on a copy that goes out through push(), so several field edits reach
    // subscribers as one state.
    State next = state_;
    change(next);
    push(std::move(next));
  }
  std::size_t subscriberCount() const { return stream_.subscriberCount(); }

 protected:
  State state_;
  BroadcastStream<State> stream_;
};

template <class State>
using FakeHolder = FakeHolderBase<view::Holder<State>, State>;

using FakeActivation = FakeHolder<view::ActivationState>;
using FakeDevice = FakeHolder<view::DeviceState>;
using FakeRoutingCatalog = FakeHolder<view::RoutingCatalogState>;
using FakeStartupSafety = FakeHolder<view::StartupSafetyState>;
using FakeSecureSignOut = FakeHolder<view::SecureSignOutState>;

// A call the test completes by hand (or at once with completeAll()).
class PendingCalls {
 public:
  Future<void> add(const char* name) {
    // Names and completers grow together, so the completer at index i belongs to names[i]. With
    // autoComplete off, the returned future stays open until the test completes it.
    names.emplace_back(name);
    completers.emplace_back();
    Future<void> future = completers.back().future();
    if (autoComplete) completers.back().complete();
    return future;
  }
  void completeAll() {
    for (auto& completer : completers) completer.complete();
  }
  int count(const char* name) const {
    int n = 0;
    for (const auto& entry : names) n += entry == name ? 1 : 0;
    return n;
  }

  bool autoComplete = true;
  std::vector<std::string> names;
  std::deque<Completer<void>> completers;
};

class FakeTunnelControl final
    : public FakeHolderBase<view::TunnelControlHolder, view::TunnelControlState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> connect() override { return calls.add("connect"); }
  Future<void> disconnect(bool manual) override {
    // The flag is folded into the recorded name, so a test can count manual and automatic
    // disconnects separately.
    return calls.add(manual ? "disconnect" : "disconnectAutomatic");
  }
  Future<void> continueExtensionSetup() override { return calls.add("continueExtensionSetup"); }
  Future<void> refreshExtensionStatus(bool) override { return calls.add("refreshExtensionStatus"); }

  PendingCalls calls;
};

class FakeCustomer final : public FakeHolderBase<view::CustomerHolder, view::CustomerState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> refreshUsage(bool) override { return calls.add("refreshUsage"); }

  PendingCalls calls;
};

}  // namespace nuvrel::app::testing

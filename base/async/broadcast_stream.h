#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/ambient_context.h"
#include "base/async/subscription.h"

namespace nuvrel {

// Delivers every emitted event to every current subscriber, synchronously and in emission
// order, each in the ambient context it subscribed from. Subscribers may cancel themselves or
// others, subscribe, or emit during delivery: an event emitted during delivery is queued and
// delivered after the current one, and a subscriber cancelled mid-delivery gets nothing more.
// Subscribers added during delivery start with the next event. close() ends the stream:
// current subscribers get onDone once, later emits are ignored and later subscribers get
// onDone at once. Destroying the stream ends subscriptions without onDone.
template <class T>
class BroadcastStream {
 public:
  using EventCallback = std::function<void(const T&)>;
  using DoneCallback = std::function<void()>;

  BroadcastStream() : core_(std::make_shared<Core>()) {}
  BroadcastStream(const BroadcastStream&) = delete;
  BroadcastStream& operator=(const BroadcastStream&) = delete;
  ~BroadcastStream() {
    for (auto& listener : core_->listeners) listener->active = false;
  }

  [[nodiscard]] Subscription subscribe(EventCallback onEvent, DoneCallback onDone = {}) {
    auto listener = std::make_shared<Listener>(
        Listener{std::move(onEvent), std::move(onDone), AmbientContext::current(), true});
    if (core_->closed) {
      listener->active = false;
      if (listener->onDone) {
        AmbientScope scope(listener->context);
        listener->onDone();
      }
      return Subscription();
    }
    core_->listeners.push_back(listener);
    std::weak_ptr<Core> weakCore = core_;
    std::weak_ptr<Listener> weakListener = listener;
    return Subscription([weakCore, weakListener] {
      auto listener = weakListener.lock();
      if (!listener) return;
      listener->active = false;
      if (auto core = weakCore.lock()) core->remove(listener.get());
    });
  }

  void emit(T event) {
    if (core_->closed) return;
    enqueue(Item(std::move(event)));
  }

  void close() {
    if (core_->closed) return;
    core_->closed = true;
    enqueue(Item(std::monostate{}));
  }

  bool isClosed() const noexcept { return core_->closed; }
  std::size_t subscriberCount() const noexcept { return core_->listeners.size(); }

 private:
  struct Listener {
    EventCallback onEvent;
    DoneCallback onDone;
    AmbientContext context;
    bool active;
  };
  using Item = std::variant<std::monostate, T>;  // monostate: end of stream

  struct Core {
    std::vector<std::shared_ptr<Listener>> listeners;
    std::deque<Item> queue;
    bool delivering = false;
    bool closed = false;

    void remove(const Listener* listener) {
      std::erase_if(listeners, [listener](const auto& l) { return l.get() == listener; });
    }
  };

  void enqueue(Item item) {
    std::shared_ptr<Core> core = core_;
    core->queue.push_back(std::move(item));
    if (core->delivering) return;
    core->delivering = true;
    struct Reset {
      Core& core;
      ~Reset() { core.delivering = false; }
    } reset{*core};
    while (!core->queue.empty()) {
      Item next = std::move(core->queue.front());
      core->queue.pop_front();
      // A snapshot, so that changes to the list during delivery are safe.
      const std::vector<std::shared_ptr<Listener>> snapshot = core->listeners;
      const bool done = std::holds_alternative<std::monostate>(next);
      for (const auto& listener : snapshot) {
        if (!listener->active) continue;
        AmbientScope scope(listener->context);
        if (done) {
          listener->active = false;
          if (listener->onDone) listener->onDone();
        } else if (listener->onEvent) {
          listener->onEvent(std::get<T>(next));
        }
      }
      if (done) core->listeners.clear();
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace nuvrel

#pragma once

#include <any>
#include <memory>
#include <optional>
#include <utility>

namespace nuvrel {

// Names one typed slot of the ambient context. Keys are compared by address, so define each
// one once, as a static or global object: `inline const AmbientKey<AttemptId> kAttemptKey;`.
template <class T>
class AmbientKey {
 public:
  AmbientKey() = default;
  AmbientKey(const AmbientKey&) = delete;
  AmbientKey& operator=(const AmbientKey&) = delete;
};

// An immutable set of typed values that follows asynchronous work: a coroutine runs in the
// context current when it starts, and each suspension records the context current at that
// point (the start's, or one set by an AmbientScope inside the body) and reinstalls it on
// resumption, restoring the resumer's afterwards (the caller's at the first suspension).
// then()/post callbacks, stream deliveries and work-queue jobs run with the context of their
// caller. Current is per thread. Deriving a context never changes the original, so two interleaved
// operations never see each other's values.
class AmbientContext {
 public:
  AmbientContext() = default;

  // The context of the running code on this thread (empty when nothing was set).
  static AmbientContext current();

  template <class T>
  std::optional<T> get(const AmbientKey<T>& key) const {
    const std::any* slot = find(&key);
    if (slot == nullptr) return std::nullopt;
    return std::any_cast<T>(*slot);
  }

  template <class T>
  bool contains(const AmbientKey<T>& key) const {
    return find(&key) != nullptr;
  }

  // A new context with `key` set to `value`; this one stays as it is.
  template <class T>
  AmbientContext with(const AmbientKey<T>& key, T value) const {
    return AmbientContext(
        std::make_shared<const Node>(Node{&key, std::any(std::move(value)), node_}));
  }

  bool empty() const noexcept { return node_ == nullptr; }

  // Installs `context` as current and returns the one it replaced.
  static AmbientContext exchangeCurrent(AmbientContext context);

 private:
  struct Node {
    const void* key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };

  explicit AmbientContext(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* find(const void* key) const;

  std::shared_ptr<const Node> node_;
};

// Makes a context current for the synchronous extent of a scope, then restores the previous
// one. Inside a coroutine the scope also covers the suspensions within it.
class AmbientScope {
 public:
  explicit AmbientScope(AmbientContext context)
      : previous_(AmbientContext::exchangeCurrent(std::move(context))) {}

  template <class T>
  AmbientScope(const AmbientKey<T>& key, T value)
      : AmbientScope(AmbientContext::current().with(key, std::move(value))) {}

  ~AmbientScope() { AmbientContext::exchangeCurrent(std::move(previous_)); }

  AmbientScope(const AmbientScope&) = delete;
  AmbientScope& operator=(const AmbientScope&) = delete;

 private:
  AmbientContext previous_;
};

}  // namespace nuvrel

/*
 * Owns one callback that ends a subscription. cancel() takes the callback out before running it,
 * and the destructor and move assignment go through cancel(), so one holder runs it at most once.
 */
#pragma once

#include <functional>
#include <utility>

namespace nuvrel {

// Ends a subscription when cancelled or destroyed (whichever comes first; once). Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      // The replaced subscription ends here; overwriting cancel_ alone would drop its callback
      // without running it.
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    // The member is already empty during the call, so a nested cancel() does nothing.
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }
  bool isActive() const noexcept { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace nuvrel

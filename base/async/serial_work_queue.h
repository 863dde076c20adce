#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/async/executor.h"
#include "base/async/future.h"

class QThread;

namespace nuvrel {

// One named worker thread running jobs one at a time in submission order, for the few
// places that must not block the main thread. Each job's result (or exception) hops back
// to the main loop, where its future completes. Call run() from the main thread. The
// destructor finishes the jobs already queued, then joins the worker.
class SerialWorkQueue {
 public:
  explicit SerialWorkQueue(QString name);
  ~SerialWorkQueue();
  SerialWorkQueue(const SerialWorkQueue&) = delete;
  SerialWorkQueue& operator=(const SerialWorkQueue&) = delete;

  const QString& name() const noexcept { return name_; }

  // The job runs with the caller's ambient context, and so does the hop back.
  template <class R>
  Future<R> run(std::function<R()> job) {
    return start<R>(std::move(job));
  }

  template <class F>
  auto run(F job) -> Future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return start<R>(std::function<R()>(std::move(job)));
  }

 private:
  template <class R>
  Future<R> start(std::function<R()> job) {
    Completer<R> completer;
    Future<R> future = completer.future();
    submit([job = std::move(job), completer, context = AmbientContext::current()]() mutable {
      AmbientScope scope(context);
      std::exception_ptr failure;
      std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          value.emplace();
        } else {
          value.emplace(job());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // The completer moves with the hop, so it is only ever touched on the main thread.
      hopToMain([completer = std::move(completer), value = std::move(value), failure]() {
        if (failure) {
          completer.fail(failure);
        } else if constexpr (std::is_void_v<R>) {
          completer.complete();
        } else {
          completer.complete(std::move(*value));
        }
      });
    });
    return future;
  }

  void submit(std::function<void()> job);
  void work();

  QString name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::unique_ptr<QThread> thread_;
};

}  // namespace nuvrel

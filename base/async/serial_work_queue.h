#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/async/executor.h"
#include "base/async/future.h"

namespace nuvrel {

// One named worker thread running jobs one at a time in submission order, for the few
// places that must not block the main thread. Each job's result (or exception) hops back
// to the main loop, where its future completes. Call run() from the main thread. The
// destructor finishes the jobs already queued, then joins the worker; when a job itself drops
// the last owner, the worker finishes the queue on its own instead.
class SerialWorkQueue {
 public:
  explicit SerialWorkQueue(QString name);
  ~SerialWorkQueue();
  SerialWorkQueue(const SerialWorkQueue&) = delete;
  SerialWorkQueue& operator=(const SerialWorkQueue&) = delete;

  const QString& name() const noexcept { return name_; }

  // Runs `job` on the worker and nothing else: no future, no hop back. For state that lives
  // on the queue and answers through callbacks of its own. Thread-safe.
  void dispatch(std::function<void()> job) { submit(std::move(job)); }

  // Runs `job` on the worker and waits for it, returning its value or rethrowing its failure.
  // Called from the worker itself it runs inline, so a job never waits for itself. Never call
  // it from the main thread where a job may hop back and wait for main.
  template <class F>
  auto runAndWait(F job) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return job();
    std::packaged_task<R()> task(std::move(job));
    std::future<R> result = task.get_future();
    submit([&task] { task(); });
    return result.get();
  }

  // True on this queue's worker thread.
  bool isCurrent() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

  // The job runs with the caller's ambient context, and so does the hop back.
  template <class F>
  auto run(F job) -> Future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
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

 private:
  // What the worker uses: it holds this, never the queue object, so that the queue may be
  // destroyed from one of its own jobs.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };

  void submit(std::function<void()> job);
  static void work(Shared& shared);

  QString name_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace nuvrel

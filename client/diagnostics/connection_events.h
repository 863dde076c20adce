#pragma once

#include <QString>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/ambient_context.h"
#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "client/diagnostics/connection_event_preferences.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/diagnostic_context.h"
#include "client/diagnostics/diagnostic_stage.h"
#include "client/diagnostics/retained_events.h"

namespace nuvrel::app {

// The optional values of one event. Producers pass what they know; the log keeps only what
// the vocabulary accepts and silently leaves out the rest. Declared in name order, so
// designated initialisers follow it.
struct EventValues {
  std::optional<QString> action{};
  std::optional<QString> attemptId{};
  std::optional<QString> backendSubcode{};
  std::optional<bool> billingBusy{};
  std::optional<bool> billingInFlight{};
  std::optional<QString> billingPhase{};
  std::optional<bool> billingRefreshing{};
  std::optional<QString> blockReason{};
  std::optional<QString> bootstrapStage{};
  std::optional<bool> checkoutBusy{};
  std::optional<std::int64_t> checkoutElapsedMs{};
  std::optional<bool> checkoutInFlight{};
  std::optional<QString> checkoutPlan{};
  std::optional<QString> checkoutStatus{};
  std::optional<QString> contextKind{};
  std::optional<QString> customerStatus{};
  std::optional<DiagnosticContext> diagnosticContext{};
  bool durationMeasured = true;
  std::optional<QString> entitlementSource{};
  std::optional<QString> entitlementState{};
  std::optional<QString> failurePhase{};
  std::optional<std::int64_t> httpStatus{};
  std::optional<QString> networkKind{};
  std::optional<std::int64_t> nodeCount{};
  // The log generation read when the work began; a different one records nothing.
  std::optional<std::int64_t> observationGeneration{};
  std::optional<std::int64_t> observedAt{};
  std::optional<QString> operation{};
  std::optional<QString> outcome{};
  std::optional<bool> pendingCheckout{};
  std::optional<std::int64_t> pollAttempt{};
  std::optional<std::int64_t> pollLimit{};
  std::optional<bool> portalBusy{};
  std::optional<QString> previousStatus{};
  std::optional<QString> provenance{};
  std::optional<QString> reason{};
  std::optional<bool> recoveryPresent{};
  std::optional<QString> requestId{};
  std::optional<std::int64_t> selectableCount{};
  std::optional<bool> selectedAvailable{};
  std::optional<QString> sessionId{};
  std::optional<QString> status{};
  std::optional<QString> target{};
  std::optional<QString> tlsCause{};
  std::optional<QString> transportCause{};
  std::optional<std::int64_t> transportCode{};
  std::optional<QString> transportDomain{};
  std::optional<QString> usageState{};
};

// What a measured body's result tells about the offered nodes. The connection engine's
// enrollment result provides it through an overload of enrollmentDiagnostics(const T&)
// found by argument-dependent lookup.
struct EnrollmentDiagnostics {
  std::int64_t nodeCount = 0;
  std::int64_t selectableCount = 0;
  std::optional<QString> selectedNodeId{};
  std::optional<std::int64_t> selectedConfigurationRevision{};
  bool selectedAvailable = false;
};

template <class T>
concept DescribesEnrollment = requires(const T& result) {
  { enrollmentDiagnostics(result) } -> std::convertible_to<EnrollmentDiagnostics>;
};

// How a traced body's result is judged; each callback is optional.
template <class T>
struct TraceCallbacks {
  std::function<std::optional<bool>(const T&)> success;
  std::function<std::optional<QString>(const T&)> outcome;
  std::function<std::optional<QString>()> failureCode;
  std::function<std::optional<QString>()> status;
};

template <>
struct TraceCallbacks<void> {
  std::function<std::optional<bool>()> success;
  std::function<std::optional<QString>()> outcome;
  std::function<std::optional<QString>()> failureCode;
  std::function<std::optional<QString>()> status;
};

// The attempt in force: rides on the ambient context, so every continuation started inside
// an attempt sees it and nothing else does.
struct AttemptContext {
  std::int64_t generation = 0;
  QString attemptId{};
  QString action{};
  std::optional<QString> retryOf{};
};

// The application's one diagnostic event log: builds events in the vocabulary of
// ConnectionEventSchema, numbers them, replaces node and configuration ids by per-scope
// aliases, ties events to attempts, keeps them bounded in memory and persists them through
// one coalescing writer. Lives on the main loop; nothing here blocks or throws to producers.
class ConnectionEvents {
 public:
  using WallClock = std::function<std::int64_t()>;

  static constexpr std::chrono::milliseconds kPrunePeriod{60000};
  static constexpr qsizetype kMaxAliasedIdChars = 4096;

  // `wallClock` gives the current UTC time in milliseconds; elapsed times and the prune
  // timer come from `scheduler`.
  explicit ConnectionEvents(Scheduler& scheduler, WallClock wallClock = systemWallClock);
  ~ConnectionEvents();
  ConnectionEvents(const ConnectionEvents&) = delete;
  ConnectionEvents& operator=(const ConnectionEvents&) = delete;

  // The process-wide log, on the default scheduler and the system clock.
  static ConnectionEvents& instance();
  static std::int64_t systemWallClock();
  // The log's current time: whole UTC milliseconds since the epoch, never negative.
  std::int64_t now() const;
  Scheduler& scheduler() const noexcept { return scheduler_; }
  // The 25 stage names.
  static const DiagnosticStageSet& stages();

  void record(DiagnosticStage stage, const QString& code, std::int64_t durationMs,
              const EventValues& values = {});

  // Runs `body` (a callable returning Future<T>) and records one event of `stage` with its
  // duration and outcome; the body's result or failure is passed on unchanged.
  template <class Body>
  auto measure(DiagnosticStage stage, Body body) -> std::invoke_result_t<Body>;

  // Runs `body` as one attempt of `action` (a retry when the last attempt of `action`
  // failed) and records its start and end. Inside an attempt already in force, only runs it.
  template <class Body, class T = typename std::invoke_result_t<Body>::value_type>
  auto trace(const QString& action, Body body, TraceCallbacks<T> callbacks = {})
      -> std::invoke_result_t<Body>;

  // Runs `body` inside an attempt context without recording anything. Producers pass a
  // fresh newId().
  template <class Body>
  auto withAttempt(const QString& attemptId, const QString& action, Body body,
                   std::optional<std::int64_t> observationGeneration = std::nullopt)
      -> std::invoke_result_t<Body>;

  static std::optional<QString> currentAttemptId();
  static std::optional<QString> currentAction();
  static std::optional<AttemptContext> currentAttempt();
  static QString newId();

  // Records a status observation of `stage` when the status or a failure code is new.
  void observeStatus(DiagnosticStage stage, const QString& status,
                     const std::optional<QString>& code = std::nullopt);
  // Keeps `value` as the host build of later events when it is a build number text.
  void observeBuild(const Value& value);

  // Reads the stored log once, writes the cleaned log back and starts the prune-and-persist
  // timer. Never fails. A second call only replaces the store and restarts the timer.
  Future<void> initialize(std::shared_ptr<ConnectionEventPreferences> preferences);
  // Lets the store go and stops the prune timer: the application that gave the store is
  // unloading, and its channels with it. Events recorded later stay in memory only.
  void releaseStore();
  // Empties the log and waits for the write of the empty log; fails with StateError
  // "Diagnostics could not be cleared" when that write did not succeed.
  Future<void> clear();

  // The diagnostics report (DiagnosticsReport) of the log as it stands, brought up to date
  // first, with the host's `metadata`, extension `journal` and `updates` journal replies.
  std::string exportReport(const ValueMap& metadata, const Value& journal, const Value& updates);

  std::vector<ValueMap> events() const { return retained_.events(); }
  const RetainedEvents& retained() const noexcept { return retained_; }
  std::int64_t generation() const noexcept { return generation_; }
  const QString& scopeId() const noexcept { return scopeId_; }
  std::int64_t sequence() const noexcept { return sequence_; }
  std::int64_t networkGeneration() const noexcept { return networkGeneration_; }
  const std::optional<std::string>& build() const noexcept { return build_; }
  bool lastWriteSucceeded() const noexcept { return lastWriteSucceeded_; }
  bool writerRunning() const noexcept { return writerRunning_; }
  // action -> attempt id of its last failed attempt.
  const std::map<QString, QString>& failedAttempts() const noexcept { return failedAttempts_; }

 private:
  struct FailureDetails {
    QString code = QStringLiteral("unknown");
    std::optional<QString> bootstrapStage;
    std::optional<QString> backendSubcode;
  };

  // A body's result or failure, held so that recording happens outside any catch block.
  template <class T>
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr failure;
  };

  // The attempt a new trace of `action` starts, or nullopt inside an attempt in force.
  std::optional<AttemptContext> beginTrace(const QString& action) const;
  void finishTrace(const AttemptContext& attempt, const QString& action, const QString& code,
                   const QString& outcome, const std::optional<QString>& status,
                   std::chrono::steady_clock::time_point started);
  void recordMeasured(DiagnosticStage stage, bool succeeded, const FailureDetails* failure,
                      const std::optional<EnrollmentDiagnostics>& enrollment,
                      std::chrono::steady_clock::time_point started);
  static FailureDetails describeFailure(const std::exception_ptr& failure);
  static QString traceOutcomeFor(const QString& failureCode);
  static const AmbientKey<AttemptContext>& attemptKey();

  template <class T>
  static Future<Outcome<T>> capture(Future<T> future);
  template <class T>
  Future<T> measureAttempt(DiagnosticStage stage, std::function<Future<T>()> body);
  template <class T>
  Future<T> traceAttempt(AttemptContext attempt, QString action, std::function<Future<T>()> body,
                         TraceCallbacks<T> callbacks);

  QString alias(const std::optional<QString>& id, char letter, std::map<QString, QString>& aliases);
  std::int64_t elapsedMs(std::chrono::steady_clock::time_point started) const;

  void prune();
  void persist();
  void restoreAttempts();
  Future<void> runWriter(std::weak_ptr<void> alive);
  Future<void> runPruneTimer(std::weak_ptr<void> alive, std::uint64_t timer);

  Scheduler& scheduler_;
  WallClock wallClock_;
  std::shared_ptr<void> alive_;

  RetainedEvents retained_;
  QString scopeId_;
  std::optional<std::string> build_{};
  std::int64_t networkGeneration_ = 0;
  std::map<QString, QString> nodeAliases_;
  std::map<QString, QString> configurationAliases_;
  std::map<QString, QString> lastStatus_;
  std::map<QString, QString> failedAttempts_;
  std::int64_t sequence_ = 0;
  std::int64_t generation_ = 0;

  std::shared_ptr<ConnectionEventPreferences> preferences_;
  bool writerRunning_ = false;
  bool dirty_ = false;
  bool lastWriteSucceeded_ = true;
  Future<void> writer_ = Future<void>::ready();
  bool loaded_ = false;
  std::uint64_t pruneTimer_ = 0;
};

// ---------------------------------------------------------------------------------------
// Templates.

template <class T>
Future<ConnectionEvents::Outcome<T>> ConnectionEvents::capture(Future<T> future) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await future;
      outcome.value = true;
    } else {
      outcome.value.emplace(co_await future);
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

template <class Body>
auto ConnectionEvents::measure(DiagnosticStage stage, Body body) -> std::invoke_result_t<Body> {
  using T = typename std::invoke_result_t<Body>::value_type;
  return measureAttempt<T>(stage, std::function<Future<T>()>(std::move(body)));
}

template <class T>
Future<T> ConnectionEvents::measureAttempt(DiagnosticStage stage, std::function<Future<T>()> body) {
  std::weak_ptr<void> alive = alive_;
  const auto started = scheduler_.now();
  Future<T> work;
  try {
    work = body();
  } catch (...) {
    work = Future<T>::failed(std::current_exception());
  }
  Outcome<T> outcome = co_await capture(work);
  if (!alive.expired()) {
    if (outcome.failure) {
      const FailureDetails details = describeFailure(outcome.failure);
      recordMeasured(stage, false, &details, std::nullopt, started);
    } else {
      bool succeeded = true;
      std::optional<EnrollmentDiagnostics> enrollment;
      if constexpr (std::is_same_v<T, bool>) {
        succeeded = *outcome.value;
      } else if constexpr (DescribesEnrollment<T>) {
        enrollment = EnrollmentDiagnostics(enrollmentDiagnostics(*outcome.value));
      }
      recordMeasured(stage, succeeded, nullptr, enrollment, started);
    }
  }
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  if constexpr (!std::is_void_v<T>) {
    co_return std::move(*outcome.value);
  }
}

template <class Body, class T>
auto ConnectionEvents::trace(const QString& action, Body body, TraceCallbacks<T> callbacks)
    -> std::invoke_result_t<Body> {
  const std::optional<AttemptContext> attempt = beginTrace(action);
  if (!attempt.has_value()) return body();
  // The attempt coroutine starts inside the new context and so carries it across every
  // suspension of the body; the caller's context comes back when this scope ends.
  AmbientScope scope(attemptKey(), *attempt);
  return traceAttempt<T>(*attempt, action, std::function<Future<T>()>(std::move(body)),
                         std::move(callbacks));
}

template <class T>
Future<T> ConnectionEvents::traceAttempt(AttemptContext attempt, QString action,
                                         std::function<Future<T>()> body,
                                         TraceCallbacks<T> callbacks) {
  std::weak_ptr<void> alive = alive_;
  record(DiagnosticStage::kAction, QStringLiteral("ok"), 0,
         {.durationMeasured = false, .outcome = QStringLiteral("started")});
  const auto started = scheduler_.now();
  Future<T> work;
  try {
    work = body();
  } catch (...) {
    work = Future<T>::failed(std::current_exception());
  }
  Outcome<T> result = co_await capture(work);
  if (!alive.expired()) {
    const std::optional<QString> status =
        callbacks.status ? callbacks.status() : std::optional<QString>();
    if (result.failure) {
      const QString code = describeFailure(result.failure).code;
      finishTrace(attempt, action, code, traceOutcomeFor(code), status, started);
    } else {
      std::optional<bool> success;
      std::optional<QString> outcome;
      if constexpr (std::is_void_v<T>) {
        if (callbacks.success) success = callbacks.success();
        if (callbacks.outcome) outcome = callbacks.outcome();
      } else {
        if (callbacks.success) success = callbacks.success(*result.value);
        if (callbacks.outcome) outcome = callbacks.outcome(*result.value);
        if constexpr (std::is_same_v<T, bool>) {
          if (!success.has_value()) success = *result.value;
        }
      }
      const bool succeeded = success.value_or(true);
      const QString finalOutcome =
          outcome.value_or(succeeded ? QStringLiteral("succeeded") : QStringLiteral("failed"));
      QString code = QStringLiteral("ok");
      if (finalOutcome != QStringLiteral("succeeded")) {
        const std::optional<QString> given =
            callbacks.failureCode ? callbacks.failureCode() : std::optional<QString>();
        code = given.value_or(QStringLiteral("unknown"));
      }
      finishTrace(attempt, action, code, finalOutcome, status, started);
    }
  }
  if (result.failure) std::rethrow_exception(result.failure);
  if constexpr (!std::is_void_v<T>) {
    co_return std::move(*result.value);
  }
}

template <class Body>
auto ConnectionEvents::withAttempt(const QString& attemptId, const QString& action, Body body,
                                   std::optional<std::int64_t> observationGeneration)
    -> std::invoke_result_t<Body> {
  AttemptContext attempt{observationGeneration.value_or(generation_), attemptId, action,
                         std::nullopt};
  AmbientScope scope(attemptKey(), std::move(attempt));
  return body();
}

}  // namespace nuvrel::app

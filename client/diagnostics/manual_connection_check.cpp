/*
 * Checks on request what the client can reach and gathers the results into one report. run()
 * starts runCheck, which reads a snapshot, probes three targets in turn, then gathers egress
 * traces, site latencies and the VPN path. The steps share one CheckOperation, and waitFor ties
 * their waits to it, so a step ends on its own limit, on cancel() or on the run deadline. Failures
 * of steps become codes, statuses or empty values, and the run carries on to a complete report.
 * Core holds what outlives a single run and is kept alive by the running coroutine.
 */
#include "client/diagnostics/manual_connection_check.h"

#include <set>

#include "base/async/scheduler.h"
#include "base/async/timeout.h"
#include "client/diagnostics/check_deadline.h"
#include "client/diagnostics/connection_events.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {
namespace {

using Clock = Scheduler::Clock;
const QString kOk = QStringLiteral("ok");
const QString kCheck = QStringLiteral("check");
const QString kCancelledCode = QStringLiteral("diagnostic.cancelled");
const QString kTimeoutCode = QStringLiteral("diagnostic.timeout");
const QString kNetworkFailed = QStringLiteral("diagnostic.network_failed");
const QString kStatusUnavailable = QStringLiteral("diagnostic.status_unavailable");

// Rounds toward zero: 1.9 ms gives 1, and anything under a millisecond gives 0.
std::int64_t elapsedMs(Clock::time_point since, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

// The state of one run. Cancellation is cooperative: the flags fail every later step at once,
// the one-shot signal ends every pending wait, and closing ends every open transport.
struct CheckOperation {
  // Tested before `expired` wherever both could be set, so a run that was cancelled and also timed
  // out counts as cancelled.
  bool cancelled = false;
  bool expired = false;
  bool closed = false;
  // Carries no reason of its own: both cancel() and expire() complete it with true, and a woken
  // waiter reads the flags to learn which it was.
  Completer<bool> signal;
  // One slot is enough because runCheck awaits each probe before it starts the next.
  std::shared_ptr<ConnectionCheckTransport> activeTransport;
  // A set, since several traces can be open at once; each trace adds its own transport and removes
  // it when done.
  std::set<std::shared_ptr<ConnectionTraceTransport>> traceTransports;
  std::set<std::shared_ptr<ConnectionCheckTransport>> siteTransports;

  void ensureActive() const {
    if (cancelled) throw CheckCancelled();
    if (expired) throw TimeoutError(QStringLiteral("Check deadline"));
  }

  // The flag goes first: closing a transport or completing the signal can wake a step, and that
  // step reads the flag to tell a cancel from an ordinary failure.
  void cancel() {
    cancelled = true;
    close();
    signal.complete(true);
  }

  // Same order as cancel(). Were the signal completed before the flag was set, waitFor would find
  // no reason in the flags and report a cancel instead of a timeout.
  void expire() {
    expired = true;
    close();
    signal.complete(true);
  }

  // Each member is emptied before its transports are closed, so a repeated call, such as the one
  // at the end of a run after a cancel, finds nothing left to close.
  void close() {
    closed = true;
    if (activeTransport) std::exchange(activeTransport, nullptr)->close();
    for (const auto& transport : std::exchange(traceTransports, {})) transport->close();
    for (const auto& transport : std::exchange(siteTransports, {})) transport->close();
  }
};

// Held by shared_ptr: runCheck and its steps own a reference, so a run can finish after its
// ManualConnectionCheck is destroyed.
struct ManualConnectionCheck::Core {
  ManualConnectionCheckSettings settings;
  // Not owned. It must outlive this Core and any run still using it.
  ConnectionEvents* events = nullptr;
  Scheduler* scheduler = nullptr;
  QUrl healthUri;
  // The run that cancel() and the destructor act on; empty when no run is under way.
  std::shared_ptr<CheckOperation> current;
  // Kept so that a second run() during a check can return the same future. The completion handler
  // in run() clears it, which also ends the cycle between Core and its running coroutine.
  std::optional<Future<ConnectionCheckReport>> inFlight;
};

namespace {

using Core = ManualConnectionCheck::Core;
using Operation = std::shared_ptr<CheckOperation>;

// Whichever comes first: `work` within `limit`, or the operation's signal.
template <class T>
Future<T> waitFor(Core& core, const Operation& operation, Future<T> work,
                  std::chrono::milliseconds limit) {
  try {
    // The caller has already started `work` by now. If the operation has ended, that work is
    // dropped and the caller gets a failed future, so the error appears at its co_await like any
    // other.
    operation->ensureActive();
  } catch (...) {
    return Future<T>::failed(std::current_exception());
  }
  Completer<T> race;
  Future<T> raced = race.future();
  // Bounds this step alone; the deadline of the whole run arrives through the signal instead.
  Future<T> bounded = withTimeout(*core.scheduler, std::move(work), limit);
  bounded.then([race](const Future<T>& done) {
    if (done.hasFailure()) {
      race.fail(done.failure());
    } else {
      race.complete(done.result());
    }
  });
  // The operation's own signal keeps this waiter: holding the operation here too would keep
  // both alive for ever once the check ends without a cancel.
  operation->signal.future().then(
      [race, weak = std::weak_ptr<CheckOperation>(operation)](const Future<bool>&) {
        // With the operation gone there is no flag left to read, and the outcome is left to the
        // bounded work.
        const Operation operation = weak.lock();
        if (!operation) return;
        try {
          // Throws the exception that matches the flag, and the handler below passes it on. The
          // line after it is reached only if the signal fired with neither flag set.
          operation->ensureActive();
          race.fail(CheckCancelled());
        } catch (...) {
          race.fail(std::current_exception());
        }
      });
  return raced;
}

// A failure in the terms the events use. tlsCause is filled only for TLS failures, and phase only
// when the transport named one or probe() supplies its fallback.
struct Classified {
  QString code;
  QString transportCause = QStringLiteral("unknown");
  QString transportDomain = QStringLiteral("unknown");
  std::optional<QString> tlsCause;
  std::optional<QString> phase;
};

// Sorts a failure by rethrowing it. The starting code depends on how far the probe came: a socket
// failure gives diagnostic.dns_failed before the lookup has passed and diagnostic.network_failed
// after it.
Classified classify(std::exception_ptr failure, bool dnsPassed) {
  Classified c;
  c.code = dnsPassed ? kNetworkFailed : QStringLiteral("diagnostic.dns_failed");
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const ObservedTransportFailure& observed) {
      // The wrapper's phase is saved first, then the inner exception is thrown out of this handler
      // so that the outer handlers sort it by its real type.
      c.phase = observed.phase();
      std::rethrow_exception(observed.inner());
    }
  } catch (const CheckCancelled&) {
    // The whole value is replaced, so c.phase is passed along here and in the cases below;
    // otherwise the phase just unwrapped would be lost.
    c = {kCancelledCode, QStringLiteral("cancelled"), QStringLiteral("unknown"), std::nullopt,
         c.phase};
  } catch (const TimeoutError&) {
    c = {kTimeoutCode, QStringLiteral("timeout"), QStringLiteral("unknown"), std::nullopt, c.phase};
  } catch (const CheckTransportFailure& transport) {
    switch (transport.kind()) {
      // Both TLS kinds share one code and differ only in transportCause. They override the
      // starting code even when DNS had not passed.
      case CheckTransportFailure::Kind::kTlsHandshake:
        c = {QStringLiteral("diagnostic.tls_failed"), QStringLiteral("tlsHandshake"),
             QStringLiteral("runtimeTls"), QStringLiteral("unknown"), c.phase};
        break;
      case CheckTransportFailure::Kind::kTls:
        c = {QStringLiteral("diagnostic.tls_failed"), QStringLiteral("tls"),
             QStringLiteral("runtimeTls"), QStringLiteral("unknown"), c.phase};
        break;
      case CheckTransportFailure::Kind::kSocket:
        // Without an OS error number the domain stays unknown.
        c.transportCause = QStringLiteral("socket");
        break;
      case CheckTransportFailure::Kind::kOther:
        break;
    }
  } catch (...) {
  }
  // An exception of another type ends here with the starting code and unknown cause and domain,
  // but keeps its phase if it was wrapped.
  return c;
}

// Turns a status into a code: 204 is ok, 302 is diagnostic.redirect, 403 is ok, and 404 is
// diagnostic.http_error with its number kept.
ConnectionCheckResult statusResult(int status) {
  if (status >= 100 && status <= 299) return {kOk, status};
  if (status >= 300 && status <= 399) return {QStringLiteral("diagnostic.redirect"), status};
  // The server answered; whether the account may use it is not this check's question.
  if (status == 401 || status == 403) return {kOk, status};
  // Must stay below the 401 and 403 test, which this range would otherwise swallow.
  if (status >= 400 && status <= 599) return {QStringLiteral("diagnostic.http_error"), status};
  // Numbers outside 100 to 599, such as 0 or 600, are not passed on as a status.
  return {QStringLiteral("diagnostic.http_error"), std::nullopt};
}

// Looks up the host, then makes the HTTPS request on the same transport. A passed lookup records
// its own event, so a full probe leaves two events and one that stops at DNS leaves one. Step
// failures are captured and returned as a code, which lets runCheck go on to the next target.
Future<ConnectionCheckResult> probe(std::shared_ptr<Core> core, Operation operation,
                                    QString attemptId, QString target, QUrl uri) {
  std::optional<Clock::time_point> phaseStarted;
  bool dnsPassed = false;
  bool dnsBegan = false;
  ConnectionCheckResult result;
  std::exception_ptr failure;
  try {
    operation->ensureActive();
    std::shared_ptr<ConnectionCheckTransport> transport = core->settings.transportFactory();
    operation->activeTransport = transport;
    // Set only once a transport exists. A probe refused earlier leaves it empty and is recorded
    // with duration 0 and durationMeasured false.
    phaseStarted = core->scheduler->now();
    dnsBegan = true;
    Future<QList<QHostAddress>> lookup =
        waitFor(*core, operation, transport->lookup(uri.host()), ManualConnectionCheck::kDnsLimit);
    co_await lookup;
    core->events->record(DiagnosticStage::kReachability, kOk,
                         elapsedMs(*phaseStarted, core->scheduler->now()),
                         {.action = kCheck,
                          .attemptId = attemptId,
                          .outcome = QStringLiteral("succeeded"),
                          .reason = QStringLiteral("dnsCheck"),
                          .target = target});
    // From here on a failure counts against the HTTPS phase: this flag selects the default code,
    // the fallback phase and the event's reason.
    dnsPassed = true;
    // Restarted so that the final event's duration leaves out the lookup: 40 ms of DNS and 200 ms
    // of HTTPS are recorded as 40 and 200, not 40 and 240.
    phaseStarted = core->scheduler->now();
    Future<int> https =
        waitFor(*core, operation, transport->https(uri), ManualConnectionCheck::kHttpsLimit);
    result = statusResult(co_await https);
  } catch (...) {
    failure = std::current_exception();
  }
  Classified classified;
  if (failure) {
    classified = classify(failure, dnsPassed);
    // The transport's own phase wins. The fallback is worked out from the progress flags: unknown
    // before the lookup began, dnsLookup during it, httpsRequest after it.
    if (!classified.phase.has_value()) {
      classified.phase =
          !dnsBegan ? QStringLiteral("unknown")
                    : (dnsPassed ? QStringLiteral("httpsRequest") : QStringLiteral("dnsLookup"));
    }
    result = {classified.code, std::nullopt};
  }
  // The slot is already empty if a cancel or the deadline closed the transport first.
  if (operation->activeTransport) std::exchange(operation->activeTransport, nullptr)->close();
  // Overrides whatever the step returned. Closing a transport under a pending request can surface
  // as a network failure, and an answer may arrive just as the run ends; neither should hide that
  // the run was stopped.
  if (operation->cancelled || operation->expired) {
    const bool cancelled = operation->cancelled;
    classified = {cancelled ? kCancelledCode : kTimeoutCode,
                  cancelled ? QStringLiteral("cancelled") : QStringLiteral("timeout"),
                  QStringLiteral("unknown"), std::nullopt, classified.phase};
    result = {classified.code, std::nullopt};
    // Stands in when the step itself had succeeded, so that the cause fields below are still
    // written. Its type is not looked at again, which is why it also serves for a timeout.
    failure = failure ? failure : std::make_exception_ptr(CheckCancelled());
  }
  const std::int64_t duration =
      phaseStarted.has_value() ? elapsedMs(*phaseStarted, core->scheduler->now()) : 0;
  // Only a cancel gets its own outcome; a timeout counts as failed.
  const QString outcome =
      result.code == kCancelledCode
          ? QStringLiteral("cancelled")
          : (result.code == kOk ? QStringLiteral("succeeded") : QStringLiteral("failed"));
  EventValues values{
      .action = kCheck,
      .attemptId = attemptId,
      .durationMeasured = phaseStarted.has_value(),
      .outcome = outcome,
      .reason = dnsPassed ? QStringLiteral("httpsCheck") : QStringLiteral("dnsCheck"),
      .target = target};
  if (result.httpStatus.has_value()) values.httpStatus = *result.httpStatus;
  // An HTTP error status is an answer, not an exception, so a 404 is recorded with its number but
  // without transport causes.
  if (failure) {
    values.failurePhase = classified.phase;
    values.transportCause = classified.transportCause;
    values.tlsCause = classified.tlsCause;
    values.transportDomain = classified.transportDomain;
  }
  core->events->record(DiagnosticStage::kReachability, result.code, duration, values);
  co_return result;
}

// Fetches one trace body and parses it. A failure at any step, parsing included, gives an empty
// location and records no event.
Future<std::optional<AiEgressLocation>> trace(std::shared_ptr<Core> core, Operation operation,
                                              QUrl uri) {
  std::shared_ptr<ConnectionTraceTransport> transport;
  std::optional<AiEgressLocation> location;
  try {
    operation->ensureActive();
    transport = core->settings.traceTransportFactory();
    // Registered before the wait so that CheckOperation::close() can reach the transport while the
    // request is pending.
    operation->traceTransports.insert(transport);
    Future<QString> body =
        waitFor(*core, operation, transport->traceBody(uri), ManualConnectionCheck::kTraceLimit);
    location = AiEgressLocation::parse(co_await body);
  } catch (...) {
    location.reset();
  }
  // After a cancel or expiry the operation has already closed this transport and emptied the set,
  // so this can be a second close and the erase may find nothing.
  if (transport) {
    transport->close();
    operation->traceTransports.erase(transport);
  }
  co_return location;
}

// Measures one site. An empty latencyMs means no answer came, whether through failure, timeout or
// cancel; an answer with status 500 after 120 ms gives 120.
Future<SiteReachability> site(std::shared_ptr<Core> core, Operation operation,
                              ConnectionSite which) {
  // Taken before the transport is created, so the latency includes that setup.
  const Clock::time_point started = core->scheduler->now();
  std::shared_ptr<ConnectionCheckTransport> transport;
  SiteReachability reachability{which, std::nullopt};
  try {
    operation->ensureActive();
    transport = core->settings.transportFactory();
    operation->siteTransports.insert(transport);
    Future<int> answered =
        waitFor(*core, operation, transport->https(core->settings.targets.site(which)),
                ManualConnectionCheck::kSiteLimit);
    co_await answered;
    // Any answer counts as reachable, whatever its status.
    reachability.latencyMs = elapsedMs(started, core->scheduler->now());
  } catch (...) {
    reachability.latencyMs.reset();
  }
  if (transport) {
    transport->close();
    operation->siteTransports.erase(transport);
  }
  co_return reachability;
}

// Without a configured probe the result is a ready future with no reply. A probe that throws at
// once becomes a failed future, so it is handled like one that fails later.
Future<std::optional<VpnProbeReply>> startProbe(const Core& core) {
  if (!core.settings.vpnPathProbe) return Future<std::optional<VpnProbeReply>>::ready(std::nullopt);
  try {
    return core.settings.vpnPathProbe();
  } catch (...) {
    return Future<std::optional<VpnProbeReply>>::failed(std::current_exception());
  }
}

// Best effort: a throwing callback must not disturb the deadline, cancel() or the path result. The
// callback may be called when no probe is running, and more than once for one cancel.
void cancelProbe(const Core& core) {
  if (!core.settings.cancelProbe) return;
  try {
    core.settings.cancelProbe();
  } catch (...) {
  }
}

// Probes the path only if the snapshot says connected. Disconnected has its own status, and every
// other snapshot status gives the unavailable result.
Future<VpnPathCheckResult> checkVpnPath(std::shared_ptr<Core> core, Operation operation,
                                        ConnectionCheckSnapshot snapshot) {
  if (snapshot.osStatus == ConnectionCheckStatus::kDisconnected) {
    co_return VpnPathCheckResult{VpnPathStatus::kDisconnected, std::nullopt,
                                 QStringLiteral("unknown"), std::nullopt};
  }
  if (snapshot.osStatus != ConnectionCheckStatus::kConnected) {
    co_return VpnPathCheckResult::unavailable();
  }
  std::exception_ptr failure;
  std::optional<VpnProbeReply> reply;
  try {
    operation->ensureActive();
    Future<std::optional<VpnProbeReply>> probed =
        waitFor(*core, operation, startProbe(*core), ManualConnectionCheck::kVpnPathLimit);
    reply = co_await probed;
  } catch (...) {
    failure = std::current_exception();
  }
  // No reply is passed through the same conversion as an empty Value, so fromNative decides the
  // status in both cases.
  if (!failure) {
    co_return reply.has_value() ? VpnPathCheckResult::fromNative(reply->reply, reply->nodeName)
                                : VpnPathCheckResult::fromNative(Value());
  }
  // The wait has ended, but the probe may still be working, so it is told to stop.
  cancelProbe(*core);
  VpnPathStatus status = VpnPathStatus::kUnavailable;
  // The flag decides before the exception type does, since a probe stopped by a cancel may fail
  // with an error of its own.
  if (operation->cancelled) {
    status = VpnPathStatus::kCancelled;
  } else {
    try {
      std::rethrow_exception(failure);
    } catch (const TimeoutError&) {
      // Covers both the probe's own limit and the run deadline, because ensureActive() reports the
      // latter as a TimeoutError too.
      status = VpnPathStatus::kTimedOut;
    } catch (...) {
    }
  }
  co_return VpnPathCheckResult{status, std::nullopt, QStringLiteral("unknown"), std::nullopt};
}

// Statuses without a case of their own, kDisconnected and kUnavailable among them, share
// diagnostic.status_unavailable.
QString pathCode(VpnPathStatus status) {
  switch (status) {
    case VpnPathStatus::kConfirmed:
      return kOk;
    case VpnPathStatus::kCancelled:
      return kCancelledCode;
    case VpnPathStatus::kTimedOut:
      return kTimeoutCode;
    case VpnPathStatus::kFailed:
      return kNetworkFailed;
    default:
      return kStatusUnavailable;
  }
}

// The body of one run. The probes come first and in sequence, the independent requests after them,
// and the summary event last, once every step has been awaited.
Future<ConnectionCheckReport> runCheck(std::shared_ptr<Core> core, Operation operation,
                                       QString attemptId) {
  ConnectionEvents& events = *core->events;
  Scheduler& scheduler = *core->scheduler;
  const Clock::time_point started = scheduler.now();
  // The deadline: a timer that does nothing once the run has ended.
  auto ended = std::make_shared<bool>(false);
  {
    std::weak_ptr<Core> weakCore = core;
    // The timer is not withdrawn when the run ends, so it checks `ended` first. It owns the
    // operation until it fires but holds Core weakly, so a waiting timer does not keep Core alive.
    std::function<void(const Future<void>&)> onDeadline = [operation, ended,
                                                           weakCore](const Future<void>&) {
      if (*ended) return;
      operation->expire();
      if (const std::shared_ptr<Core> alive = weakCore.lock()) cancelProbe(*alive);
    };
    scheduler.delay(ManualConnectionCheck::kRunLimit).then(onDeadline);
  }
  events.record(DiagnosticStage::kAction, kOk, 0,
                {.action = kCheck,
                 .attemptId = attemptId,
                 .durationMeasured = false,
                 .outcome = QStringLiteral("started")});

  ConnectionCheckReport report;
  try {
    // Given the whole run's limit, so the snapshot has no tighter bound of its own.
    Future<ConnectionCheckSnapshot> reading = waitFor(
        *core, operation, core->settings.snapshotReader->read(), ManualConnectionCheck::kRunLimit);
    report.snapshot = co_await reading;
  } catch (...) {
    // An unreadable snapshot does not stop the check: it is recorded as observed, and the probes
    // go on with a default snapshot.
    events.record(DiagnosticStage::kReachability, kStatusUnavailable, 0,
                  {.action = kCheck,
                   .attemptId = attemptId,
                   .durationMeasured = false,
                   .outcome = QStringLiteral("observed")});
    report.snapshot = ConnectionCheckSnapshot{};
  }
  const ConnectionCheckStatus os = report.snapshot.osStatus;

  // Each probe is awaited before the next is made, because they share activeTransport; overlapping
  // probes would overwrite each other's slot. After a cancel or expiry the remaining probes are
  // still called, fail at once and record their events.
  Future<ConnectionCheckResult> controlPlane =
      probe(core, operation, attemptId, QStringLiteral("controlPlane"), core->healthUri);
  report.controlPlane = co_await controlPlane;
  Future<ConnectionCheckResult> ai =
      probe(core, operation, attemptId, QStringLiteral("ai"), core->settings.targets.ai);
  report.ai = co_await ai;
  Future<ConnectionCheckResult> claude =
      probe(core, operation, attemptId, QStringLiteral("claude"), core->settings.targets.claude);
  report.claude = co_await claude;

  // The traces, sites and path check do not depend on each other, so their futures are created
  // before the first of them is awaited.
  Future<std::optional<AiEgressLocation>> aiTrace =
      trace(core, operation, core->settings.targets.aiTrace);
  Future<std::optional<AiEgressLocation>> claudeTrace =
      trace(core, operation, core->settings.targets.claudeTrace);
  Future<std::optional<AiEgressLocation>> generalTrace =
      trace(core, operation, core->settings.targets.generalTrace);
  // With the setting on, only a disconnected snapshot lets the site requests go out; an
  // undetermined status skips them just as connected does.
  const bool sitesSkipped =
      core->settings.skipSitesUnlessDisconnected && os != ConnectionCheckStatus::kDisconnected;
  std::vector<Future<SiteReachability>> sites;
  if (!sitesSkipped) {
    for (ConnectionSite which : kConnectionSites) sites.push_back(site(core, operation, which));
  }
  Future<VpnPathCheckResult> path = checkVpnPath(core, operation, report.snapshot);
  report.vpnPath = co_await path;
  // Copied once the path is known. A cancel or deadline that comes during the waits below does not
  // change the code and outcome worked out from these copies.
  const bool cancelled = operation->cancelled;
  const bool expired = operation->expired;
  const std::optional<AiEgressLocation> aiLocation = co_await aiTrace;
  const std::optional<AiEgressLocation> claudeLocation = co_await claudeTrace;
  const std::optional<AiEgressLocation> generalLocation = co_await generalTrace;
  std::vector<SiteReachability> siteResults;
  // Awaited in the order they were created, so the results follow kConnectionSites whichever site
  // answers first.
  for (const Future<SiteReachability>& pending : sites) siteResults.push_back(co_await pending);

  // A run stopped by now replaces even a confirmed path. When not connected, the path keeps the
  // disconnected or unavailable status it was given.
  if (os == ConnectionCheckStatus::kConnected && (cancelled || expired)) {
    report.vpnPath =
        VpnPathCheckResult{cancelled ? VpnPathStatus::kCancelled : VpnPathStatus::kTimedOut,
                           std::nullopt, QStringLiteral("unknown"), std::nullopt};
  }
  // Only a connected snapshot leads to a path probe, so only then is there a path event to record.
  if (os == ConnectionCheckStatus::kConnected) {
    const VpnPathStatus status = report.vpnPath.status;
    const QString outcome =
        status == VpnPathStatus::kConfirmed ? QStringLiteral("succeeded")
        : (status == VpnPathStatus::kFailed || status == VpnPathStatus::kTimedOut)
            ? QStringLiteral("failed")
            : QStringLiteral("observed");
    events.record(DiagnosticStage::kReachability, pathCode(status),
                  report.vpnPath.durationMs.value_or(0),
                  {.action = kCheck,
                   .attemptId = attemptId,
                   .durationMeasured = report.vpnPath.durationMs.has_value(),
                   .outcome = outcome,
                   .reason = QStringLiteral("httpsCheck"),
                   .target = QStringLiteral("vpnPath")});
  }

  const bool probesOk =
      report.controlPlane.code == kOk && report.ai.code == kOk && report.claude.code == kOk;
  QString code;
  // The first match wins: cancel, deadline, then the targets in probe order, then the path. If
  // controlPlane is ok, ai answers 404 and claude fails at DNS, the code is diagnostic.http_error.
  if (cancelled) {
    code = kCancelledCode;
  } else if (expired) {
    code = kTimeoutCode;
  } else if (report.controlPlane.code != kOk) {
    code = report.controlPlane.code;
  } else if (report.ai.code != kOk) {
    code = report.ai.code;
  } else if (report.claude.code != kOk) {
    code = report.claude.code;
  } else {
    code = pathCode(report.vpnPath.status);
    // The run itself was not cancelled if this branch is reached, so a cancelled path must not
    // give it the code of a cancelled run.
    if (report.vpnPath.status == VpnPathStatus::kCancelled) code = kStatusUnavailable;
  }
  // Failed unless the run was cancelled or all three probes passed. With the probes ok and the VPN
  // disconnected, the outcome is observed and the code diagnostic.status_unavailable.
  QString outcome = QStringLiteral("failed");
  if (cancelled) {
    outcome = QStringLiteral("cancelled");
  } else if (probesOk) {
    const VpnPathStatus status = report.vpnPath.status;
    outcome = status == VpnPathStatus::kConfirmed ? QStringLiteral("succeeded")
              : (status == VpnPathStatus::kFailed || status == VpnPathStatus::kTimedOut)
                  ? QStringLiteral("failed")
                  : QStringLiteral("observed");
  }
  events.record(DiagnosticStage::kAction, code, elapsedMs(started, scheduler.now()),
                {.action = kCheck, .attemptId = attemptId, .outcome = outcome});

  // A cancelled run reports no locations; one that hit the deadline keeps those that had arrived.
  if (!cancelled) {
    report.aiLocation = aiLocation;
    report.claudeLocation = claudeLocation;
    report.generalLocation = generalLocation;
  }
  // Reads the live flag, not the copy, so a cancel during the last waits still leaves the sites
  // out.
  if (!operation->cancelled && !sitesSkipped) report.sites = std::move(siteResults);
  *ended = true;
  operation->close();
  co_return report;
}

}  // namespace

// Fills the gaps in the settings with defaults. Events are resolved first, because the scheduler
// and the default snapshot reader are both built on them.
ManualConnectionCheck::ManualConnectionCheck(ManualConnectionCheckSettings settings)
    : core_(std::make_shared<Core>()) {
  for (const auto limit : {kDnsLimit, kHttpsLimit, kRunLimit, kTraceLimit, kSiteLimit}) {
    checkDeadline(limit, limit);
  }
  const QUrl origin =
      validatedControlPlaneOrigin(settings.controlPlaneOrigin, settings.development);
  // The leading slash makes this replace any path in the origin, rather than append to it.
  core_->healthUri = origin.resolved(QUrl(QStringLiteral("/v1/health/live")));
  core_->events = settings.events != nullptr ? settings.events : &ConnectionEvents::instance();
  core_->scheduler = &core_->events->scheduler();
  if (!settings.snapshotReader) {
    ConnectionCheckSnapshotInputs inputs;
    inputs.events = core_->events;
    settings.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(inputs);
  }
  if (!settings.transportFactory) {
    settings.transportFactory = [] { return std::make_shared<IoConnectionCheckTransport>(); };
  }
  if (!settings.traceTransportFactory) {
    settings.traceTransportFactory = [] { return std::make_shared<IoConnectionCheckTransport>(); };
  }
  // Moved last, since the steps above still read and complete `settings`.
  core_->settings = std::move(settings);
}

// Ends the waits of a run still under way; its coroutine then finishes on the Core it owns.
ManualConnectionCheck::~ManualConnectionCheck() {
  if (core_->current) core_->current->cancel();
}

const QUrl& ManualConnectionCheck::healthUri() const { return core_->healthUri; }

bool ManualConnectionCheck::running() const {
  return core_->inFlight.has_value() && !core_->inFlight->isReady();
}

// Starts a check or joins the one in progress. A cancelled run counts as in progress until it has
// finished, so calling run() straight after cancel() can return the cancelled run's report.
Future<ConnectionCheckReport> ManualConnectionCheck::run() {
  if (running()) return *core_->inFlight;
  auto operation = std::make_shared<CheckOperation>();
  core_->current = operation;
  const QString attemptId = ConnectionEvents::newId();
  std::shared_ptr<Core> core = core_;
  Future<ConnectionCheckReport> future = core->events->withAttempt(
      attemptId, kCheck,
      [core, operation, attemptId] { return runCheck(core, operation, attemptId); });
  core_->inFlight = future;
  std::weak_ptr<Core> weak = core_;
  // Attached after current and inFlight are set, so that it clears this run's values. Core is
  // captured weakly because it holds this future itself.
  future.then([weak, operation](const Future<ConnectionCheckReport>&) {
    operation->close();
    const std::shared_ptr<Core> alive = weak.lock();
    // Only the run that is still current may clear the state; a late completion must not wipe a
    // newer run's.
    if (alive && alive->current == operation) {
      alive->current.reset();
      alive->inFlight.reset();
    }
  });
  return future;
}

void ManualConnectionCheck::cancel() {
  // The operation goes first, so that checkVpnPath already sees the cancelled flag when the probe
  // is stopped and reports kCancelled rather than kUnavailable.
  if (core_->current) core_->current->cancel();
  cancelProbe(*core_);
}

}  // namespace nuvrel::app

/*
 * Turns update events into journal entries and hands them to a shared journal engine that stores
 * them. The calling thread fixes the time, uptime and build numbers of an event, and the engine's
 * serial queue does the work on the file. Snapshots and clears run on that same queue, so they see
 * the appends submitted before them. The attempt id is set once for each instance and ties its
 * events together.
 */
#include "host/diagnostics/update_diagnostics_journal.h"

#include "base/async/serial_work_queue.h"
#include "base/encoding.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/platform/process/app_group_container.h"

namespace nuvrel::host {

UpdateDiagnosticsJournal::UpdateDiagnosticsJournal(
    std::shared_ptr<NativeDiagnosticsJournal> journal, std::optional<QString> build,
    QString attemptId)
    : journal_(std::move(journal)), build_(std::move(build)), attemptId_(std::move(attemptId)) {}

std::shared_ptr<UpdateDiagnosticsJournal> UpdateDiagnosticsJournal::create(
    std::shared_ptr<const BundleInfoSource> bundle, const QString& dataHome,
    std::shared_ptr<const WallClock> clock) {
  const BundleInfo info = bundle->bundleInfo();
  NativeDiagnosticsJournal::Options options;
  // An empty data home means the XDG one. An identifier without a directory is passed on as none,
  // and the engine then reports itself unavailable.
  options.directory =
      directory(info.identifier, dataHome.isEmpty() ? AppGroupContainer::xdgDataHome() : dataHome);
  options.clock = clock ? std::move(clock) : std::make_shared<SystemWallClock>();
  options.queue =
      std::make_shared<SerialWorkQueue>(QStringLiteral("com.nuvrel.diagnostics.journal"));
  // Draws a fresh random id on each call, so two instances made in one process would mark their
  // events as different attempts.
  return std::make_shared<UpdateDiagnosticsJournal>(
      std::make_shared<NativeDiagnosticsJournal>(std::move(options)), info.buildVersion,
      QString::fromStdString(randomUuidV4()));
}

std::optional<QString> UpdateDiagnosticsJournal::directory(
    const std::optional<QString>& bundleIdentifier, const QString& dataHome) {
  return NativeDiagnosticsUpdateJournal::directory(bundleIdentifier, dataHome);
}

std::optional<QString> UpdateDiagnosticsJournal::normalizedBuild(
    const std::optional<QString>& build) {
  // The text is returned unchanged or not at all: "42" stays "42", "007" gives none. The view
  // points into a temporary string that lives until the condition has been evaluated, so it must
  // not be stored.
  if (!build || !isBuildNumber(std::string_view(build->toStdString()))) return std::nullopt;
  return build;
}

void UpdateDiagnosticsJournal::record(const QString& reason,
                                      const std::optional<QString>& sourceBuild,
                                      const std::optional<QString>& targetBuild,
                                      const QString& code) {
  post(reason, sourceBuild, targetBuild, code);
  // Waits for the queue rather than for this one event, so work queued earlier by other callers is
  // finished first as well.
  journal_->waitForQueue();
}

void UpdateDiagnosticsJournal::post(const QString& reason,
                                    const std::optional<QString>& sourceBuild,
                                    const std::optional<QString>& targetBuild,
                                    const QString& code) {
  const std::optional<QString> build = normalizedBuild(build_);
  const std::optional<QString> source = normalizedBuild(sourceBuild);
  const std::optional<QString> target = normalizedBuild(targetBuild);
  // Taken before the event is queued, so a slow or blocked queue does not shift the recorded time.
  const std::int64_t timeMs = journal_->nowMs();
  const double uptime = journal_->uptimeNow();
  const std::string attemptId = attemptId_.toStdString();
  // The builder captures locals and parameters by reference, so it is valid only while this call
  // runs. The engine supplies the scope and the journal's source, which are not known here.
  journal_->submit(
      [&](const QString& scopeId, const QString& journalSource) {
        ValueMap event;
        event.set("scopeId", scopeId.toStdString());
        // Keeps producer and source in agreement: a journal of the app gives "hostUpdate", any
        // other source gives "extension".
        event.set("producer", journalSource == QLatin1String("app") ? "hostUpdate" : "extension");
        event.set("time", timeMs);
        event.set("stage", "update");
        event.set("code", code.toStdString());
        event.set("durationMs", 0);
        event.set("durationMeasured", false);
        event.set("source", journalSource.toStdString());
        event.set("sequence", 0);
        // Optional keys are left out when their value is not usable, instead of being stored
        // empty. With source "0" and target "42", only "targetBuild" is written.
        if (isAttemptId(std::string_view(attemptId))) event.set("attemptId", attemptId);
        event.set("reason", reason.toStdString());
        if (build) event.set("build", build->toStdString());
        if (source) event.set("sourceBuild", source->toStdString());
        if (target) event.set("targetBuild", target->toStdString());
        return event;
      },
      timeMs, uptime);
}

ValueMap UpdateDiagnosticsJournal::snapshot() {
  // The task holds its own reference to the engine, and the caller blocks until the queue reaches
  // it.
  return journal_->queue().runAndWait([journal = journal_] { return journal->snapshot(); });
}

bool UpdateDiagnosticsJournal::clear() {
  // Leaves before the epoch changes, so a refused clear does not discard events that are still
  // waiting.
  if (!journal_->bootId()) return false;
  // Runs on the calling thread, ahead of the queued clear, so the new epoch already applies while
  // older events are still in the queue.
  journal_->startNewEpoch();
  return journal_->queue().runAndWait([journal = journal_] { return journal->clear(); });
}

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "host/diagnostics/diagnostics_export_controller.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/clock.h"

namespace nuvrel::host {

class NativeDiagnosticsJournal;

// The journal of what happened to application updates and to the reconnect promise around
// them: each event (stage "update") goes through the journal engine into "journal.json".
// One instance per process, made by the main window and handed to its users. record() waits
// for the write, so call it neither from the engine's queue nor while that queue is blocked
// for long; post() does not wait.
class UpdateDiagnosticsJournal final : public DiagnosticsUpdateJournal {
 public:
  // `build` is the running CFBundleVersion; `attemptId` marks this process run's events.
  UpdateDiagnosticsJournal(std::shared_ptr<NativeDiagnosticsJournal> journal,
                           std::optional<QString> build, QString attemptId);

  // The engine in directory() of `dataHome` (empty: the XDG data home), on its own serial
  // queue "com.nuvrel.diagnostics.journal".
  static std::shared_ptr<UpdateDiagnosticsJournal> create(
      std::shared_ptr<const BundleInfoSource> bundle, const QString& dataHome,
      std::shared_ptr<const WallClock> clock);

  // "<data home>/Nuvrel/ProductionV2/UpdateDiagnostics", or "Nuvrel Staging/..." for the
  // staging identifier; none for any other identifier or without a data home.
  static std::optional<QString> directory(const std::optional<QString>& bundleIdentifier,
                                          const QString& dataHome);
  // The text when it is a build number, else none.
  static std::optional<QString> normalizedBuild(const std::optional<QString>& build);

  // Returns after the event was appended, counted as lost or refused.
  void record(const QString& reason, const std::optional<QString>& sourceBuild = std::nullopt,
              const std::optional<QString>& targetBuild = std::nullopt,
              const QString& code = QStringLiteral("ok"));
  // The same event, queued without waiting for the write: for a caller that nothing waits on
  // and whose thread must not stall on a full file (the start). The queue keeps the order, and
  // the engine finishes queued appends before it goes.
  void post(const QString& reason, const std::optional<QString>& sourceBuild = std::nullopt,
            const std::optional<QString>& targetBuild = std::nullopt,
            const QString& code = QStringLiteral("ok"));

  ValueMap snapshot() override;
  // False without a boot session; a new local epoch first, so earlier captures are dropped.
  bool clear() override;

  NativeDiagnosticsJournal& engine() const { return *journal_; }
  const QString& attemptId() const { return attemptId_; }

 private:
  std::shared_ptr<NativeDiagnosticsJournal> journal_;
  const std::optional<QString> build_;
  const QString attemptId_;
};

}  // namespace nuvrel::host

#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"
#include "embedder/method_codec.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/clock.h"

namespace nuvrel {
class SerialWorkQueue;
}

namespace nuvrel::host {

class MacOSDiagnosticsJournalTransport;
class NativeDiagnosticsJournal;
class SavePanel;

// The host's update journal as the diagnostics channel reads and clears it. Both calls block
// and run off the main thread.
class DiagnosticsUpdateJournal {
 public:
  virtual ~DiagnosticsUpdateJournal() = default;
  // The journal snapshot {events, truncatedEvents, droppedEvents, availability[, ...]}.
  virtual ValueMap snapshot() = 0;
  // True when the journal file was cleared.
  virtual bool clear() = 0;
};

// The update journal straight over its engine, for as long as nothing records into it: a
// snapshot and a clear on the engine's own queue, the clear only with a boot session.
class NativeDiagnosticsUpdateJournal final : public DiagnosticsUpdateJournal {
 public:
  explicit NativeDiagnosticsUpdateJournal(std::shared_ptr<NativeDiagnosticsJournal> journal)
      : journal_(std::move(journal)) {}
  ValueMap snapshot() override;
  bool clear() override;

  // "<data home>/Nuvrel/ProductionV2/UpdateDiagnostics", or ".../Nuvrel Staging/..." for the
  // staging build; none for other bundle identifiers.
  static std::optional<QString> directory(const std::optional<QString>& bundleIdentifier,
                                          const QString& dataHome);

 private:
  std::shared_ptr<NativeDiagnosticsJournal> journal_;
};

// Answers `com.nuvrel.client/diagnostics`: the host's metadata, the update journal and the
// extension journal, and the check and saving of the diagnostics report.
class DiagnosticsExportController {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/diagnostics";
  static constexpr const char* kSafeDiagnosticsDirectoryName = "nuvrel-safe-diagnostics";

  struct Options {
    std::shared_ptr<const BundleInfoSource> bundle;
    std::shared_ptr<const WallClock> clock;
    std::shared_ptr<MacOSDiagnosticsJournalTransport> journalTransport;
    std::shared_ptr<DiagnosticsUpdateJournal> updateJournal;
    std::shared_ptr<SavePanel> savePanel;
    // The text of os-release; none when it cannot be read.
    std::function<std::optional<QByteArray>()> osRelease = readSystemOsRelease;
    // The system build string; Linux has none.
    std::function<std::optional<QByteArray>()> osBuildSource = [] {
      return std::optional<QByteArray>();
    };
    // $XDG_RUNTIME_DIR, where a stale private folder of older builds is removed at start.
    std::optional<QString> runtimeDirectory = environmentRuntimeDirectory();
  };

  explicit DiagnosticsExportController(Options options);
  ~DiagnosticsExportController();
  DiagnosticsExportController(const DiagnosticsExportController&) = delete;
  DiagnosticsExportController& operator=(const DiagnosticsExportController&) = delete;

  // Main thread. Every call is answered exactly once; the journal methods answer later.
  void handle(const MethodCall& call, const MethodResult& result);
  // A channel whose handler forwards here; the controller must outlive it.
  MethodChannel attach(BinaryMessenger& messenger);

  // {appVersion, appBuild, osVersion, platform, osBuild}.
  ValueMap metadata() const;
  QString readOSBuild() const;
  bool exporting() const { return exporting_; }

  // The canonical bytes of an accepted report (schema 2, else schema 1) at host time, or none.
  static std::optional<std::string> validatedExport(std::string_view text, std::int64_t hostTimeMs);
  static std::optional<QString> exportFileName(const QString& platform, const QString& environment,
                                               const QString& appVersion, const QString& appBuild);
  static const std::vector<std::string_view>& exportStages();
  static const std::vector<std::string_view>& exportCodes();

  // VERSION_ID of os-release as three numbers ("12" gives "12.0.0"); none when missing.
  static std::optional<QString> osVersionFromOsRelease(const QByteArray& text);
  static std::optional<QByteArray> readSystemOsRelease();
  static std::optional<QString> environmentRuntimeDirectory();
  // Removes "<runtime dir>/nuvrel-safe-diagnostics" without following any link, only when the
  // runtime directory is absolute, this user's and 0700.
  static void removeSafeDiagnosticsDirectory(const std::optional<QString>& runtimeDirectory);

 private:
  void exportReport(const MethodCall& call, const MethodResult& result);
  void completeExport(const std::optional<QString>& path, const std::string& data,
                      const MethodResult& result);

  Options options_;
  std::unique_ptr<SerialWorkQueue> work_;
  bool exporting_ = false;
  // Lets a panel that closes after the controller is gone leave it alone.
  std::shared_ptr<DiagnosticsExportController*> self_;
};

}  // namespace nuvrel::host

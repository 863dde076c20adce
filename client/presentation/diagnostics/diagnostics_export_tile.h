#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "embedder/method_channel.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {

class AppLocalizations;
class ConnectionCheckSnapshotReader;
class ConnectionEvents;
class SheetHost;
class Spinner;
class ViewScope;

// The export dialog: a scrolling explanation and three actions. Answers "clear", "export" or
// none (cancelled, or closed otherwise).
class ExportDiagnosticsDialog final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "export-diagnostics-dialog";
  static constexpr const char* kClearName = "clear-local-diagnostics";
  static constexpr const char* kCancelName = "cancel-export-diagnostics";
  static constexpr const char* kExportName = "confirm-export-diagnostics";

  ExportDiagnosticsDialog(SheetHost& host, const AppLocalizations& strings);

  void open();
  Future<std::optional<QString>> result() const { return answer_.future(); }
  QSize sizeHint() const override;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void finish(std::optional<QString> answer);

  SheetHost& host_;
  Completer<std::optional<QString>> answer_;
};

// The settings row that saves a diagnostics report through the host or clears the local
// diagnostics, with the host's two journals.
class DiagnosticsExportTile final : public QPushButton {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "export-diagnostics";
  static constexpr const char* kChannelName = "com.nuvrel.client/diagnostics";
  static constexpr std::chrono::milliseconds kReadLimit{2000};

  struct Settings {
    // The named channel com.nuvrel.client/diagnostics.
    MethodChannel channel;
    // Records the billing snapshot before each export; what it throws is ignored.
    std::function<void()> onBeforeExport;
    // Provided by the composition root; without one the checked-in selector decides.
    std::optional<RuntimeEnvironmentManifest> manifest;
    // Default: RuntimeEnvironmentSelector over RuntimeEnvironmentCatalog::checkedIn().
    std::function<RuntimeEnvironmentManifest()> selectEnvironment;
    // Default: a reader of the event log alone.
    std::shared_ptr<ConnectionCheckSnapshotReader> snapshotReader;
    // Default: ConnectionEvents::instance().
    ConnectionEvents* events = nullptr;
  };

  DiagnosticsExportTile(ViewScope& scope, Settings settings, QWidget* parent = nullptr);
  ~DiagnosticsExportTile() override;

  bool busy() const noexcept { return busy_; }
  bool failed() const noexcept { return failed_; }

  // The environment name a report carries: the manifest's, else the selector's, else
  // "unknown" when no environment can be selected. Other failures propagate.
  static QString environmentName(const Settings& settings);

 private:
  void confirm();
  void retranslate();
  void setState(bool busy, bool failed);

  ViewScope& scope_;
  Settings settings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool busy_ = false;
  bool failed_ = false;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* chevron_;
  Spinner* progress_;
};

}  // namespace nuvrel::app

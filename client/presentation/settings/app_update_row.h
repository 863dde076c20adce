#pragma once

#include <QGridLayout>
#include <QLabel>
#include <QWidget>
#include <optional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/l10n/app_localizations.h"
#include "client/presentation/scope/holders.h"
#include "client/update/app_update_models.h"

namespace nuvrel::app {

class AppUpdateCubit;
class ViewScope;

namespace view {

// What the settings screen reads of the application-update holder.
struct AppUpdateState {
  AppUpdateStatus status{};
  std::optional<AppBuildInfo> buildInfo{};
  bool restored = false;
  bool busy = false;  // a check is running
  std::optional<AppUpdateCheckResult> lastResult{};
  std::optional<QString> errorMessageId{};
  bool operator==(const AppUpdateState&) const = default;
};

// The holder ignores these calls while a check runs or updates are not available.
class AppUpdateHolder : public Holder<AppUpdateState> {
 public:
  virtual Future<void> checkOnSettingsEntry() = 0;
  virtual Future<void> refreshStatus() = 0;
  virtual Future<void> probeForUpdates() = 0;
  virtual Future<void> beginUpdate() = 0;
  virtual Future<void> recheckSkippedVersion() = 0;
};

}  // namespace view

// The settings view of the real update holder.
class AppUpdateCubitView final : public view::AppUpdateHolder {
 public:
  explicit AppUpdateCubitView(AppUpdateCubit& cubit) : cubit_(cubit) {}
  view::AppUpdateState state() const override;
  [[nodiscard]] Subscription stream(StateCallback onState) override;
  Future<void> checkOnSettingsEntry() override;
  Future<void> refreshStatus() override;
  Future<void> probeForUpdates() override;
  Future<void> beginUpdate() override;
  Future<void> recheckSkippedVersion() override;

 private:
  AppUpdateCubit& cubit_;
};

// What ends the update row, first match wins.
enum class AppUpdateControl {
  checking,
  downloading,
  readyToInstall,
  available,
  skipped,
  checkAgain
};
AppUpdateControl appUpdateControl(const view::AppUpdateState& state);

// "Nuvrel · 1.4.0 (140)", the staging channel named; without build info, the unavailable text
// once the state is restored, else "Checking…".
QString installedVersionText(const view::AppUpdateState& state, const AppLocalizations& catalogue);

// The "App updates" row: the installed version, the holder's error text and the status
// control, which moves under the texts below 460 wide or above a text scale of 1.5.
class SettingsAppUpdateRow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kInlineMinWidth = 460;
  static constexpr double kInlineMaxTextScale = 1.5;

  SettingsAppUpdateRow(ViewScope& scope, view::AppUpdateHolder& holder, QWidget* parent = nullptr);

  bool controlBelow() const { return controlBelow_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void present();
  void placeControl(bool force = false);
  QWidget* makeControl(const view::AppUpdateState& state, const AppLocalizations& catalogue);

  ViewScope& scope_;
  view::AppUpdateHolder& holder_;
  QGridLayout* grid_;
  QLabel* title_;
  QLabel* version_;
  QLabel* error_;
  QWidget* control_ = nullptr;
  bool controlBelow_ = false;
  Subscription subscription_;
};

}  // namespace nuvrel::app

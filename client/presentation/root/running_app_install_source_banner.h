#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "base/async/subscription.h"
#include "client/l10n/app_localizations.h"
#include "client/update/app_update_cubit.h"
#include "client/update/app_update_models.h"

namespace nuvrel::app {

class ViewScope;

// "1.0.122 · Build 122 · production channel".
QString runningBuildSummary(const AppLocalizations& strings, const AppBuildInfo& buildInfo);

// Shows, above everything the application shows, a warning while the application runs from
// its installation disk image, with a button that opens the Applications folder.
class RunningAppInstallSourceBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "installSourceBanner";

  RunningAppInstallSourceBanner(ViewScope& scope, AppUpdateCubit* updates, QWidget* parent);

  // Takes `child` into the space below the strip.
  void setChild(QWidget* child);
  QWidget* strip() const { return strip_; }

 private:
  void rebuild();
  void retranslate();

  ViewScope& scope_;
  AppUpdateCubit* updates_;
  QWidget* strip_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* summary_;
  QLabel* body_;
  QPushButton* open_;
  QLabel* error_;
  QWidget* child_ = nullptr;
  std::optional<AppBuildInfo> shownInfo_;
  std::optional<QString> shownError_;
  bool built_ = false;
  // The style's icons are drawn the first time the strip shows: most runs never show it.
  bool iconsDrawn_ = false;
  Subscription subscription_;
};

}  // namespace nuvrel::app

#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "base/async/subscription.h"
#include "client/l10n/app_localizations.h"
#include "client/presentation/connection/connection_views.h"

namespace nuvrel::app {

class ViewScope;

// The approval dialog: where to turn the extension on, "Set up later" and "Open System
// Settings". Presented centred on the sheet host; answers true, false or nothing (removed).
class ExtensionSetupDialog final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "vpn-setup-dialog";
  static constexpr const char* kLaterName = "vpn-setup-later";
  static constexpr const char* kOpenName = "vpn-setup-open-settings";

  ExtensionSetupDialog(const AppLocalizations& catalogue, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 Q_SIGNALS:
  void answered(bool openSettings);
};

// Wraps the connection page: when a connect waits for the extension's approval it shows the
// approval dialog once for that connect, and turns the answer into opening the settings or
// cancelling that connect.
class MacosExtensionSetupPrompt final : public QWidget {
  Q_OBJECT

 public:
  MacosExtensionSetupPrompt(ViewScope& scope, view::TunnelControlHolder& tunnel,
                            view::ExtensionSetupControl& setup, QWidget* page, bool enabled,
                            QWidget* parent = nullptr);
  ~MacosExtensionSetupPrompt() override;

  void setPromptEnabled(bool enabled);
  bool promptEnabled() const { return enabled_; }
  QWidget* page() const { return page_; }

 private:
  void onState();
  bool shouldPrompt(const view::TunnelControlState& state, std::optional<int> pending) const;
  void showApproval(int intent);
  void onDialogClosed(QWidget* dialog, int intent, const QVariant& answer, bool removedQuietly);
  void dismiss(bool cancel, bool quietly);

  ViewScope& scope_;
  view::TunnelControlHolder& tunnel_;
  view::ExtensionSetupControl& setup_;
  QWidget* page_;
  bool enabled_;
  QPointer<QWidget> dialog_;
  std::optional<int> dialogIntent_;
  std::optional<int> lastPromptedIntent_;
  // The prompt took the dialog away because the connect no longer waits: no cancel follows.
  bool quietRemoval_ = false;
  Subscription subscription_;
};

}  // namespace nuvrel::app

#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/presentation/account/account_views.h"
#include "client/presentation/activation/legal_links.h"
#include "client/presentation/activation/sign_in_views.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

class ViewScope;
class ToggleSwitch;

namespace view {

// The lifecycle holder's menu-bar traffic preference and its save.
struct LifecycleState {
  bool statusBarTraffic = false;
  bool loaded = false;
  bool saving = false;
  std::optional<QString> errorMessageId{};
  bool operator==(const LifecycleState&) const = default;
};

class LifecycleHolder : public Holder<LifecycleState> {
 public:
  virtual Future<void> setStatusBarTraffic(bool value) = 0;
};

}  // namespace view

// What the settings screen works with beyond the scope's holders; any may be absent.
struct SettingsInputs {
  view::LifecycleHolder* lifecycle = nullptr;
  view::AccountHolder* account = nullptr;  // the billing diagnostics
  // The remembered account e-mail of the sign-in state.
  std::function<std::optional<QString>()> accountEmail{};
  std::function<void()> restoreSession{};
  std::function<Future<void>()> startSecureSignOut{};
  LegalLinks legalLinks{};
  view::ExternalUrlOpener openLegalDocument{};
  // The diagnostics tiles (the manual connection check, then the diagnostics export), each
  // made in `parent`; an absent factory leaves its slot empty.
  std::function<QWidget*(QWidget* parent)> connectionCheckTile{};
  std::function<QWidget*(QWidget* parent)> diagnosticsExportTile{};
};

// The language row's three segments share its width up to this, 4 points going to their gaps.
inline constexpr int kLanguageRowMaxWidth = 450;
int languageSegmentWidth(int rowWidth);

enum class SettingsAccountStatus { loading, signedOut, signedIn, restoreFailed };

// The legal documents as two rows, each only when its link passes LegalLinks::parse.
class LegalLinksCard final : public QWidget {
  Q_OBJECT

 public:
  LegalLinksCard(ViewScope& scope, LegalLinks links, view::ExternalUrlOpener open,
                 QWidget* parent = nullptr);

 private:
  void retranslate();
  ViewScope& scope_;
  LegalLinks links_;
  view::ExternalUrlOpener open_;
  QPushButton* privacy_ = nullptr;
  QPushButton* terms_ = nullptr;
  QLabel* failed_;
};

// The settings screen: the account row, the language and the live-traffic switch, the legal
// documents and the sign-out. Embedded it is the settings page; otherwise a bottom sheet.
class SettingsContent final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxPageWidth = 640;

  SettingsContent(ViewScope& scope, SettingsInputs inputs, bool embedded,
                  QWidget* parent = nullptr);

  SettingsAccountStatus accountStatus() const;

 private:
  void rebuild();
  void openAccount();
  void signOut();
  bool signOutBlocked() const;
  void closeSheet();

  ViewScope& scope_;
  SettingsInputs inputs_;
  bool embedded_;
  QVBoxLayout* column_;
  std::vector<Subscription> subscriptions_;
};

// Opens the settings bottom sheet, bracketed by the billing phases "settingsOpened" and
// "settingsClosed".
void showSettingsBottomSheet(ViewScope& scope, const SettingsInputs& inputs);

}  // namespace nuvrel::app

#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/presentation/account/account_views.h"
#include "client/presentation/activation/legal_links.h"
#include "client/presentation/activation/sign_in_views.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/holders.h"
#include "client/presentation/settings/app_update_row.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {

class ViewScope;
class ToggleSwitch;
class ProductSheetFrame;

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
  // The routing choice; its row also needs the scope's tunnel control holder.
  RoutingCatalogSheetHolder* routingCatalog = nullptr;
  // The "About & updates" section (the update row and the legal documents).
  view::AppUpdateHolder* appUpdates = nullptr;
  LegalLinks legalLinks{};
  view::ExternalUrlOpener openLegalDocument{};
  // The diagnostics tiles (the manual connection check, then the diagnostics export), each
  // made in `parent` once per screen; an absent factory leaves its slot out. The export tile
  // runs `beforeExport` just before it assembles a report: it records the billing snapshot,
  // so that the report carries the present billing state.
  std::function<QWidget*(QWidget* parent)> connectionCheckTile{};
  std::function<QWidget*(QWidget* parent, std::function<void()> beforeExport)>
      diagnosticsExportTile{};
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

// The settings screen: the account row, the language, the live-traffic switch and the routing
// row, the update row with the legal documents, the support tiles and the sign-out. Embedded it
// is the settings page; otherwise the content of the bottom sheet. The rows that follow holder
// states are made again on every state; the update row follows its own holder, and the support
// tiles are made once, so that an export running in one outlives every rebuild.
class SettingsContent final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxPageWidth = 640;
  static constexpr std::chrono::milliseconds kStatusRefresh{2000};

  SettingsContent(ViewScope& scope, SettingsInputs inputs, bool embedded,
                  QWidget* parent = nullptr);
  ~SettingsContent() override;

  SettingsAccountStatus accountStatus() const;
  RoutingManagementAccess routingAccess() const;
  // In the bottom sheet the routing row runs this (the sheet shows routing in place).
  void setInlineRouting(std::function<void()> show) { inlineRouting_ = std::move(show); }

 private:
  void rebuild();
  void buildAbout(QWidget* page);
  void buildSupport(QWidget* page);
  void openAccount();
  void openRouting();
  void signOut();
  bool signOutBlocked() const;
  void closeSheet();
  void scheduleStatusRefresh();
  bool onTopRoute() const;

  ViewScope& scope_;
  SettingsInputs inputs_;
  bool embedded_;
  std::function<void()> inlineRouting_;
  QVBoxLayout* top_;
  QVBoxLayout* bottom_;
  QLabel* aboutLabel_ = nullptr;
  QLabel* supportLabel_ = nullptr;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The settings bottom sheet: the settings frame, or in its place the routing sheet with a back
// button, the sheet itself staying open. A tap outside, a drag or Escape while routing is shown
// goes through the routing sheet's close request, so an unsaved draft is never lost unasked.
class SettingsBottomSheet final : public QWidget, public SheetContent {
  Q_OBJECT

 public:
  SettingsBottomSheet(ViewScope& scope, SettingsInputs inputs, QWidget* parent = nullptr);

  int sheetHeight(int available) const override;
  bool allowDismiss() override;
  SettingsContent* content() const { return content_; }
  bool routingShown() const { return routing_ != nullptr; }
  RoutingManagementSheet* routingSheet() const { return routingSheet_; }
  void showRouting();

 private:
  void hideRouting();

  ViewScope& scope_;
  SettingsInputs inputs_;
  QStackedLayout* stack_;
  SettingsContent* content_;
  ProductSheetFrame* settingsFrame_;
  QPointer<QWidget> routing_;
  QPointer<RoutingManagementSheet> routingSheet_;
  // A close request of the routing sheet that, once granted, closes the whole sheet.
  bool dismissing_ = false;
};

// Opens the settings bottom sheet, bracketed by the billing phases "settingsOpened" and
// "settingsClosed".
void showSettingsBottomSheet(ViewScope& scope, const SettingsInputs& inputs);

}  // namespace nuvrel::app

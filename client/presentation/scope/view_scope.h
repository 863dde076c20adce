#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "client/l10n/app_localizations.h"
#include "client/localization/app_locale.h"
#include "client/presentation/scope/holders.h"
#include "client/presentation/scope/product_section.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"

namespace nuvrel::app {

class LocaleCubit;
class PageFactory;

// The state holders a view tree can reach; any may be absent.
struct ViewScopeHolders {
  view::TunnelControlHolder* tunnelControl = nullptr;
  view::ActivationHolder* activation = nullptr;
  view::CustomerHolder* customer = nullptr;
  view::DeviceHolder* device = nullptr;
  view::RoutingCatalogHolder* routingCatalog = nullptr;
  view::StartupSafetyHolder* startupSafety = nullptr;
  view::SecureSignOutHolder* secureSignOut = nullptr;
  LocaleCubit* locale = nullptr;
  ProductShellCubit* productShell = nullptr;
};

using LoginRequester = std::function<Future<ProductLoginResult>(ProductLoginPurpose)>;
using WallClock = std::function<QDateTime()>;

// What a parent hands down to its views: the holders, the catalogue in scope, time, and the
// window-wide services (announcements, toasts, sheets). Views never reach for globals. Views
// hold their scope by reference, so it outlives the view tree.
class ViewScope final : public QObject {
  Q_OBJECT

 public:
  ViewScope(ViewScopeHolders holders, Scheduler& scheduler, WallClock clock,
            QObject* parent = nullptr);
  ~ViewScope() override;

  const ViewScopeHolders& holders() const noexcept { return holders_; }
  Scheduler& scheduler() const noexcept { return scheduler_; }
  QDateTime now() const { return clock_(); }

  // The catalogue of this view tree, or none (a view outside any localisation scope).
  const AppLocalizations* catalogue() const { return catalogue_ ? &*catalogue_ : nullptr; }
  // The catalogue in scope, or English.
  AppLocalizations appStrings() const { return catalogue_.value_or(AppLocalizationsEn()); }
  AppLocale locale() const noexcept { return locale_; }
  // Sets the language directly; with a LocaleCubit in scope its states do this.
  void setLocale(AppLocale locale);
  void clearCatalogue();

  // Installs the theme on `root` in the language in scope, and again (for the fonts of the
  // language's script) whenever the language changes.
  void bindTheme(QWidget* root);

  // Text scale of the platform's accessibility setting (1.0 normally).
  double textScale() const noexcept { return textScale_; }
  void setTextScale(double scale) { textScale_ = scale; }

  Announcer* announcer() const { return announcer_; }
  ToastArea* toastArea() const { return toastArea_; }
  SheetHost* sheetHost() const { return sheetHost_; }
  PageFactory* pageFactory() const { return pageFactory_; }
  void setAnnouncer(Announcer* announcer) { announcer_ = announcer; }
  void setToastArea(ToastArea* area) { toastArea_ = area; }
  void setSheetHost(SheetHost* host) { sheetHost_ = host; }
  void setPageFactory(PageFactory* factory) { pageFactory_ = factory; }

  // The product shell's login requester; none outside a shell.
  const LoginRequester& loginRequester() const { return loginRequester_; }
  void setLoginRequester(LoginRequester requester) { loginRequester_ = std::move(requester); }

 Q_SIGNALS:
  // The catalogue in scope changed: views rebuild their texts.
  void catalogueChanged();

 private:
  ViewScopeHolders holders_;
  Scheduler& scheduler_;
  WallClock clock_;
  AppLocale locale_ = kDefaultAppLocale;
  std::optional<AppLocalizations> catalogue_;
  double textScale_ = 1.0;
  QPointer<Announcer> announcer_;
  QPointer<ToastArea> toastArea_;
  QPointer<SheetHost> sheetHost_;
  PageFactory* pageFactory_ = nullptr;
  LoginRequester loginRequester_;
  Subscription localeSubscription_;
};

}  // namespace nuvrel::app

// The views step: the locale the screens show, the screens' views of the holders, and the
// root view with its scope, sheets, toasts, gate, product shell and menu-bar surface.
#include "client/app/compose/compose.h"

#include <QApplication>
#include <QDateTime>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "client/app/connection_hooks.h"
#include "client/app/connection_view_adapters.h"
#include "client/app/customer_views.h"
#include "client/app/pending_holders.h"
#include "client/app/tunnel_control_view.h"
#include "client/localization/locale_preference_store.h"
#include "client/localization/toolkit_translations.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/shell/product_shell.h"
#include "client/presentation/status_bar/product_status_bar_surface.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"

namespace nuvrel::app {
namespace {

// The surface that decides what the host's menu-bar popover shows, wrapping the shell and
// reading the connection section's own facts.
QWidget* wrapInStatusBarSurface(CompositionContext& context, QWidget& shell, QWidget& parent) {
  // The connection factory is expected at the end of the list, where buildPageFactories puts it.
  // If something else is there, the plain shell is returned and views.statusBar is not set.
  const auto* section =
      dynamic_cast<const ConnectionPageFactory*>(context.views.pages.back().get());
  if (section == nullptr) return &shell;
  CompositionContext* c = &context;
  DeviceGate* gate = context.views.gate.get();
  const bool staging = context.manifest.name() == RuntimeEnvironmentName::staging;
  StatusBarSurfaceDependencies deps = statusBarDependencies(
      *context.views.scope, section->dependencies(),
      [gate] {
        // The pending flag is read from the gate at each call, so the surface sees its current
        // value whenever it publishes.
        return ShellSectionContext{.coldStartGated = true,
                                   .accountBootstrapPending = gate->accountBootstrapPending()};
      },
      [staging] { return staging; });
  deps.lifecycle = [c] {
    return StatusBarLifecycle{c->support.lifecycle.get(), c->support.lifecyclePlatform.get()};
  };
  deps.scope = [c, gate] {
    StatusBarScope scope;
    // Without a gate account the scope keeps its default user and identity, which is how the
    // surface sees that nobody is signed in.
    if (const std::optional<GateAccount> account = gateAccount(*c)) {
      scope.userId = account->userId;
      // A new account scope is a new presentation, even for the same user.
      scope.accountIdentity = static_cast<quintptr>(gate->accountGeneration());
    }
    return scope;
  };
  deps.appUpdate = ObservedHolder::of(context.support.updates.get());
  // Without a routing catalog there is no sheet holder, and openRoutingManagement stays unset.
  if (RoutingCatalogSheetHolder* sheet = context.views.routingSheet) {
    deps.openRoutingManagement = [c, sheet](RoutingManagementAccess access) {
      return showRoutingManagementSheet(*c->views.scope, sheet, *c->views.holders.tunnelControl,
                                        access);
    };
  }
  // The pointer is kept in the context because the gate's bootstrapPendingChanged callback
  // publishes through it.
  context.views.statusBar =
      new ProductStatusBarSurface(*context.views.scope, std::move(deps), &shell, &parent);
  return context.views.statusBar;
}

// The order here matters: the scope comes first because the pages and widgets take it, then the
// pages, the gate, the shell that reads the gate, and the surface around the shell. The gate is
// started only at the end, when its callbacks have something to reach.
void showRootView(CompositionContext& context, QWidget& content) {
  // These two holders must be set before the scope is constructed, since it is built from the
  // holders structure.
  context.views.holders.locale = context.locale.get();
  context.views.holders.productShell = context.views.productShell.get();
  context.views.scope = std::make_unique<ViewScope>(context.views.holders, context.scheduler,
                                                    [] { return QDateTime::currentDateTimeUtc(); });
  ViewScope& scope = *context.views.scope;
  scope.setLocale(context.locale->state().locale);

  if (QApplication::instance() != nullptr) {
    // QStyleFactory returns null for a style it does not know, and then the current style stays.
    // QApplication takes ownership of the style it is given.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
      QApplication::setStyle(fusion);
    }
  }
  if (content.window() != nullptr) content.window()->setWindowTitle(QStringLiteral("Nuvrel"));

  auto* root = new NuvrelApp(&content);
  context.views.root = root;
  scope.bindTheme(root);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* sheets = new SheetHost(root);
  auto* announcer = new Announcer(root);
  auto* toasts = new ToastArea(root, context.scheduler, announcer);
  scope.setSheetHost(sheets);
  scope.setAnnouncer(announcer);
  scope.setToastArea(toasts);
  // The page factories capture the scope pointer and read the support cubits, so they can be built
  // only after both exist.
  scope.setPageFactory(&buildPageFactories(context));

  auto* banner = new RunningAppInstallSourceBanner(scope, context.support.updates.get(), root);
  // The gate is created before the shell, yet its callback has to reach the shell. The shared
  // handle starts out null, is filled once the shell exists, and becomes null again if Qt destroys
  // the shell, so the callback skips a shell that is not there.
  auto shellHandle = std::make_shared<QPointer<ProductShell>>();
  DeviceGateCollaborators collaborators = gateCollaborators(context);
  CompositionContext* composition = &context;
  collaborators.bootstrapPendingChanged = [shellHandle, composition](bool pending) {
    if (*shellHandle) (*shellHandle)->setAccountBootstrapPending(pending);
    // The menu-bar presentation reads the same flag, and follows no holder that would tell it.
    if (composition->views.statusBar) composition->views.statusBar->publish();
  };
  context.views.gate = std::make_unique<DeviceGate>(std::move(collaborators));
  DeviceGate* gate = context.views.gate.get();
  // The shell starts with the gate's present flag, and later changes reach it through
  // bootstrapPendingChanged. This is why the gate has to exist before these inputs are made.
  ProductShellInputs inputs{.coldStartGated = true,
                            .accountBootstrapPending = gate->accountBootstrapPending(),
                            .retryBootstrap = [gate] { return gate->bootstrap(); }};
  inputs.coldStartAccountPage = blockingPage(context);
  auto* shell = new ProductShell(scope, std::move(inputs), banner);
  *shellHandle = shell;
  banner->setChild(wrapInStatusBarSurface(context, *shell, *banner));
  layout->addWidget(banner);

  // A widget can have only one layout, so an existing one is reused and a new one is made only
  // where there is none.
  auto* contentLayout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addWidget(root);
  root->show();
  // The banner was created after the sheet host and would be stacked above it under the same
  // parent. Raising the host puts open sheets on top of the page content.
  sheets->raise();
  // Both watches are in place before the gate starts, so changes caused by its first steps are not
  // missed.
  watchForGate(context, *gate);
  watchDeviceList(context);
  gate->start();
}

}  // namespace

// The locale store expects a function that opens preferences. The preferences are already open
// here, so the function hands back the same shared store in a ready future.
Future<std::shared_ptr<LocaleCubit>> restoreLocale(std::shared_ptr<PreferencesStore> preferences) {
  Future<LocalePreferenceStore> localeStoreOpening = LocalePreferenceStore::create(
      [preferences] { return Future<std::shared_ptr<PreferencesStore>>::ready(preferences); });
  const LocalePreferenceStore localeStore = co_await localeStoreOpening;
  Future<std::shared_ptr<LocaleCubit>> localeRestoring = LocaleCubit::restore(localeStore);
  std::shared_ptr<LocaleCubit> locale = co_await localeRestoring;
  co_return locale;
}

// The screens' views of the connection holders, and the account holders' where composed.
void bindPendingHolders(CompositionContext& context) {
  auto tunnel = std::make_shared<TunnelControlView>(*context.connection.tunnelControl);
  std::shared_ptr<view::ActivationHolder> activation;
  if (context.runtime.activation) {
    activation = std::make_shared<ActivationView>(*context.runtime.activation);
  } else {
    // A pending holder stands in where the real one is missing, here and for the customer and
    // sign-out below. The screens therefore get a non-null pointer for these holders in either
    // case.
    activation = std::make_shared<pending::Activation>();
  }
  std::shared_ptr<view::CustomerHolder> customer;
  if (context.account.customer) {
    customer = std::make_shared<CustomerView>(*context.account.customer);
  } else {
    customer = std::make_shared<pending::Customer>();
  }
  auto device = std::make_shared<DeviceView>(*context.connection.device);
  auto startup = std::make_shared<StartupSafetyView>(*context.account.startupSafety);
  std::shared_ptr<view::SecureSignOutHolder> signOut;
  if (context.account.secureSignOut.isAssigned()) {
    signOut = std::make_shared<SecureSignOutView>(context.account.secureSignOut.get());
  } else {
    signOut = std::make_shared<pending::SecureSignOut>();
  }
  context.views.holders.tunnelControl = tunnel.get();
  context.views.holders.activation = activation.get();
  context.views.holders.customer = customer.get();
  context.views.holders.device = device.get();
  context.views.holders.startupSafety = startup.get();
  context.views.holders.secureSignOut = signOut.get();
  // This assignment replaces the whole list, so it must come before anything is appended to it,
  // such as the routing views below or the views added by signInInputs and buildPageFactories. The
  // list owns what the raw pointers above refer to.
  context.views.viewHolders = {tunnel, activation, customer, device, startup, signOut};
  if (context.connection.routingCatalog) {
    // Two views share one catalog: one is for the screens through the holders, the other for the
    // routing sheet. Without a catalog neither pointer is set here, and users of routingSheet have
    // to allow for null.
    auto routing = std::make_shared<RoutingCatalogView>(*context.connection.routingCatalog);
    auto sheet = std::make_shared<RoutingSheetView>(*context.connection.routingCatalog);
    context.views.holders.routingCatalog = routing.get();
    context.views.routingSheet = sheet.get();
    context.views.viewHolders.push_back(routing);
    context.views.viewHolders.push_back(sheet);
  }
}

// The shell cubit is made first because showRootView puts its pointer into the holders. The update
// cubit must come from the support step, as it is used here without a check.
void composeViews(CompositionContext& context, QWidget& content) {
  context.views.productShell = std::make_unique<ProductShellCubit>();
  showRootView(context, content);
  AppUpdateCubit* updates = context.support.updates.get();
  // The current locale is applied directly to the update cubit and the toolkit translations, and
  // again for each state the stream delivers, so both stay in step with the language on screen.
  updates->synchronizeLocale(tag(context.locale->state().locale));
  useToolkitTranslations(context.locale->state().locale);
  // The subscription is stored with the view holders so that it lasts beyond this function. It
  // captures the update cubit as a raw pointer, so that cubit must remain alive while locale
  // changes can still arrive.
  context.views.viewHolders.push_back(
      std::make_shared<Subscription>(context.locale->stream([updates](const LocaleState& state) {
        updates->synchronizeLocale(tag(state.locale));
        useToolkitTranslations(state.locale);
      })));
}

}  // namespace nuvrel::app

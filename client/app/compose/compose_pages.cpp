// The pages of the composition: the placeholder pages, the account, sign-in and settings
// pages with settings' support tiles, the connection section over them, and the blocking
// account page shown while the signed-in account cannot be used.
#include "client/app/compose/compose.h"

#include "client/app/connection_view_adapters.h"
#include "client/app/customer_views.h"
#include "client/app/gate_customer_binding.h"
#include "client/app/lifecycle_view.h"
#include "client/auth/email_input.h"
#include "client/presentation/account/account_page_factory.h"
#include "client/presentation/account/trial_upgrade_card.h"
#include "client/presentation/diagnostics/connection_check_page.h"
#include "client/presentation/diagnostics/diagnostics_export_tile.h"
#include "client/presentation/root/customer_access_gate.h"
#include "client/presentation/settings/app_update_row.h"
#include "embedder/method_channel.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::app {
namespace {

// The email rules and legal links are filled in every case, but the two holders only when an
// activation cubit exists. Without one the function returns early and signIn and registration keep
// their defaults. The caller also copies the legal links and the opener into the settings inputs.
SignInInputs signInInputs(CompositionContext& context) {
  SignInInputs inputs;
  inputs.emailRules = view::EmailRules{.isValid = &EmailInput::isValid,
                                       .correction = &EmailInput::correction,
                                       .suggestions = &EmailInput::suggestions};
  inputs.legalLinks =
      LegalLinks{QString::fromUtf8(build::kTermsUrl), QString::fromUtf8(build::kPrivacyUrl)};
  const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
  inputs.openLegalDocument = [launcher](const QUrl& link) {
    return launcher.openLegalDocument(link);
  };
  if (!context.runtime.activation) return inputs;
  ActivationCubit& activation = *context.runtime.activation;
  auto signIn = std::make_shared<SignInView>(activation);
  auto registration = std::make_shared<RegistrationView>(activation.registration());
  // The inputs carry raw pointers only. Pushing the shared pointers into viewHolders keeps both
  // views alive after this function returns, so that list has to live as long as the pages that
  // use the inputs.
  inputs.signIn = signIn.get();
  inputs.registration = registration.get();
  context.views.viewHolders.push_back(signIn);
  context.views.viewHolders.push_back(registration);
  return inputs;
}

// Settings' support tiles: the manual connection check and the diagnostics export.
void bindSupportTiles(CompositionContext& context, SettingsInputs& settings) {
  ViewScope* scope = context.views.scope.get();
  // buildConnectionCheck leaves manualCheck empty when the check rejects its settings, and then
  // connectionCheckTile stays unset.
  if (context.support.manualCheck) {
    auto rebuilds = std::make_shared<TunnelRebuildsView>(*context.connection.tunnelControl);
    context.views.viewHolders.push_back(rebuilds);
    ManualConnectionCheck* check = context.support.manualCheck.get();
    ConnectionCheckRebuilds* rebuild = rebuilds.get();
    // The page opens the AI websites through the legal-document opener of the external-URL
    // channel, which takes any https address without user information.
    const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
    // The factory may run long after this function has returned, so it captures the launcher by
    // value and the scope, check and rebuild view as raw pointers. Those three are owned by the
    // context, which must outlive the settings page.
    settings.connectionCheckTile = [scope, check, rebuild, launcher](QWidget* parent) -> QWidget* {
      return new ManualConnectionCheckTile(
          *scope,
          ConnectionCheckPageInputs{
              .check = check,
              .rebuilds = rebuild,
              .openWebsite = [launcher](QUrl uri) { return launcher.openLegalDocument(uri); }},
          parent);
    };
  }
  BinaryMessenger* messenger = &context.messenger;
  const RuntimeEnvironmentManifest manifest = context.manifest;
  std::shared_ptr<ConnectionCheckSnapshotReader> reader = context.support.snapshotReader;
  ConnectionEvents* events = &context.events;
  // Unlike the check tile, this one is bound in every case. The manifest is copied and the
  // snapshot reader shared, while scope, messenger and events are borrowed from the context. Each
  // call builds its own MethodChannel and takes over the beforeExport callback it was given.
  settings.diagnosticsExportTile = [scope, messenger, manifest, reader, events](
                                       QWidget* parent,
                                       std::function<void()> beforeExport) -> QWidget* {
    DiagnosticsExportTile::Settings tile{.channel = MethodChannel(*messenger, kDiagnosticsChannel),
                                         .onBeforeExport = std::move(beforeExport),
                                         .manifest = manifest,
                                         .selectEnvironment = {},
                                         .snapshotReader = reader,
                                         .events = events};
    return new DiagnosticsExportTile(*scope, std::move(tile), parent);
  };
}

}  // namespace

// Placeholder pages, then the account, sign-in and settings pages, then the connection
// section over them.
PageFactory& buildPageFactories(CompositionContext& context) {
  auto placeholder = std::make_unique<PlaceholderPageFactory>();
  // The reference is to the factory itself and not to the vector's slot, so it stays valid when
  // later push_back calls move the unique pointers.
  PageFactory& fallback = *placeholder;
  context.views.pages.push_back(std::move(placeholder));
  AccountInputs account;
  account.signIn = signInInputs(context);
  SettingsInputs settings;
  settings.legalLinks = account.signIn.legalLinks;
  settings.openLegalDocument = account.signIn.openLegalDocument;
  if (context.runtime.activation) {
    ActivationCubit* activation = context.runtime.activation;
    // The email is read from the cubit's state at each call, so settings follows a change of
    // account without being rebuilt.
    settings.accountEmail = [activation] { return activation->state().email; };
    settings.restoreSession = [activation] { (void)activation->restore(); };
  }
  if (context.account.customer) {
    CustomerCubit& customer = *context.account.customer;
    auto usage = std::make_shared<AccountView>(customer);
    auto subscription = std::make_shared<SubscriptionView>(customer);
    DeviceCubit* device = context.connection.device.get();
    auto devices =
        std::make_shared<DeviceListView>(customer, [device] { return device->state().deviceId(); });
    // One AccountView serves both the account and the settings page, so both read the same holder.
    account.account = usage.get();
    settings.account = usage.get();
    account.devices = devices.get();
    const MethodChannelExternalUrlLauncher launcher = externalUrls(context);
    account.subscription = SubscriptionInputs{
        .holder = subscription.get(),
        .usableDeviceId =
            [device] {
              // The state is copied once, so the check and the returned id belong to the same
              // moment. An unusable provision gives an empty optional, even if the state carries a
              // device id.
              const DeviceState state = device->state();
              return state.hasUsableProvision() ? state.deviceId() : std::optional<QString>();
            },
        .billingLegal = account.signIn.legalLinks,
        .openBillingLegal =
            [launcher](QUrl link) { return launcher.openBillingLegalDocument(std::move(link)); }};
    context.views.viewHolders.insert(context.views.viewHolders.end(),
                                     {usage, subscription, devices});
  }
  // The holder is asked whether it is assigned before get() is used. When it is not, both sign-out
  // callbacks stay empty.
  if (context.account.secureSignOut.isAssigned()) {
    SecureSignOutCubit* signOut = &context.account.secureSignOut.get();
    account.startSecureSignOut = [signOut] { return signOut->start(); };
    settings.startSecureSignOut = account.startSecureSignOut;
  }
  // The updates and lifecycle cubits are dereferenced without a check, so composeSupport and
  // composeLifecycle must have run before the pages are built.
  auto updates = std::make_shared<AppUpdateCubitView>(*context.support.updates);
  settings.appUpdates = updates.get();
  context.views.viewHolders.push_back(updates);
  auto lifecycle = std::make_shared<LifecycleView>(*context.support.lifecycle);
  settings.lifecycle = lifecycle.get();
  context.views.viewHolders.push_back(lifecycle);
  settings.routingCatalog = context.views.routingSheet;
  bindSupportTiles(context, settings);
  // The copy has to be taken here, because account is moved into the factory in the next
  // statement. blockingPage reads this copy later for its trial upgrade card.
  context.views.subscriptionInputs = account.subscription;
  context.views.pages.push_back(
      std::make_unique<AccountPageFactory>(std::move(account), std::move(settings), fallback));
  PageFactory& accountPages = *context.views.pages.back();
  context.views.pages.push_back(
      std::make_unique<ConnectionPageFactory>(accountPages, connectionDependencies(context)));
  // The factories form a chain: connection pages over account pages over placeholders. The
  // connection factory must stay last in the list, since wrapInStatusBarSurface finds it through
  // pages.back().
  return *context.views.pages.back();
}

// The blocking account page while the signed-in account cannot be used, or none.
std::function<QWidget*(QWidget*)> blockingPage(CompositionContext& context) {
  // The returned function is empty without a customer cubit. With one, the function judges the
  // customer's state each time it is called and returns null when no blocking page is due.
  if (!context.account.customer) return {};
  CompositionContext* c = &context;
  return [c](QWidget* parent) -> QWidget* {
    CustomerCubit* customer = c->account.customer.get();
    const CustomerAccessView access = gateCustomer(customer->state()).access;
    const ColdStartPage page = coldStartAccountPage(access);
    if (page == ColdStartPage::none) return nullptr;
    DeviceGate* gate = c->views.gate.get();
    CustomerAccessActions actions;
    // The page kind is fixed when the widget is built, so the retry matches what is on screen:
    // continueUpgrade resumes the verified upgrade, and the other blocking pages bootstrap again.
    actions.retry = [gate, page] {
      return page == ColdStartPage::continueUpgrade ? gate->continueVerifiedUpgrade()
                                                    : gate->bootstrap();
    };
    actions.signOut = [c] {
      return c->account.secureSignOut.isAssigned() ? c->account.secureSignOut.get().start()
                                                   : Future<void>::ready();
    };
    actions.claimStagingFreeAccess = [customer] { return customer->claimStagingFreeAccess(); };
    // The gate widget receives the access computed above as its starting value. This callback
    // computes it afresh from the live customer state.
    actions.current = [customer] { return gateCustomer(customer->state()).access; };
    ViewScope* scope = c->views.scope.get();
    const SubscriptionInputs subscription = c->views.subscriptionInputs;
    actions.trialUpgradeCard = [scope, subscription](QWidget* cardParent) -> QWidget* {
      return new TrialUpgradeCard(*scope, subscription, cardParent);
    };
    return new CustomerAccessGate(*scope, access, std::move(actions), parent);
  };
}

}  // namespace nuvrel::app

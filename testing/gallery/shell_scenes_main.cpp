// Renders the shell's scenes in the three languages over fake holders:
//   nuvrel_screenshots <output-dir> [scene ...]
// Each scene is written as <scene>-<lang>.png (lang: zh-Hant, zh-Hans, en), and the three side
// by side as <scene>-all.png.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <map>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "client/diagnostics/connection_events.h"
#include "client/diagnostics/manual_connection_check.h"
#include "client/localization/app_locale.h"
#include "client/localization/locale_cubit.h"
#include "client/localization/locale_preference_store.h"
#include "client/presentation/account/account_page_factory.h"
#include "client/presentation/activation/email_entry_field.h"
#include "client/presentation/diagnostics/connection_check_page.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/customer_access_gate.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/shell/product_shell.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"
#include "testing/gallery/gallery.h"
#include "testing/gallery/stage.h"
#include "testing/screens/fake_account.h"
#include "testing/screens/fake_holders.h"
#include "testing/screens/fake_routing.h"
#include "testing/screens/fake_sign_in.h"

using namespace nuvrel;
using namespace nuvrel::app;
using nuvrel::gallery::settle;

namespace {

// A paid monthly plan, managed in the billing portal.
void payMonthly(testing::FakeSubscription& subscription) {
  // Changes the trial state in place, so the billing summary must already be there, as
  // `subscriptionOnTrial` provides. The entitlement is replaced whole, while the usage and the
  // offered plans stay. Checkout and management swap: a trial can check out, this plan can be
  // managed.
  subscription.update([](view::SubscriptionState& s) {
    s.entitlement = view::SubscriptionEntitlement{
        .source = view::EntitlementSource::paid,
        .state = view::EntitlementState::enabled,
        .planCode = QStringLiteral("personal_monthly_hkd"),
        .currentPeriodEnd = QDateTime(QDate(2026, 1, 31), QTime(16, 0), QTimeZone::utc())};
    s.billingSummary->canCheckout = false;
    s.billingSummary->canManage = true;
  });
}

// A trial account whose billing is open, with both plans offered.
view::SubscriptionState subscriptionOnTrial() {
  view::SubscriptionState s;
  s.entitlement = view::SubscriptionEntitlement{.source = view::EntitlementSource::trial,
                                                .state = view::EntitlementState::enabled,
                                                .planCode = QStringLiteral("bounded_trial")};
  // The three figures have to agree: 1 GB used and 1 GB remaining make the limit of 2 GB, in
  // decimal gigabytes.
  s.usage = view::AccountUsage{
      .usedBytes = 1'000'000'000, .remainingBytes = 1'000'000'000, .limitBytes = 2'000'000'000};
  s.billingPlatformAllowed = true;
  // The plan codes are what ties an entitlement to an offer: `payMonthly` uses the first one. The
  // annual amount is ten times the monthly one.
  s.billingSummary =
      view::BillingSummary{.environment = QStringLiteral("live"),
                           .canCheckout = true,
                           .canManage = false,
                           .plans = {{QStringLiteral("personal_monthly_hkd"), QStringLiteral("HKD"),
                                      6800, QStringLiteral("month")},
                                     {QStringLiteral("personal_annual_hkd"), QStringLiteral("HKD"),
                                      68000, QStringLiteral("year")}}};
  return s;
}

// The state behind one picture, with defaults for a disconnected tunnel, an open trial and a
// finished startup. `render` makes a new set per picture and hands out pointers to its members, so
// it must outlive the scope, pages and views. `section` is the application's own
// ProductShellCubit, so selecting a section in a scene runs the real navigation state.
struct Fakes {
  testing::FakeTunnelControl tunnel{
      view::TunnelControlState{.status = TunnelStatus::disconnected,
                               .routingMode = TunnelRoutingMode::ai,
                               .accessAvailable = true,
                               .accessResolved = true,
                               .extensionStatus = SystemExtensionStatus::enabled}};
  testing::FakeActivation activation;
  testing::FakeCustomer customer;
  testing::FakeDevice device;
  testing::FakeStartupSafety startup{view::StartupSafetyState{view::StartupSafetyStatus::ready}};
  testing::FakeSecureSignOut signOut{view::SecureSignOutState{view::SecureSignOutStatus::idle}};
  ProductShellCubit section;
  testing::FakeSignIn signIn;
  testing::FakeRegistration registration{view::RegistrationState{view::RegistrationStatus::open}};
  testing::FakeEmailHistory history;
  testing::FakeAccount account{view::AccountState{.status = view::CustomerAccessStatus::ready}};
  testing::FakeDeviceList devices;
  testing::FakeSubscription subscription{subscriptionOnTrial()};
  testing::FakeLifecycle lifecycle{view::LifecycleState{.loaded = true}};
  // Already restored, with an empty last result. Scenes about updates put an outcome or an error
  // over this, and the version 1.4.0 is what a newer one is compared with on the page.
  testing::FakeAppUpdates updates{
      view::AppUpdateState{.status = {.available = true, .lifecycle = AppUpdateLifecycle::idle},
                           .buildInfo = AppBuildInfo{QStringLiteral("1.4.0"), QStringLiteral("140"),
                                                     QStringLiteral("production")},
                           .restored = true,
                           .lastResult = AppUpdateCheckResult{}}};
  testing::FakeSheetCatalog routing{RoutingCatalogSheetState{
      .card = {.entries = {{QStringLiteral("youtube"), QStringLiteral("YouTube"), false},
                           {QStringLiteral("netflix"), QStringLiteral("Netflix"), false},
                           {QStringLiteral("spotify"), QStringLiteral("Spotify"), false}},
               .hasCatalog = true,
               .canEdit = true},
      .enabledPackIds = {QStringLiteral("youtube")}}};
};

// A host running the application from its installation disk image.
class DiskImageUpdates final : public AppUpdatePlatform {
 public:
  // The installation source is the answer that matters to the banner scene. It is ready at once,
  // as are the other answers of this class, so restoring needs no timer or real host.
  Future<std::optional<AppBuildInfo>> readBuildInfo() override {
    return Future<std::optional<AppBuildInfo>>::ready(
        AppBuildInfo{QStringLiteral("1.0.122"), QStringLiteral("122"), QStringLiteral("production"),
                     AppInstallationSource::mountedDiskImage});
  }
  Future<void> openApplicationsFolder() override { return Future<void>::ready(); }
  Future<AppUpdateStatus> readStatus() override {
    return Future<AppUpdateStatus>::ready(AppUpdateStatus{});
  }
  Future<AppUpdateCheckResult> probeForUpdates() override { return check(); }
  Future<AppUpdateCheckResult> recheckSkippedVersion() override { return check(); }
  Future<AppUpdateCheckResult> beginUpdate() override { return check(); }
  Future<void> setLocale(QString) override { return Future<void>::ready(); }
  Future<std::optional<AppUpdateRecoveryReceipt>> consumeUpdateRecovery() override {
    return Future<std::optional<AppUpdateRecoveryReceipt>>::ready(std::nullopt);
  }
  Future<bool> validateUpdateRecovery(AppUpdateRecoveryReceipt, QString) override {
    return Future<bool>::ready(false);
  }
  Future<void> cancelUpdateRecovery() override { return Future<void>::ready(); }

 private:
  // Shared by the three ways of looking for an update, which therefore all give the same default
  // result.
  static Future<AppUpdateCheckResult> check() {
    return Future<AppUpdateCheckResult>::ready(AppUpdateCheckResult{});
  }
};

// The manual check's network for the diagnostics page: every target answers from this table
// a few milliseconds later, as a healthy connection in the United States would; nothing
// leaves the process.
class SceneCheckNetwork final : public ConnectionCheckTransport, public ConnectionTraceTransport {
 public:
  // Picks the status from the path alone: 401 for /ai, 403 for /claude, 204 below /site/ and 200
  // otherwise. The delay grows by 7 ms per character of the path, so /ai answers after 40 + 3 * 7
  // = 61 ms and /claude after 89 ms. That spreads the answers yet keeps them the same from run to
  // run.
  Future<int> https(QUrl uri) override {
    const QString path = uri.path();
    const int status = path == QStringLiteral("/ai")               ? 401
                       : path == QStringLiteral("/claude")         ? 403
                       : path.startsWith(QStringLiteral("/site/")) ? 204
                                                                   : 200;
    return later(40 + static_cast<int>(path.size()) * 7, status);
  }
  Future<QList<QHostAddress>> lookup(QString) override {
    return Future<QList<QHostAddress>>::ready(QList<QHostAddress>{QHostAddress::LocalHost});
  }
  // The general trace reports HK and the others US, so the picture has traffic leaving from two
  // places. The body keeps the line form of a trace reply, newline included.
  Future<QString> traceBody(QUrl uri) override {
    return later(30, uri.path() == QStringLiteral("/general-trace") ? QStringLiteral("loc=HK\n")
                                                                    : QStringLiteral("loc=US\n"));
  }
  // Nothing is released, because one network object serves both factories in SceneCheck and has to
  // keep answering after a user closes it.
  void close() override {}

 private:
  // Completes through the scheduler after `ms` instead of at once. The callback shares ownership
  // of the completer, which keeps it alive after this function returns and until the delay is
  // over. Whoever waits for the result must keep events running, as the diagnostics scene does.
  template <class T>
  static Future<T> later(int ms, T value) {
    auto done = std::make_shared<Completer<T>>();
    Scheduler::defaultScheduler()
        .delay(std::chrono::milliseconds(ms))
        .then([done, value](const Future<void>&) { done->complete(value); });
    return done->future();
  }
};

// The check behind the diagnostics page, over the scene network on loopback targets.
struct SceneCheck {
  // Wires a real ManualConnectionCheck to canned answers. Both members are already constructed
  // when this body runs, although they are declared below it, so taking the address of `events`
  // here is fine.
  SceneCheck() {
    ManualConnectionCheckSettings settings;
    settings.controlPlaneOrigin = QUrl(QStringLiteral("https://127.0.0.1"));
    ConnectionCheckSnapshotInputs inputs;
    inputs.events = &events;
    // Reports a connected system whatever the tunnel fake of the current picture says; the check
    // does not look at that fake.
    inputs.osStatus = [] {
      return Future<ConnectionCheckStatus>::ready(ConnectionCheckStatus::kConnected);
    };
    settings.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(inputs);
    // A confirmed path in Los Angeles, which agrees with the US location in the service traces.
    // The DNS status is left unknown, so the probe's reply is not uniformly good.
    settings.vpnPathProbe = [] {
      return Future<std::optional<VpnProbeReply>>::ready(
          VpnProbeReply{Value(ValueMap{{"status", "confirmed"},
                                       {"durationMs", 240},
                                       {"egressMatch", "matched"},
                                       {"dnsStatus", "unknown"}}),
                        QStringLiteral("Los Angeles")});
    };
    auto network = std::make_shared<SceneCheckNetwork>();
    // Both factories hold the same network, and the captured shared pointer keeps it alive for as
    // long as the check keeps the factories.
    settings.transportFactory = [network] { return network; };
    settings.traceTransportFactory = [network] { return network; };
    ConnectionCheckTargets& t = settings.targets;
    // The part after the origin is what SceneCheckNetwork branches on. A path renamed here but not
    // there would quietly fall to the default, status 200 or location US.
    const QString base = QStringLiteral("https://127.0.0.1/");
    t.ai = QUrl(base + QStringLiteral("ai"));
    t.claude = QUrl(base + QStringLiteral("claude"));
    t.aiTrace = QUrl(base + QStringLiteral("ai-trace"));
    t.claudeTrace = QUrl(base + QStringLiteral("claude-trace"));
    t.generalTrace = QUrl(base + QStringLiteral("general-trace"));
    // The array is indexed by the enum's value, so it needs a slot for each listed site. The site/
    // prefix is what earns these targets their 204.
    for (ConnectionSite site : kConnectionSites) {
      t.sites[static_cast<std::size_t>(site)] =
          QUrl(base + QStringLiteral("site/") + connectionSiteName(site));
    }
    // The same log as the snapshot reader's, so the check and its snapshot work from one series of
    // events. It is set before the settings are moved away in the next step.
    settings.events = &events;
    check = std::make_unique<ManualConnectionCheck>(std::move(settings));
  }
  // Declared before the check, which holds a pointer to it, so that it is destroyed after the
  // check.
  ConnectionEvents events{Scheduler::defaultScheduler()};
  std::unique_ptr<ManualConnectionCheck> check;
};

// Set by main for the scenes' lifetime.
SceneCheck* gSceneCheck = nullptr;

// Hands the shell the blocking account page over `customer`.
void showAccessGate(ProductShell& shell, ViewScope& scope, CustomerAccessView customer) {
  // The casts hold because `render` fills these holders with exactly these fakes; with another
  // holder in the scope they would be undefined behaviour. Two fields of `customer` are copied
  // into the customer state, while the gate itself receives the whole view.
  static_cast<testing::FakeActivation*>(scope.holders().activation)
      ->push(view::ActivationState{.signedIn = true});
  static_cast<testing::FakeCustomer*>(scope.holders().customer)
      ->update([&](view::CustomerState& s) {
        s.status = customer.status;
        s.canShowStagingTrialClaim = customer.canShowStagingTrialClaim;
      });
  // The shell may call this after the function has returned, so `customer` is captured by value.
  // The scope is captured by reference and lives in `render` until the views are gone.
  shell.setColdStartAccountPage([&scope, customer](QWidget* parent) -> QWidget* {
    return new CustomerAccessGate(scope, customer, {}, parent);
  });
}

// `arrange` is called without a test and so must be set, even if it does nothing. `prepare` may be
// left empty.
struct Scene {
  QSize size;
  std::function<void(ProductShell&, ViewScope&, SheetHost&)> arrange;
  // Sets the fakes up before the shell is built.
  std::function<void(Fakes&)> prepare{};
};

// Collects pointers into `fakes` and callbacks that answer at once. The result is valid only while
// that set lives, so `render` keeps the fakes above the page factory.
AccountInputs accountInputs(Fakes& fakes) {
  AccountInputs in;
  in.account = &fakes.account;
  // The usable device "m1" is also the id of this device in the account-devices scene, and the two
  // have to stay equal for that page to be consistent.
  in.subscription = SubscriptionInputs{
      .holder = &fakes.subscription,
      .usableDeviceId = [] { return std::optional<QString>(QStringLiteral("m1")); },
      .billingLegal = LegalLinks{QStringLiteral("https://nuvrel.example/billing-terms"),
                                 QStringLiteral("https://nuvrel.example/privacy")},
      .openBillingLegal = [](const QUrl&) { return Future<bool>::ready(true); }};
  in.devices = &fakes.devices;
  in.startSecureSignOut = [] { return Future<void>::ready(); };
  in.signIn =
      SignInInputs{.signIn = &fakes.signIn,
                   .registration = &fakes.registration,
                   .emailHistory = &fakes.history,
                   .emailRules = testing::emailInputRules(),
                   .legalLinks = LegalLinks{QStringLiteral("https://nuvrel.example/terms"),
                                            QStringLiteral("https://nuvrel.example/privacy")},
                   .openLegalDocument = [](const QUrl&) { return Future<bool>::ready(true); }};
  return in;
}

// Shares the account fake with `accountInputs`, so the settings and the account page show one
// account. The scope is captured by reference in the tile's callback and must outlive the settings
// page.
SettingsInputs settingsInputs(Fakes& fakes, ViewScope& scope) {
  SettingsInputs in;
  in.lifecycle = &fakes.lifecycle;
  in.account = &fakes.account;
  in.appUpdates = &fakes.updates;
  in.routingCatalog = &fakes.routing;
  // A fixed address, independent of the activation fake; whether the user is signed in is set by
  // each scene.
  in.accountEmail = [] { return std::optional<QString>(QStringLiteral("mei.chan@gmail.com")); };
  in.startSecureSignOut = [] { return Future<void>::ready(); };
  in.legalLinks = LegalLinks{QStringLiteral("https://nuvrel.example/terms"),
                             QStringLiteral("https://nuvrel.example/privacy")};
  in.openLegalDocument = [](const QUrl&) { return Future<bool>::ready(false); };
  // Without a check the callback stays empty and the settings get no tile from here. `main` sets
  // the pointer before rendering starts, so it is there for the pictures.
  if (gSceneCheck) {
    in.connectionCheckTile = [&scope](QWidget* parent) -> QWidget* {
      return new ManualConnectionCheckTile(
          scope,
          ConnectionCheckPageInputs{
              .check = gSceneCheck->check.get(), .rebuilds = nullptr, .openWebsite = {}},
          parent);
    };
  }
  return in;
}

// Types as a user would, so the field reacts to key events rather than to a text set from code.
// The window is activated and settled first, because a widget gets the keyboard focus only in an
// active window. Empty text just moves the focus, and a missing widget is ignored.
void typeInto(QWidget* widget, const QString& text) {
  if (!widget) return;
  QApplication::setActiveWindow(widget->window());
  widget->window()->activateWindow();
  settle();
  widget->setFocus(Qt::OtherFocusReason);
  for (const QChar ch : text) {
    // The key code is 0 and the character travels as the event's text, which is what a text field
    // inserts. The event is delivered synchronously, so the characters arrive in order.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(widget, &press);
  }
}

// 16:00 UTC on 31 January is midnight on 1 February in Hong Kong. A fixed date keeps the account's
// dates from moving with the day of the run; `payMonthly` spells out the same moment.
const QDateTime kPeriodEnd(QDate(2026, 1, 31), QTime(16, 0), QTimeZone::utc());

// Takes whole decimal gigabytes. For 84 of 100, 16 GB remain and the warning threshold is 80 GB;
// for a limit of 2 it is 1.6 GB. Use beyond the limit leaves 0 remaining, not a negative number.
// The usage state is taken as given and not derived, so the caller has to pass one that fits the
// figures.
view::AccountState accountWith(view::EntitlementSource source, std::int64_t usedGb,
                               std::int64_t limitGb, view::CustomerUsageState usageState) {
  constexpr std::int64_t gb = 1'000'000'000;
  return view::AccountState{
      .status = view::CustomerAccessStatus::ready,
      .entitlement =
          view::AccountEntitlement{.source = source, .state = view::EntitlementState::enabled},
      .usage =
          view::AccountUsage{.periodEnd = kPeriodEnd,
                             .measuredAt = kPeriodEnd.addDays(-12),
                             .usedBytes = usedGb * gb,
                             .remainingBytes = std::max<std::int64_t>(0, limitGb - usedGb) * gb,
                             .limitBytes = limitGb * gb,
                             .warningAtBytes = limitGb * gb * 8 / 10,
                             .state = usageState}};
}

// Has the signature of `Scene::arrange`, so scenes can name it directly. The parameters it ignores
// are there for that.
void showAccount(ProductShell&, ViewScope& scope, SheetHost&) {
  scope.holders().productShell->select(ProductSection::account);
}

// The account page scrolled to the card with `key`.
void showAccountAt(ProductShell& shell, const QString& key) {
  // Settles first, so that a section selected just before has its page built and laid out. Then it
  // climbs from the card to the nearest scroll area and brings the card into view with a vertical
  // margin of 24 pixels. If the card is missing, the loop does not start and the page stays where
  // it was.
  settle();
  QWidget* card = shell.findChild<QWidget*>(key);
  for (QWidget* w = card; w; w = w->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      scroll->ensureWidgetVisible(card, 0, 24);
      break;
    }
  }
}

// Builds the application's shell from scratch for one picture. Locals are destroyed in reverse, so
// the stage with its views goes first, then the page factory, the scope, the language and last the
// fakes they point to. Keep that order when adding an object that a view uses.
bool render(const QString& path, const Scene& scene, AppLocale locale) {
  Fakes fakes;
  if (scene.prepare) scene.prepare(fakes);
  // The locale goes both to this cubit and to the scope below, so that the language setting and
  // the displayed texts agree.
  LocaleCubit language(locale,
                       LocalePreferenceStore(std::make_shared<UnavailableLocalePreferences>()));
  ViewScope scope(ViewScopeHolders{.tunnelControl = &fakes.tunnel,
                                   .activation = &fakes.activation,
                                   .customer = &fakes.customer,
                                   .device = &fakes.device,
                                   .startupSafety = &fakes.startup,
                                   .secureSignOut = &fakes.signOut,
                                   .locale = &language,
                                   .productShell = &fakes.section},
                  Scheduler::defaultScheduler(), [] { return QDateTime::currentDateTimeUtc(); });
  scope.setLocale(locale);
  PlaceholderPageFactory placeholders;
  // The inputs carry pointers to the fakes and a reference to the scope, so this comes after both.
  // The placeholder factory is passed in too and is declared before it for the same reason.
  AccountPageFactory pages(accountInputs(fakes), settingsInputs(fakes, scope), placeholders);
  // Declared after the scope, so the views go first.
  gallery::Stage stage(scope, scene.size, [&scope](QWidget& root) { scope.bindTheme(&root); });
  // Placed on the scope, together with the page factory, before the shell is built: the shell's
  // own inputs are empty, and the scope is how it reaches them.
  auto* toasts = new ToastArea(&stage.root(), Scheduler::defaultScheduler(), &stage.announcer());
  scope.setToastArea(toasts);
  scope.setPageFactory(&pages);
  auto* shell = new ProductShell(scope, ProductShellInputs{}, &stage.root());
  stage.show(shell, true);
  // Acts on a shell that is already shown, so scenes can focus fields, scroll and open sheets.
  // State that should be there from the start belongs in `prepare`.
  scene.arrange(*shell, scope, stage.sheets());
  return stage.save(path, gallery::Stage::Capture::window);
}

}  // namespace

// Returns 2 when the command line is wrong, otherwise the gallery's exit code. The scenes with
// simple needs are listed in the map; those that use the connection check or the access gate are
// inserted after it.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::optional<gallery::Gallery> run = gallery::Gallery::fromArguments(argc, argv, true);
  if (!run) return 2;
  const QSize wide(960, 680);
  const QSize narrow(600, 680);
  std::map<QString, Scene> scenes = {
      {QStringLiteral("shell-wide"), {wide, [](ProductShell&, ViewScope&, SheetHost&) {}}},
      {QStringLiteral("shell-narrow"), {narrow, [](ProductShell&, ViewScope&, SheetHost&) {}}},
      {QStringLiteral("settings-wide"),
       {wide, [](ProductShell&, ViewScope& scope,
                 SheetHost&) { scope.holders().productShell->select(ProductSection::settings); }}},
      {QStringLiteral("drawer"),
       {narrow, [](ProductShell& shell, ViewScope&, SheetHost&) { shell.openDrawer(); }}},
      {QStringLiteral("login-sheet"),
       {wide, [](ProductShell& shell, ViewScope&,
                 SheetHost&) { shell.requestLogin(ProductLoginPurpose::signInOnly); }}},
      {QStringLiteral("signin-empty"),
       {wide, [](ProductShell& shell, ViewScope&,
                 SheetHost&) { shell.requestLogin(ProductLoginPurpose::signInOnly); }}},
      {QStringLiteral("signin-offers"),
       {wide,
        [](ProductShell& shell, ViewScope&, SheetHost& host) {
          shell.requestLogin(ProductLoginPurpose::signInOnly);
          // The sheet's field has to exist before it can be found and typed into.
          settle();
          typeInto(host.window()->findChild<QWidget*>(QStringLiteral("activation-email")),
                   QStringLiteral("mei@g"));
        },
        [](Fakes& f) {
          // Stored before the shell is built. Neither address begins with the typed "mei@g", so
          // the history alone does not complete it by plain prefix.
          f.history.stored = {QStringLiteral("mei.chan@gmail.com"),
                              QStringLiteral("mei@studio.example")};
        }}},
      {QStringLiteral("signin-history"),
       {wide,
        [](ProductShell& shell, ViewScope&, SheetHost&) {
          // The sheet opens in the address field, which offers the remembered addresses.
          shell.requestLogin(ProductLoginPurpose::signInOnly);
        },
        [](Fakes& f) {
          f.history.stored = {QStringLiteral("mei.chan@gmail.com"),
                              QStringLiteral("mei@studio.example"),
                              QStringLiteral("chan.family@outlook.com")};
        }}},
      {QStringLiteral("signin-code-sent"),
       {wide,
        [](ProductShell& shell, ViewScope&, SheetHost& host) {
          shell.requestLogin(ProductLoginPurpose::signInOnly);
          settle();
          if (auto* f = host.window()->findChild<EmailEntryField*>()) {
            // The address is set directly, since here just its value matters and not the reaction
            // to typing.
            f->setText(QStringLiteral("mei.chan@gmail.com"));
          }
          // The empty text moves the focus to the code field without entering a digit.
          typeInto(host.window()->findChild<QWidget*>(QStringLiteral("email-otp")), QString());
        },
        [](Fakes& f) {
          // With the challenge already in the state when the sheet opens, the picture reaches the
          // code step without a request being made.
          f.signIn.push(view::SignInState{.notice = view::SignInMessage::checkEmailOtp,
                                          .challengeId = QStringLiteral("c1"),
                                          .signupConsentAccepted = true});
        }}},
      {QStringLiteral("signin-error"),
       {wide,
        [](ProductShell& shell, ViewScope&, SheetHost& host) {
          shell.requestLogin(ProductLoginPurpose::signInOnly);
          settle();
          if (auto* f = host.window()->findChild<EmailEntryField*>()) {
            f->setText(QStringLiteral("mei.chan@gmail.com"));
          }
          auto* code = host.window()->findChild<QLineEdit*>(QStringLiteral("email-otp"));
          // A filled code stands next to the error that `prepare` pushed; the code itself is not
          // submitted.
          code->setText(QStringLiteral("123456"));
        },
        [](Fakes& f) {
          f.signIn.push(view::SignInState{.message = view::SignInMessage::emailOtpInvalid,
                                          .challengeId = QStringLiteral("c1"),
                                          .signupConsentAccepted = true});
        }}},
      {QStringLiteral("account-signin"), {wide, showAccount}},
      {QStringLiteral("settings-signed-in"),
       {QSize(960, 1000),
        [](ProductShell&, ViewScope& scope, SheetHost&) {
          scope.holders().productShell->select(ProductSection::settings);
        },
        [](Fakes& f) { f.activation.push({.signedIn = true}); }}},
      {QStringLiteral("settings-save-failed"),
       {narrow,
        [](ProductShell& shell, ViewScope& scope, SheetHost&) {
          // Opens the settings as a sheet through the page factory, where the wide scenes select
          // the section in the shell.
          scope.pageFactory()->openSettingsSheet(scope);
          (void)shell;
        },
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          // This is a whole new state, so `loaded` has to be given again beside the error.
          f.lifecycle.push(view::LifecycleState{
              .loaded = true, .errorMessageId = QStringLiteral("lifecycleSaveFailed")});
        }}},
      {QStringLiteral("settings-update-available"),
       {wide,
        [](ProductShell&, ViewScope& scope, SheetHost&) {
          scope.holders().productShell->select(ProductSection::settings);
        },
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          f.updates.update([](view::AppUpdateState& s) {
            // Version and build are both above the 1.4.0 and 140 in Fakes, so the offered update
            // is newer than the running one.
            s.lastResult = AppUpdateCheckResult{.outcome = AppUpdateCheckOutcome::updateAvailable,
                                                .version = QStringLiteral("1.5.0"),
                                                .build = QStringLiteral("150")};
          });
        }}},
      {QStringLiteral("settings-update-narrow"),
       {QSize(440, 680),
        [](ProductShell&, ViewScope& scope, SheetHost&) {
          scope.pageFactory()->openSettingsSheet(scope);
        },
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          f.updates.update([](view::AppUpdateState& s) {
            // Busy and failed at once, in the narrowest window of this gallery, to show how the
            // update row copes with both.
            s.busy = true;
            s.errorMessageId = QStringLiteral("updateCheckFailed");
          });
        }}},
      {QStringLiteral("settings-routing-inline"),
       {narrow,
        [](ProductShell&, ViewScope& scope, SheetHost& host) {
          scope.pageFactory()->openSettingsSheet(scope);
          // The row exists only after the settings sheet has been built. If it is not found, the
          // picture shows the settings without the routing part opened.
          settle();
          if (auto* row = host.findChild<QPushButton*>(QStringLiteral("settings-routing-row"))) {
            row->click();
          }
        },
        [](Fakes& f) { f.activation.push({.signedIn = true}); }}},
      {QStringLiteral("account-trial"),
       {wide, showAccount,
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          // Nothing used of 2 GB, so the whole allowance remains. The pending flag is added
          // afterwards through the entitlement that `accountWith` has filled in.
          f.account.push(
              accountWith(view::EntitlementSource::trial, 0, 2, view::CustomerUsageState::normal));
          f.account.update([](view::AccountState& s) { s.entitlement->isPendingTrial = true; });
        }}},
      {QStringLiteral("account-paid"),
       {wide, showAccount,
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          // The plan and the account come from separate fakes. Both must be switched to paid, or
          // the page would mix a trial's billing with a paid account.
          payMonthly(f.subscription);
          // 84 GB is past the threshold of 80, which is why the state passed is `warning`.
          f.account.push(accountWith(view::EntitlementSource::paid, 84, 100,
                                     view::CustomerUsageState::warning));
        }}},
      {QStringLiteral("account-devices"),
       {QSize(960, 900),
        [](ProductShell& shell, ViewScope& scope, SheetHost& host) {
          showAccount(shell, scope, host);
          // The section must be selected before this call, which finds the card on the page that
          // the selection brings up.
          showAccountAt(shell, QStringLiteral("account-devices-card"));
        },
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          f.account.push(accountWith(view::EntitlementSource::paid, 31, 100,
                                     view::CustomerUsageState::normal));
          // Last-seen times count back from the fixed period end, so "Mac mini" at 9 days was seen
          // on 22 January 2026 whenever the gallery runs.
          auto mac = [](const char* id, const char* model, int daysAgo) {
            return view::AccountDevice{.deviceId = QString::fromLatin1(id),
                                       .platform = QStringLiteral("macos"),
                                       .model = QString::fromLatin1(model),
                                       .osVersion = QStringLiteral("macOS 15.2"),
                                       .appVersion = QStringLiteral("1.4.0"),
                                       .lastSeenAt = kPeriodEnd.addDays(-daysAgo),
                                       .canRevoke = true};
          };
          // Starts as a Mac and has its platform and system replaced; the application version and
          // the right to revoke it carry over.
          auto phone = mac("p1", "iPhone 15", 2);
          phone.platform = QStringLiteral("ios");
          phone.osVersion = QStringLiteral("iOS 18.1");
          // The ids single out two rows: m1 is this device and m2 is being revoked. Both must
          // match an entry in the list.
          f.devices.push(view::DeviceListState{
              .devices = {mac("m1", "MacBook Air", 0), phone, mac("m2", "Mac mini", 9)},
              .revokingDeviceId = QStringLiteral("m2"),
              .thisDeviceId = QStringLiteral("m1")});
        }}},
      {QStringLiteral("subscription-pending-checkout"),
       {QSize(960, 1000), showAccount,
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          f.account.push(
              accountWith(view::EntitlementSource::trial, 1, 2, view::CustomerUsageState::normal));
          // Keeps the trial's plans and changes the environment and the open checkout, so the page
          // has an annual purchase waiting beside the offers.
          f.subscription.update([](view::SubscriptionState& s) {
            s.billingSummary->environment = QStringLiteral("sandbox");
            s.billingSummary->pendingCheckout =
                view::BillingPendingCheckout{view::CheckoutPlan::annual};
          });
        }}},
      {QStringLiteral("account-exhausted"),
       {narrow, showAccount,
        [](Fakes& f) {
          f.activation.push({.signedIn = true});
          payMonthly(f.subscription);
          // 100 of 100 leaves 0 remaining, in line with the exhausted state.
          f.account.push(accountWith(view::EntitlementSource::paid, 100, 100,
                                     view::CustomerUsageState::exhausted));
          // Two independent errors are added over valid figures, so the page has to show old usage
          // and both failures together.
          f.account.update([](view::AccountState& s) {
            s.usageErrorCode = QStringLiteral("usage.stale");
            s.errorCode = QStringLiteral("devices.unavailable");
          });
        }}},
      {QStringLiteral("confirm-dialog"),
       {wide,
        [](ProductShell&, ViewScope& scope, SheetHost& host) {
          // Taken from the scope so that the dialog's texts are in the picture's language. It is
          // opened directly, without going through the settings' sign-out action.
          const AppLocalizations catalogue = scope.appStrings();
          auto* dialog = new ConfirmDialog(
              host, {catalogue.ui(MessageId::confirmSignOutTitle),
                     catalogue.ui(MessageId::confirmSignOutBody), catalogue.ui(MessageId::cancel),
                     catalogue.ui(MessageId::signOut), true});
          dialog->open();
        }}},
  };
  // One check serves the whole run, so its event log and results carry over from picture to
  // picture, unlike Fakes. The pointer has to be set before rendering, because `settingsInputs`
  // reads it while the pages are being set up.
  SceneCheck sceneCheck;
  gSceneCheck = &sceneCheck;
  scenes.insert({QStringLiteral("diagnostics-page"),
                 {wide, [&sceneCheck](ProductShell&, ViewScope& scope, SheetHost&) {
                    ConnectionCheckPage* page = ConnectionCheckPage::open(
                        scope, ConnectionCheckPageInputs{.check = sceneCheck.check.get(),
                                                         .rebuilds = nullptr,
                                                         .openWebsite = [](const QUrl&) {
                                                           return Future<bool>::ready(true);
                                                         }});
                    // The network's answers arrive through the scheduler, so events must be
                    // processed for the check to advance. The loop ends when the page is no longer
                    // busy or after 5 seconds, and then the picture is taken in whatever state the
                    // page is in.
                    QElapsedTimer waited;
                    waited.start();
                    while (page->busy() && waited.elapsed() < 5000) {
                      QApplication::processEvents(QEventLoop::AllEvents, 50);
                    }
                  }}});
  // Makes a blocked view that differs just in its reason. The scene's callback captures this
  // helper by value.
  const auto blocked = [](std::optional<CustomerBlockReason> reason) {
    return CustomerAccessView{.status = view::CustomerAccessStatus::blocked, .blockReason = reason};
  };
  scenes.insert({QStringLiteral("blocking-explanation"),
                 {wide, [blocked](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    showAccessGate(shell, scope, blocked(CustomerBlockReason::upgradeRequired));
                  }}});
  scenes.insert({QStringLiteral("blocking-trial-claim"),
                 {wide, [](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    // The claim flag reaches both the customer state and the gate. The error code
                    // is not copied into the state and is known to the gate alone.
                    showAccessGate(shell, scope,
                                   CustomerAccessView{.status = view::CustomerAccessStatus::blocked,
                                                      .canShowStagingTrialClaim = true,
                                                      .trialClaimErrorCode = QStringLiteral("x")});
                  }}});
  scenes.insert({QStringLiteral("blocking-trial-upgrade"),
                 {wide, [](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    // The upgrade flag, too, goes to the gate but not into the customer state, and
                    // no block reason is given.
                    showAccessGate(shell, scope,
                                   CustomerAccessView{.status = view::CustomerAccessStatus::blocked,
                                                      .canStartTrialUpgrade = true});
                  }}});
  scenes.insert({QStringLiteral("install-source-banner"),
                 {wide, [](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    // Static because the cubit works on a reference to it, and the cubit lives on
                    // after this callback returns.
                    static DiskImageUpdates platform;
                    auto* updates = new AppUpdateCubit(platform);
                    (void)updates->restore();
                    auto* banner = new RunningAppInstallSourceBanner(scope, updates, &shell);
                    // Ties the cubit's life to the banner's. The signal comes from the QObject
                    // part of the destructor, after the banner's own part has finished, so the
                    // banner can use the cubit until its end.
                    QObject::connect(banner, &QObject::destroyed, [updates] { delete updates; });
                    auto* layout = static_cast<QVBoxLayout*>(shell.parentWidget()->layout());
                    // Index 0 puts the banner above the shell. The cast relies on the stage
                    // arranging its content in a QVBoxLayout.
                    layout->insertWidget(0, banner);
                    // Gives the restored build information time to reach the banner, which was
                    // created just after the restore was started.
                    for (int i = 0; i < 4; ++i) QApplication::processEvents();
                  }}});
  run->renderScenes(scenes, render, gallery::SideBySide::yes);
  // Cleared once rendering is over, before the local check it points to is destroyed at the end of
  // `main`.
  gSceneCheck = nullptr;
  return run->exitCode();
}

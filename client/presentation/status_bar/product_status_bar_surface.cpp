/*
 * Keeps the host's menu-bar presentation in step with the app's state holders and carries the
 * host's menu actions back into them. build() finds the host's messenger, makes or keeps a bridge
 * on it, subscribes to the holders and publishes; after that a holder change leads straight to
 * publish(). Both publish() and act() call the same `read` function and pass its result to
 * readStatusBar, so an action is judged by current facts and not by what the menu last showed.
 * Callbacks that may outlive the surface check the shared `alive_` flag before they touch it.
 */
#include "client/presentation/status_bar/product_status_bar_surface.h"

#include <QVBoxLayout>

#include "client/lifecycle/app_lifecycle_platform.h"
#include "client/lifecycle/status_bar_presentation_bridge.h"

#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {
namespace {

// Turns work without a result into the bool the bridge expects. A failure is passed on as a
// failure and not as false, which act() keeps for actions that were refused or could not start.
Future<bool> ran(Future<void> work) {
  auto done = std::make_shared<Completer<bool>>();
  work.then([done](const Future<void>& f) {
    if (f.hasFailure()) {
      done->fail(f.failure());
    } else {
      done->complete(true);
    }
  });
  return done->future();
}

// Closes one route per call and calls itself until the depth is 0: with two plain sheets open it
// runs three times, and the third run completes `done`. A routing sheet has to agree first, so
// that branch goes on from its future; a no or a failure ends the walk with the remaining routes
// still open. A host that is gone counts as nothing left to close.
void popNext(QPointer<SheetHost> host, std::shared_ptr<Completer<bool>> done) {
  if (!host || host->depth() == 0) {
    done->complete(true);
    return;
  }
  QWidget* top = host->top();
  if (auto* sheet = top->findChild<RoutingManagementSheet*>()) {
    // The answer can wait on the user, so host and sheet are held as QPointers, which turn null if
    // either is deleted in the meantime.
    sheet->requestClose().then([host, done, top = QPointer<QWidget>(top)](const Future<bool>& f) {
      if (f.hasFailure() || !f.result()) {
        done->complete(false);
        return;
      }
      // The sheet closes itself after the next frame.
      if (host && top && host->isOpen(top)) host->close(top);
      popNext(host, done);
    });
    return;
  }
  host->close(top);
  popNext(host, done);
}

}  // namespace

Future<bool> popToFirstRoute(SheetHost& host) {
  auto done = std::make_shared<Completer<bool>>();
  popNext(QPointer<SheetHost>(&host), done);
  return done->future();
}

// A missing user id is sent as an empty Value and not left out, so the map has the same three keys
// each time.
Value StatusBarScope::toValue() const {
  return Value(ValueMap{
      {"userId", userId ? Value(userId->toStdString()) : Value()},
      {"accountIdentity", Value(static_cast<std::int64_t>(accountIdentity))},
      {"withholdsAccountData", Value(withholdsAccountData)},
  });
}

// dynamic_cast gives null for a null platform as well as for one of another type, so build() needs
// a single test for having no host.
BinaryMessenger* hostLifecycleMessenger(AppLifecyclePlatform* platform) {
  auto* host = dynamic_cast<MethodChannelAppLifecyclePlatform*>(platform);
  return host ? &host->messenger() : nullptr;
}

StatusBarSurfaceDependencies statusBarDependencies(ViewScope& scope,
                                                   const ConnectionSectionDependencies& section,
                                                   std::function<ShellSectionContext()> context,
                                                   std::function<bool()> stagingBuild) {
  StatusBarSurfaceDependencies deps;
  deps.coldStartGated = context && context().coldStartGated;
  deps.tunnelPage = section.tunnelPage;
  deps.device = section.deviceNodes;
  deps.recovery = section.updateRecovery;
  // Runs on each publish and each action, long after this function has returned. `section`,
  // `context` and `staging` are therefore kept as copies, while `scope` is kept by reference and
  // must outlive the returned dependencies.
  deps.read = [&scope, section, context = std::move(context), staging = std::move(stagingBuild)] {
    const ViewScopeHolders& h = scope.holders();
    StatusBarInputs in;
    if (h.tunnelControl) in.tunnel = h.tunnelControl->state();
    const ShellSectionContext shell = context ? context() : ShellSectionContext{};
    // Without a gated cold start `in.access` keeps its default value, and the section's access
    // context is not even read.
    if (shell.coldStartGated && section.accessContext) {
      AccessContext read = section.accessContext();
      // The shell's pending flag, read just above, replaces whatever the section's context
      // carried.
      read.accountBootstrapPending = shell.accountBootstrapPending;
      in.access = ColdStartConnectionAccess::fromContext(read, scope.appStrings());
    }
    if (section.deviceNodes) in.enrollment = section.deviceNodes->state().enrollment;
    const ConnectionSectionFacts facts = section.facts ? section.facts() : ConnectionSectionFacts{};
    in.deviceLoading = facts.deviceLoading;
    in.nodeSelectionPending = facts.nodeSelectionPending;
    in.deviceLimitReached = facts.deviceLimitReached;
    in.hasUsableProvision = facts.hasUsableProvision;
    in.summaryAllowsFull = facts.fullEnabled;
    in.usage = facts.usage;
    in.usageErrorPresent = facts.usageErrorPresent;
    in.usageRefreshing = facts.usageRefreshing;
    in.hasConnectionAccessIssue = section.accessIssue && section.accessIssue().has_value();
    in.paidEntitlementEnded = h.customer && h.customer->state().paidEntitlementEnded;
    if (h.routingCatalog) in.routing = h.routingCatalog->state();
    if (section.updateRecovery) in.recovery = section.updateRecovery->state();
    in.stagingBuild = staging && staging();
    return in;
  };
  return deps;
}

ProductStatusBarSurface::ProductStatusBarSurface(ViewScope& scope,
                                                 StatusBarSurfaceDependencies dependencies,
                                                 QWidget* shell, QWidget* parent)
    : QWidget(parent), scope_(scope), deps_(std::move(dependencies)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (shell) layout->addWidget(shell);
  // The labels are the catalogue's: a new language is a new presentation.
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { build(); });
  build();
}

// The flag is lowered first because a weak_ptr to it can still be locked while the destructor
// runs; only the false value tells a late callback to stay away.
ProductStatusBarSurface::~ProductStatusBarSurface() {
  *alive_ = false;
  lifecycleSubscription_ = Subscription();
  subscriptions_.clear();
  closeBridge();
}

void ProductStatusBarSurface::build() {
  const StatusBarLifecycle lifecycle = deps_.lifecycle ? deps_.lifecycle() : StatusBarLifecycle{};
  // build() also runs from this holder's own stream, so the subscription is replaced only when the
  // holder is a different one; otherwise each state would drop and remake it.
  if (lifecycle.holder != lifecycleHolder_) {
    lifecycleSubscription_ = Subscription();
    lifecycleHolder_ = lifecycle.holder;
    if (lifecycleHolder_) {
      lifecycleSubscription_ = lifecycleHolder_->stream([this](const LifecycleState&) { build(); });
    }
  }
  BinaryMessenger* messenger = hostLifecycleMessenger(lifecycle.platform);
  if (messenger == nullptr) {
    // Nobody on the other end: a presentation begun earlier ends.
    subscriptions_.clear();
    // With the identities forgotten as well, observe() subscribes afresh when a host comes back,
    // even if the holders are still the same.
    observed_.clear();
    closeBridge();
    return;
  }
  // A bridge belongs to one messenger: the same messenger keeps it across builds, while another
  // one closes the old bridge before the new one is made.
  if (!bridge_ || bridgeMessenger_ != messenger) {
    closeBridge();
    std::weak_ptr<bool> alive = alive_;
    bridge_ = std::make_unique<StatusBarPresentationBridge>(
        MethodChannel(*messenger, MethodChannelAppLifecyclePlatform::kChannelName),
        [this, alive](QString action, std::optional<QString> value) {
          const auto surface = alive.lock();
          if (!surface || !*surface) return Future<bool>::ready(false);
          return act(action, value);
        },
        [this, alive] {
          const auto surface = alive.lock();
          if (surface && *surface) publish();
        });
    bridgeMessenger_ = messenger;
  }
  // publish() follows even when observe() finds nothing new, so that a language change still sends
  // its new labels.
  observe(holders());
  publish();
}

std::vector<ObservedHolder> ProductStatusBarSurface::holders() const {
  const ViewScopeHolders& h = scope_.holders();
  // observe() compares identities position by position, so the order has to be the same on each
  // call; a reordered list would look like new holders.
  std::vector<ObservedHolder> all = {ObservedHolder::of(h.tunnelControl),
                                     ObservedHolder::of(h.customer),
                                     ObservedHolder::of(h.device),
                                     ObservedHolder::of(deps_.device),
                                     ObservedHolder::of(h.routingCatalog),
                                     ObservedHolder::of(h.activation),
                                     ObservedHolder::of(h.secureSignOut),
                                     ObservedHolder::of(deps_.recovery),
                                     deps_.appUpdate};
  if (deps_.coldStartGated) all.push_back(ObservedHolder::of(h.startupSafety));
  // Drops what is not in scope: `of` returns an entry without identity for a null holder, and
  // `appUpdate` is such an entry until the caller sets it.
  std::erase_if(all, [](const ObservedHolder& o) { return o.identity == nullptr || !o.subscribe; });
  return all;
}

void ProductStatusBarSurface::observe(std::vector<ObservedHolder> holders) {
  std::vector<const void*> identities;
  identities.reserve(holders.size());
  for (const ObservedHolder& holder : holders) identities.push_back(holder.identity);
  // Unchanged holders keep their subscriptions. The count is compared too, so that a cleared list
  // is not taken for a live one.
  if (identities == observed_ && subscriptions_.size() == holders.size()) return;
  subscriptions_.clear();
  observed_ = std::move(identities);
  for (const ObservedHolder& holder : holders)
    subscriptions_.push_back(holder.subscribe([this] { publish(); }));
}

void ProductStatusBarSurface::closeBridge() {
  if (!bridge_) return;
  // The bridge's close keeps its own state until the end message is sent.
  (void)bridge_->close();
  bridge_.reset();
  bridgeMessenger_ = nullptr;
}

void ProductStatusBarSurface::publish() {
  if (!bridge_ || !deps_.read) return;
  const StatusBarInputs in = deps_.read();
  const StatusBarProductState state = readStatusBar(in, scope_.appStrings());
  StatusBarScope scope = deps_.scope ? deps_.scope() : StatusBarScope{};
  // Taken from the same read as the map, so that scope and map cannot disagree about whether
  // account data is withheld.
  scope.withholdsAccountData = in.access.withholdsAccountData;
  (void)bridge_->publish(state.map, scope.toValue());
}

// The action is checked against a read made now, since the menu may still show an older state.
// Without a tunnel holder every action is refused, `usage` and `manage` included.
Future<bool> ProductStatusBarSurface::act(const QString& action,
                                          const std::optional<QString>& value) {
  view::TunnelControlHolder* tunnel = scope_.holders().tunnelControl;
  if (!deps_.read || !tunnel) return Future<bool>::ready(false);
  const StatusBarInputs in = deps_.read();
  const StatusBarProductState fresh = readStatusBar(in, scope_.appStrings());
  std::weak_ptr<bool> alive = alive_;
  const StatusBarEffect effect = checkStatusBarAction(fresh, in, action, value, managing_);
  switch (effect) {
    case StatusBarEffect::refused:
      return Future<bool>::ready(false);
    case StatusBarEffect::cancelUpdateRecovery:
      return deps_.recovery ? ran(deps_.recovery->cancel()) : Future<bool>::ready(false);
    case StatusBarEffect::disconnect:
      return ran(tunnel->disconnect(true));
    case StatusBarEffect::signInToConnect:
      // The host gets its true at once; how the sign-in ends is not waited for.
      if (scope_.loginRequester()) scope_.loginRequester()(ProductLoginPurpose::connect);
      return Future<bool>::ready(true);
    case StatusBarEffect::continueExtensionSetup:
      return ran(tunnel->continueExtensionSetup());
    case StatusBarEffect::refreshExtensionStatus:
      return ran(tunnel->refreshExtensionStatus(false));
    case StatusBarEffect::connect:
      return ran(tunnel->connect());
    case StatusBarEffect::selectModeAi:
    case StatusBarEffect::selectModeFull:
      if (!deps_.tunnelPage) return Future<bool>::ready(false);
      return ran(deps_.tunnelPage->selectRoutingMode(effect == StatusBarEffect::selectModeFull
                                                         ? TunnelRoutingMode::full
                                                         : TunnelRoutingMode::ai,
                                                     true));
    case StatusBarEffect::selectNode:
      if (!deps_.device) return Future<bool>::ready(false);
      // `value` is set here: checkStatusBarAction returns selectNode only after matching it with
      // an enabled entry of the fresh node list.
      deps_.device->selectNode(*value);
      return Future<bool>::ready(true);
    case StatusBarEffect::openUsage:
    case StatusBarEffect::manageRouting:
      break;
  }
  // Both remaining effects first walk down to the first route; the action name tells them apart
  // afterwards.
  const bool manage = action == QLatin1String("manage");
  SheetHost* host = scope_.sheetHost();
  if (!host) return Future<bool>::ready(false);
  // Raised before the asynchronous walk, so that a second `manage` arriving while a sheet still
  // asks its question is refused.
  if (manage) managing_ = true;
  auto done = std::make_shared<Completer<bool>>();
  popToFirstRoute(*host).then([this, alive, done, manage](const Future<bool>& popped) {
    const auto surface = alive.lock();
    if (!surface || !*surface) {
      done->complete(false);
      return;
    }
    if (popped.hasFailure() || !popped.result()) {
      // A route stayed open (the user kept editing): the action did not run.
      if (manage) managing_ = false;
      done->complete(false);
      publish();
      return;
    }
    if (!manage) {
      if (scope_.loginRequester()) scope_.loginRequester()(ProductLoginPurpose::account);
      done->complete(true);
      return;
    }
    if (auto* shell = scope_.holders().productShell) shell->select(ProductSection::connection);
    try {
      view::ActivationHolder* signIn = scope_.holders().activation;
      const RoutingManagementAccess access =
          deps_.routingAccess
              ? deps_.routingAccess()
              : routingManagementAccess(signIn != nullptr, signIn && signIn->state().signedIn);
      Future<void> closed =
          deps_.openRoutingManagement ? deps_.openRoutingManagement(access) : Future<void>::ready();
      // The flag falls when the routing sheet's future ends, whether in success or failure, while
      // the action itself is answered right after opening. Without an opener the future is already
      // ready, so nothing holds the flag up.
      closed.then([this, alive](const Future<void>&) {
        const auto still = alive.lock();
        if (still && *still) managing_ = false;
      });
      done->complete(true);
    } catch (...) {
      // When opening throws there is no future whose end could lower the flag, so it is lowered
      // here and the exception becomes the action's failure.
      managing_ = false;
      done->fail(std::current_exception());
    }
  });
  return done->future();
}

}  // namespace nuvrel::app

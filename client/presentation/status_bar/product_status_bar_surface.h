#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "base/value.h"
#include "client/lifecycle/lifecycle_cubit.h"
#include "client/presentation/connection/connection_section.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/cubit.h"
#include "client/presentation/status_bar/status_bar_presentation.h"
#include "embedder/binary_messenger.h"

namespace nuvrel::app {

class SheetHost;
class StatusBarPresentationBridge;
class ViewScope;

// Who the presentation is for; the bridge starts a new epoch when it changes.
struct StatusBarScope {
  std::optional<QString> userId{};
  quintptr accountIdentity = 0;
  bool withholdsAccountData = false;
  bool operator==(const StatusBarScope&) const = default;

  Value toValue() const;
};

// The lifecycle holder in scope as the surface sees it.
struct StatusBarLifecycle {
  // Listened to: each of its states builds the surface again.
  Cubit<LifecycleState>* holder = nullptr;
  // What the holder runs on. The surface publishes only while this is the host-backed client
  // of the lifecycle channel.
  AppLifecyclePlatform* platform = nullptr;
  bool operator==(const StatusBarLifecycle&) const = default;
};

// The messenger `platform` talks to the host's lifecycle channel through; none for any other
// platform.
BinaryMessenger* hostLifecycleMessenger(AppLifecyclePlatform* platform);

// One holder the surface follows: its identity (compared from build to build) and its stream.
struct ObservedHolder {
  const void* identity = nullptr;
  std::function<Subscription(std::function<void()>)> subscribe{};

  template <class H>
  static ObservedHolder of(H* holder) {
    if (holder == nullptr) return {};
    return {holder, [holder](std::function<void()> changed) {
              return holder->stream([changed](const auto&) { changed(); });
            }};
  }
};

struct StatusBarSurfaceDependencies {
  // Read on every build; absent or not host-backed: nothing is published.
  std::function<StatusBarLifecycle()> lifecycle{};
  // Reads every holder once, without listening.
  std::function<StatusBarInputs()> read{};
  // The signed-in account; the surface fills in `withholdsAccountData` from its read.
  std::function<StatusBarScope()> scope{};
  view::TunnelPageControl* tunnelPage = nullptr;
  // The device holder's enrolment side.
  view::DeviceNodesHolder* device = nullptr;
  view::UpdateRecoveryHolder* recovery = nullptr;
  // The application-update holder.
  ObservedHolder appUpdate{};
  // The shell's cold start is gated: the start-up safety holder is followed too.
  bool coldStartGated = false;
  // Opens the routing sheet; the future completes when it is gone.
  std::function<Future<void>(RoutingManagementAccess)> openRoutingManagement{};
  // Absent: browsing only while a sign-in holder is in scope and nobody is signed in.
  std::function<RoutingManagementAccess()> routingAccess{};
};

// The surface's reader, tunnel page control, device nodes and update recovery over the
// connection section's, so that the popover and the page decide from the same facts; the
// gating is the context's at this call. The caller adds the lifecycle, the presentation scope,
// the routing sheet and the update holder.
StatusBarSurfaceDependencies statusBarDependencies(ViewScope& scope,
                                                   const ConnectionSectionDependencies& section,
                                                   std::function<ShellSectionContext()> context,
                                                   std::function<bool()> stagingBuild);

// Pops the root navigator down to its first route (the root view, below every sheet and
// dialog), asking each route to close through its own close path: a dirty routing sheet asks
// first; false when a route stayed open.
Future<bool> popToFirstRoute(SheetHost& host);

// The invisible surface around the shell. While the lifecycle holder talks to the host it owns
// the status-bar presentation bridge on that holder's channel, publishes the menu-bar
// presentation on every state of the holders it follows, and runs the host's actions after
// checking them again against a fresh presentation.
class ProductStatusBarSurface final : public QWidget {
  Q_OBJECT

 public:
  ProductStatusBarSurface(ViewScope& scope, StatusBarSurfaceDependencies dependencies,
                          QWidget* shell, QWidget* parent = nullptr);
  // Cancels the subscriptions, then closes the bridge.
  ~ProductStatusBarSurface() override;

  // Reads the lifecycle holder again (a new one, a new channel), follows the holders and
  // publishes. Runs on construction, on each lifecycle state and on a language change.
  void build();
  void publish();
  // The bridge's action callback: true when the action ran.
  Future<bool> act(const QString& action, const std::optional<QString>& value);

  bool managing() const { return managing_; }
  // None until a build found a host-backed lifecycle holder.
  StatusBarPresentationBridge* bridge() const { return bridge_.get(); }

 private:
  // The followed holders in their fixed order.
  std::vector<ObservedHolder> holders() const;
  void observe(std::vector<ObservedHolder> holders);
  void closeBridge();

  ViewScope& scope_;
  StatusBarSurfaceDependencies deps_;
  bool managing_ = false;
  Cubit<LifecycleState>* lifecycleHolder_ = nullptr;
  Subscription lifecycleSubscription_;
  std::unique_ptr<StatusBarPresentationBridge> bridge_;
  // The messenger whose lifecycle channel the bridge was made for.
  BinaryMessenger* bridgeMessenger_ = nullptr;
  std::vector<const void*> observed_;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nuvrel::app

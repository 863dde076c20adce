#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/status_bar/status_bar_presentation.h"

namespace nuvrel::app {

class SheetHost;
class ViewScope;

// Who the presentation is for; the bridge starts a new epoch when it changes.
struct StatusBarScope {
  std::optional<QString> userId{};
  quintptr accountIdentity = 0;
  bool withholdsAccountData = false;
  bool operator==(const StatusBarScope&) const = default;
};

// What the surface needs of the status-bar presentation bridge.
class StatusBarPublisher {
 public:
  virtual ~StatusBarPublisher() = default;
  virtual void publish(const ValueMap& presentation, const StatusBarScope& scope) = 0;
  // Ends the presentation (the bridge tells the host when it had begun).
  virtual void close() = 0;
};

struct StatusBarSurfaceDependencies {
  // Reads every holder once, without listening.
  std::function<StatusBarInputs()> read{};
  std::function<StatusBarScope()> scope{};
  // The observed holders' streams, in the fixed order: tunnel control, customer, device, then
  // routing catalogue, activation, secure sign-out, update recovery, app update, and start-up
  // safety when the cold start is gated.
  std::vector<std::function<Subscription(std::function<void()>)>> observe{};
  view::TunnelControlHolder* tunnel = nullptr;
  view::TunnelPageControl* tunnelPage = nullptr;
  view::DeviceNodesHolder* device = nullptr;
  view::UpdateRecoveryHolder* recovery = nullptr;
  // Opens the routing sheet; the future completes when it is gone.
  std::function<Future<void>(RoutingManagementAccess)> openRoutingManagement{};
  std::function<RoutingManagementAccess()> routingAccess{};
};

// Pops the root navigator down to its first route (the root view, below every sheet and
// dialog), asking each route to close through its own close path: a dirty routing sheet asks
// first; false when a route stayed open.
Future<bool> popToFirstRoute(SheetHost& host);

// The invisible surface around the shell: computes the menu-bar presentation, hands it to the
// publisher on every observed state, and runs the host's actions after checking them again.
class ProductStatusBarSurface final : public QWidget {
  Q_OBJECT

 public:
  ProductStatusBarSurface(ViewScope& scope, StatusBarSurfaceDependencies dependencies,
                          QWidget* shell, QWidget* parent = nullptr);
  ~ProductStatusBarSurface() override;

  // The first build that talks to the host hands the bridge in.
  void setPublisher(StatusBarPublisher* publisher);
  void publish();
  // The bridge's action callback: true when the action ran.
  Future<bool> act(const QString& action, const std::optional<QString>& value);
  bool managing() const { return managing_; }

 private:
  ViewScope& scope_;
  StatusBarSurfaceDependencies deps_;
  StatusBarPublisher* publisher_ = nullptr;
  bool managing_ = false;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nuvrel::app

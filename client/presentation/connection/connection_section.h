#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/subscription.h"
#include "client/presentation/connection/connection_access.h"
#include "client/presentation/connection/connection_access_notice.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/shell/product_shell.h"

namespace nuvrel::app {

class TunnelPage;
class ViewScope;

// The account-side facts the section turns into page inputs, read at every rebuild.
struct ConnectionSectionFacts {
  std::vector<view::AssignedServer> assignedServers{};
  bool fullEnabled = false;  // the device summary's fullEnabled
  bool hasUsableProvision = false;
  bool hasNativeEnrollment = false;
  std::optional<view::CustomerUsage> usage{};
  bool usageRefreshing = false;
  bool usageErrorPresent = false;
  bool deviceLoading = false;
  bool nodeSelectionPending = false;
  bool deviceLimitReached = false;
};

// What the composition binds for the connection section; every reader is called on each rebuild.
struct ConnectionSectionDependencies {
  view::TunnelPageControl* tunnelPage = nullptr;
  view::ExtensionSetupControl* extensionSetup = nullptr;
  view::UpdateRecoveryHolder* updateRecovery = nullptr;
  view::DeviceNodesHolder* deviceNodes = nullptr;
  view::GuestNodeCatalogHolder* guestNodes = nullptr;
  view::LatencyMeasure latency{};
  std::function<void()> loadRoutingCatalog{};
  // The thin reader of the scope for the access decision.
  std::function<AccessContext()> accessContext{};
  std::function<ConnectionSectionFacts()> facts{};
  // The customer state's connection access issue, with what its notice reads.
  std::function<std::optional<std::pair<ConnectionAccessIssue, ConnectionAccessNoticeState>>()>
      accessIssue{};
  // Runs a notice action (the holders' retry, restore, node choice, revoked recovery).
  std::function<void(AccessAction action, std::optional<QString> nodeId)> runAccessAction{};
  std::function<void()> refreshCustomer{};
  // The root gate's signed-in bootstrap (the notices' "Try again").
  std::function<void()> retryBootstrap{};
  // Starts the secure sign-out (the connection page offers it once the service refused the
  // session).
  std::function<Future<void>()> startSecureSignOut{};
  // Opens the routing management sheet with the given access.
  std::function<void(RoutingManagementAccess access)> openRoutingManagement{};
  // Streams whose every state rebuilds the section (customer, device, sign-in, ...).
  std::vector<std::function<Subscription(std::function<void()>)>> watch{};
};

// The body of the connection section: the connection page fed from the access decision, or
// the access notice in its place once the tunnel is idle.
class ConnectionSection final : public QWidget {
  Q_OBJECT

 public:
  ConnectionSection(ViewScope& scope, const ConnectionSectionDependencies& dependencies,
                    ShellSectionContext context, QWidget* parent = nullptr);
  ~ConnectionSection() override;

  TunnelPage* page() const { return page_; }
  QWidget* notice() const { return notice_; }
  const ColdStartConnectionAccess& decision() const { return decision_; }

 private:
  enum class PickerKind { none, guest, loginFallback, native };

  void rebuild();
  void showNotice(ConnectionAccessIssue issue, const ConnectionAccessNoticeState& state);
  QWidget* pickerFor(PickerKind kind);
  void requestLogin(ProductLoginPurpose purpose);
  void confirmSignOut();

  ViewScope& scope_;
  const ConnectionSectionDependencies& deps_;
  ShellSectionContext context_;
  ColdStartConnectionAccess decision_;
  TunnelPage* page_ = nullptr;
  QPointer<QWidget> notice_;
  PickerKind pickerKind_ = PickerKind::none;
  QWidget* picker_ = nullptr;
  std::vector<Subscription> subscriptions_;
  bool rebuilding_ = false;
};

// The shell's pages with the connection section plugged in; the other pages come from `rest`.
class ConnectionPageFactory final : public PageFactory {
 public:
  ConnectionPageFactory(PageFactory& rest, ConnectionSectionDependencies dependencies)
      : rest_(rest), deps_(std::move(dependencies)) {}

  QWidget* createSection(ProductSection section, ViewScope& scope,
                         const ShellSectionContext& context, QWidget* parent) override;
  QWidget* createSignInPage(ViewScope& scope, QWidget* parent) override {
    return rest_.createSignInPage(scope, parent);
  }
  void openSettingsSheet(ViewScope& scope) override { rest_.openSettingsSheet(scope); }

  const ConnectionSectionDependencies& dependencies() const { return deps_; }

 private:
  PageFactory& rest_;
  ConnectionSectionDependencies deps_;
};

// The decision as the shell's post-sign-in continuation reads it (without watching).
ColdStartAccessDecision shellAccessDecision(const ColdStartConnectionAccess& access);
std::function<ColdStartAccessDecision()> shellAccessDecisionReader(
    std::function<AccessContext()> read, std::function<AppLocalizations()> catalogue);

}  // namespace nuvrel::app

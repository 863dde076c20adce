/*
 * Keeps the connection screen in step with tunnel, account and device state. A state change,
 * watched stream or catalogue change triggers a full rebuild, which reads the current facts and
 * then either shows an access notice or passes new inputs to a tunnel page that is created once
 * and afterwards only updated, shown or hidden. User actions travel back through callbacks placed
 * in those inputs. The factory creates the section for scopes with a tunnel control and lends it
 * the dependencies by reference, so the factory must outlive its sections.
 */
#include "client/presentation/connection/connection_section.h"

#include <QVBoxLayout>

#include "client/presentation/connection/node_pickers.h"
#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/connection/tunnel_page.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

// A placeholder page control for a scope without one: no native runtime, no duration.
class NoTunnelPageControl final : public view::TunnelPageControl {
 public:
  Future<void> selectRoutingMode(TunnelRoutingMode, bool) override { return Future<void>::ready(); }
  bool hasNativeRuntime() const override { return false; }
  std::optional<std::chrono::seconds> connectionDuration() const override { return std::nullopt; }
};

// One shared instance, built on first use and kept until the program ends, so a page can hold the
// reference without owning it.
NoTunnelPageControl& noTunnelPageControl() {
  static NoTunnelPageControl control;
  return control;
}

// A scope without a tunnel control counts as idle. Otherwise all three conditions must hold: a
// disconnected tunnel that is still busy, or observing an existing connection, is not idle.
bool tunnelIdle(const ViewScope& scope) {
  auto* tunnel = scope.holders().tunnelControl;
  if (!tunnel) return true;
  const view::TunnelControlState state = tunnel->state();
  return state.status == TunnelStatus::disconnected && !state.isBusy &&
         !state.isObservingExistingConnection;
}

}  // namespace

// `dependencies` is kept as a reference and must outlive the section, while `context` is copied
// and keeps its construction-time values.
ConnectionSection::ConnectionSection(ViewScope& scope,
                                     const ConnectionSectionDependencies& dependencies,
                                     ShellSectionContext context, QWidget* parent)
    : QWidget(parent), scope_(scope), deps_(dependencies), context_(context) {
  setObjectName(QStringLiteral("connection-section"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto& holders = scope_.holders();
  // Runs the rebuild within the watcher's own call; nothing is queued.
  auto rebuildSoon = [this] { rebuild(); };
  if (holders.tunnelControl) {
    subscriptions_.push_back(holders.tunnelControl->stream([this](const auto&) { rebuild(); }));
  }
  if (holders.activation) {
    subscriptions_.push_back(holders.activation->stream([this](const auto&) { rebuild(); }));
  }
  if (holders.startupSafety) {
    subscriptions_.push_back(holders.startupSafety->stream([this](const auto&) { rebuild(); }));
  }
  if (holders.secureSignOut) {
    subscriptions_.push_back(holders.secureSignOut->stream([this](const auto&) { rebuild(); }));
  }
  if (holders.customer) {
    subscriptions_.push_back(holders.customer->stream([this](const auto&) { rebuild(); }));
  }
  if (holders.device) {
    subscriptions_.push_back(holders.device->stream([this](const auto&) { rebuild(); }));
  }
  for (const auto& watch : deps_.watch) subscriptions_.push_back(watch(rebuildSoon));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
  // Builds the first content directly, so it does not depend on a stream delivering a state.
  rebuild();
}

// The callbacks capture `this`, so the subscriptions are dropped while the members and child
// widgets they use still exist.
ConnectionSection::~ConnectionSection() { subscriptions_.clear(); }

void ConnectionSection::requestLogin(ProductLoginPurpose purpose) {
  if (scope_.loginRequester()) scope_.loginRequester()(purpose);
}

// Sign-out needs a sheet host, a starter and a sign-out state that is not blocking; otherwise the
// request ends without a dialog. The `blocked` check captures the holder pointer rather than
// `this`, which lets it run again after the dialog closes.
void ConnectionSection::confirmSignOut() {
  SheetHost* host = scope_.sheetHost();
  const auto blocked = [signOut = scope_.holders().secureSignOut] {
    return signOut != nullptr && signOut->state().isBlocking();
  };
  if (!host || !deps_.startSecureSignOut || blocked()) return;
  const AppLocalizations c = scope_.appStrings();
  auto* dialog = new ConfirmDialog(
      *host, {c.ui(MessageId::confirmSignOutTitle), c.ui(MessageId::confirmSignOutBody),
              c.ui(MessageId::cancel), c.ui(MessageId::signOut), true});
  dialog->open();
  // The continuation uses only its own copies, so it does not touch the section, which may be gone
  // when the answer comes. Failure is tested before get(), and both a dismissed dialog (no value)
  // and an explicit false end here.
  dialog->result().then(
      [start = deps_.startSecureSignOut, blocked](const Future<std::optional<bool>>& done) {
        // The state may have changed while the dialog was open.
        if (done.hasFailure() || done.get() != true || blocked()) return;
        (void)start();
      });
}

// Caches one picker: repeated rebuilds with the same kind return the same widget, so it is not
// recreated on each state change. The guest and native cases dereference their holders unchecked;
// rebuild() picks those kinds only when the holder is set, and the factory has already checked the
// tunnel control.
QWidget* ConnectionSection::pickerFor(PickerKind kind) {
  if (kind == pickerKind_) return picker_;
  pickerKind_ = kind;
  picker_ = nullptr;
  auto* tunnel = scope_.holders().tunnelControl;
  switch (kind) {
    case PickerKind::none:
      break;
    case PickerKind::guest:
      picker_ = new GuestNodePicker(scope_, *deps_.guestNodes, *tunnel);
      break;
    case PickerKind::loginFallback: {
      // Created without a parent; it reaches the page as the `nodePicker` input, like the other
      // pickers.
      auto* button = makeButton(ButtonVariant::outlined,
                                QStringLiteral("guest-node-picker-login-fallback"), nullptr);
      button->setText(scope_.appStrings().pick(InlineText::logInToChooseAServer));
      button->setIcon(screenIcon(ScreenIcon::location, appleLightTheme().primary, 18));
      button->setFixedWidth(240);
      button->setMinimumHeight(44);
      connect(button, &QPushButton::clicked, this,
              [this] { requestLogin(ProductLoginPurpose::account); });
      picker_ = button;
      break;
    }
    case PickerKind::native:
      picker_ = new NativeNodePicker(scope_, *deps_.deviceNodes, *tunnel, deps_.updateRecovery,
                                     deps_.latency);
      break;
  }
  return picker_;
}

void ConnectionSection::showNotice(ConnectionAccessIssue issue,
                                   const ConnectionAccessNoticeState& state) {
  // The old notice is hidden at once but deleted later, because this rebuild may have been set off
  // by that notice's own button, whose handler is then still running.
  if (notice_) {
    notice_->hide();
    notice_->deleteLater();
  }
  notice_ = new ConnectionAccessNotice(
      scope_.appStrings(), issue, state, [this] { requestLogin(ProductLoginPurpose::account); },
      [this] {
        // The bootstrap retry takes precedence over the customer refresh; with neither bound, the
        // button does nothing.
        if (deps_.retryBootstrap) {
          deps_.retryBootstrap();
        } else if (deps_.refreshCustomer) {
          deps_.refreshCustomer();
        }
      },
      QTimeZone::systemTimeZone(), this);
  layout()->addWidget(notice_);
  // Hidden rather than destroyed, so the same page returns when the issue clears.
  if (page_) page_->hide();
}

void ConnectionSection::rebuild() {
  // Reading state or updating the page may trigger another rebuild. Such a nested call is dropped,
  // so both exits below must reset the flag or the section would stop updating.
  if (rebuilding_) return;
  rebuilding_ = true;
  const AppLocalizations catalogue = scope_.appStrings();
  // Without cold-start gating or a context reader the decision stays all clear, and nothing is
  // withheld.
  decision_ = ColdStartConnectionAccess::allClear();
  if (context_.coldStartGated && deps_.accessContext) {
    AccessContext read = deps_.accessContext();
    // The pending flag from the shell's context overrides whatever the reader returned.
    read.accountBootstrapPending = context_.accountBootstrapPending;
    decision_ = ColdStartConnectionAccess::fromContext(read, catalogue);
  }
  const ConnectionSectionFacts facts = deps_.facts ? deps_.facts() : ConnectionSectionFacts{};
  auto issue = deps_.accessIssue ? deps_.accessIssue() : std::nullopt;
  // The notice replaces the page only when account data may be shown and the tunnel is idle. With
  // a connected tunnel the same issue leaves the page, and its tunnel controls, on screen.
  if (issue && !decision_.withholdsAccountData && tunnelIdle(scope_)) {
    showNotice(issue->first, issue->second);
    rebuilding_ = false;
    return;
  }
  if (notice_) {
    notice_->hide();
    notice_->deleteLater();
    // Cleared now because the deletion is deferred; notice() would otherwise still return the old
    // widget.
    notice_ = nullptr;
  }

  const bool withholds = decision_.withholdsAccountData;
  PickerKind kind = PickerKind::none;
  // Signed out is tested first, so native enrollment cannot bring up the native picker then. For
  // example, signed out with no guest holder gives the login fallback; signed in but withheld
  // gives no picker.
  if (decision_.signedOut) {
    kind = deps_.guestNodes ? PickerKind::guest : PickerKind::loginFallback;
  } else if (!withholds && facts.hasNativeEnrollment && deps_.deviceNodes) {
    kind = PickerKind::native;
  }
  const bool signedIn =
      scope_.holders().activation && scope_.holders().activation->state().signedIn;
  const RoutingManagementAccess routingAccess =
      routingManagementAccess(scope_.holders().activation != nullptr, signedIn);
  // While data is withheld, the routing catalogue, usage and servers are blanked. A signed-out
  // page still shows the usage area, without figures if they are withheld. Syncing is settled in
  // order: signed out or an error notice gives false, then pending access gives true, then device
  // loading decides. An empty function means that the action is not offered.
  TunnelPageInputs inputs{
      .routingCatalog = withholds ? nullptr : scope_.holders().routingCatalog,
      .loadRoutingCatalog = deps_.loadRoutingCatalog,
      .nodePicker = pickerFor(kind),
      .onManageRouting =
          [this, routingAccess] {
            if (deps_.openRoutingManagement) deps_.openRoutingManagement(routingAccess);
          },
      .usage = withholds ? std::nullopt : facts.usage,
      .usageKnown = !withholds && facts.usage.has_value(),
      .fullModeAllowed = facts.hasUsableProvision && facts.fullEnabled,
      .assignedServers = withholds ? std::vector<view::AssignedServer>{} : facts.assignedServers,
      .detailsSyncing = decision_.signedOut || decision_.noticeIsError ? false
                        : decision_.accessPending                      ? true
                                                                       : facts.deviceLoading,
      .onOpenUsage = [this] { requestLogin(ProductLoginPurpose::account); },
      .showUsage = decision_.signedOut || !withholds,
      .usageRefreshing = !withholds && facts.usageRefreshing,
      .usageFailed = !withholds && facts.usageErrorPresent,
      .signedOut = decision_.signedOut,
      .onSignIn = decision_.signedOut ? std::function<void()>(
                                            [this] { requestLogin(ProductLoginPurpose::connect); })
                                      : std::function<void()>(),
      .onSignOut = decision_.signedOut || !deps_.startSecureSignOut
                       ? std::function<void()>()
                       : std::function<void()>([this] { confirmSignOut(); }),
      .accessPending = decision_.accessPending,
      .nodeSelectionPending = facts.nodeSelectionPending,
      .deviceLimitReached = facts.deviceLimitReached,
      .noticeText = decision_.noticeText,
      .noticeIsError = decision_.noticeIsError,
      .noticeInProgress = decision_.noticeInProgress,
      .onNoticeAction =
          decision_.action == AccessAction::none
              ? std::function<void()>()
              : std::function<void()>(
                    [this, action = decision_.action, node = decision_.actionNodeId] {
                      // Action and node were copied when the inputs were built, so a later
                      // decision cannot change what this button does. A bootstrap retry without
                      // its own callback falls through to the general runner.
                      if (action == AccessAction::openAccountSection) {
                        if (auto* shell = scope_.holders().productShell) {
                          shell->select(ProductSection::account);
                        }
                      } else if (action == AccessAction::retryBootstrap && deps_.retryBootstrap) {
                        deps_.retryBootstrap();
                      } else if (deps_.runAccessAction) {
                        deps_.runAccessAction(action, node);
                      }
                    }),
      .noticeActionLabel = decision_.noticeActionLabel};
  // If the first rebuild shows a notice, the page does not exist yet and page() returns null until
  // a rebuild gets this far.
  if (!page_) {
    auto* tunnel = scope_.holders().tunnelControl;
    page_ = new TunnelPage(scope_, *tunnel,
                           deps_.tunnelPage ? *deps_.tunnelPage : noTunnelPageControl(),
                           deps_.extensionSetup, deps_.updateRecovery, std::move(inputs), this);
    layout()->addWidget(page_);
  } else {
    page_->setInputs(std::move(inputs));
  }
  page_->show();
  rebuilding_ = false;
}

QWidget* ConnectionPageFactory::createSection(ProductSection section, ViewScope& scope,
                                              const ShellSectionContext& context, QWidget* parent) {
  // This check is what guarantees a non-null tunnel control to the section; a connection section
  // without one goes to the fallback factory.
  if (section != ProductSection::connection || !scope.holders().tunnelControl) {
    return rest_.createSection(section, scope, context, parent);
  }
  return new ConnectionSection(scope, deps_, context, parent);
}

ColdStartAccessDecision shellAccessDecision(const ColdStartConnectionAccess& access) {
  return ColdStartAccessDecision{.signedOut = access.signedOut,
                                 .accessPending = access.accessPending,
                                 .withholdsAccountData = access.withholdsAccountData,
                                 .hasNoticeText = access.noticeText.has_value()};
}

// The returned reader computes a fresh decision on each call. An empty `catalogue` falls back to
// English texts, but `read` is called unchecked and must be set.
std::function<ColdStartAccessDecision()> shellAccessDecisionReader(
    std::function<AccessContext()> read, std::function<AppLocalizations()> catalogue) {
  return [read = std::move(read), catalogue = std::move(catalogue)] {
    return shellAccessDecision(ColdStartConnectionAccess::fromContext(
        read(), catalogue ? catalogue() : AppLocalizationsEn()));
  };
}

}  // namespace nuvrel::app

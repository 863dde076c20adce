#include "client/presentation/status_bar/product_status_bar_surface.h"

#include <QVBoxLayout>

#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {
namespace {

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

void popNext(QPointer<SheetHost> host, std::shared_ptr<Completer<bool>> done) {
  if (!host || host->depth() == 0) {
    done->complete(true);
    return;
  }
  QWidget* top = host->top();
  if (auto* sheet = top->findChild<RoutingManagementSheet*>()) {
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

ProductStatusBarSurface::ProductStatusBarSurface(ViewScope& scope,
                                                 StatusBarSurfaceDependencies dependencies,
                                                 QWidget* shell, QWidget* parent)
    : QWidget(parent), scope_(scope), deps_(std::move(dependencies)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (shell) layout->addWidget(shell);
}

ProductStatusBarSurface::~ProductStatusBarSurface() {
  *alive_ = false;
  subscriptions_.clear();
  if (publisher_) publisher_->close();
}

void ProductStatusBarSurface::setPublisher(StatusBarPublisher* publisher) {
  publisher_ = publisher;
  subscriptions_.clear();
  if (publisher_) {
    for (const auto& observe : deps_.observe)
      subscriptions_.push_back(observe([this] { publish(); }));
  }
  publish();
}

void ProductStatusBarSurface::publish() {
  if (!publisher_ || !deps_.read) return;
  const StatusBarProductState state = readStatusBar(deps_.read(), scope_.appStrings());
  publisher_->publish(state.map, deps_.scope ? deps_.scope() : StatusBarScope{});
}

Future<bool> ProductStatusBarSurface::act(const QString& action,
                                          const std::optional<QString>& value) {
  if (!deps_.read || !deps_.tunnel) return Future<bool>::ready(false);
  const StatusBarInputs in = deps_.read();
  const StatusBarProductState fresh = readStatusBar(in, scope_.appStrings());
  std::weak_ptr<bool> alive = alive_;
  switch (checkStatusBarAction(fresh, in, action, value, managing_)) {
    case StatusBarEffect::refused:
      return Future<bool>::ready(false);
    case StatusBarEffect::cancelUpdateRecovery:
      return deps_.recovery ? ran(deps_.recovery->cancel()) : Future<bool>::ready(false);
    case StatusBarEffect::disconnect:
      return ran(deps_.tunnel->disconnect(true));
    case StatusBarEffect::signInToConnect:
      if (scope_.loginRequester()) scope_.loginRequester()(ProductLoginPurpose::connect);
      return Future<bool>::ready(true);
    case StatusBarEffect::continueExtensionSetup:
      return ran(deps_.tunnel->continueExtensionSetup());
    case StatusBarEffect::refreshExtensionStatus:
      return ran(deps_.tunnel->refreshExtensionStatus(false));
    case StatusBarEffect::connect:
      return ran(deps_.tunnel->connect());
    case StatusBarEffect::selectModeAi:
    case StatusBarEffect::selectModeFull:
      if (!deps_.tunnelPage) return Future<bool>::ready(false);
      return ran(deps_.tunnelPage->selectRoutingMode(
          checkStatusBarAction(fresh, in, action, value, managing_) ==
                  StatusBarEffect::selectModeFull
              ? TunnelRoutingMode::full
              : TunnelRoutingMode::ai,
          true));
    case StatusBarEffect::selectNode:
      if (!deps_.device) return Future<bool>::ready(false);
      deps_.device->selectNode(*value);
      return Future<bool>::ready(true);
    case StatusBarEffect::openUsage:
    case StatusBarEffect::manageRouting:
      break;
  }
  const bool manage = action == QLatin1String("manage");
  SheetHost* host = scope_.sheetHost();
  if (!host) return Future<bool>::ready(false);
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
      const RoutingManagementAccess access =
          deps_.routingAccess ? deps_.routingAccess() : RoutingManagementAccess::browseOnly;
      Future<void> closed =
          deps_.openRoutingManagement ? deps_.openRoutingManagement(access) : Future<void>::ready();
      closed.then([this, alive](const Future<void>&) {
        const auto still = alive.lock();
        if (still && *still) managing_ = false;
      });
      done->complete(true);
    } catch (...) {
      managing_ = false;
      done->fail(std::current_exception());
    }
  });
  return done->future();
}

}  // namespace nuvrel::app

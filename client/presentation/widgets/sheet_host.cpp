/*
 * Stacks modal routes over a root widget, the last one on top, each a content widget above its own
 * barrier. present() pushes a route, places it and moves focus in; close() takes it out, hides it,
 * schedules its deletion and completes its future. A barrier click, Escape and a long enough drag
 * go through dismiss(), where the content can refuse, while close() does not ask. One event filter
 * serves three kinds of watched object: the root for resizes, the application for focus while a
 * route is open, and each content for Enter and drags.
 */
#include "client/presentation/widgets/sheet_host.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <algorithm>

#include "client/presentation/widgets/accessibility.h"

namespace nuvrel::app {
namespace {

// The dimmed area under a route; a click on it is reported to the host.
class Barrier final : public QWidget {
 public:
  Barrier(QWidget* parent, std::function<void(QWidget*)> onClick)
      : QWidget(parent), onClick_(std::move(onClick)) {
    setObjectName(QStringLiteral("sheet-barrier"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * SheetHost::kBarrierOpacity)));
  }
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    // The callback may close this route; the barrier then goes by deleteLater(), so it still
    // exists when the call returns.
    onClick_(this);
  }

 private:
  std::function<void(QWidget*)> onClick_;
};

// A control of the sheet's frame rather than of its body.
bool isSheetChrome(const QWidget* widget, const QWidget* content) {
  // Goes up through the parents, so a button inside a marked widget counts as well; a mark on the
  // content itself is not looked at.
  for (const QWidget* w = widget; w && w != content; w = w->parentWidget()) {
    if (w->property(SheetHost::kChromeProperty).toBool()) return true;
  }
  return false;
}

// Rows a drag must start in, from the top of a sheet.
constexpr int kDragZone = 32;

}  // namespace

SheetHost::SheetHost(QWidget* root) : QWidget(root), escape_(new QShortcut(root)) {
  setObjectName(QStringLiteral("sheet-host"));
  setGeometry(root->rect());
  root->installEventFilter(this);
  escape_->setKey(QKeySequence(Qt::Key_Escape));
  escape_->setContext(Qt::WindowShortcut);
  connect(escape_, &QShortcut::activated, this, &SheetHost::onEscape);
  hide();
}

SheetHost::~SheetHost() {
  qApp->removeEventFilter(this);
  // Whoever still waits for a result gets an empty one rather than none.
  for (Route& route : routes_) route.done.complete(QVariant());
}

Future<QVariant> SheetHost::present(QWidget* content, SheetOptions options) {
  Route route;
  route.content = content;
  route.options = options;
  route.previousFocus = QApplication::focusWidget();
  route.barrier = new Barrier(this, [this](QWidget* barrier) { onBarrierClicked(barrier); });
  // Every route is a dialog to assistive tools, named by its title.
  if (!content->property("accessibleRole").isValid())
    setAccessibleRole(content, QAccessible::Dialog);
  if (content->accessibleName().isEmpty()) {
    if (auto* title = content->findChild<QLabel*>(QStringLiteral("product-sheet-title"))) {
      content->setAccessibleName(title->text());
    }
  }
  // The host becomes the owner. setParent() also hides the widget, hence the show() below.
  content->setParent(this);
  content->installEventFilter(this);
  // Taken before the route, and its completer with it, is moved into the stack.
  Future<QVariant> result = route.done.future();
  routes_.push_back(std::move(route));
  // The application-wide filter goes in with the first route and out with the last, in close().
  if (routes_.size() == 1) qApp->installEventFilter(this);
  setGeometry(parentWidget()->rect());
  show();
  raise();
  routes_.back().barrier->show();
  routes_.back().barrier->raise();
  content->show();
  content->raise();
  layoutRoutes();
  focusInto(content);
  Q_EMIT routesChanged();
  return result;
}

bool SheetHost::close(QWidget* content, QVariant result) {
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [content](const Route& r) { return r.content == content; });
  if (it == routes_.end()) return false;
  // Out of the stack before anything else runs: hide() reaches the content's hideEvent(), where
  // ConfirmDialog asks isOpen(), and whoever gets the result may open or close routes.
  Route route = std::move(*it);
  routes_.erase(it);
  if (route.barrier) route.barrier->deleteLater();
  if (route.content) {
    route.content->removeEventFilter(this);
    route.content->hide();
    // Deferred, as the call can come from a handler of the content's own button.
    route.content->deleteLater();
  }
  if (routes_.empty()) {
    qApp->removeEventFilter(this);
    hide();
  }
  // Focus goes back where it was once this event is done, if that control is still there.
  QPointer<QWidget> previous = route.previousFocus;
  // The stack is read when the timer fires, so a route opened meanwhile keeps the fallback from
  // running.
  QTimer::singleShot(0, this, [this, previous] {
    if (previous && previous->isVisible()) {
      focusWhenAble(previous);
    } else if (routes_.empty() && focusFallback_) {
      focusFallback_();
    }
  });
  route.done.complete(std::move(result));
  Q_EMIT routesChanged();
  return true;
}

bool SheetHost::isTop(const QWidget* content) const {
  return !routes_.empty() && routes_.back().content == content;
}

bool SheetHost::isOpen(const QWidget* content) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [content](const Route& r) { return r.content == content; });
}

void SheetHost::popToFirst() {
  while (routes_.size() > 1) close(routes_.back().content);
}

QWidget* SheetHost::top() const {
  return routes_.empty() ? nullptr : routes_.back().content.data();
}

QRect SheetHost::contentGeometry(const QWidget* content) const {
  for (const Route& route : routes_) {
    if (route.content == content) return route.content->geometry();
  }
  return {};
}

void SheetHost::layoutRoutes() {
  for (Route& route : routes_) layoutRoute(route);
}

void SheetHost::layoutRoute(Route& route) {
  if (!route.content) return;
  if (route.barrier) route.barrier->setGeometry(rect());
  const int available = height();
  if (route.options.centered) {
    // The hint is raised to at least 280, but the margin of 24 a side wins: a host 300 wide gives
    // 252. Width comes first because wrapped text needs it to tell its height.
    const int width =
        std::min({kMaxWidth, std::max(280, route.content->sizeHint().width()), this->width() - 48});
    const int hinted = route.content->hasHeightForWidth() ? route.content->heightForWidth(width)
                                                          : route.content->sizeHint().height();
    const int h = std::min({kMaxHeight, available - 48, hinted});
    route.content->setGeometry((this->width() - width) / 2, (available - h) / 2, width, h);
    return;
  }
  const int width = std::min(kMaxWidth, this->width());
  int h = 0;
  if (auto* sized = dynamic_cast<SheetContent*>(route.content.data())) {
    h = sized->sheetHeight(available);
  } else {
    h = route.content->sizeHint().height();
  }
  h = std::min({h, kMaxHeight, available});
  // A sheet stands on the bottom edge: 600 high in a host of 800 it starts at 200, and a
  // dragOffset of 50 moves it to 250 at the same height.
  route.content->setGeometry((this->width() - width) / 2, available - h + route.dragOffset, width,
                             h);
}

void SheetHost::onBarrierClicked(QWidget* barrier) {
  if (routes_.empty() || routes_.back().barrier != barrier) return;
  if (!routes_.back().options.dismissible) return;
  dismiss(routes_.back().content);
}

void SheetHost::onEscape() {
  if (!routes_.empty()) {
    // options.dismissible is not asked here; only the content's allowDismiss() can keep the route
    // open.
    dismiss(routes_.back().content);
    return;
  }
  if (escapeFallback_) escapeFallback_();
}

void SheetHost::dismiss(QWidget* content) {
  // The content may close its route itself while it is asked.
  QPointer<QWidget> guard(content);
  if (auto* sheet = dynamic_cast<SheetContent*>(content); sheet && !sheet->allowDismiss()) return;
  if (guard) close(guard);
}

SheetHost::Route* SheetHost::routeOf(const QObject* object) {
  for (Route& route : routes_) {
    if (route.content == object) return &route;
  }
  return nullptr;
}

void SheetHost::focusInto(QWidget* content) {
  // Tab follows the visual order, and the first control of the body takes focus: the frame's
  // own controls (close, language) only when the body has none.
  orderTabsVisually(content);
  QWidget* first = nullptr;
  QWidget* chrome = nullptr;
  QWidget* next = content;
  // The focus chain is a ring through the whole window, so the loop ends back at content, and
  // widgets outside it are passed over. Scroll areas can accept Tab focus too and are skipped in
  // favour of the controls.
  do {
    next = next->nextInFocusChain();
    if (next != content && content->isAncestorOf(next) && next->isVisibleTo(content) &&
        next->isEnabled() && (next->focusPolicy() & Qt::TabFocus) &&
        qobject_cast<QAbstractScrollArea*>(next) == nullptr) {
      if (!isSheetChrome(next, content)) {
        first = next;
        break;
      }
      if (!chrome) chrome = next;
    }
  } while (next && next != content);
  if (!first) first = chrome;
  if (first) {
    first->setFocus(Qt::TabFocusReason);
    return;
  }
  content->setFocus(Qt::OtherFocusReason);
}

bool SheetHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    layoutRoutes();
    return false;
  }
  if (routes_.empty()) return false;
  // Focus stays inside the top route (menus and tooltips are windows of their own).
  if (event->type() == QEvent::FocusIn) {
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* top = routes_.back().content;
    if (widget && top && widget->window() == window() && widget != top &&
        !top->isAncestorOf(widget)) {
      // Deferred until the current focus change is over; by then another route may be on top,
      // which isTop() checks.
      QTimer::singleShot(0, this, [this, guard = QPointer<QWidget>(top)] {
        if (guard && isTop(guard)) focusInto(guard);
      });
    }
    return false;
  }
  Route* route = routeOf(watched);
  // Enter that no control inside took presses the route's default button, as in a dialog.
  if (route && route == &routes_.back() && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the keypad carries KeypadModifier, which is masked out; with Ctrl, Shift or Alt the
    // key is left alone.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      for (QPushButton* button : route->content->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisible() && button->isEnabled()) {
          button->click();
          return true;
        }
      }
    }
    return false;
  }
  if (!route || !route->options.draggable || route != &routes_.back()) return false;
  auto* mouse = dynamic_cast<QMouseEvent*>(event);
  if (!mouse) return false;
  if (event->type() == QEvent::MouseButtonPress && mouse->position().y() < kDragZone) {
    // Global coordinates, because the sheet moves under the pointer and local ones would shift
    // with it. A start of -1 means no drag. From a start of 300, a pointer at 380 gives an offset
    // of 80 and one at 250 gives 0.
    route->dragStart = qRound(mouse->globalPosition().y());
    return true;
  }
  if (event->type() == QEvent::MouseMove && route->dragStart >= 0) {
    route->dragOffset = std::max(0, qRound(mouse->globalPosition().y()) - route->dragStart);
    layoutRoute(*route);
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && route->dragStart >= 0) {
    // Read before the offset is cleared. A sheet 600 high must have moved more than 150: at 150 it
    // stays, at 151 dismiss() is called.
    const bool farEnough = route->dragOffset > route->content->height() / 4;
    route->dragStart = -1;
    route->dragOffset = 0;
    // Back in place first: the content may keep its route open.
    layoutRoute(*route);
    // This can remove the route, so `route` must not be used after it.
    if (farEnough) dismiss(route->content);
    return true;
  }
  return false;
}

}  // namespace nuvrel::app

#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <vector>

#include "base/async/future.h"

class QShortcut;

namespace nuvrel::app {

// Content that decides its own height from the height available to it.
class SheetContent {
 public:
  virtual ~SheetContent() = default;
  virtual int sheetHeight(int available) const = 0;
  // Asked before a tap on the barrier, a drag or Escape closes the route. False keeps it open:
  // the content may ask first and close the route itself later (SheetHost::close).
  virtual bool allowDismiss() { return true; }
};

struct SheetOptions {
  bool dismissible = true;  // a click on the barrier closes it
  bool draggable = true;    // dragging it down closes it
  bool centered = false;    // a dialog in the middle instead of a bottom sheet
};

// The modal routes of the window: bottom sheets and dialogs stacked over the root view, each
// over a black barrier at 54 %, at most 640 wide and 960 high. Keyboard focus stays inside the
// top route; Escape closes it (or runs the fallback when none is open). Presenting never
// blocks: the result arrives through the returned future.
class SheetHost final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 640;
  static constexpr int kMaxHeight = 960;
  static constexpr double kBarrierOpacity = 0.54;
  // Set true on a route's frame controls (close, language): opening focuses the body first.
  static constexpr const char* kChromeProperty = "sheetChrome";

  explicit SheetHost(QWidget* root);
  ~SheetHost() override;

  // Takes ownership of `content`. The future completes with the value given to close(), or an
  // invalid QVariant when the route closes without one (barrier, drag, Escape, pop).
  Future<QVariant> present(QWidget* content, SheetOptions options = {});
  // Closes the route of `content`; false when it is not open.
  bool close(QWidget* content, QVariant result = {});
  bool isTop(const QWidget* content) const;
  bool isOpen(const QWidget* content) const;
  // Closes every route above the first.
  void popToFirst();
  int depth() const { return static_cast<int>(routes_.size()); }
  QWidget* top() const;

  // What Escape does while no route is open.
  void setEscapeFallback(std::function<void()> fallback) { escapeFallback_ = std::move(fallback); }
  // Runs when the last route closes and the control that had the focus before it is gone.
  void setFocusFallback(std::function<void()> fallback) { focusFallback_ = std::move(fallback); }

  // Geometry of a route's content in this host, for tests and the frame.
  QRect contentGeometry(const QWidget* content) const;

 Q_SIGNALS:
  void routesChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Route {
    QPointer<QWidget> content;
    QPointer<QWidget> barrier;
    SheetOptions options;
    Completer<QVariant> done;
    QPointer<QWidget> previousFocus;
    int dragOffset = 0;
    int dragStart = -1;
  };

  void layoutRoutes();
  void layoutRoute(Route& route);
  void onBarrierClicked(QWidget* barrier);
  void onEscape();
  // Closes the route of `content` unless the content keeps it open.
  void dismiss(QWidget* content);
  Route* routeOf(const QObject* object);
  void focusInto(QWidget* content);

  std::vector<Route> routes_;
  std::function<void()> escapeFallback_;
  std::function<void()> focusFallback_;
  QShortcut* escape_;
};

}  // namespace nuvrel::app

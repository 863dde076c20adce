#pragma once

#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/presentation/connection/connection_access.h"
#include "client/presentation/routing/routing_catalog_card.h"
#include "client/presentation/scope/holders.h"

class QLabel;

namespace nuvrel::app {

class ViewScope;

// The routing catalogue holder as the sheet uses it.
struct RoutingCatalogSheetState {
  RoutingCatalogCardState card{};
  QSet<QString> enabledPackIds{};
  bool operator==(const RoutingCatalogSheetState&) const = default;
};

class RoutingCatalogSheetHolder : public view::Holder<RoutingCatalogSheetState> {
 public:
  virtual Future<void> load() = 0;
  // True when the selection was stored.
  virtual Future<bool> save(QSet<QString> packIds) = 0;
};

enum class RoutingManagementHeaderAction { close, back };

// The local draft of the routing selection over the catalogue card, saved through the holder.
// Every way of closing goes through requestClose(), which asks before unsaved changes are lost.
class RoutingManagementSheet final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDragToClose = 72;
  static constexpr int kFooterWrapWidth = 520;

  RoutingManagementSheet(ViewScope& scope, RoutingCatalogSheetHolder& catalog,
                         view::TunnelControlHolder& tunnel, RoutingManagementAccess access,
                         RoutingManagementHeaderAction header,
                         std::function<void()> closeAction = {}, QWidget* parent = nullptr);
  ~RoutingManagementSheet() override;

  bool dirty() const { return draft_ != initial_; }
  bool saving() const { return saving_; }
  const QSet<QString>& draft() const { return draft_; }
  // Closes when nothing is lost, or after the discard question; the future says whether it
  // closed (false: the user kept editing, or a save or the question was running).
  Future<bool> requestClose();
  void save();
  // Accumulates a downward drag of the header; beyond 72 pixels the sheet asks to close.
  void dragHeader(int dy);
  void endDrag();
  bool footerOnOneLine() const;

 Q_SIGNALS:
  void finished();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onState();
  void reset();
  bool editableNow() const;
  void refresh();
  void finish();
  void layoutFooter();

  ViewScope& scope_;
  RoutingCatalogSheetHolder& catalog_;
  view::TunnelControlHolder& tunnel_;
  RoutingManagementAccess access_;
  RoutingManagementHeaderAction header_;
  std::function<void()> closeAction_;
  QSet<QString> draft_;
  QSet<QString> initial_;
  bool saving_ = false;
  bool confirming_ = false;
  bool finishing_ = false;
  int drag_ = 0;
  int dragStartY_ = -1;
  RoutingCatalogCard* card_;
  QWidget* headerBar_;
  QToolButton* headerButtonTool_ = nullptr;
  QWidget* footer_;
  QLabel* footerText_;
  QPushButton* reload_;
  QPushButton* save_;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Shows the sheet over the root view (97 % of the height, at most 960, top corners 28); the
// future completes when it is gone. Nothing happens without a catalogue holder.
Future<void> showRoutingManagementSheet(ViewScope& scope, RoutingCatalogSheetHolder* catalog,
                                        view::TunnelControlHolder& tunnel,
                                        RoutingManagementAccess access);

}  // namespace nuvrel::app

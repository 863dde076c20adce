#pragma once

#include <QAction>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "base/async/scheduler.h"
#include "base/value.h"
#include "host/platform/desktop/status_item.h"
#include "host/shell/status_bar_popover_presentation.h"

class QButtonGroup;
class QComboBox;
class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;

namespace nuvrel::host {

// The menu-bar popover and the status item's context menu: shows what the UI application
// published, judged by the presentation state, and sends the chosen action back. Decides
// nothing itself. Main thread only; an action's completion may come from any thread.
class StatusBarPopoverController final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kWidth = 380;
  static constexpr int kHeight = 400;
  static constexpr int kUsageColumnWidth = 142;
  static constexpr double kDisabledPrimaryOpacity = 0.55;
  // A press that closed the popover on the icon eats the icon's own click that follows.
  static constexpr std::chrono::milliseconds kReopenGuard{500};

  using ActionHook = std::function<void(ValueMap payload, std::function<void()> completion)>;
  using Hook = std::function<void()>;

  explicit StatusBarPopoverController(QString displayName,
                                      const Scheduler& clock = Scheduler::defaultScheduler());
  ~StatusBarPopoverController() override;

  StatusBarPopoverPresentation& presentation() { return presentation_; }
  const QString& displayName() const { return displayName_; }

  // Must call its completion once in every outcome, on any thread.
  ActionHook onAction;
  Hook onOpen;
  Hook onQuit;
  Hook onWillOpen;

  // Clicks of the item: a plain click toggles the popover, a right click or a Ctrl-click
  // shows the context menu, which the tray is also given to show itself.
  void attach(StatusItem& item);
  void handleClick(bool controlHeld);
  void togglePopover();
  // `popUp`: we show the menu ourselves, below the icon; otherwise the tray does.
  void showContextMenu(bool popUp);

  void render();
  void send(const QString& action, const std::optional<QString>& value = std::nullopt);
  void dismiss(const Hook& thenRun);
  void closePopover();

  bool isPanelBuilt() const { return panel_ != nullptr; }
  bool isPopoverShown() const;
  bool trackingMenu() const { return trackingMenu_; }
  // The panel, built on first need.
  QWidget& panel();
  QMenu& contextMenu() const { return *contextMenu_; }
  QAction& menuOpenItem() const { return *menuOpenItem_; }
  QAction& menuPrimaryItem() const { return *menuPrimaryItem_; }
  QAction& quitItem() const { return *quitItem_; }
  QGraphicsOpacityEffect& primaryOpacity() const { return *primaryOpacity_; }
  QLabel& brandLabel() const { return *brandLabel_; }
  QLabel& dot() const { return *dot_; }
  QProgressBar& usageProgress() const { return *usageProgress_; }
  QLabel& noticeLabel() const { return *noticeLabel_; }
  QWidget& usageColumn() const { return *usageColumn_; }

  // Below the icon, or above it when the icon sits in the lower half of the screen; always
  // inside the available area.
  static QPoint popoverPosition(const QRect& anchor, QSize size, const QRect& available);

 private:
  class Panel;
  class NodeControl;
  friend class Panel;
  friend class NodeControl;

  struct NodeItem {
    QString title;
    std::optional<Value> id;
    bool enabled;
    friend bool operator==(const NodeItem&, const NodeItem&) = default;
  };

  void loadView();
  void buildHeader();
  void buildFooter();
  void renderNodes(const StatusBarPopoverSnapshot* snapshot);
  QString primaryLabel() const;
  QString withDisplayName(QString text) const;
  void finishAction(std::int64_t generation);
  void activated(StatusItem::Activation reason);
  void popoverPressedOutside(const QPoint& globalPosition);
  void popoverClosed();
  void setTrackingMenu(bool tracking) { trackingMenu_ = tracking; }
  QRect anchorRect() const;

  StatusBarPopoverPresentation presentation_;
  QString displayName_;
  const Scheduler& clock_;
  QPointer<StatusItem> statusItem_;
  QMetaObject::Connection activation_;
  std::optional<Scheduler::Clock::time_point> swallowTriggerUntil_;
  bool trackingMenu_ = false;

  QMenu* contextMenu_;
  QAction* menuOpenItem_;
  QAction* menuPrimaryItem_;
  QAction* quitItem_;

  // Built with the panel; none before.
  Panel* panel_ = nullptr;
  QLabel* brandIcon_ = nullptr;
  QLabel* brandLabel_ = nullptr;
  QLabel* dot_ = nullptr;
  QToolButton* openButton_ = nullptr;
  QWidget* modeControl_ = nullptr;
  QToolButton* modeSegments_[2] = {nullptr, nullptr};
  QButtonGroup* modeGroup_ = nullptr;
  NodeControl* nodeControl_ = nullptr;
  std::optional<std::pair<std::vector<NodeItem>, std::optional<QString>>> nodeItems_;
  QPushButton* primaryButton_ = nullptr;
  QGraphicsOpacityEffect* primaryOpacity_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* noticeLabel_ = nullptr;
  QToolButton* manageButton_ = nullptr;
  QWidget* usageColumn_ = nullptr;
  QToolButton* usageButton_ = nullptr;
  QProgressBar* usageProgress_ = nullptr;
};

}  // namespace nuvrel::host

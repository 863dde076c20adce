#pragma once

#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/subscription.h"
#include "client/l10n/app_localizations.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/connection/node_latency_board.h"

class QLabel;

namespace nuvrel::app {

class Announcer;
class Spinner;
class ViewScope;

// The drop-down both pickers share: items of two lines, a closed face with a location icon and
// the label on one line, a hint when nothing is shown, and a focus border. Items are updated in
// place so that an open list stays open while their texts change.
class NodeComboBox final : public QComboBox {
  Q_OBJECT

 public:
  static constexpr int kDetailRole = Qt::UserRole + 1;
  static constexpr int kNodeIdRole = Qt::UserRole + 2;

  struct Item {
    QString nodeId;
    QString label;
    QString detail;
    bool enabled = false;
    bool operator==(const Item&) const = default;
  };

  explicit NodeComboBox(const QString& key, QWidget* parent = nullptr);

  // Replaces the items; rows whose node is unchanged are updated in place.
  void setItems(const std::vector<Item>& items);
  void setDetail(int row, const QString& detail);
  // The node shown when closed, or none for the hint.
  void showNode(const std::optional<QString>& nodeId);
  void setHint(const QString& hint, int fontSize, int maxLines);
  // The picker's accessible name ("Node"); the shown node is its value. A change of the shown
  // node from one node to another is spoken through `announcer`, when given.
  void setLabel(const QString& label, Announcer* announcer);
  void setOpenable(bool openable);
  bool openable() const { return openable_; }
  void setReloading(bool reloading);
  void setItemHeight(int height) { itemHeight_ = height; }
  int itemHeight() const { return itemHeight_; }
  void setFaceTooltip(bool on) { faceTooltip_ = on; }
  // Runs before the list opens (the native picker measures then).
  void setBeforeOpen(std::function<void()> beforeOpen) { beforeOpen_ = std::move(beforeOpen); }

  QString hint() const { return hint_; }
  QString faceText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  void showPopup() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void updateAccessibleText();

  QString hint_;
  QString label_;
  QPointer<Announcer> announcer_;
  int hintFontSize_ = 14;
  int hintLines_ = 2;
  bool openable_ = true;
  bool reloading_ = false;
  bool hovered_ = false;
  bool faceTooltip_ = false;
  int itemHeight_ = 64;
  std::function<void()> beforeOpen_;
};

// The native enrolment's nodes with their latencies; chooses through the device holder.
class NativeNodePicker final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 240;

  NativeNodePicker(ViewScope& scope, view::DeviceNodesHolder& device,
                   view::TunnelControlHolder& tunnel, view::UpdateRecoveryHolder* recovery,
                   view::LatencyMeasure measure, QWidget* parent = nullptr);

  NodeComboBox* comboBox() const { return combo_; }
  // Heights at a text scale: 44 (76 when no longer assigned) + 28 per unit above 1, the scale
  // clamped to 1..2; items 64 per unit.
  static int pickerHeight(double textScale, bool noLongerAssigned);
  static int itemHeightFor(double textScale);
  static QString unavailableReason(const AppLocalizations& catalogue, const QString& reason);

 private:
  void rebuild();
  void refreshLatencies();
  void updateDetails();
  QString latencyLine(const view::NativeNodeSummary& node) const;
  QString modeName() const;

  ViewScope& scope_;
  view::DeviceNodesHolder& device_;
  view::TunnelControlHolder& tunnel_;
  view::UpdateRecoveryHolder* recovery_;
  NodeComboBox* combo_;
  NodeLatencyBoard board_;
  std::vector<view::NativeNodeSummary> nodes_;
  std::vector<Subscription> subscriptions_;
};

// The public node list before sign-in; chooses through the guest catalogue.
class GuestNodePicker final : public QWidget {
  Q_OBJECT

 public:
  GuestNodePicker(ViewScope& scope, view::GuestNodeCatalogHolder& catalog,
                  view::TunnelControlHolder& tunnel, QWidget* parent = nullptr);

  NodeComboBox* comboBox() const { return combo_; }
  QPushButton* retryButton() const { return retry_; }
  static QString unavailableReason(const AppLocalizations& catalogue, const QString& reason);

 private:
  void rebuild();

  ViewScope& scope_;
  view::GuestNodeCatalogHolder& catalog_;
  view::TunnelControlHolder& tunnel_;
  NodeComboBox* combo_;
  QPushButton* retry_;
  Spinner* retrySpinner_;
  std::vector<view::GuestNodeSummary> nodes_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace nuvrel::app

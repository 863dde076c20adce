#pragma once

#include <QAbstractButton>
#include <QButtonGroup>
#include <QPushButton>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWidget>

#include "client/presentation/style/icons.h"

namespace nuvrel::app {

enum class ButtonVariant { filled, outlined, text, nav, row, segment };

// A push button of the theme's variants; `key` is its object name.
QPushButton* makeButton(ButtonVariant variant, const QString& key, QWidget* parent);
// A round icon button; set its tooltip and accessible name in the current language.
QToolButton* makeIconButton(IconName icon, const QString& key, QWidget* parent);
// A one-pixel divider line.
QWidget* makeDivider(QWidget* parent);

// An on/off switch: Space toggles, the track fills with the primary colour when on.
class ToggleSwitch final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hovered_ = false;
};

// A row of mutually exclusive options, a radio group to the keyboard: Tab stops at the
// selected option, Left and Right choose the neighbouring one.
class SegmentedControl final : public QWidget {
  Q_OBJECT

 public:
  explicit SegmentedControl(QWidget* parent = nullptr);
  QPushButton* addSegment(const QString& key, const QString& text);
  int selected() const;
  void setSelected(int index);

 Q_SIGNALS:
  void selectionChanged(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void restyle();
  void updateTabStops();
  QButtonGroup* group_;
};

// An indeterminate progress ring.
class Spinner final : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(int diameter, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int diameter_;
  QVariantAnimation* rotation_;
};

}  // namespace nuvrel::app

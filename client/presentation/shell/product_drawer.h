#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "client/presentation/scope/product_section.h"

namespace nuvrel::app {

class ViewScope;

// The application icon, 44 square with rounded corners, announced as "Nuvrel".
class BrandMark final : public QLabel {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "drawer-app-icon";
  static constexpr int kSize = 44;
  explicit BrandMark(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The navigation drawer of the narrow layout: brand, the three destinations and the footer,
// 260 wide over a barrier that closes it.
class ProductDrawer final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "navigation-drawer";

  ProductDrawer(ViewScope& scope, ProductSection current,
                std::function<void(ProductSection)> onChoose, QWidget* shell);

  QWidget* panel() const { return panel_; }
  QPushButton* destination(ProductSection section) const {
    return destinations_[static_cast<int>(section)];
  }
  void retranslate();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ViewScope& scope_;
  QWidget* panel_;
  QPushButton* destinations_[3] = {};
  QLabel* tagline_;
  std::function<void(ProductSection)> onChoose_;
};

// Shared by the sidebar and the drawer.
QPushButton* makeDestination(ProductSection section, QWidget* parent);
QString destinationText(ProductSection section, const class AppLocalizations& catalogue);

}  // namespace nuvrel::app

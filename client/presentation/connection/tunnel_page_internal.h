// What the tunnel page's sources share. Only those sources include this header.
#pragma once

#include <QLayoutItem>
#include <QVBoxLayout>
#include <QWidget>

namespace nuvrel::app::tunnel_page_internal {

inline void clearLayout(QVBoxLayout* layout, QWidget* keep = nullptr) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget(); widget && widget != keep) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace nuvrel::app::tunnel_page_internal

namespace nuvrel::app {

using namespace tunnel_page_internal;

}  // namespace nuvrel::app

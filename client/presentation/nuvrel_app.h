#pragma once

#include <QWidget>

namespace nuvrel::app {

// The root view: the top of the UI application's view tree, filling the host window's
// content.
class NuvrelApp : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "rootView";

  explicit NuvrelApp(QWidget* parent = nullptr);
};

}  // namespace nuvrel::app

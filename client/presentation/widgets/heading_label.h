#pragma once

#include <QLabel>

namespace nuvrel::app {

// A title that assistive tools announce as a heading; its text is its accessible name.
class HeadingLabel final : public QLabel {
  Q_OBJECT

 public:
  explicit HeadingLabel(const QString& role, QWidget* parent = nullptr);
  void setHeading(const QString& text);
};

}  // namespace nuvrel::app

#pragma once

#include <QColor>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <vector>

namespace nuvrel::app {

class HeadingLabel;

// A scrolling page: the title in the headline style, the subtitle in muted grey, a 24 gap,
// then each child followed by a 14 gap, in a column at most 760 wide centred at the top, with
// 32 padding on every side.
class PageFrame final : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int kMaxColumnWidth = 760;

  PageFrame(const QString& title, const QString& subtitle, std::vector<QWidget*> children,
            const QString& key, QWidget* parent = nullptr);

  void setTexts(const QString& title, const QString& subtitle);
  QWidget* column() const { return column_; }

 private:
  QWidget* column_;
  HeadingLabel* title_;
  QLabel* subtitle_;
};

// One centred line of text with 24 padding.
class AccountPlaceholder final : public QWidget {
  Q_OBJECT

 public:
  explicit AccountPlaceholder(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);

 private:
  QLabel* label_;
};

}  // namespace nuvrel::app

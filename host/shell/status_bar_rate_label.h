#pragma once

#include <QFont>
#include <QString>
#include <QWidget>
#include <optional>

namespace nuvrel::host {

// One line of rate text, right-aligned in the tray's fixed-pitch font at 9 points.
class StatusBarRateLabel final : public QWidget {
  Q_OBJECT

 public:
  explicit StatusBarRateLabel(QWidget* parent = nullptr);

  const QString& stringValue() const { return stringValue_; }
  // A different text redraws; the same text does nothing.
  void setStringValue(const QString& text);
  void setRateFont(std::optional<QFont> font);
  // The label's font, or the rate font when it has none.
  QFont effectiveFont() const;
  static QFont rateFont();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString stringValue_;
  std::optional<QFont> font_;
};

}  // namespace nuvrel::host

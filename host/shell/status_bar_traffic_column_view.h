#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <optional>

#include "host/shell/status_bar_icon_view.h"
#include "host/shell/status_bar_rate_label.h"

namespace nuvrel::host {

// The status item's content: the icon, and beside it the download rate above the upload
// rate. A tray has no bar thickness to read, so the item is laid out for one of 22.
class StatusBarTrafficColumnView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kThickness = 22;
  static constexpr int kHeight = 22;
  static constexpr int kGap = 4;

  StatusBarTrafficColumnView(std::optional<QImage> disconnectedImage,
                             std::optional<QImage> connectedImage, QWidget* parent = nullptr);

  void setRates(const std::optional<QString>& download, const std::optional<QString>& upload);
  bool showsRates() const { return showsRates_; }
  // The thickness without rates; with them, wide enough for the widest rate text there can be,
  // so the item never changes width as the digits do.
  int fittingWidth() const;
  // The whole item as the tray shows it, at the given device pixel ratio.
  QPixmap renderPixmap(qreal devicePixelRatio);

  StatusBarIconView& imageView() const { return *imageView_; }
  StatusBarRateLabel& downloadLabel() const { return *downloadLabel_; }
  StatusBarRateLabel& uploadLabel() const { return *uploadLabel_; }

  QSize sizeHint() const override { return {fittingWidth(), kHeight}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  static int iconShift();
  void layOut();

  StatusBarIconView* imageView_;
  StatusBarRateLabel* downloadLabel_;
  StatusBarRateLabel* uploadLabel_;
  QWidget* rateStack_;
  bool showsRates_ = false;
};

}  // namespace nuvrel::host

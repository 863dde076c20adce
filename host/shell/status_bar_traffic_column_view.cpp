/*
 * Lays out the tray item as a widget and paints it into a pixmap on request. setRates drives it:
 * it fills both labels, records in showsRates_ whether a rate is present, then derives the width
 * and the child positions from that flag. fittingWidth and layOut share one formula for where the
 * rate column starts, so a change to one must be made in the other.
 */
#include "host/shell/status_bar_traffic_column_view.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace nuvrel::host {
namespace {

constexpr const char* kReservingTexts[] = {"999.9 kB/s", "999.9 MB/s", "99.9 GB/s"};

}  // namespace

StatusBarTrafficColumnView::StatusBarTrafficColumnView(std::optional<QImage> disconnectedImage,
                                                       std::optional<QImage> connectedImage,
                                                       QWidget* parent)
    : QWidget(parent),
      imageView_(
          new StatusBarIconView(std::move(disconnectedImage), std::move(connectedImage), this)),
      downloadLabel_(nullptr),
      uploadLabel_(nullptr),
      rateStack_(new QWidget(this)) {
  // Clicks go to the tray item, never to its content.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  rateStack_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The labels need rateStack_ as parent, and the members are initialised in declaration order
  // with rateStack_ after them, so they are created here and not in the initialiser list.
  downloadLabel_ = new StatusBarRateLabel(rateStack_);
  uploadLabel_ = new StatusBarRateLabel(rateStack_);
  downloadLabel_->setRateFont(StatusBarRateLabel::rateFont());
  uploadLabel_->setRateFont(StatusBarRateLabel::rateFont());
  resize(kThickness, kHeight);
  setRates(std::nullopt, std::nullopt);
}

// How far the icon moves left to make room for rates: an icon of 20 gives (22 - 20) / 2 = 1, one
// of 16 gives 3, cut to 2.
int StatusBarTrafficColumnView::iconShift() {
  return std::clamp((kThickness - StatusBarIconView::kIconSize) / 2, 0, 2);
}

int StatusBarTrafficColumnView::fittingWidth() const {
  if (!showsRates_) return kThickness;
  const QFontMetricsF metrics(downloadLabel_->effectiveFont());
  qreal widest = 0;
  for (const char* text : kReservingTexts)
    widest = std::max(widest, std::ceil(metrics.horizontalAdvance(QLatin1String(text))));
  // With a shift of 2 and a widest text of 60 this is 22 - 2 + 4 + 60 = 84.
  return kThickness - iconShift() + kGap + static_cast<int>(widest);
}

void StatusBarTrafficColumnView::setRates(const std::optional<QString>& download,
                                          const std::optional<QString>& upload) {
  downloadLabel_->setStringValue(download.value_or(QString()));
  uploadLabel_->setStringValue(upload.value_or(QString()));
  // Must be set before fittingWidth and layOut, which both read it. One present rate is enough;
  // the other label is then empty.
  showsRates_ = download.has_value() || upload.has_value();
  rateStack_->setVisible(showsRates_);
  updateGeometry();
  resize(fittingWidth(), kHeight);
  // resize sends no event when the size stays the same or the widget is hidden, so the children
  // are placed here as well.
  layOut();
}

void StatusBarTrafficColumnView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void StatusBarTrafficColumnView::layOut() {
  const int size = StatusBarIconView::kIconSize;
  const int centreX = showsRates_ ? kThickness / 2 - iconShift() : kThickness / 2;
  imageView_->setGeometry(centreX - size / 2, (height() - size) / 2, size, size);
  const int left = kThickness - iconShift() + kGap;
  rateStack_->setGeometry(left, 0, std::max(0, width() - left), height());
  // The upload row takes the odd pixel: a height of 23 splits into 11 and 12.
  const int half = height() / 2;
  downloadLabel_->setGeometry(0, 0, rateStack_->width(), half);
  uploadLabel_->setGeometry(0, half, rateStack_->width(), height() - half);
}

QPixmap StatusBarTrafficColumnView::renderPixmap(qreal devicePixelRatio) {
  // The pixmap is sized in physical pixels, so 22 by 22 at ratio 2 becomes 44 by 44; setting the
  // ratio lets render keep logical coordinates.
  QPixmap pixmap(QSize(fittingWidth(), kHeight) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  // DrawChildren alone leaves out the widget's own background, so the pixmap stays transparent
  // around icon and text.
  render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
  return pixmap;
}

}  // namespace nuvrel::host

/*
 * Shows one text at a time in a child widget near the bottom of the window and hides it after a
 * fixed delay. Showing again replaces the text, and a counter keeps an older delay from hiding a
 * newer message. Resizing the window places the widget again.
 */
#include "client/presentation/widgets/toast_area.h"

#include <QEvent>
#include <QHBoxLayout>

#include "client/presentation/widgets/announcer.h"

namespace nuvrel::app {

ToastArea::ToastArea(QWidget* window, Scheduler& scheduler, Announcer* announcer)
    : QWidget(window), scheduler_(scheduler), announcer_(announcer), label_(new QLabel(this)) {
  setObjectName(QString::fromLatin1(kObjectName));
  setProperty("surface", QStringLiteral("toast"));
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 10);
  label_->setWordWrap(true);
  layout->addWidget(label_);
  window->installEventFilter(this);
  QWidget::hide();
}

void ToastArea::show(const QString& text) {
  label_->setText(text);
  // Nothing cancels a running delay. With shows at 0 s and 3 s, the first delay ends at 4 s
  // holding generation 1 against 2 and does nothing; the second hides the widget at 7 s.
  const std::uint64_t generation = ++generation_;
  place();
  QWidget::show();
  raise();
  if (announcer_) announcer_->announce(text, this);
  QPointer<ToastArea> self(this);
  scheduler_.delay(kShownFor).then([self, generation](const Future<void>&) {
    if (self && self->generation_ == generation) self->QWidget::hide();
  });
}

QString ToastArea::text() const { return isVisible() ? label_->text() : QString(); }

bool ToastArea::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void ToastArea::place() {
  QWidget* window = parentWidget();
  const int width = std::min(440, window->width() - 48);
  // The 32 is the layout's two side margins of 16: a window 800 wide gives width 440 and label
  // 408, one 400 wide gives 352 and 320.
  label_->setMaximumWidth(width - 32);
  adjustSize();
  const int w = std::min(width, sizeHint().width());
  const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
  setGeometry((window->width() - w) / 2, window->height() - h - 24, w, h);
}

}  // namespace nuvrel::app

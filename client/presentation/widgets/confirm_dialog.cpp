/*
 * Shows a question in a SheetHost and turns the way it ends into one answer. The buttons go
 * through close(), which settles the answer and then removes the route; a removal by the host
 * reaches hideEvent(), which settles with no value. The first completed answer stands and
 * finished() follows it, so a button's answer is sent while the route is still open.
 */
#include "client/presentation/widgets/confirm_dialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {

ConfirmDialog::ConfirmDialog(SheetHost& host, Texts texts)
    : host_(host),
      cancel_(makeButton(ButtonVariant::text, QString::fromLatin1(kCancelName), this)),
      confirm_(makeButton(ButtonVariant::text, QString::fromLatin1(kConfirmName), this)) {
  setObjectName(QString::fromLatin1(kObjectName));
  setAttribute(Qt::WA_StyledBackground);
  setProperty("surface", QStringLiteral("dialog"));
  setAccessibleName(texts.title);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* title = new HeadingLabel(QStringLiteral("title"), this);
  title->setHeading(texts.title);
  title->setStyleSheet(QStringLiteral("font-size: 13.5pt; font-weight: 600;"));
  title->setWordWrap(true);
  auto* body = new QLabel(texts.body, this);
  body->setWordWrap(true);
  body->setProperty("role", QStringLiteral("muted"));
  body->setStyleSheet(QStringLiteral("font-size: 10.5pt;"));
  column->addWidget(title);
  column->addWidget(body);
  column->addSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_->setText(texts.cancelLabel);
  confirm_->setText(texts.confirmLabel);
  if (texts.destructive) confirm_->setProperty("tone", QStringLiteral("error"));
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);
  column->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] { close(false); });
  connect(confirm_, &QPushButton::clicked, this, [this] { close(true); });
}

QSize ConfirmDialog::sizeHint() const { return {400, QWidget::sizeHint().height()}; }

void ConfirmDialog::open() {
  // dismissible stops clicks on the barrier only: SheetHost::onEscape() does not look at it, so
  // Escape still closes the dialog.
  host_.present(this, SheetOptions{.dismissible = false, .draggable = false, .centered = true});
}

// The host hides a route before it lets it go: a close without an answer (Escape) lands here.
void ConfirmDialog::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hide with the route still in place, such as the whole window being hidden, is not an answer.
  if (host_.isOpen(this)) return;
  settle(std::nullopt);
}

void ConfirmDialog::close(bool confirmed) {
  if (closing_) return;
  closing_ = true;
  cancel_->setEnabled(false);
  confirm_->setEnabled(false);
  settle(confirmed);
  host_.close(this, QVariant(confirmed));
}

void ConfirmDialog::settle(std::optional<bool> value) {
  // After a button, the host's close hides the dialog and hideEvent() calls in with no value;
  // complete() returns false then, and the signal is not sent twice.
  if (!answer_.complete(value)) return;
  closing_ = true;
  Q_EMIT finished(value ? (*value ? kConfirmed : kCancelled) : kClosed);
}

}  // namespace nuvrel::app

/*
 * Lays out a sheet around content made elsewhere: handle, title row and body in one column, or the
 * body alone when it fills the page. title_ and close_ stay null when there is no title row, and
 * the methods that use them check for that. The close button runs the caller's action or else
 * finds the SheetHost route that holds the frame and closes it.
 */
#include "client/presentation/widgets/product_sheet_frame.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/language_selector.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {

int ProductSheetFrame::heightFor(int available) {
  // The product is taken before the division, which drops the fraction: 800 gives 776, 989 gives
  // 959, and from 990 on the limit of 960 holds.
  return std::min(kMaxHeight, available * 97 / 100);
}

ProductSheetFrame::ProductSheetFrame(ViewScope& scope, ProductSheetFrameOptions options,
                                     QWidget* content, QWidget* parent)
    : QWidget(parent), scope_(scope), options_(std::move(options)), content_(content) {
  setObjectName(QString::fromLatin1(kSurfaceName));
  setAttribute(Qt::WA_StyledBackground);
  setProperty("surface", options_.fillPage ? QStringLiteral("page") : QStringLiteral("sheet"));
  // Rows inside a sheet share one size and type, filling the page or not.
  setStyleSheet(settingsSurfaceTheme(appleLightTheme()));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (!options_.fillPage) {
    column->addSpacing(10);
    if (options_.dragHandle) {
      auto* handle = new QWidget(this);
      handle->setObjectName(QString::fromLatin1(kHandleName));
      handle->setFixedSize(52, 5);
      handle->setAttribute(Qt::WA_StyledBackground);
      handle->setStyleSheet(
          QStringLiteral("background: rgba(32, 33, 36, 0.22); border-radius: 2px;"));
      column->addWidget(handle, 0, Qt::AlignHCenter);
      column->addSpacing(6);
    }
    if (options_.header) {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(24, 4, 16, 8);
      row->setSpacing(0);
      auto* heading = new HeadingLabel(QStringLiteral("sheetTitle"), this);
      heading->setObjectName(QStringLiteral("product-sheet-title"));
      heading->setHeading(options_.title);
      title_ = heading;
      // With its size hint ignored, a long title cannot widen the row; it takes the width that the
      // selector and the close button leave.
      title_->setMinimumWidth(0);
      title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      row->addWidget(title_, 1);
      if (options_.languageSelector) {
        row->addSpacing(8);
        auto* selector = new LanguageSelector(scope_, LanguageSelector::Form::compact, this);
        // Marks the selector as part of the frame, so that SheetHost::focusInto() prefers a
        // control of the body. Its inner button counts too, as the host checks the ancestors.
        selector->setProperty(SheetHost::kChromeProperty, true);
        row->addWidget(selector, 0, Qt::AlignVCenter);
        row->addSpacing(8);
      }
      close_ = makeIconButton(IconName::close, options_.closeKey, this);
      close_->setProperty("onWhite", true);
      close_->setProperty(SheetHost::kChromeProperty, true);
      connect(close_, &QToolButton::clicked, this, &ProductSheetFrame::onClose);
      row->addWidget(close_, 0, Qt::AlignVCenter);
      column->addLayout(row);
    }
  }
  // content must not be null; as a child of the frame it is deleted with it.
  content_->setParent(this);
  column->addWidget(content_, 1);
  connect(&scope_, &ViewScope::catalogueChanged, this, &ProductSheetFrame::retranslate);
  retranslate();
}

void ProductSheetFrame::setTitle(const QString& title) {
  options_.title = title;
  if (title_) {
    title_->setText(title);
    title_->setAccessibleName(title);
  }
}

void ProductSheetFrame::retranslate() {
  if (close_) {
    const QString text = scope_.appStrings().pick(InlineText::close);
    close_->setToolTip(text);
    close_->setAccessibleName(text);
  }
}

void ProductSheetFrame::onClose() {
  if (options_.closeAction) {
    options_.closeAction();
    return;
  }
  // The frame sits inside the route's content or is the content itself.
  SheetHost* host = scope_.sheetHost();
  if (!host) return;
  // The host knows a route by the widget given to present(), so the search goes up from the frame
  // until one matches. close() only schedules the deletion, so the frame still exists when it
  // returns.
  for (QWidget* w = this; w; w = w->parentWidget()) {
    if (host->isOpen(w)) {
      host->close(w);
      return;
    }
  }
}

}  // namespace nuvrel::app

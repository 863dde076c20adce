/*
 * Lays out a page as a scroll area around a padded surface, with a width-limited column inside it
 * that stacks title, subtitle and children. Texts can be replaced later through setTexts without
 * rebuilding the layout.
 */
#include "client/presentation/shell/page_frame.h"

#include <QHBoxLayout>

#include "client/presentation/widgets/heading_label.h"

namespace nuvrel::app {

PageFrame::PageFrame(const QString& title, const QString& subtitle, std::vector<QWidget*> children,
                     const QString& key, QWidget* parent)
    : QScrollArea(parent),
      column_(new QWidget),
      title_(new HeadingLabel(QStringLiteral("headline"))),
      subtitle_(new QLabel) {
  setObjectName(key);
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::NoFocus);
  auto* page = new QWidget;
  page->setProperty("surface", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* centre = new QHBoxLayout(page);
  centre->setContentsMargins(32, 32, 32, 32);
  centre->addStretch(0);
  column_->setMaximumWidth(kMaxColumnWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column takes the width first, up to its maximum, and the side stretches share the rest: a
  // 1000 wide viewport leaves 936 inside the padding, so 760 goes to the column and 88 to each
  // side.
  centre->addWidget(column_, 1, Qt::AlignTop);
  centre->addStretch(0);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  title_->setWordWrap(true);
  subtitle_->setProperty("role", QStringLiteral("muted"));
  subtitle_->setWordWrap(true);
  layout->addWidget(title_);
  layout->addSpacing(4);
  layout->addWidget(subtitle_);
  layout->addSpacing(24);
  for (QWidget* child : children) {
    layout->addWidget(child);
    layout->addSpacing(14);
  }
  layout->addStretch(1);
  setWidget(page);
  // Called once the labels have a parent, since showing a parentless label would open it as a
  // window.
  setTexts(title, subtitle);
}

void PageFrame::setTexts(const QString& title, const QString& subtitle) {
  title_->setHeading(title);
  subtitle_->setText(subtitle);
  // Hiding an empty subtitle removes its line, but the fixed gaps of 4 and 24 around it stay.
  subtitle_->setVisible(!subtitle.isEmpty());
}

AccountPlaceholder::AccountPlaceholder(const QString& text, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  label_->setAlignment(Qt::AlignCenter);
  label_->setProperty("role", QStringLiteral("muted"));
  label_->setWordWrap(true);
  layout->addWidget(label_);
}

void AccountPlaceholder::setText(const QString& text) { label_->setText(text); }

}  // namespace nuvrel::app

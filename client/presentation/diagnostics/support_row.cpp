/*
 * Builds the common look of a support row inside a given button and returns its layout and labels,
 * so that the caller can set the texts and append widgets of its own.
 */
#include "client/presentation/diagnostics/support_row.h"

#include <QVBoxLayout>

namespace nuvrel::app {

SupportRow buildSupportRow(QPushButton* row, const QString& glyph) {
  row->setProperty("variant", QStringLiteral("row"));
  row->setCursor(Qt::PointingHandCursor);
  row->setMinimumHeight(64);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 10, 12, 10);
  layout->setSpacing(14);
  auto* icon = new QLabel(glyph, row);
  icon->setFixedWidth(24);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("font-size: 13.5pt;"));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(row);
  title->setStyleSheet(QStringLiteral("font-size: 11.25pt; font-weight: 500;"));
  auto* subtitle = new QLabel(row);
  subtitle->setWordWrap(true);
  subtitle->setProperty("role", QStringLiteral("muted"));
  texts->addWidget(title);
  texts->addWidget(subtitle);
  auto* chevron = new QLabel(QStringLiteral("\u203A"), row);
  chevron->setProperty("role", QStringLiteral("muted"));
  chevron->setStyleSheet(QStringLiteral("font-size: 16.5pt;"));
  layout->addWidget(icon);
  // The stretch gives the text column the spare width, which keeps the chevron, and what a caller
  // appends after it, at the trailing edge.
  layout->addLayout(texts, 1);
  layout->addWidget(chevron);
  // A label would otherwise be the widget under the pointer; this way the button gets hover and
  // press over its whole area.
  for (QLabel* child : {icon, title, subtitle, chevron}) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  return {layout, title, subtitle, chevron};
}

}  // namespace nuvrel::app

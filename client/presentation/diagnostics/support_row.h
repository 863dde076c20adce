#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace nuvrel::app {

// The parts of a settings support row: a leading glyph, a title over a subtitle and a trailing
// chevron, all passing clicks to the row.
struct SupportRow {
  QHBoxLayout* layout;
  QLabel* title;
  QLabel* subtitle;
  QLabel* chevron;
};

// Lays out `row` (a button of the row variant) as a support row.
SupportRow buildSupportRow(QPushButton* row, const QString& glyph);

}  // namespace nuvrel::app

#pragma once

#include <QMargins>
#include <QString>

class QWidget;

namespace nuvrel::app {

// The sign-in and account screens' fields, check boxes, offers and progress bar, in the
// theme's colours; added to a page's own style sheet.
QString signInStyleSheet();

// Fills `owner` with a vertical scroll area holding a column at most `maxWidth` wide, centred
// at the top inside `margins`; answers the column.
QWidget* scrollingColumn(QWidget* owner, QMargins margins, int maxWidth);

}  // namespace nuvrel::app

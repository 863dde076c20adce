#pragma once

#include <QString>

namespace nuvrel::app {

// The sign-in and account screens' fields, check boxes, offers and progress bar, in the
// theme's colours; added to a page's own style sheet.
QString signInStyleSheet();

}  // namespace nuvrel::app

#pragma once

class QWidget;

namespace nuvrel::host {

// Qt leaves popup windows out of the application's accessibility children, so a screen
// reader walking the tree never finds the status-bar popover. Marked with this, a shown popup
// window is listed among them, with its controls under it.
void listPopupInAccessibilityTree(QWidget* popup);

}  // namespace nuvrel::host

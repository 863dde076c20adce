/*
 * Brings one window back to the user.
 */
#include "host/shell/window_presentation.h"

namespace nuvrel::host {

void presentWindow(QWidget& window) {
  // Clearing only this bit leaves a maximized window maximized.
  if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  if (!window.isVisible()) window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace nuvrel::host

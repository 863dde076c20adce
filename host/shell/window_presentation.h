#pragma once

#include <QWidget>

namespace nuvrel::host {

// The reopen step: a hidden window is shown; then the window is raised and activated. The
// window manager's focus rules may refuse the activation.
void presentWindow(QWidget& window);

}  // namespace nuvrel::host

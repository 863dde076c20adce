/*
 * Sets up the root widget with its object name and the accessibility support.
 */
#include "client/presentation/nuvrel_app.h"

#include "client/presentation/widgets/accessibility.h"

namespace nuvrel::app {

NuvrelApp::NuvrelApp(QWidget* parent) : QWidget(parent) {
  setObjectName(QLatin1String(kObjectName));
  installAccessibilitySupport();
}

}  // namespace nuvrel::app

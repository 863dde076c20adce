#include "client/presentation/nuvrel_app.h"

namespace nuvrel::app {

NuvrelApp::NuvrelApp(QWidget* parent) : QWidget(parent) {
  setObjectName(QLatin1String(kObjectName));
}

}  // namespace nuvrel::app

#include "client/app/run_nuvrel_app.h"

#include <QVBoxLayout>

#include "client/presentation/nuvrel_app.h"

namespace nuvrel::app {

Future<void> runNuvrelApp(BinaryMessenger& messenger, QWidget& content) {
  (void)messenger;
  auto* layout = new QVBoxLayout(&content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* root = new NuvrelApp(&content);
  layout->addWidget(root);
  root->show();
  co_return;
}

}  // namespace nuvrel::app

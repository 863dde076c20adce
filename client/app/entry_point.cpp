#include "embedder/app_entry_point.h"

#include "client/app/run_nuvrel_app.h"

extern "C" NUVREL_APP_EXPORT int nuvrel_app_main(nuvrel::BinaryMessenger* messenger,
                                                 QWidget* content,
                                                 nuvrel::PluginRegistry* registry) {
  (void)registry;
  if (messenger == nullptr || content == nullptr) return 2;
  try {
    // The application lives as long as the process; a start that fails at once is reported
    // to the host, anything later is the application's own concern.
    const nuvrel::Future<void> started = nuvrel::app::runNuvrelApp(*messenger, *content);
    return started.hasFailure() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

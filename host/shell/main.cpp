#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <memory>

#include "base/failure.h"
#include "embedder/app_loader.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/freed_memory.h"
#include "host/platform/process/private_folders.h"
#include "host/shell/app_delegate.h"
#include "host/shell/host_defaults.h"
#include "host/shell/main_app_window.h"
#include "host/shell/single_instance.h"
#include "host/shell/window_presentation.h"
#include "nuvrel_build_settings.h"

int main(int argc, char** argv) {
  using namespace nuvrel::host;
  returnFreedMemoryPromptly();
  keepApplicationFilesPrivate(QString::fromLatin1(nuvrel::build::kApplicationId));
  QApplication application(argc, argv);
  const QString applicationId = QString::fromLatin1(nuvrel::build::kApplicationId);

  // A second launch only asks the running copy for its window.
  SingleInstance instance(applicationId);
  if (instance.signalRunningInstance()) return 0;
  instance.listen();

  QApplication::setApplicationName(QStringLiteral("Nuvrel"));
  QApplication::setApplicationVersion(QString::fromLatin1(nuvrel::build::kVersion));
  QGuiApplication::setDesktopFileName(applicationId);
  // One look on every desktop; the window picks its light palette over it.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  AppDelegate delegate;
  delegate.installSignalHandlers();

  std::unique_ptr<MainAppWindow> window;
  try {
    // A keychain setting that names no backend picks none: the window says it is missing.
    MainAppWindow::Options options;
    options.defaults = openHostDefaults(applicationId);
    options.keychain = makeKeychainFromEnvironment();
    options.requestTermination = [&delegate] { delegate.requestTermination(); };
    window = std::make_unique<MainAppWindow>(std::move(options));
    window->loadApplication(nuvrel::AppLoader::locate(QCoreApplication::applicationDirPath()));
  } catch (const nuvrel::Failure& failure) {
    std::fprintf(stderr, "Nuvrel could not start its interface (%s): %s\n", failure.code().c_str(),
                 qPrintable(failure.message()));
    return 1;
  }
  QObject::connect(&instance, &SingleInstance::reopenRequested, window.get(),
                   [&window] { presentWindow(*window); });
  window->show();
  const int status = QApplication::exec();
  // Every way out ends the loop and comes here: the window tears down in its fixed order
  // while the application, the delegate and the single-instance socket still exist.
  window->tearDown();
  return status;
}

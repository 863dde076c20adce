#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <memory>

#include "base/failure.h"
#include "embedder/app_loader.h"
#include "host/platform/keychain.h"
#include "host/shell/host_defaults.h"
#include "host/shell/main_app_window.h"
#include "nuvrel_build_settings.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString applicationId = QString::fromLatin1(nuvrel::build::kApplicationId);
  QApplication::setApplicationName(QStringLiteral("Nuvrel"));
  QApplication::setApplicationVersion(QString::fromLatin1(nuvrel::build::kVersion));
  QGuiApplication::setDesktopFileName(applicationId);
  // One look on every desktop; the window picks its light palette over it.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  std::unique_ptr<nuvrel::host::MainAppWindow> window;
  try {
    // A keychain setting that names no backend stops the start rather than picking one.
    std::shared_ptr<nuvrel::host::Keychain> keychain =
        nuvrel::host::makeKeychain(nuvrel::host::KeychainSettings::fromEnvironment());
    window = std::make_unique<nuvrel::host::MainAppWindow>(nuvrel::host::MainAppWindow::Options{
        applicationId, nuvrel::host::openHostDefaults(applicationId), std::move(keychain)});
    window->loadApplication(nuvrel::AppLoader::locate(QCoreApplication::applicationDirPath()));
  } catch (const nuvrel::Failure& failure) {
    std::fprintf(stderr, "Nuvrel could not start its interface (%s): %s\n", failure.code().c_str(),
                 qPrintable(failure.message()));
    return 1;
  }
  window->show();
  return QApplication::exec();
}

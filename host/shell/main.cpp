#include <QApplication>
#include <QStyleFactory>
#include <cstdio>

#include "base/failure.h"
#include "embedder/app_loader.h"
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

  nuvrel::host::MainAppWindow window(
      {applicationId, nuvrel::host::openHostDefaults(applicationId)});
  try {
    window.loadApplication(nuvrel::AppLoader::locate(QCoreApplication::applicationDirPath()));
  } catch (const nuvrel::Failure& failure) {
    std::fprintf(stderr, "Nuvrel could not start its interface (%s): %s\n", failure.code().c_str(),
                 qPrintable(failure.message()));
    return 1;
  }
  window.show();
  return QApplication::exec();
}

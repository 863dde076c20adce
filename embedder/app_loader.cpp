/*
 * Finds the UI application's shared library, loads it through QLibrary and calls its entry point,
 * turning a failure at any of these steps into an AppLoadError.
 */
#include "embedder/app_loader.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace nuvrel {

QString AppLoader::locate(const QString& executableDirectory) {
  const QString beside = QDir(executableDirectory).filePath(QString::fromLatin1(kLibraryFileName));
  // A directory of this name does not count as the library, so the override still gets its turn.
  if (QFileInfo(beside).isFile()) return beside;
  const QString override = qEnvironmentVariable(kOverrideVariable);
  if (!override.isEmpty()) return override;
  // With neither candidate present, the expected path is still returned, so resolve() fails on it
  // rather than on an empty path.
  return beside;
}

AppEntryPoint AppLoader::resolve() const {
  if (path_.isEmpty()) throw AppLoadError(QStringLiteral("No UI application library path."));
  QLibrary library(path_);
  // Resolve every symbol now so that a broken build fails here rather than mid-run.
  library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  if (!library.load())
    throw AppLoadError(
        QStringLiteral("Cannot load the UI application: %1").arg(library.errorString()));
  // The pointer outlives the local QLibrary, whose destructor does not unload the library.
  auto entry = reinterpret_cast<AppEntryPoint>(library.resolve(kAppEntryPointName));
  if (entry == nullptr)
    throw AppLoadError(QStringLiteral("The UI application has no entry point."));
  return entry;
}

void AppLoader::run(BinaryMessenger& messenger, QWidget& content, PluginRegistry& registry) const {
  AppEntryPoint entry = resolve();
  const int status = entry(&messenger, &content, &registry);
  if (status != 0)
    throw AppLoadError(QStringLiteral("The UI application did not start (%1).").arg(status),
                       "embedder.app_start_failed");
}

}  // namespace nuvrel

#pragma once

#include <QString>

#include "base/failure.h"
#include "embedder/app_entry_point.h"

namespace nuvrel {

// The UI application could not be loaded or did not start. The message names the reason
// for the developer; the code is fixed.
class AppLoadError : public Failure {
 public:
  explicit AppLoadError(QString message, std::string code = "embedder.app_unavailable")
      : Failure(std::move(code), std::move(message)) {}
};

// Opens libnuvrel_app.so and runs its entry point (see app_entry_point.h). The library is
// never unloaded: the UI application's objects live as long as the process.
class AppLoader {
 public:
  static constexpr const char* kLibraryFileName = "libnuvrel_app.so";
  static constexpr const char* kOverrideVariable = "NUVREL_APP_LIBRARY";

  // The library next to the executable; when it is not there, the path in
  // NUVREL_APP_LIBRARY (for running from a build tree). The shipped library always wins, so
  // the environment cannot swap the code of an installed application.
  static QString locate(const QString& executableDirectory);

  explicit AppLoader(QString libraryPath) : path_(std::move(libraryPath)) {}

  const QString& path() const noexcept { return path_; }

  // Loads the library and resolves the entry point; throws AppLoadError.
  AppEntryPoint resolve() const;

  // Resolves and calls the entry point; throws AppLoadError when it cannot be loaded or
  // answers non-zero.
  void run(BinaryMessenger& messenger, QWidget& content, PluginRegistry& registry) const;

 private:
  QString path_;
};

}  // namespace nuvrel

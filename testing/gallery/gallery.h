// The loop the gallery's programs share: the command line, the output folder, the report of
// each written picture, and every wanted scene rendered in the three languages.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

#include "client/localization/app_locale.h"

namespace nuvrel::gallery {

// Lets posted events and deferred deletions run until the shown views have settled.
void settle(int rounds = 8);

// Whether a scene's three pictures are also drawn side by side as <scene>-all.png.
enum class SideBySide { no, yes };

class Gallery {
 public:
  // Writes one picture of `scene` in `locale` to `path`; false when it could not.
  using RenderScene =
      std::function<bool(const QString& scene, app::AppLocale locale, const QString& path)>;

  // From `<program> <output-dir> [scene ...]` (no scenes where `takesScenes` is false);
  // prints the usage and gives nothing on any other command line. Creates the folder.
  static std::optional<Gallery> fromArguments(int argc, char** argv, bool takesScenes);

  // `fileName` inside the output folder.
  QString path(const QString& fileName) const;
  // Every scene when none were named on the command line.
  bool wants(const QString& scene) const;
  // Prints the path of a written picture, or says on standard error that it was not.
  bool report(const QString& path, bool written);

  // Renders each wanted one of `scenes` in every language as <scene>-<lang>.png.
  void renderScenes(const QStringList& scenes, const RenderScene& render, SideBySide sideBySide);
  template <class Scene, class Render>
  void renderScenes(const std::map<QString, Scene>& scenes, Render render, SideBySide sideBySide) {
    QStringList names;
    for (const auto& entry : scenes) names << entry.first;
    renderScenes(
        names,
        [&scenes, &render](const QString& scene, app::AppLocale locale, const QString& path) {
          return render(path, scenes.at(scene), locale);
        },
        sideBySide);
  }

  // 0 when every picture was written.
  int exitCode() const { return failures_ == 0 ? 0 : 1; }

 private:
  Gallery(QString outputDir, QStringList wanted)
      : outputDir_(std::move(outputDir)), wanted_(std::move(wanted)) {}

  QString outputDir_;
  QStringList wanted_;
  int failures_ = 0;
};

}  // namespace nuvrel::gallery

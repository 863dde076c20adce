// The window a screen scene is shown in: the UI application's root, with the sheet host and
// the announcer of the scene's scope, and the picture of it once the scene has settled.
#pragma once

#include <QSize>
#include <QString>
#include <QVBoxLayout>
#include <functional>

#include "client/presentation/nuvrel_app.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::gallery {

class Stage {
 public:
  // What a picture shows: the window alone, or the screen under it, where pop-up lists are
  // windows of their own (only under a display server).
  enum class Capture { window, screen };

  // `theme` styles the empty window before anything is placed in it.
  Stage(app::ViewScope& scope, QSize size, const std::function<void(QWidget&)>& theme);

  app::NuvrelApp& root() { return root_; }
  QVBoxLayout& layout() { return *layout_; }
  app::SheetHost& sheets() { return *sheets_; }
  app::Announcer& announcer() { return *announcer_; }

  // Shows `page` filling the window, settled, with the sheets above it. An active window
  // shows the focus ring of its focused control, as it would in front of the user.
  void show(QWidget* page, bool active);
  // Settles the scene, writes its picture to `path` and closes the open sheets.
  bool save(const QString& path, Capture capture);

 private:
  app::NuvrelApp root_;
  QVBoxLayout* layout_ = nullptr;
  app::SheetHost* sheets_ = nullptr;
  app::Announcer* announcer_ = nullptr;
};

}  // namespace nuvrel::gallery

// Renders the host's own windows for the screenshot gallery, in the three languages where the
// host picks the language itself:
//   nuvrel_host_screenshots <output-dir>
// update-dialog-<lang>.png, update-status-<lang>.png and update-progress-<lang>.png (the
// updater's windows), and status-popover.png and status-item.png (the menu-bar surface, whose
// texts come from the UI application's presentation).
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <memory>

#include "base/user_defaults.h"
#include "host/platform/desktop/status_item.h"
#include "host/platform/desktop/testing/fake_status_item.h"
#include "host/shell/app_lifecycle_controller.h"
#include "host/updates/update_texts.h"
#include "host/updates/update_windows.h"
#include "testing/gallery/gallery.h"

namespace {

using namespace nuvrel;
using namespace nuvrel::host;

// The widget is shown and its events run first, so that it is laid out before the grab. `grab`
// paints the widget itself, not the screen, so other windows cannot cover it. A failed save goes
// into the run's count.
void save(gallery::Gallery& run, QWidget& widget, const QString& fileName) {
  widget.show();
  QApplication::processEvents();
  const QString path = run.path(fileName);
  run.report(path, widget.grab().save(path));
}

void renderUpdateWindows(gallery::Gallery& run) {
  for (const UpdateDialogLanguage language :
       {UpdateDialogLanguage::kTraditionalChinese, UpdateDialogLanguage::kSimplifiedChinese,
        UpdateDialogLanguage::kEnglish}) {
    const QString tag = updateDialogLanguageTag(language);
    // The callbacks here and below do nothing, as the windows are pictured without a click. The
    // controllers are locals of the loop body, and each window is saved while its controller is
    // alive.
    UpdateDialogController::Inputs inputs;
    inputs.language = language;
    inputs.version = QStringLiteral("1.0.123");
    inputs.currentVersion = QStringLiteral("1.0.122");
    inputs.releaseNotes = QStringLiteral("Faster connection start.\nFixes for the menu-bar rates.");
    inputs.ready = true;
    UpdateDialogController dialog(inputs, [](UpdateDialogChoice) {});
    save(run, *dialog.window(), QStringLiteral("update-dialog-%1.png").arg(tag));

    UpdateStatusController checking(updateText(UpdateText::kWindowTitle, language),
                                    updateText(UpdateText::kChecking, language),
                                    updateText(UpdateText::kCancel, language), false, [] {});
    save(run, *checking.window(), QStringLiteral("update-status-%1.png").arg(tag));

    // Differs from the checking window in its texts and in the fourth argument, which is true
    // here, where a progress value follows.
    UpdateStatusController downloading(updateText(UpdateText::kWindowTitle, language),
                                       updateText(UpdateText::kDownloading, language),
                                       updateText(UpdateText::kCancelUpdate, language), true,
                                       [] {});
    downloading.setProgress(0.4);
    save(run, *downloading.window(), QStringLiteral("update-progress-%1.png").arg(tag));
  }
}

// Feeds the menu-bar controller by hand in place of a running application: presentation first,
// then a traffic sample, then a render before the grab.
void renderStatusSurface(gallery::Gallery& run) {
  // /dev/null reads as empty, so no saved settings of the machine reach the picture. The traffic
  // setting is put in before the controller is built on these defaults.
  auto defaults = std::make_shared<UserDefaults>(QStringLiteral("/dev/null"));
  defaults->setValue(QLatin1String(AppLifecycleController::kStatusBarTrafficKey), true);
  AppLifecycleController::Services services;
  services.displayName = QStringLiteral("Nuvrel");
  // Kept here as well as in the services, which are moved into the controller, because the icon is
  // read from it at the end.
  auto item = std::make_shared<FakeStatusItem>();
  services.statusItem = item;
  AppLifecycleController controller(nullptr, defaults, std::move(services));
  StatusBarPopoverController& popover = controller.statusBarPopover();
  ValueList nodes;
  for (const char* label : {"Hong Kong 1", "Tokyo 2", "Singapore 1"})
    nodes.push_back(ValueMap{{"id", label}, {"label", label}, {"enabled", true}});
  // The update that follows names the same session, "gallery", and starts at epoch and revision 0.
  popover.presentation().begin("gallery");
  popover.presentation().update(Value(ValueMap{{"session", "gallery"},
                                               {"epoch", 0},
                                               {"revision", 0},
                                               {"tunnelStatus", "connected"},
                                               {"primaryEnabled", true},
                                               {"showManage", true},
                                               {"showUsage", true},
                                               {"usageProgress", 0.4},
                                               {"selectedNodeId", "Tokyo 2"},
                                               {"nodes", std::move(nodes)}}));
  // One sample: connected, nothing counted yet (rates need two samples a second apart).
  controller.apply({{true, 0, 0, std::nullopt}, 1, StatusBarConnectionState::kConnected});
  popover.render();
  save(run, popover.panel(), QStringLiteral("status-popover.png"));
  const QString iconPath = run.path(QStringLiteral("status-item.png"));
  // Scales the icon to the screen: at a ratio of 2, the 160 by 44 request asks for 320 by 88
  // pixels. Without a screen the ratio is 1.
  const QScreen* screen = QGuiApplication::primaryScreen();
  run.report(
      iconPath,
      item->icon().pixmap(QSize(160, 44), screen ? screen->devicePixelRatio() : 1).save(iconPath));
}

}  // namespace

// Passing false refuses scene names, so just the output folder is accepted and anything else
// returns 2. A picture that could not be written makes the result 1.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::optional<gallery::Gallery> run = gallery::Gallery::fromArguments(argc, argv, false);
  if (!run) return 2;
  renderUpdateWindows(*run);
  renderStatusSurface(*run);
  return run->exitCode();
}

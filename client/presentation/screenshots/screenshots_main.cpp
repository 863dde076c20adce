// Renders the shell's scenes in the three languages over fake holders:
//   nuvrel_screenshots <output-dir> [scene ...]
// Each scene is written as <scene>-<lang>.png (lang: zh-Hant, zh-Hans, en).
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <map>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "client/localization/app_locale.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/customer_access_gate.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/shell/product_shell.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"
#include "testing/screens/fake_holders.h"

using namespace nuvrel;
using namespace nuvrel::app;

namespace {

// The fake state of one image. render() makes a new set for each call, so what a scene pushes into
// a holder cannot show up in the next scene or language.
struct Fakes {
  testing::FakeTunnelControl tunnel{
      view::TunnelControlState{.status = TunnelStatus::disconnected,
                               .routingMode = TunnelRoutingMode::ai,
                               .accessAvailable = true,
                               .accessResolved = true,
                               .extensionStatus = SystemExtensionStatus::enabled}};
  testing::FakeActivation activation;
  testing::FakeCustomer customer;
  testing::FakeDevice device;
  // The default status here and in the sign-out state below is checking, which isBlocking() counts
  // as blocking for the sign-out. Starting at ready and idle lets the scenes show the ordinary
  // shell.
  testing::FakeStartupSafety startup{view::StartupSafetyState{view::StartupSafetyStatus::ready}};
  testing::FakeSecureSignOut signOut{view::SecureSignOutState{view::SecureSignOutStatus::idle}};
  ProductShellCubit section;
};

// A host running the application from its installation disk image.
class DiskImageUpdates final : public AppUpdatePlatform {
 public:
  // The futures in this class are already completed, so no scene has to wait for a platform. The
  // installation source is the value that matters for the banner scene.
  Future<std::optional<AppBuildInfo>> readBuildInfo() override {
    return Future<std::optional<AppBuildInfo>>::ready(
        AppBuildInfo{QStringLiteral("1.0.122"), QStringLiteral("122"), QStringLiteral("production"),
                     AppInstallationSource::mountedDiskImage});
  }
  Future<void> openApplicationsFolder() override { return Future<void>::ready(); }
  Future<AppUpdateStatus> readStatus() override {
    return Future<AppUpdateStatus>::ready(AppUpdateStatus{});
  }
  Future<AppUpdateCheckResult> probeForUpdates() override { return check(); }
  Future<AppUpdateCheckResult> recheckSkippedVersion() override { return check(); }
  Future<AppUpdateCheckResult> beginUpdate() override { return check(); }
  Future<void> setLocale(QString) override { return Future<void>::ready(); }
  Future<std::optional<AppUpdateRecoveryReceipt>> consumeUpdateRecovery() override {
    return Future<std::optional<AppUpdateRecoveryReceipt>>::ready(std::nullopt);
  }
  Future<bool> validateUpdateRecovery(AppUpdateRecoveryReceipt, QString) override {
    return Future<bool>::ready(false);
  }
  Future<void> cancelUpdateRecovery() override { return Future<void>::ready(); }

 private:
  static Future<AppUpdateCheckResult> check() {
    return Future<AppUpdateCheckResult>::ready(AppUpdateCheckResult{});
  }
};

// Hands the shell the blocking account page over `customer`.
void showAccessGate(ProductShell& shell, ViewScope& scope, CustomerAccessView customer) {
  // The scope stores the holders by their interfaces, and these unchecked casts hold only because
  // render() fills it from Fakes. Calling this with a scope over other holders would be undefined
  // behaviour.
  static_cast<testing::FakeActivation*>(scope.holders().activation)
      ->push(view::ActivationState{.signedIn = true});
  // The fake is brought in line with the view handed to the gate, so that both sources of the
  // customer's status agree. The block reason and the trial error code have no field in
  // CustomerState and reach the page only through `customer`.
  static_cast<testing::FakeCustomer*>(scope.holders().customer)
      ->update([&](view::CustomerState& s) {
        s.status = customer.status;
        s.canShowStagingTrialClaim = customer.canShowStagingTrialClaim;
      });
  // The shell keeps this builder and may run it after the function has returned, so `customer` is
  // captured by copy. The scope can be captured by reference because render() declares it before
  // the root widget and it outlives the shell.
  shell.setColdStartAccountPage([&scope, customer](QWidget* parent) -> QWidget* {
    return new CustomerAccessGate(scope, customer, {}, parent);
  });
}

// A scene is a window size and a step that changes the finished shell. render() calls arrange once
// per language, so it must work on a fresh shell each time and take its texts from the scope.
struct Scene {
  QSize size;
  std::function<void(ProductShell&, ViewScope&, SheetHost&)> arrange;
};

// Stands in for the event loop, which main() never enters. Handling one event can post others,
// hence several rounds; the fixed count of 6 means that an animation or a repeating timer cannot
// keep it from returning.
void settle() {
  for (int i = 0; i < 6; ++i) {
    QApplication::processEvents();
    // Objects passed to deleteLater() are normally freed when control returns to the event loop;
    // without one, their deletion is delivered explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Builds a complete shell, arranges the scene, grabs it to `path` and takes it all down again; the
// result says whether the image was written. The order of the locals matters: they are destroyed
// in reverse, so the fakes and the page factory, which the scope points to, outlive the scope.
bool render(const QString& path, const Scene& scene, AppLocale locale) {
  Fakes fakes;
  PlaceholderPageFactory pages;
  ViewScope scope(ViewScopeHolders{.tunnelControl = &fakes.tunnel,
                                   .activation = &fakes.activation,
                                   .customer = &fakes.customer,
                                   .device = &fakes.device,
                                   .startupSafety = &fakes.startup,
                                   .secureSignOut = &fakes.signOut,
                                   .productShell = &fakes.section},
                  Scheduler::defaultScheduler(), [] { return QDateTime::currentDateTimeUtc(); });
  // The holders contain no LocaleCubit, so the language is set directly. It comes before
  // bindTheme(), which picks the theme for the language in scope at that moment.
  scope.setLocale(locale);
  // Declared after the scope, so the views go first.
  NuvrelApp root;
  root.resize(scene.size);
  scope.bindTheme(&root);
  auto* layout = new QVBoxLayout(&root);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* host = new SheetHost(&root);
  auto* announcer = new Announcer(&root);
  auto* toasts = new ToastArea(&root, Scheduler::defaultScheduler(), announcer);
  // The services go into the scope before the shell is built, because the shell's constructor is
  // already given that scope.
  scope.setSheetHost(host);
  scope.setAnnouncer(announcer);
  scope.setToastArea(toasts);
  scope.setPageFactory(&pages);
  auto* shell = new ProductShell(scope, ProductShellInputs{}, &root);
  layout->addWidget(shell);
  root.show();
  settle();
  // The host was created before the shell, and later siblings are stacked on top, so without this
  // the shell would cover the sheets.
  host->raise();
  scene.arrange(*shell, scope, *host);
  settle();
  const bool ok = root.grab().save(path);
  // Sheets are closed while the scope and the fakes are still alive, and the last settle() runs
  // the deletions this defers. `ok` was taken earlier, so the clean-up cannot change the result.
  host->popToFirst();
  if (host->top()) host->close(host->top());
  settle();
  return ok;
}

}  // namespace

// The exit code is 0 when each requested image was written, 1 when at least one failed and 2 when
// the output directory is missing from the arguments.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: nuvrel_screenshots <output-dir> [scene ...]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  const QSize wide(960, 680);
  const QSize narrow(600, 680);
  // A map is walked in key order, so the scenes are rendered alphabetically, blocking-explanation
  // first, whatever the order here or on the command line.
  std::map<QString, Scene> scenes = {
      {QStringLiteral("shell-wide"), {wide, [](ProductShell&, ViewScope&, SheetHost&) {}}},
      {QStringLiteral("shell-narrow"), {narrow, [](ProductShell&, ViewScope&, SheetHost&) {}}},
      {QStringLiteral("settings-wide"),
       {wide, [](ProductShell&, ViewScope& scope,
                 SheetHost&) { scope.holders().productShell->select(ProductSection::settings); }}},
      {QStringLiteral("drawer"),
       {narrow, [](ProductShell& shell, ViewScope&, SheetHost&) { shell.openDrawer(); }}},
      {QStringLiteral("login-sheet"),
       {wide, [](ProductShell& shell, ViewScope&,
                 SheetHost&) { shell.requestLogin(ProductLoginPurpose::signInOnly); }}},
      {QStringLiteral("confirm-dialog"),
       {wide,
        [](ProductShell&, ViewScope& scope, SheetHost& host) {
          // The texts are read when the scene runs, not when the map is built, so each render gets
          // them in its own language.
          const AppLocalizations catalogue = scope.appStrings();
          auto* dialog = new ConfirmDialog(
              host, {catalogue.ui(MessageId::confirmSignOutTitle),
                     catalogue.ui(MessageId::confirmSignOutBody), catalogue.ui(MessageId::cancel),
                     catalogue.ui(MessageId::signOut), true});
          dialog->open();
        }}},
  };
  const auto blocked = [](std::optional<CustomerBlockReason> reason) {
    return CustomerAccessView{.status = view::CustomerAccessStatus::blocked, .blockReason = reason};
  };
  scenes.insert({QStringLiteral("blocking-explanation"),
                 {wide, [blocked](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    showAccessGate(shell, scope, blocked(CustomerBlockReason::upgradeRequired));
                  }}});
  scenes.insert({QStringLiteral("blocking-trial-claim"),
                 {wide, [](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    showAccessGate(shell, scope,
                                   CustomerAccessView{.status = view::CustomerAccessStatus::blocked,
                                                      .canShowStagingTrialClaim = true,
                                                      .trialClaimErrorCode = QStringLiteral("x")});
                  }}});
  scenes.insert({QStringLiteral("blocking-trial-upgrade"),
                 {wide, [](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    showAccessGate(shell, scope,
                                   CustomerAccessView{.status = view::CustomerAccessStatus::blocked,
                                                      .canStartTrialUpgrade = true});
                  }}});
  scenes.insert({QStringLiteral("install-source-banner"),
                 {wide, [](ProductShell& shell, ViewScope& scope, SheetHost&) {
                    // The cubit is given this object by reference, so it is static and outlives
                    // the cubits of all the language runs. Sharing it is harmless because it has
                    // no state.
                    static DiskImageUpdates platform;
                    auto* updates = new AppUpdateCubit(platform);
                    (void)updates->restore();
                    auto* banner = new RunningAppInstallSourceBanner(scope, updates, &shell);
                    // destroyed is emitted from the QObject base destructor, after the banner's
                    // own destructor has run, so the banner can use the cubit up to its end.
                    QObject::connect(banner, &QObject::destroyed, [updates] { delete updates; });
                    // The cast relies on render(), which gives the root a QVBoxLayout and makes
                    // the shell its child. Index 0 puts the banner above the shell, and the layout
                    // makes the root its parent.
                    auto* layout = static_cast<QVBoxLayout*>(shell.parentWidget()->layout());
                    layout->insertWidget(0, banner);
                    for (int i = 0; i < 4; ++i) QApplication::processEvents();
                  }}});
  QStringList wanted;
  for (int i = 2; i < argc; ++i) wanted << QString::fromLocal8Bit(argv[i]);
  int failures = 0;
  for (const auto& [name, scene] : scenes) {
    // Without scene names on the command line, every scene is rendered.
    if (!wanted.isEmpty() && !wanted.contains(name)) continue;
    QList<QImage> shots;
    for (AppLocale locale : kAppLocales) {
      const QString path = QStringLiteral("%1/%2-%3.png").arg(out, name, tag(locale));
      // A failed image is counted and the run goes on. Only written paths go to stdout, so the
      // output can be used as a list of files.
      if (!render(path, scene, locale)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++failures;
      } else {
        std::printf("%s\n", qPrintable(path));
        shots << QImage(path);
      }
    }
    // The three languages side by side, for a review at a glance.
    if (shots.size() == 3) {
      // Reached only when all three images were written. They share one size, so the first gives
      // the cell. With 960 pixel cells the sheet is 960 * 3 + 16 = 2896 wide, the images start at
      // 0, 968 and 1936 with gaps of 8, and the saved copy is 1448 wide.
      const QSize cell = shots.front().size();
      QImage sheet(cell.width() * 3 + 16, cell.height(), QImage::Format_RGB32);
      sheet.fill(Qt::white);
      QPainter painter(&sheet);
      for (int i = 0; i < 3; ++i) painter.drawImage(i * (cell.width() + 8), 0, shots[i]);
      // Painting has to end before the sheet is read for scaling.
      painter.end();
      sheet.scaledToWidth(sheet.width() / 2, Qt::SmoothTransformation)
          .save(QStringLiteral("%1/%2-all.png").arg(out, name));
    }
  }
  return failures == 0 ? 0 : 1;
}

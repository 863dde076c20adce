// Renders the connection screens' scenes in the three languages over fakes:
//   nuvrel_connection_screenshots <output-dir> [scene ...]
// Each scene is written as <scene>-<lang>.png. Run it under a real display server (Xvfb):
// open drop-down lists are windows of their own and only a screen grab shows them.
#include <QAbstractItemView>
#include <QApplication>
#include <QVBoxLayout>
#include <functional>
#include <map>

#include "base/async/scheduler.h"
#include "client/localization/app_locale.h"
#include "client/presentation/connection/connection_access_notice.h"
#include "client/presentation/connection/node_pickers.h"
#include "client/presentation/connection/tunnel_page.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/routing/routing_catalog_card.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"
#include "testing/gallery/gallery.h"
#include "testing/gallery/stage.h"
#include "testing/screens/fake_connection_holders.h"

using namespace nuvrel;
using namespace nuvrel::app;
using nuvrel::gallery::settle;

namespace {

// One picture's worth of fakes, with defaults for an idle tunnel whose access is settled and whose
// extension is enabled. A scene's `before` changes what differs from that. The scope, picker and
// page take addresses or references to these members, so the struct has to outlive them.
struct Fakes {
  testing::FakeTunnelControl tunnel{
      view::TunnelControlState{.status = TunnelStatus::disconnected,
                               .routingMode = TunnelRoutingMode::ai,
                               .accessAvailable = true,
                               .accessResolved = true,
                               .extensionStatus = SystemExtensionStatus::enabled}};
  testing::FakeDevice device{view::DeviceState{.hasDeviceId = true, .hasUsableProvision = true}};
  testing::FakeRoutingCatalog routing{view::RoutingCatalogState{.hasCatalog = true}};
  testing::FakeTunnelPageControl control;
  testing::FakeExtensionSetup setup;
  testing::FakeUpdateRecovery recovery;
  testing::FakeDeviceNodes nodes;
  testing::FakeLatency latency;
};

// Builds a node whose probe host comes from its id: "sg1" is probed at probe.sg1, port 443. The
// name is read as UTF-8, while id and reason go through Latin-1 and so must stay within it.
view::NativeNodeSummary node(const char* id, const char* name, int revision, bool selectable,
                             const char* reason = "") {
  return view::NativeNodeSummary{
      .nodeId = QString::fromLatin1(id),
      .displayName = QString::fromUtf8(name),
      .reason = QString::fromLatin1(reason),
      .configurationRevision = QString::number(revision),
      .modes = {QStringLiteral("ai"), QStringLiteral("full")},
      .selectable = selectable,
      .latencyProbe = view::LatencyEndpoint{QStringLiteral("probe.%1").arg(id), 443}};
}

// The catalogue behind the routing sheet. Loading and saving finish at once and leave the state
// alone, so a sheet shows exactly the entries and enabled packs given at construction, even after
// a save that answers true.
class SceneCatalog final
    : public testing::FakeHolderBase<RoutingCatalogSheetHolder, RoutingCatalogSheetState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> load() override { return Future<void>::ready(); }
  Future<bool> save(QSet<QString>) override { return Future<bool>::ready(true); }
};

// Built on first use and shared by both sheet scenes in the three languages. Unlike Fakes it
// outlives a picture, so a change made to its state in one scene would show up in the later ones.
SceneCatalog& sceneCatalog() {
  static SceneCatalog catalog(
      RoutingCatalogSheetState{.card = {.entries = {{"openai", "ChatGPT", false},
                                                    {"anthropic", "Claude", false},
                                                    {"google", "Google", false},
                                                    {"gmail", "Gmail", false},
                                                    {"youtube", "YouTube", false},
                                                    {"spotify", "Spotify", false},
                                                    {"github", "GitHub", false}},
                                        .hasCatalog = true},
                               .enabledPackIds = {"google", "youtube"}});
  return catalog;
}

// Either hook may be empty; `render` tests both before calling them.
struct Scene {
  QSize size;
  // Arranges the fakes before the page is placed.
  std::function<void(Fakes&)> before;
  // Acts on the shown page.
  std::function<void(Fakes&, TunnelPage&, ViewScope&)> after;
};

// Builds a world for one picture: fakes, scope, stage, picker and page, in that order. As it runs
// anew for each language, what a scene pushed into its fakes is gone by the next picture.
bool render(const QString& path, const Scene& scene, AppLocale locale) {
  Fakes fakes;
  // Pushed before the scene's own hook, so a scene can still replace the list. The last node is
  // not selectable and carries a reason, which puts an unavailable entry beside the three usable
  // ones.
  fakes.nodes.push(view::DeviceNodesState{
      .enrollment = view::NativeDeviceEnrollment{
          .selectedNodeId = QStringLiteral("sg1"),
          .nodes = {node("sg1", "Singapore 1", 3, true), node("hk1", "Hong Kong 1", 2, true),
                    node("jp1", "Tokyo 1", 5, true),
                    node("sg2", "Singapore 2", 1, false, "draining")}}});
  // Runs before the views exist, so the page starts in the scene's state instead of changing into
  // it on screen.
  if (scene.before) scene.before(fakes);
  ViewScope scope(ViewScopeHolders{.tunnelControl = &fakes.tunnel,
                                   .device = &fakes.device,
                                   .routingCatalog = &fakes.routing},
                  Scheduler::defaultScheduler(), [] { return QDateTime::currentDateTimeUtc(); });
  // Set ahead of the stage and page, which are then built in this language rather than switched to
  // it.
  scope.setLocale(locale);
  // Declared after the scope, so the views go first.
  gallery::Stage stage(scope, scene.size,
                       [locale](QWidget& root) { applyTheme(&root, appleLightTheme(), locale); });
  auto* picker = new NativeNodePicker(scope, fakes.nodes, fakes.tunnel, &fakes.recovery,
                                      fakes.latency.measure());
  // The assigned server has the id "sg1", the same as the selected node above. Usage is 1.24 of 50
  // decimal gigabytes, or about 2.5 percent.
  TunnelPageInputs inputs{
      .routingCatalog = &fakes.routing,
      .nodePicker = picker,
      .onManageRouting = [] {},
      .usage = view::CustomerUsage{.usedBytes = 1'240'000'000, .limitBytes = 50'000'000'000},
      .usageKnown = true,
      .fullModeAllowed = true,
      .assignedServers = {{QStringLiteral("sg1"), QStringLiteral("sg")}},
      .onOpenUsage = [] {},
      .showUsage = true};
  auto* page =
      new TunnelPage(scope, fakes.tunnel, fakes.control, &fakes.setup, &fakes.recovery, inputs);
  stage.show(page, false);
  // Comes after the page is shown, because these hooks open lists, click buttons or add widgets to
  // the page's parent layout.
  if (scene.after) scene.after(fakes, *page, scope);
  return stage.save(path, gallery::Stage::Capture::screen);
}

}  // namespace

// Returns 2 for a bad command line, 1 when a picture could not be written and 0 otherwise. The
// application object comes first: widgets need it, and it takes Qt's own options out of the
// arguments before the gallery reads them.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::optional<gallery::Gallery> run = gallery::Gallery::fromArguments(argc, argv, true);
  if (!run) return 2;
  const QSize size(720, 760);
  const std::map<QString, Scene> scenes = {
      {QStringLiteral("page-idle"), {size, {}, {}}},
      {QStringLiteral("page-connecting"),
       {size,
        [](Fakes& f) {
          f.tunnel.update([](auto& s) {
            s.status = TunnelStatus::connecting;
            s.isBusy = true;
          });
        },
        {}}},
      {QStringLiteral("page-connected"),
       {size,
        [](Fakes& f) {
          // 10800 + 1500 + 7 = 12307 seconds, a session of 3:25:07. The duration lives in the page
          // control, apart from the tunnel state, so both have to be set for a connected page.
          f.control.duration = std::chrono::seconds(3 * 3600 + 25 * 60 + 7);
          f.tunnel.update([](auto& s) {
            s.status = TunnelStatus::connected;
            // The same id as the node selected in `render`, so the installed and selected nodes
            // agree.
            s.installedNodeId = QStringLiteral("sg1");
          });
        },
        {}}},
      {QStringLiteral("page-compact-full"),
       {QSize(420, 760),
        [](Fakes& f) { f.tunnel.update([](auto& s) { s.routingMode = TunnelRoutingMode::full; }); },
        {}}},
      {QStringLiteral("node-list-open"),
       {size,
        {},
        [](Fakes& f, TunnelPage& page, ViewScope&) {
          auto* combo = page.findChild<NodeComboBox*>(QStringLiteral("native-node-picker"));
          combo->showPopup();
          // Lets the events posted by the opening list run before the two answers arrive. One
          // answer is 38 and the other holds no value, so both outcomes of a measurement are in
          // play.
          settle();
          f.latency.answer(38);
          f.latency.answer(std::nullopt);
          settle();
        }}},
      {QStringLiteral("access-notice"),
       {size,
        {},
        [](Fakes&, TunnelPage& page, ViewScope& scope) {
          // Hidden rather than deleted, because the page still leads to the parent layout that
          // receives the notice.
          page.hide();
          // Used equals limit, which fits the exhausted issue. Passing UTC as the display zone
          // keeps the shown renewal time independent of the machine's own zone.
          auto* notice = new ConnectionAccessNotice(
              scope.appStrings(), ConnectionAccessIssue::paidExhausted,
              {.usedBytes = 50'000'000'000,
               .limitBytes = 50'000'000'000,
               .usagePeriodEnd = QDateTime(QDate(2024, 4, 1), QTime(8, 0), QTimeZone::utc())},
              {}, {}, QTimeZone::utc());
          page.parentWidget()->layout()->addWidget(notice);
        }}},
      {QStringLiteral("routing-card"),
       {size,
        {},
        [](Fakes&, TunnelPage& page, ViewScope& scope) {
          page.hide();
          // The tag is parsed with hyphens, so a name such as zh_Hant would become zh-Hant first.
          const LocaleTag tag = LocaleTag::parse(scope.appStrings().localeName().replace('_', '-'));
          auto* card = new RoutingCatalogCard(scope.appStrings(), RoutingCatalogLabels(tag), {});
          card->setContentsMargins(24, 24, 24, 24);
          // Covers the odd cases too: "corp-tools" alone has its flag set, and the enabled
          // "retired-pack" has no entry in the catalogue.
          card->present({.entries = {{"openai", "ChatGPT", false},
                                     {"anthropic", "Claude", false},
                                     {"google", "Google", false},
                                     {"gmail", "Gmail", false},
                                     {"youtube", "YouTube", false},
                                     {"netflix", "Netflix", false},
                                     {"corp-tools", "Corp tools", true}},
                         .hasCatalog = true},
                        {"google", "youtube", "retired-pack"}, true, false);
          page.parentWidget()->layout()->addWidget(card);
        }}},
      {QStringLiteral("routing-sheet-browse"),
       {size,
        {},
        [](Fakes& f, TunnelPage&, ViewScope& scope) {
          showRoutingManagementSheet(scope, &sceneCatalog(), f.tunnel,
                                     RoutingManagementAccess::browseOnly);
        }}},
      {QStringLiteral("routing-sheet-edit-dirty"),
       {size,
        {},
        [](Fakes& f, TunnelPage& page, ViewScope& scope) {
          showRoutingManagementSheet(scope, &sceneCatalog(), f.tunnel,
                                     RoutingManagementAccess::editLocal);
          // The sheet needs its events processed before its tiles can be found. The search starts
          // at the window because the sheet is not inside the page. "openai" is not among the
          // enabled packs, so the click adds an unsaved change; without the tile the sheet is
          // pictured unedited.
          settle();
          if (auto* tile = page.window()->findChild<QAbstractButton*>("pack-openai")) {
            tile->click();
          }
        }}},
      {QStringLiteral("extension-dialog"),
       {size,
        [](Fakes& f) {
          f.setup.pending = 1;
          f.tunnel.update([](auto& s) {
            s.extensionStatus = SystemExtensionStatus::awaitingApproval;
            s.extensionMessageKey = QStringLiteral("approveExtension");
          });
        },
        {}}},
  };
  // The map hands the scenes over sorted by name, not in the order written above.
  run->renderScenes(scenes, render, gallery::SideBySide::no);
  return run->exitCode();
}

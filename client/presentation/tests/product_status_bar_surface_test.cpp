/*
 * Tests the status bar surface from both ends of its channel. The surface reads a snapshot from
 * the fixture through its dependencies, turns it into a map and publishes it over an in-process
 * messenger to a fake host, while actions sent back by the host land on the fake tunnel, the login
 * recorder or the routing sheet. Each published map carries a session, an epoch and a revision,
 * and an action must quote current ones to run. Plain fixture fields notify nobody, so a test that
 * changes one must also update a followed holder or call build before the surface reads it.
 */
#include "client/presentation/status_bar/product_status_bar_surface.h"

#include <QPushButton>

#include "client/lifecycle/status_bar_presentation_bridge.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"

#include "client/presentation/connection/extension_setup_prompt.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "testing/screens/fake_connection_holders.h"

namespace nuvrel::app {
namespace {

using nuvrel::test::ScriptedReply;

// Taken from the platform class, so the fake host always listens on the name the app side uses.
constexpr const char* kChannel = MethodChannelAppLifecyclePlatform::kChannelName;

// Loading and saving complete at once and save reports success without changing the state, so the
// sheet works with exactly the catalog the test supplied.
class FakeSheetCatalog final
    : public testing::FakeHolderBase<RoutingCatalogSheetHolder, RoutingCatalogSheetState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> load() override { return Future<void>::ready(); }
  Future<bool> save(QSet<QString>) override { return Future<bool>::ready(true); }
};

// A lifecycle holder whose states the test pushes.
class TestLifecycle final : public Cubit<LifecycleState> {
 public:
  TestLifecycle() : Cubit(LifecycleState{}) {}
  using Cubit::emit;
};

// A lifecycle platform that talks to no host.
class LocalLifecyclePlatform final : public AppLifecyclePlatform {
 public:
  Future<AppLifecyclePreferences> readPreferences() override {
    return Future<AppLifecyclePreferences>::ready({});
  }
  Future<void> setStatusBarTraffic(bool) override { return Future<void>::ready(); }
  // Returns an empty subscription and drops both callbacks, so no event ever arrives from this
  // platform.
  Subscription events(EventCallback, ErrorCallback) override { return Subscription(); }
};

// One host end of the lifecycle channel, answering the presentation calls.
struct LifecycleHostEnd {
  explicit LifecycleHostEnd(Scheduler& scheduler) : scheduler(scheduler), messenger(scheduler) {
    // Fallback replies answer every presentation call with success, so tests don't have to script
    // each one.
    for (const char* method : {"beginStatusBarPresentation", "updateStatusBarPresentation",
                               "endStatusBarPresentation"}) {
      host.fallback(kChannel, method, ScriptedReply::success());
    }
  }
  // The maps are in the order the host received them, so back() is the newest one. They are
  // copies, and later calls don't change a vector already taken.
  std::vector<ValueMap> updates() const {
    std::vector<ValueMap> out;
    for (const auto& call : host.callsTo(kChannel, "updateStatusBarPresentation"))
      out.push_back(call.arguments.asMap());
    return out;
  }

  // Members are initialised in this order and build on each other: the host needs the messenger,
  // and the platform needs the messenger and the log. Moving one above what it uses would hand it
  // an unconstructed object.
  Scheduler& scheduler;
  InProcessMessenger messenger;
  nuvrel::test::FakeHost host{messenger.host(), {kChannel}};
  ConnectionEvents log{scheduler, [] { return std::int64_t{1}; }};
  MethodChannelAppLifecyclePlatform platform{messenger.app(), log};
};

class StatusBarSurfaceTest : public test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    // Login requests are recorded and answered with cancelled at once, so no login sheet appears
    // and tests can check the purpose that was asked for.
    scope_->setLoginRequester([this](ProductLoginPurpose purpose) {
      logins_.push_back(purpose);
      return Future<ProductLoginResult>::ready(ProductLoginResult::cancelled);
    });
    inputs_.usage = view::CustomerUsage{.usedBytes = 1, .limitBytes = 10};
    lifecycle_ = {&holder_, &end_.platform};
    StatusBarSurfaceDependencies deps;
    // Read through a callback, so a test can swap the holder or the platform in lifecycle_ while
    // the surface is alive.
    deps.lifecycle = [this] { return lifecycle_; };
    // The tunnel part is overwritten from the live fake at each read. Tests therefore change the
    // tunnel through tunnel_, and a tunnel value set in inputs_ has no effect.
    deps.read = [this] {
      StatusBarInputs in = inputs_;
      in.tunnel = tunnel_.state();
      return in;
    };
    deps.scope = [this] { return StatusBarScope{.userId = userId_}; };
    deps.tunnelPage = &control_;
    // Copied by value when the dependencies are built, so gated_ has to be set before this SetUp
    // runs; changing it later does nothing.
    deps.coldStartGated = gated_;
    deps.routingAccess = [] { return RoutingManagementAccess::editLocal; };
    deps.openRoutingManagement = [this](RoutingManagementAccess access) {
      return showRoutingManagementSheet(*scope_, &catalog_, tunnel_, access);
    };
    surface_ = new ProductStatusBarSurface(*scope_, std::move(deps), new QWidget);
    layout_->addWidget(surface_);
    show();
    host_->setGeometry(root_->rect());
    pump();
  }

  // True needs a future that finished within one pump, without failure and with a true result.
  // False therefore covers a refusal, a failure and an action still waiting on a question, so
  // tests that expect a question call the surface directly.
  bool act(const char* action, std::optional<QString> value = std::nullopt) {
    Future<bool> done = surface_->act(QString::fromLatin1(action), value);
    pump();
    return done.isReady() && !done.hasFailure() && done.result();
  }

  // The host's "statusBarAction" at the presentation it last received, or at `revision`.
  Future<Value> hostAction(const char* action, std::optional<std::int64_t> revision = {}) {
    // Quotes the numbers of the latest update, so at least one must have been published: back() on
    // an empty vector is undefined. No value is ever included, so an action that needs one is
    // refused when sent from here.
    const ValueMap last = end_.updates().back();
    ValueMap arguments{{"session", *last.find("session")},
                       {"epoch", *last.find("epoch")},
                       {"revision", revision ? Value(*revision) : *last.find("revision")},
                       {"action", action}};
    Future<Value> reply = MethodChannel(end_.messenger.host(), kChannel)
                              .invoke("statusBarAction", Value(std::move(arguments)));
    pump();
    return reply;
  }

  static std::int64_t revisionOf(const ValueMap& map) { return map.find("revision")->asInt(); }

  bool gated_ = false;
  LifecycleHostEnd end_{scheduler_};
  TestLifecycle holder_;
  StatusBarLifecycle lifecycle_;
  std::optional<QString> userId_;
  StatusBarInputs inputs_;
  testing::FakeExtensionSetup setup_;
  testing::FakeTunnelPageControl control_;
  FakeSheetCatalog catalog_{RoutingCatalogSheetState{
      .card = {.entries = {{"youtube", "YouTube", false}}, .hasCatalog = true}}};
  ProductStatusBarSurface* surface_ = nullptr;
  std::vector<ProductLoginPurpose> logins_;
};

TEST_F(StatusBarSurfaceTest, PublishesThroughTheBridgeAndRunsTheHostsActions) {
  ASSERT_EQ(end_.host.methods(kChannel), (std::vector<std::string>{"beginStatusBarPresentation",
                                                                   "updateStatusBarPresentation"}));
  ASSERT_EQ(end_.updates().size(), 1u);
  const ValueMap first = end_.updates()[0];
  EXPECT_EQ(*first.find("epoch"), Value(1));
  EXPECT_EQ(revisionOf(first), 1);
  // The fake tunnel starts out disconnected, so the first map offers connect.
  EXPECT_EQ(first.at("primaryAction").asString(), "connect");
  // The table's keys in their order, then the bridge's numbering.
  std::vector<std::string> keys;
  for (const auto& entry : first) keys.push_back(entry.first);
  std::vector<std::string> expected;
  for (const auto& entry : readStatusBar(StatusBarInputs{inputs_}, scope_->appStrings()).map)
    expected.push_back(entry.first);
  // Vectors are compared, so order counts as well as content. The bridge's three keys must come
  // last, after those from the table.
  expected.insert(expected.end(), {"session", "epoch", "revision"});
  EXPECT_EQ(keys, expected);

  // A state that changes nothing visible sends nothing.
  tunnel_.update([](auto& s) { s.isObservingExistingConnection = true; });
  pump();
  EXPECT_EQ(end_.updates().size(), 1u);

  // Revision 0 is older than the current 1, so the action is refused before it reaches the tunnel,
  // although the map does offer connect.
  Future<Value> stale = hostAction("connect", 0);
  EXPECT_EQ(stale.result(), Value(false));
  EXPECT_EQ(tunnel_.calls.count("connect"), 0);

  Future<Value> connect = hostAction("connect");
  EXPECT_EQ(connect.result(), Value(true));
  EXPECT_EQ(tunnel_.calls.count("connect"), 1);
  ASSERT_EQ(end_.updates().size(), 2u) << "forced republish after the action";
  // The fake connect leaves the tunnel status as it was, so the map is the same as before. It is
  // sent again anyway under the next number, and the host must quote 2 from here on.
  EXPECT_EQ(revisionOf(end_.updates()[1]), 2);

  // The helper picks up revision 2 by itself, so this is not a stale request. It is refused
  // because the action is not the one on offer.
  Future<Value> disconnect = hostAction("disconnect");
  EXPECT_EQ(disconnect.result(), Value(false)) << "the fresh map offers connect";
  EXPECT_EQ(tunnel_.calls.count("disconnect"), 0);

  tunnel_.update([](auto& s) { s.status = TunnelStatus::connected; });
  pump();
  EXPECT_EQ(end_.updates().back().at("primaryAction").asString(), "disconnect");
  Future<Value> selectMode = hostAction("selectMode");
  EXPECT_EQ(selectMode.result(), Value(false)) << "no value";
  EXPECT_FALSE(act("selectMode", QStringLiteral("ai"))) << "locked while connected";

  // A new account is a new epoch.
  userId_ = QStringLiteral("u-1");
  // userId_ is a plain field and tells nobody that it changed. Flipping an unrelated tunnel flag
  // makes the surface read again and notice the new scope.
  tunnel_.update([](auto& s) { s.isObservingExistingConnection = false; });
  pump();
  EXPECT_EQ(*end_.updates().back().find("epoch"), Value(2));
  // So is withholding the account's data.
  inputs_.access.withholdsAccountData = true;
  // The update changes nothing in the tunnel and serves just to trigger a new read of inputs_.
  tunnel_.update([](auto&) {});
  pump();
  EXPECT_EQ(*end_.updates().back().find("epoch"), Value(3));

  delete surface_;
  surface_ = nullptr;
  // The end call travels through the messenger, so it reaches the host after a pump and not during
  // the delete.
  pump();
  ASSERT_EQ(end_.host.callsTo(kChannel, "endStatusBarPresentation").size(), 1u);
  EXPECT_EQ(tunnel_.subscriberCount(), 0u);
}

TEST_F(StatusBarSurfaceTest, FollowsTheLifecycleHolderToTheHost) {
  // Shares the fixture's scheduler, so the same pump delivers messages for both hosts.
  LifecycleHostEnd other{scheduler_};
  // A baseline and not a fixed number, since other parts of the screen may follow the customer
  // holder too.
  const std::size_t followers = customer_.subscriberCount();
  // A build with an unchanged holder list subscribes nothing twice.
  surface_->build();
  EXPECT_EQ(customer_.subscriberCount(), followers);
  EXPECT_EQ(startup_.subscriberCount(), 0u) << "start-up safety only when gated";

  // A platform that talks to no host: the presentation ends and nothing is followed.
  LocalLifecyclePlatform local;
  lifecycle_.platform = &local;
  // Swapping the platform is silent; this emission from the followed holder makes the surface look
  // at lifecycle_ again.
  holder_.emit(LifecycleState{.restored = true});
  pump();
  EXPECT_EQ(surface_->bridge(), nullptr);
  EXPECT_EQ(end_.host.callsTo(kChannel, "endStatusBarPresentation").size(), 1u);
  EXPECT_EQ(tunnel_.subscriberCount(), 0u);

  // A new holder on another host: followed, and the presentation begins there.
  TestLifecycle next;
  lifecycle_ = {&next, &other.platform};
  // Nothing has been emitted on the new holder, so the surface is told to look again by an
  // explicit build.
  surface_->build();
  pump();
  EXPECT_EQ(other.host.callsTo(kChannel, "beginStatusBarPresentation").size(), 1u);
  ASSERT_EQ(other.updates().size(), 1u);
  tunnel_.update([](auto& s) { s.status = TunnelStatus::connecting; });
  pump();
  EXPECT_EQ(other.updates().size(), 2u);
  EXPECT_EQ(end_.updates().size(), 1u);

  // The old holder is no longer listened to; the new one is.
  lifecycle_.platform = &end_.platform;
  // The platform already points back to the first host, so one reaction to this emission would
  // begin a presentation there. The count staying at 1 proves that holder_ is no longer heard; the
  // same emission from next raises it to 2.
  holder_.emit(LifecycleState{.busy = true});
  pump();
  EXPECT_EQ(end_.host.callsTo(kChannel, "beginStatusBarPresentation").size(), 1u);
  next.emit(LifecycleState{.busy = true});
  pump();
  EXPECT_EQ(end_.host.callsTo(kChannel, "beginStatusBarPresentation").size(), 2u);
  EXPECT_EQ(other.host.callsTo(kChannel, "endStatusBarPresentation").size(), 1u);
}

TEST_F(StatusBarSurfaceTest, ReadsWhatTheConnectionSectionReads) {
  testing::FakeDeviceNodes nodes{view::DeviceNodesState{
      .enrollment = view::NativeDeviceEnrollment{
          .selectedNodeId = QStringLiteral("n1"),
          .nodes = {{.nodeId = "n1", .displayName = "Tokyo", .modes = {"ai"}, .selectable = true},
                    {.nodeId = "n2", .displayName = "Osaka", .modes = {"ai"}}}}}};
  testing::FakeUpdateRecovery recovery;
  // Captured by reference below, so later changes to this variable show up at the next read
  // without rebuilding the dependencies.
  view::SecureSignOutStatus signOut = view::SecureSignOutStatus::idle;
  ConnectionSectionDependencies section;
  section.deviceNodes = &nodes;
  section.updateRecovery = &recovery;
  section.accessContext = [&signOut] {
    return AccessContext{.secureSignOut = signOut,
                         .signedIn = true,
                         .hasNativeEnrollment = true,
                         .hasDeviceId = true};
  };
  section.facts = [] {
    return ConnectionSectionFacts{
        .fullEnabled = true,
        .hasUsableProvision = true,
        .usage = view::CustomerUsage{.usedBytes = 12'000'000'000, .limitBytes = 100'000'000'000}};
  };
  const StatusBarSurfaceDependencies deps = statusBarDependencies(
      *scope_, section, [] { return ShellSectionContext{.coldStartGated = true}; },
      [] { return true; });
  // Reads afresh on each call while deps is built just once, so the differences below come from
  // live reads and not from new wiring.
  auto map = [&] { return readStatusBar(deps.read(), scope_->appStrings()).map; };

  ValueMap shown = map();
  EXPECT_EQ(shown.at("nodes").asList().size(), 2u);
  EXPECT_EQ(shown.at("selectedNodeId").asString(), "n1");
  // 12 of 100 billion bytes used gives 0.12, a fraction and not a percentage.
  EXPECT_EQ(shown.at("usageProgress").asDouble(), 0.12);
  EXPECT_TRUE(shown.at("fullEnabled").asBool());
  EXPECT_EQ(shown.at("brandName").asString(), "Nuvrel Staging");
  EXPECT_EQ(deps.recovery, &recovery);
  EXPECT_TRUE(deps.coldStartGated);

  // A sign-out in progress withholds account data: usage is hidden and the node list becomes
  // empty, though neither source has changed.
  signOut = view::SecureSignOutStatus::pending;
  shown = map();
  EXPECT_FALSE(shown.at("showUsage").asBool()) << "withheld under the gated cold start";
  EXPECT_TRUE(shown.at("nodes").asList().empty());

  recovery.push({.status = view::UpdateRecoveryStatus::recovering});
  // The sign-out is still pending here, so an update recovery decides the primary action even
  // while account data is withheld.
  EXPECT_EQ(map().at("primaryAction").asString(), "cancelUpdateRecovery");
}

class GatedStatusBarSurfaceTest : public StatusBarSurfaceTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies the flag into the dependencies.
    gated_ = true;
    StatusBarSurfaceTest::SetUp();
  }
};

TEST_F(GatedStatusBarSurfaceTest, FollowsStartupSafetyWhenGated) {
  EXPECT_EQ(startup_.subscriberCount(), 1u);
}

TEST_F(StatusBarSurfaceTest, ManageTwiceIsRefusedWhileTheSheetIsOpen) {
  // Succeeds while the sheet is still open, so the action doesn't wait for it to close. managing()
  // covers that time and is what a second request runs into.
  EXPECT_TRUE(act("manage"));
  EXPECT_TRUE(surface_->managing());
  EXPECT_EQ(section_.state(), ProductSection::connection);
  EXPECT_NE(find("routing-management-sheet"), nullptr);
  EXPECT_FALSE(act("manage"));
  find<QToolButton>("close-routing-sheet")->click();
  pump();
  EXPECT_FALSE(surface_->managing());
}

TEST_F(StatusBarSurfaceTest, PoppingAsksADirtySheetFirst) {
  ASSERT_TRUE(act("manage"));
  // Toggling an entry leaves an unsaved change, without which leaving the sheet would raise no
  // question.
  find<QAbstractButton>("pack-youtube")->click();
  pump();
  const std::int64_t revision = revisionOf(end_.updates().back());

  // The action has to clear the open sheet first, so its reply stays pending until the question is
  // answered.
  Future<Value> kept = hostAction("usage");
  ASSERT_NE(find(ConfirmDialog::kCancelName), nullptr) << "the discard question";
  find<QPushButton>(ConfirmDialog::kCancelName)->click();
  pump();
  ASSERT_TRUE(kept.isReady());
  EXPECT_EQ(kept.result(), Value(false)) << "kept editing: the action did not run";
  EXPECT_GT(revisionOf(end_.updates().back()), revision) << "republished";
  EXPECT_NE(find("routing-management-sheet"), nullptr);
  EXPECT_TRUE(logins_.empty());

  // Called on the surface itself because the act helper would report false while the question is
  // open and lose the future.
  Future<bool> usage = surface_->act("usage", std::nullopt);
  pump();
  find<QPushButton>(ConfirmDialog::kConfirmName)->click();
  pump();
  ASSERT_TRUE(usage.isReady());
  // The login recorder answered cancelled, yet the action counts as done: the result says that it
  // was carried out, not that anyone signed in.
  EXPECT_TRUE(usage.result());
  EXPECT_EQ(host_->depth(), 0);
  ASSERT_EQ(logins_.size(), 1u);
  EXPECT_EQ(logins_[0], ProductLoginPurpose::account);
}

TEST_F(StatusBarSurfaceTest, PoppingTheExtensionDialogCancelsItsConnect) {
  testing::FakeExtensionSetup& setup = setup_;
  auto* prompt = new MacosExtensionSetupPrompt(*scope_, tunnel_, setup, new QWidget, true);
  layout_->addWidget(prompt);
  pump();
  // The identifier of the waiting connect. Popping the dialog must cancel this very one, so the
  // same 4 is expected in the cancelled list at the end.
  setup.pending = 4;
  tunnel_.update([](auto& s) {
    s.extensionStatus = SystemExtensionStatus::awaitingApproval;
    s.extensionMessageKey = QStringLiteral("approveExtension");
  });
  pump();
  ASSERT_EQ(host_->depth(), 1);
  Future<bool> popped = popToFirstRoute(*host_);
  pump();
  EXPECT_TRUE(popped.isReady() && popped.result());
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_EQ(setup.cancelled, std::vector<int>{4});
}

}  // namespace
}  // namespace nuvrel::app

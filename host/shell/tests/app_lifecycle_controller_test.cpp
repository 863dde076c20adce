/*
 * Drives the lifecycle controller from the application side of an in-process messenger, with fakes
 * behind it for login items, sleep and network. Method calls run through call or failureOf and
 * come back as a value or an error code; events travel the other way, from a fake or a Qt signal
 * through the controller to a listener. Event delivery needs the main loop, so the tests drain it
 * after listening and wait on it before comparing. Derived fixtures rebuild the controller with
 * another display name or login item service.
 */
#include "host/shell/app_lifecycle_controller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

#include "embedder/channel_error.h"
#include "host/platform/desktop/testing/fake_login_item_service.h"
#include "host/platform/desktop/testing/fake_network_path_monitor.h"
#include "host/shell/tests/shell_test_support.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

constexpr const char* kMethods = "com.nuvrel.client/lifecycle";
constexpr const char* kEvents = "com.nuvrel.client/lifecycle-events";

class AppLifecycleControllerTest : public ::testing::Test {
 protected:
  AppLifecycleControllerTest() { build(fakes_.loginItems); }

  // Can run more than once per test: it replaces the controller and registers both channel
  // handlers again. The fakes and the defaults are kept, so state set in them carries over to the
  // new controller.
  void build(std::shared_ptr<LoginItemService> loginItems,
             QString displayName = QStringLiteral("Nuvrel")) {
    // The old controller stops the monitors as it goes, so it goes first.
    controller_.reset();
    AppLifecycleController::Services services;
    services.loginItems = std::move(loginItems);
    services.sleepMonitor = fakes_.sleepMonitor;
    services.networkPathMonitor = fakes_.networkPathMonitor;
    services.displayName = std::move(displayName);
    // Stands in for the real quit, so a test can count requests without ending the process.
    services.requestTermination = [this] { ++fakes_.terminationRequests; };
    services.statusItem = fakes_.statusItem;
    controller_ =
        std::make_shared<AppLifecycleController>(nullptr, fakes_.defaults, std::move(services));
    MethodChannel(messenger_.host(), kMethods)
        .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
          controller_->handle(call, result);
        });
    EventChannel(messenger_.host(), kEvents).setStreamHandler(controller_);
  }

  Value call(const std::string& method, Value arguments = {}) {
    return test::runToCompletion(
        MethodChannel(messenger_.app(), kMethods).invoke(method, std::move(arguments)));
  }

  // The failure's code, or "" when the call succeeded.
  std::string failureOf(const std::string& method, Value arguments = {}) {
    try {
      call(method, std::move(arguments));
      return {};
    } catch (const ChannelError& error) {
      lastMessage_ = error.message();
      return error.code();
    }
  }

  // The callback holds a reference to the vector, so the vector has to outlive the subscription.
  // The tests declare it first for that reason, as locals are destroyed in reverse order.
  Subscription listen(std::vector<Value>& events) {
    return EventChannel(messenger_.app(), kEvents)
        .receiveBroadcastStream(
            {}, {[&events](const Value& event) { events.push_back(event); }, nullptr, nullptr});
  }

  static Value event(const char* name) { return ValueMap{{"event", name}}; }
  static Value network(const char* kind) {
    return ValueMap{{"event", "networkChanged"}, {"networkKind", kind}};
  }

  ShellFakes fakes_;
  InProcessMessenger messenger_;
  std::shared_ptr<AppLifecycleController> controller_;
  QString lastMessage_;
};

// Covers the defaults of a fresh store, the rejection of wrong arguments, and the storing of a
// valid one.
TEST_F(AppLifecycleControllerTest, PreferencesAndAutoConnect) {
  EXPECT_EQ(call("readPreferences"),
            Value(ValueMap{
                {"launchAtLogin", false}, {"autoConnect", false}, {"statusBarTraffic", false}}));

  // The text "true" is no boolean. It is refused rather than converted, and the key stays absent
  // from the store.
  EXPECT_EQ(failureOf("setAutoConnect", "true"), AppLifecycleController::kInvalidCode);
  EXPECT_EQ(lastMessage_, QStringLiteral("The lifecycle setting was rejected."));
  EXPECT_FALSE(fakes_.defaults->contains(QStringLiteral("nuvrel.autoConnect")));
  EXPECT_EQ(failureOf("setAutoConnect"), AppLifecycleController::kInvalidCode);

  EXPECT_EQ(call("setAutoConnect", true), Value());
  // Reads the file through a separate object, which shows that the value was written by the time
  // the call answered.
  QSettings disk(fakes_.defaults->fileName(), QSettings::IniFormat);
  EXPECT_TRUE(disk.value(QStringLiteral("nuvrel.autoConnect")).toBool());
  // An entry that still waits for approval reads as off; kEnabled further down reads as on.
  fakes_.loginItems->setStatus(LoginItemStatus::kRequiresApproval);
  EXPECT_EQ(call("readPreferences"),
            Value(ValueMap{
                {"launchAtLogin", false}, {"autoConnect", true}, {"statusBarTraffic", false}}));
  fakes_.loginItems->setStatus(LoginItemStatus::kEnabled);
  EXPECT_EQ(call("readPreferences").asMap().at("launchAtLogin"), Value(true));
}

TEST_F(AppLifecycleControllerTest, UnknownMethodsAreNotImplemented) {
  // Names must match exactly: a capital first letter or a trailing space makes a method unknown.
  // The result is a missing handler, not one of the controller's error codes.
  for (const char* method : {"readStatus", "BeginStatusBarPresentation", "setStatusBarTraffic "})
    EXPECT_THROW(call(method, "x"), MissingHandlerError) << method;
}

// A selection is null until one is saved, and is then returned as the same text, character for
// character.
TEST_F(AppLifecycleControllerTest, RoutingSelectionThroughTheChannel) {
  EXPECT_EQ(call("readRoutingSelection"), Value());
  const std::string text =
      "{\"schemaVersion\":2,\"selectedOptionalPackIds\":[\"media\"],"
      "\"selectedPackCoverageSha256\":\"" +
      std::string(64, 'b') + "\"}";
  EXPECT_EQ(call("saveRoutingSelection", text), Value());
  EXPECT_EQ(call("readRoutingSelection"), Value(text));
  // Broken JSON and a value that is no text are both refused with the same code.
  EXPECT_EQ(failureOf("saveRoutingSelection", "{"), AppLifecycleController::kInvalidCode);
  EXPECT_EQ(failureOf("saveRoutingSelection", 7), AppLifecycleController::kInvalidCode);
  // Written past the channel to plant a value of the wrong type, which the read reports as an
  // error instead of returning null.
  fakes_.defaults->setValue(QStringLiteral("nuvrel.routingSelection"), QStringList{"a", "b"});
  EXPECT_EQ(failureOf("readRoutingSelection"), AppLifecycleController::kInvalidCode);
}

// The wanted state is compared with the service's status first, so asking for what already holds
// makes no register or unregister call. The later steps go through the failures, each of which
// starts from a status that forces a real call.
TEST_F(AppLifecycleControllerTest, LaunchAtLoginOnTheFakeService) {
  FakeLoginItemService& items = *fakes_.loginItems;
  items.setStatus(LoginItemStatus::kEnabled);
  EXPECT_EQ(call("setLaunchAtLogin", true), Value());
  EXPECT_EQ(items.registerCalls(), 0u);

  items.setStatus(LoginItemStatus::kNotRegistered);
  EXPECT_EQ(call("setLaunchAtLogin", false), Value());
  EXPECT_EQ(items.unregisterCalls(), 0u);

  EXPECT_EQ(call("setLaunchAtLogin", true), Value());
  EXPECT_EQ(items.status(), LoginItemStatus::kEnabled);

  items.setStatus(LoginItemStatus::kNotRegistered);
  // Registering itself succeeds here, but the entry ends up waiting for approval. The caller still
  // gets an error, with a message that tells the user where to allow it.
  items.setStatusAfterRegister(LoginItemStatus::kRequiresApproval);
  EXPECT_EQ(failureOf("setLaunchAtLogin", true), AppLifecycleController::kLoginItemCode);
  EXPECT_EQ(lastMessage_, QStringLiteral("Allow Nuvrel in System Settings Login Items."));

  items.failRegister(true);
  items.setStatus(LoginItemStatus::kNotRegistered);
  EXPECT_EQ(failureOf("setLaunchAtLogin", true), AppLifecycleController::kLoginItemCode);
  items.setStatus(LoginItemStatus::kEnabled);
  items.failUnregister(true);
  EXPECT_EQ(failureOf("setLaunchAtLogin", false), AppLifecycleController::kLoginItemCode);
  // The number 1 is not taken for true; it fails as an invalid argument before the login item
  // counts.
  EXPECT_EQ(failureOf("setLaunchAtLogin", 1), AppLifecycleController::kInvalidCode);
}

class StagingLifecycleTest : public AppLifecycleControllerTest {
 protected:
  // The base constructor has already built a controller with the default name; this second build
  // replaces it.
  StagingLifecycleTest() { build(fakes_.loginItems, QStringLiteral("Nuvrel Staging")); }
};

TEST_F(StagingLifecycleTest, LoginItemMessageNamesTheStagingBuild) {
  fakes_.loginItems->failRegister(true);
  EXPECT_EQ(failureOf("setLaunchAtLogin", true), AppLifecycleController::kLoginItemCode);
  EXPECT_EQ(lastMessage_, QStringLiteral("Allow Nuvrel Staging in System Settings Login Items."));
}

// The real autostart entry in a temporary config folder.
class AutostartLifecycleTest : public AppLifecycleControllerTest {
 protected:
  AutostartLifecycleTest() {
    // config_ is declared before service_ and is complete by now, so its path can be handed over.
    // The folder is removed again with the fixture.
    service_ = std::make_shared<XdgAutostartLoginItemService>(
        QStringLiteral("com.nuvrel.client"), QStringLiteral("Nuvrel"),
        QStringLiteral("/opt/nuvrel/bin/nuvrel"), config_.path());
    build(service_);
  }

  QTemporaryDir config_;
  std::shared_ptr<XdgAutostartLoginItemService> service_;
};

TEST_F(AutostartLifecycleTest, UserDisabledEntryIsLeftAloneAndAnswersTheError) {
  EXPECT_EQ(call("setLaunchAtLogin", true), Value());
  EXPECT_EQ(call("readPreferences").asMap().at("launchAtLogin"), Value(true));

  QFile entry(service_->entryPath());
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // In an autostart entry Hidden=true means that the user has turned it off, and desktops treat
  // the entry as absent.
  const QByteArray disabled = "[Desktop Entry]\nType=Application\nHidden=true\n";
  entry.write(disabled);
  entry.close();
  // Turning the setting on must not override that choice: the call fails, and the bytes read back
  // below are unchanged.
  EXPECT_EQ(failureOf("setLaunchAtLogin", true), AppLifecycleController::kLoginItemCode);
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_EQ(entry.readAll(), disabled);
  entry.close();

  // Turning it off is still allowed and removes the file, hidden or not.
  EXPECT_EQ(call("setLaunchAtLogin", false), Value());
  EXPECT_FALSE(QFile::exists(service_->entryPath()));
}

TEST_F(AppLifecycleControllerTest, NetworkReportsAfterTheFirst) {
  std::vector<Value> events;
  const Subscription subscription = listen(events);
  // Lets the listen call reach the controller before the first report; otherwise that report could
  // come too early to count as the first.
  test::drainMainLoop();
  FakeNetworkPathMonitor& path = *fakes_.networkPathMonitor;
  path.report({true, NetworkInterfaceKind::kWifi});
  test::drainMainLoop();
  // The first report after listening is taken as the starting state and sends nothing.
  EXPECT_TRUE(events.empty());
  // From here each report sends one event, even when it repeats the one before: six reports give
  // six events. A path that is not available is sent as "unavailable", whatever its interface
  // kind.
  path.report({true, NetworkInterfaceKind::kWifi});
  path.report({true, NetworkInterfaceKind::kWifi});
  path.report({false, NetworkInterfaceKind::kWifi});
  path.report({true, NetworkInterfaceKind::kWired});
  path.report({true, NetworkInterfaceKind::kCellular});
  path.report({true, NetworkInterfaceKind::kOther});
  test::runQtLoopUntil([&] { return events.size() == 6; });
  EXPECT_EQ(events, (std::vector<Value>{network("wifi"), network("wifi"), network("unavailable"),
                                        network("wired"), network("cellular"), network("other")}));
}

TEST_F(AppLifecycleControllerTest, EventsReachOnlyTheCurrentListener) {
  // Nobody listens: lost, never buffered for a later listener.
  fakes_.sleepMonitor->report(PowerEvent::kWillSleep);
  test::drainMainLoop();

  std::vector<Value> first;
  Subscription firstSubscription = listen(first);
  test::drainMainLoop();
  fakes_.sleepMonitor->report(PowerEvent::kWillSleep);
  fakes_.sleepMonitor->report(PowerEvent::kDidWake);
  test::runQtLoopUntil([&] { return first.size() == 2; });
  EXPECT_EQ(first, (std::vector<Value>{event("systemSleep"), event("systemWake")}));

  // A later listen replaces the sink.
  std::vector<Value> second;
  const Subscription secondSubscription = listen(second);
  test::drainMainLoop();
  // Emitting the signal directly makes the test independent of real window focus.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  test::runQtLoopUntil([&] { return second.size() == 2; });
  EXPECT_EQ(second, (std::vector<Value>{event("appResumed"), event("appBackground")}));
  // The first subscription is still open, yet its two events stay two: the newer sink has taken
  // over.
  EXPECT_EQ(first.size(), 2u);
}

TEST_F(AppLifecycleControllerTest, EmitFromAWorkerArrivesOnMain) {
  std::vector<Value> events;
  bool onMain = false;
  const Subscription subscription =
      EventChannel(messenger_.app(), kEvents)
          .receiveBroadcastStream({}, {[&](const Value& e) {
                                         events.push_back(e);
                                         onMain = QThread::currentThread() == qApp->thread();
                                       },
                                       nullptr, nullptr});
  test::drainMainLoop();
  // The worker is joined before the loop runs, so the emit has returned while the main thread was
  // still blocked. Delivery therefore has to be queued to the main thread and cannot be awaited
  // inside emit.
  std::thread worker([this] { controller_->emit(QStringLiteral("systemWake")); });
  worker.join();
  test::runQtLoopUntil([&] { return !events.empty(); });
  EXPECT_EQ(events, std::vector<Value>{event("systemWake")});
  EXPECT_TRUE(onMain);
}

TEST_F(AppLifecycleControllerTest, QuitGoesThroughTheGate) {
  controller_->quit();
  EXPECT_EQ(fakes_.terminationRequests, 1);
}

// Uses a controller of its own, since the fixture's has no window. The login item service is set
// and the other services are left empty, which showWindow does without.
TEST_F(AppLifecycleControllerTest, ShowWindowBringsBackAHiddenWindowWhileItExists) {
  auto window = std::make_unique<QWidget>();
  AppLifecycleController::Services services;
  services.loginItems = fakes_.loginItems;
  AppLifecycleController controller(window.get(), fakes_.defaults, services);
  controller.showWindow();
  EXPECT_TRUE(window->isVisible());
  window->hide();
  controller.showWindow();
  EXPECT_TRUE(window->isVisible());
  // The controller has to notice that the window is gone. The call after this has no expectation;
  // it passes by returning without touching the deleted widget.
  window.reset();
  controller.showWindow();
}

}  // namespace
}  // namespace nuvrel::host

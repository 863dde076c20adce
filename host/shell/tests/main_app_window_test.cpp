#include "host/shell/main_app_window.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

#include "embedder/app_loader.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "embedder/preferences_store_plugin.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"
#include "host/secure_storage/policy_activation_state.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "host/shell/host_channels.h"
#include "host/shell/host_defaults.h"
#include "host/shell/termination_hand_off.h"
#include "host/shell/tests/shell_test_support.h"
#include "nuvrel_build_settings.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

class MainAppWindowTest : public ::testing::Test {
 protected:
  MainAppWindow::Options options() { return fakes_.options(); }

  ShellFakes fakes_;
  QTemporaryDir& dir_ = fakes_.dir;
  std::shared_ptr<FakeKeychain>& keychain_ = fakes_.keychain;
};

#ifdef NUVREL_APP_LIBRARY_PATH
TEST_F(MainAppWindowTest, LoadsTheUiApplicationAndShowsItsRootView) {
  MainAppWindow window(options());
  window.loadApplication(QString::fromUtf8(NUVREL_APP_LIBRARY_PATH));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QWidget* root = nullptr;
  test::runQtLoopUntil([&] {
    root = window.content()->findChild<QWidget*>(QStringLiteral("rootView"));
    return root != nullptr && root->isVisible();
  });
  EXPECT_EQ(root->width(), MainAppWindow::kContentWidth);
  EXPECT_GE(root->height(), MainAppWindow::kMinimumContentHeight);
}
#endif

#ifdef NUVREL_APP_LIBRARY_PATH
// Freed memory is overwritten, so a view that reaches a freed messenger shows at once.
TEST_F(MainAppWindowTest, TheLoadedApplicationIsUnloadedBeforeTheHostGoes) {
  mallopt(M_PERTURB, 165);
  {
    auto window = std::make_unique<MainAppWindow>(options());
    window->loadApplication(QString::fromUtf8(NUVREL_APP_LIBRARY_PATH));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    test::runQtLoopUntil([&] {
      return window->content()->findChild<QWidget*>(QStringLiteral("rootView")) != nullptr;
    });
    window->tearDown();
    EXPECT_TRUE(window->content()->children().isEmpty()) << "the views and holders are gone";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->terminationHandOff(), nullptr) << "the controllers are let go";
    window.reset();
  }
  mallopt(M_PERTURB, 0);
}
#endif

// What the UI application's views do as they go (a status-bar presentation's end, a
// subscription's cancel) still reaches a host that answers.
TEST_F(MainAppWindowTest, TearDownUnloadsTheApplicationWhileTheHostStillAnswers) {
  auto window = std::make_unique<MainAppWindow>(options());
  const std::string tunnel = hostChannelSpec(HostChannel::kTunnel).name;
  window->appMessenger().setHandler("app.view", [](Bytes, BinaryReply) {});
  struct Seen {
    bool hostAnswering = false;
    bool ownHandlerStill = false;
  };
  auto seen = std::make_shared<Seen>();
  class View final : public QObject {
   public:
    View(MainAppWindow& window, std::string tunnel, std::shared_ptr<Seen> seen)
        : QObject(window.content()),
          window_(window),
          tunnel_(std::move(tunnel)),
          seen_(std::move(seen)) {}
    ~View() override {
      seen_->hostAnswering = window_.messenger().hasHandler(tunnel_);
      seen_->ownHandlerStill = window_.appMessenger().hasHandler("app.view");
    }

   private:
    MainAppWindow& window_;
    std::string tunnel_;
    std::shared_ptr<Seen> seen_;
  };
  new View(*window, tunnel, seen);
  window->tearDown();
  EXPECT_TRUE(seen->hostAnswering) << "the host's handlers outlive the application's views";
  EXPECT_TRUE(seen->ownHandlerStill) << "the application's handlers are cleared after its views";
  EXPECT_TRUE(window->tornDown());
  window->tearDown();  // A second call does nothing.
}

// A preference the UI application wrote right before the quit is on disk afterwards, though
// the loop never ran to deliver it.
TEST_F(MainAppWindowTest, APreferenceWrittenJustBeforeTheQuitIsStored) {
  auto opts = options();
  auto window = std::make_unique<MainAppWindow>(opts);
  const MethodChannel preferences(window->appMessenger(), PreferencesStorePlugin::kChannel);
  ValueMap arguments;
  arguments.set("key", Value("quit_test"));
  arguments.set("value", Value("written before the quit"));
  const Future<Value> saving = preferences.invoke("setString", Value(std::move(arguments)));
  window.reset();
  EXPECT_TRUE(saving.isReady());
  QSettings reread(opts.defaults->fileName(), QSettings::IniFormat);
  EXPECT_EQ(
      reread.value(QLatin1String(PreferencesStorePlugin::kKeyPrefix) + QStringLiteral("quit_test"))
          .toString(),
      QStringLiteral("written before the quit"));
}

TEST_F(MainAppWindowTest, WidthIsFixedAndOnlyTheHeightGrows) {
  MainAppWindow window(options());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.content()->size(), QSize(720, 600));

  struct Case {
    QSize asked;
    QSize content;
  };
  for (const Case& c : {Case{{720, 900}, {720, 900}}, Case{{1000, 700}, {720, 700}},
                        Case{{400, 300}, {720, 600}}}) {
    window.resize(c.asked);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.content()->size(), c.content) << c.asked.width() << "x" << c.asked.height();
  }
}

TEST_F(MainAppWindowTest, RefusesFullScreen) {
  MainAppWindow window(options());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.showFullScreen();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.windowState() & Qt::WindowFullScreen);
  EXPECT_EQ(window.content()->width(), 720);
}

TEST_F(MainAppWindowTest, TitleAndKeychainFollowTheSameBundle) {
  struct Case {
    QString identifier;
    QString title;
    QString policyService;
  };
  const QString staging = QLatin1String(build::kStagingApplicationId);
  for (const Case& c :
       {Case{staging, QStringLiteral("Nuvrel Staging"),
             QStringLiteral("com.nuvrel.client.staging.policy.v2")},
        Case{staging + QStringLiteral(".tunnel"), QStringLiteral("Nuvrel Staging"),
             QStringLiteral("com.nuvrel.client.staging.policy.v2")},
        Case{QLatin1String(build::kProductionApplicationId), QStringLiteral("Nuvrel"),
             QStringLiteral("com.nuvrel.client.production.policy.v2")},
        Case{QString(), QStringLiteral("Nuvrel"),
             QStringLiteral("com.nuvrel.client.production.policy.v2")}}) {
    ShellFakes fakes;
    BundleInfo info = fakes.bundle->bundleInfo();
    info.identifier = c.identifier;
    fakes.bundle->set(info);
    MainAppWindow window(fakes.options());
    EXPECT_EQ(window.windowTitle(), c.title) << c.identifier.toStdString();
    // A damaged state under the expected service is what the window's store reads.
    const KeychainItemKey key =
        SystemKeychainDataStore::policyStore(fakes.keychain, fakes.bundle)
            ->baseQuery(QLatin1String(PolicyKeychainService::kStateAccount));
    EXPECT_EQ(key.service, c.policyService);
    fakes.keychain->put(key, Bytes{'x'});
    const MethodChannel storage(window.appMessenger(), "com.nuvrel.client/policy-storage");
    EXPECT_THROW(test::runToCompletion(storage.invoke("readState")), ChannelError)
        << c.identifier.toStdString();
  }
}

// The packet-tunnel extension of this build.
PacketTunnelEdition edition() {
  return PacketTunnelEdition::fromBundleIdentifier(QLatin1String(build::kApplicationId));
}

TEST_F(MainAppWindowTest, RegistersEveryChannelInTheFixedOrder) {
  MainAppWindow window(options());
  // Every slot is filled.
  const std::vector<std::pair<std::string, ChannelKind>> expected{
      {"com.nuvrel.client/tunnel", ChannelKind::kMethod},
      {"com.nuvrel.client/tunnel-events", ChannelKind::kEvent},
      {"com.nuvrel.client/auth", ChannelKind::kMethod},
      {"com.nuvrel.client/policy-storage", ChannelKind::kMethod},
      {"com.nuvrel.client/policy-verification", ChannelKind::kMethod},
      {"com.nuvrel.client/lifecycle", ChannelKind::kMethod},
      {"com.nuvrel.client/lifecycle-events", ChannelKind::kEvent},
      {"com.nuvrel.client/update", ChannelKind::kMethod},
      {"com.nuvrel.client/diagnostics", ChannelKind::kMethod},
      {"com.nuvrel.client/external-url", ChannelKind::kMethod},
      {"com.nuvrel.client/device-metadata", ChannelKind::kMethod},
  };
  std::vector<std::pair<std::string, ChannelKind>> registered;
  for (const HostChannelList::Entry& entry : window.channels().entries()) {
    registered.emplace_back(entry.name, entry.kind);
    EXPECT_TRUE(window.messenger().hasHandler(entry.name)) << entry.name;
  }
  EXPECT_EQ(registered, expected);
}

TEST_F(MainAppWindowTest, TheUpdateAndDiagnosticsChannelsShareOneUpdateJournal) {
  BundleInfo info = fakes_.bundle->bundleInfo();
  info.identifier = QLatin1String(build::kProductionApplicationId);
  fakes_.bundle->set(info);
  MainAppWindow window(options());
  const MethodChannel update(window.appMessenger(), "com.nuvrel.client/update");
  EXPECT_EQ(test::runToCompletion(update.invoke("readStatus")).asMap().at("channel"),
            Value("unconfigured"));
  ASSERT_NE(window.terminationHandOff(), nullptr);
  EXPECT_FALSE(window.terminationHandOff()->hasDeferredInstallation());
  const MethodChannel diagnostics(window.appMessenger(), "com.nuvrel.client/diagnostics");
  const Value journal = test::runToCompletion(diagnostics.invoke("readUpdateJournal"));
  const ValueList& events = journal.asMap().at("events").asList();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].asMap().at("reason"), Value("appStarted"));
}

TEST_F(MainAppWindowTest, AnUpdateWithoutAnOwnProfileIsJournalledAsIneligible) {
  BundleInfo info = fakes_.bundle->bundleInfo();
  info.identifier = QLatin1String(build::kProductionApplicationId);
  fakes_.bundle->set(info);
  MainAppWindow window(options());
  auto prepared = std::make_shared<std::optional<bool>>();
  window.tunnelUpdateHooks().prepareInstallation([prepared](bool ok) { *prepared = ok; });
  ASSERT_TRUE(QTest::qWaitFor([prepared] { return prepared->has_value(); }, 5000));
  EXPECT_EQ(*prepared, true) << "nothing to stop";
  window.tunnelUpdateHooks().cancelPreparation();

  const MethodChannel diagnostics(window.appMessenger(), "com.nuvrel.client/diagnostics");
  const Value journal = test::runToCompletion(diagnostics.invoke("readUpdateJournal"));
  std::vector<Value> reasons;
  for (const Value& event : journal.asMap().at("events").asList()) {
    reasons.push_back(event.asMap().at("reason"));
  }
  EXPECT_EQ(reasons, (std::vector<Value>{Value("appStarted"), Value("updateIneligible")}));
}

TEST_F(MainAppWindowTest, RepeatedInstallFlagIsRejectedAfterEveryChannelIsUp) {
  const QString flag = QStringLiteral("--install-extension");
  const QString program = QStringLiteral("nuvrel");
  struct Case {
    QStringList arguments;
    bool rejected;
  };
  for (const Case& c :
       {Case{{program}, false}, Case{{program, flag}, false}, Case{{program, flag, flag}, true},
        Case{{program, flag, QStringLiteral("-v"), flag, flag}, true}}) {
    ShellFakes fakes;
    MainAppWindow window(fakes.options(c.arguments));
    EXPECT_EQ(window.channels().entries().size(), 11u);
    QTest::qWait(20);  // the activation answers from the loop
    // Once per launch with the flag or without it; never after a refused flag.
    const std::vector<QString> expected{
        c.rejected ? QStringLiteral("Nuvrel system extension request rejected")
                   : QStringLiteral("Nuvrel system extension install requested")};
    EXPECT_EQ(fakes.systemLog->lines(), expected) << c.arguments.join(u' ').toStdString();
    EXPECT_EQ(fakes.extensions->installed(edition().providerBundleIdentifier()).size(),
              c.rejected ? 0u : 1u);
  }
}

TEST_F(MainAppWindowTest, TheTunnelChannelAndTheUpdateHooksReachTheTunnelPlatform) {
  ShellFakes fakes;
  MainAppWindow window(fakes.options());
  const MethodChannel tunnel(window.appMessenger(), "com.nuvrel.client/tunnel");
  EXPECT_EQ(test::runToCompletion(tunnel.invoke("supportsLocalFullMode")), Value(false));

  const auto recoveryAllowed = [&window] {
    auto answer = std::make_shared<std::optional<bool>>();
    window.observeRecoveryAllowed([answer](bool allowed) { *answer = allowed; });
    EXPECT_TRUE(QTest::qWaitFor([answer] { return answer->has_value(); }, 5000));
    return answer->value_or(false);
  };
  EXPECT_FALSE(recoveryAllowed()) << "no own profile";
  auto profile = fakes.vpn.service()->newManager();
  VpnProfileConfiguration configuration;
  configuration.enabled = true;
  configuration.protocol = VpnProviderProtocol{
      VpnProtocolKind::kTunnelProvider, edition().providerBundleIdentifier(),
      QStringLiteral("nuvrel"), false,
      ValueMap{{"nuvrelEnvironment", edition().environmentValue().toStdString()}}};
  profile->setConfiguration(configuration);
  std::atomic<bool> saved = false;
  profile->saveToPreferences([&saved](std::optional<VpnError>) { saved = true; });
  ASSERT_TRUE(QTest::qWaitFor([&saved] { return saved.load(); }, 5000));
  EXPECT_TRUE(recoveryAllowed());

  auto prepared = std::make_shared<std::optional<bool>>();
  const TunnelUpdateHooks hooks = window.tunnelUpdateHooks();
  hooks.prepareInstallation([prepared](bool ok) { *prepared = ok; });
  ASSERT_TRUE(QTest::qWaitFor([prepared] { return prepared->has_value(); }, 5000));
  EXPECT_EQ(*prepared, true) << "the tunnel is not running";
  hooks.cancelPreparation();
  QTest::qWait(20);
  EXPECT_FALSE(AppUpdatePreparationFence::shared().isActive());
}

TEST_F(MainAppWindowTest, ClosingOnlyHidesTheWindow) {
  QApplication::setQuitOnLastWindowClosed(false);
  MainAppWindow window(options());
  bool quitting = false;
  const QMetaObject::Connection watch =
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quitting] { quitting = true; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(window.close());
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(quitting);
  QObject::disconnect(watch);
}

TEST_F(MainAppWindowTest, LightAppearanceOnWhite) {
  MainAppWindow window(options());
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(window.content()->palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_LT(window.palette().color(QPalette::WindowText).lightness(), 128);
}

TEST_F(MainAppWindowTest, PreferencesStoreIsTheOnlyPluginAndSharesTheHostDefaults) {
  auto opts = options();
  MainAppWindow window(opts);
  EXPECT_EQ(window.plugins().names(), std::vector<std::string>{PreferencesStorePlugin::kName});
  EXPECT_TRUE(window.messenger().hasHandler(PreferencesStorePlugin::kChannel));
  // What the UI application stores, the host reads from its defaults.
  EXPECT_EQ(storedUiLanguageTag(UserDefaults(opts.defaults->fileName())), std::nullopt);
  opts.defaults->setValue(QStringLiteral("ui.nuvrel_locale"), QStringLiteral("en"));
  opts.defaults->sync();
  EXPECT_EQ(storedUiLanguageTag(UserDefaults(opts.defaults->fileName())), QStringLiteral("en"));
  // The file stays one that Qt's INI reader reads.
  EXPECT_EQ(QSettings(opts.defaults->fileName(), QSettings::IniFormat)
                .value(QStringLiteral("ui.nuvrel_locale"))
                .toString(),
            QStringLiteral("en"));
}

TEST_F(MainAppWindowTest, MissingUiApplicationFailsCleanly) {
  MainAppWindow window(options());
  EXPECT_THROW(window.loadApplication(dir_.filePath(QStringLiteral("libnuvrel_app.so"))),
               AppLoadError);
}

TEST(HostDefaultsTest, LiveInTheXdgConfigDirectoryNamedAfterTheApplication) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  const auto defaults = openHostDefaults(QStringLiteral("com.nuvrel.client.staging"));
  EXPECT_EQ(defaults->fileName().toStdString(),
            config.filePath(QStringLiteral("com.nuvrel.client.staging/user-defaults.conf"))
                .toStdString());
}

TEST_F(MainAppWindowTest, AnswersThePolicyChannelsOverTheHostKeychain) {
  MainAppWindow window(options());
  const MethodChannel storage(window.appMessenger(), "com.nuvrel.client/policy-storage");
  const MethodChannel verification(window.appMessenger(), "com.nuvrel.client/policy-verification");

  // Nothing stored yet; a locked keychain is the storage channel's one error.
  EXPECT_TRUE(test::runToCompletion(storage.invoke("readState")).isNull());
  keychain_->setLocked(true);
  try {
    test::runToCompletion(storage.invoke("readState"));
    ADD_FAILURE() << "read from a locked keychain succeeded";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "policy.storage_unavailable");
  }

  // An update that is not one is refused as untrusted, whatever the cause.
  try {
    test::runToCompletion(verification.invoke("verifyPolicyUpdate", Value()));
    ADD_FAILURE() << "an empty policy update verified";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "policy.untrusted");
  }
}

TEST_F(MainAppWindowTest, NeedsAKeychain) {
  MainAppWindow::Options withoutKeychain = options();
  withoutKeychain.keychain.reset();
  EXPECT_THROW(MainAppWindow window(std::move(withoutKeychain)), ArgumentError);
}

}  // namespace
}  // namespace nuvrel::host

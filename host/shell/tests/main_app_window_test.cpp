#include "host/shell/main_app_window.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "embedder/app_loader.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "embedder/preferences_store_plugin.h"
#include "host/platform/keychain_fake.h"
#include "host/shell/host_defaults.h"
#include "nuvrel_build_settings.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

class MainAppWindowTest : public ::testing::Test {
 protected:
  MainAppWindow::Options options(QString applicationId = QLatin1String(build::kApplicationId)) {
    return {std::move(applicationId),
            std::make_shared<QSettings>(dir_.filePath(QStringLiteral("defaults.conf")),
                                        QSettings::IniFormat),
            keychain_};
  }

  QTemporaryDir dir_;
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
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

TEST_F(MainAppWindowTest, TitleFollowsTheApplicationId) {
  const QString staging = QLatin1String(build::kStagingApplicationId);
  EXPECT_EQ(MainAppWindow(options(QLatin1String(build::kProductionApplicationId))).windowTitle(),
            QStringLiteral("Nuvrel"));
  EXPECT_EQ(MainAppWindow(options(staging)).windowTitle(), QStringLiteral("Nuvrel Staging"));
  EXPECT_EQ(MainAppWindow::titleFor(staging + QStringLiteral(".tunnel")),
            QStringLiteral("Nuvrel Staging"));
  EXPECT_EQ(MainAppWindow::titleFor(QString()), QStringLiteral("Nuvrel"));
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
  QSettings reader(opts.defaults->fileName(), QSettings::IniFormat);
  EXPECT_EQ(storedUiLanguageTag(reader), std::nullopt);
  opts.defaults->setValue(QStringLiteral("ui.nuvrel_locale"), QStringLiteral("en"));
  opts.defaults->sync();
  QSettings reread(opts.defaults->fileName(), QSettings::IniFormat);
  EXPECT_EQ(storedUiLanguageTag(reread), QStringLiteral("en"));
}

TEST_F(MainAppWindowTest, MissingUiApplicationFailsCleanly) {
  MainAppWindow window(options());
  EXPECT_THROW(window.loadApplication(dir_.filePath(QStringLiteral("libnuvrel_app.so"))),
               AppLoadError);
}

TEST(HostDefaultsTest, LiveInTheXdgConfigDirectoryNamedAfterTheApplication) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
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

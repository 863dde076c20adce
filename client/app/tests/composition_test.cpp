#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include "client/app/run_nuvrel_app.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/shell/product_shell.h"
#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"
#include "embedder/preferences_store_plugin.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

constexpr const char* kDiagnostics = "com.nuvrel.client/diagnostics";

class CompositionTest : public test::ManualTimeTest {
 protected:
  CompositionTest() {
    plugins_.registerPlugin(PreferencesStorePlugin::kName,
                            std::make_unique<PreferencesStorePlugin>(std::make_shared<QSettings>(
                                dir_.filePath(QStringLiteral("p.conf")), QSettings::IniFormat)));
    host_.fallback(kDiagnostics, "metadata", ScriptedReply::never());
    host_.fallback(kDiagnostics, "readJournal", ScriptedReply::never());
  }

  ~CompositionTest() override {
    content_.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  CompositionContext* compose() {
    const Future<CompositionContext*> composed =
        composeNuvrelApp(messenger_.app(), *content_, AppEnvironment{&scheduler_, &log_});
    return run(composed, 1s);
  }

  std::vector<ValueMap> providerEvents() const {
    std::vector<ValueMap> out;
    for (const ValueMap& event : log_.events()) {
      if (event.at("stage").asString() == "provider") out.push_back(event);
    }
    return out;
  }

  InProcessMessenger messenger_{scheduler_};
  QTemporaryDir dir_;
  PluginRegistry plugins_{messenger_.host()};
  test::FakeHost host_{messenger_.host(),
                       {kDiagnostics, "com.nuvrel.client/lifecycle", "com.nuvrel.client/update"}};
  test::FakeAuthHost authHost_{messenger_.host()};
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1}; }};
  std::unique_ptr<QWidget> content_ = std::make_unique<QWidget>();
};

TEST_F(CompositionTest, TheRootViewIsUpBeforeSilentDiagnosticsReadsEnd) {
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  auto* root = content_->findChild<NuvrelApp*>(QString::fromLatin1(NuvrelApp::kObjectName));
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root->findChild<RunningAppInstallSourceBanner*>(), nullptr);
  EXPECT_NE(root->findChild<ProductShell*>(), nullptr);
  EXPECT_FALSE(context->journalRead.isReady());
  EXPECT_TRUE(providerEvents().empty());

  scheduler_.advance(2s);
  const auto provider = providerEvents();
  ASSERT_EQ(provider.size(), 1U);
  EXPECT_EQ(provider[0].at("code"), Value("diagnostic.status_unavailable"));
  EXPECT_EQ(provider[0].at("status"), Value("unknown"));
  EXPECT_EQ(provider[0].at("reason"), Value("appStarted"));
}

TEST_F(CompositionTest, TheRootViewIsShownBeforeTheRuntimeRestoreCompletes) {
  host_.script("com.nuvrel.client/lifecycle", "readPreferences", ScriptedReply::never());
  CompositionContext* context = compose();
  scheduler_.runUntilIdle();
  EXPECT_NE(context->root.data(), nullptr);
  EXPECT_FALSE(context->runtimeRestore.isReady());
  EXPECT_EQ(context->holders.startupSafety->state().status, view::StartupSafetyStatus::checking);
}

TEST_F(CompositionTest, AJournalThatIsNotAvailableGivesTheSameCode) {
  host_.script(kDiagnostics, "readJournal",
               ScriptedReply::success(ValueMap{{"availability", "unavailable"}}));
  compose();
  scheduler_.runUntilIdle();
  const auto provider = providerEvents();
  ASSERT_EQ(provider.size(), 1U);
  EXPECT_EQ(provider[0].at("code"), Value("diagnostic.status_unavailable"));
}

TEST_F(CompositionTest, StartsTheLifecycleAndUpdateRestoresAndSendsTheLanguage) {
  CompositionContext* context = compose();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(context->lifecycle->state().restored);
  EXPECT_TRUE(context->runtimeRestore.isReady());
  EXPECT_EQ(context->holders.startupSafety->state().status, view::StartupSafetyStatus::ready);
  EXPECT_TRUE(context->updates->state().restored);
  const auto locale = host_.callsTo("com.nuvrel.client/update", "setLocale");
  ASSERT_EQ(locale.size(), 1U);
  EXPECT_EQ(locale[0].arguments, Value("zh-Hant"));
  run(context->locale->select(AppLocale::english));
  scheduler_.runUntilIdle();
  EXPECT_EQ(host_.callsTo("com.nuvrel.client/update", "setLocale").back().arguments, Value("en"));
}

TEST_F(CompositionTest, AnUnfinishedSecureSignOutResumesFirstAndHoldsTheStartUpWhileBusy) {
  // The sign-out stopped before the tunnel was confirmed down; this host confirms nothing.
  authHost_.signOutIntent = ValueMap{
      {"version", 1}, {"idempotencyKey", "signout-0123456789abcdef"}, {"phase", "started"}};
  CompositionContext* context = compose();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(context->runtimeRestore.isReady());
  EXPECT_EQ(context->holders.secureSignOut->state().status, view::SecureSignOutStatus::pending);
  EXPECT_EQ(context->holders.startupSafety->state().status, view::StartupSafetyStatus::checking);
  EXPECT_EQ(authHost_.countOf("readSession"), 0U);
}

}  // namespace
}  // namespace nuvrel::app

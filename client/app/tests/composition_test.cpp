/*
 * Builds the complete client with composeNuvrelApp over an in-process messenger with fake hosts at
 * its other end, then checks what exists, what starts by itself and what is held back. Start-up
 * talks to the host during composition, so a test scripts its replies before calling compose().
 * After that it drives the scheduler by hand, with runUntilIdle() for work that can proceed and
 * advance() for limits on silent hosts. Several tests compare a composition that has a runtime
 * with a placeholder that has none, since that choice decides which holders are created.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <QTemporaryDir>
#include <QWidget>

#include "base/user_defaults.h"
#include "client/app/connection_hooks.h"
#include "client/app/run_nuvrel_app.h"
#include "client/presentation/connection/connection_section.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/shell/product_shell.h"
#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"
#include "embedder/preferences_store_plugin.h"
#include "nuvrel_build_settings.h"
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
    // Preferences go through the plugin into a file in a temporary directory, so each test starts
    // without stored choices. The directory is declared before the plugin registry and therefore
    // outlives it.
    plugins_.registerPlugin(PreferencesStorePlugin::kName,
                            std::make_unique<PreferencesStorePlugin>(std::make_shared<UserDefaults>(
                                dir_.filePath(QStringLiteral("p.conf")))));
    // By default the diagnostics reads get no answer at all, so every test here also shows that
    // start-up does not wait for them. A test that needs an answer scripts one over these
    // fallbacks.
    host_.fallback(kDiagnostics, "metadata", ScriptedReply::never());
    host_.fallback(kDiagnostics, "readJournal", ScriptedReply::never());
  }

  // The widgets go first, while the scheduler, messenger and hosts they may still use are alive.
  // No event loop runs here, so objects passed to deleteLater() have to be flushed explicitly.
  ~CompositionTest() override {
    content_.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The manifest and the runtime configuration are set together or not at all. Passing
  // unconfigured() is therefore not the same as passing nothing: it still supplies a manifest,
  // while the default leaves both unset.
  CompositionContext* compose(std::optional<ProductRuntimeConfiguration> runtime = {}) {
    AppEnvironment environment{&scheduler_, &log_};
    if (runtime) {
      // Nothing listens on this port: the runtime's first requests fail at once.
      environment.manifest = RuntimeEnvironmentManifest::create(
          1, RuntimeEnvironmentName::development, QStringLiteral("development"),
          QUrl(QStringLiteral("http://127.0.0.1:9")), true, QStringLiteral("development"));
      environment.runtimeConfiguration = runtime;
    }
    const Future<CompositionContext*> composed =
        composeNuvrelApp(messenger_.app(), *content_, environment);
    return run(composed, 1s);
  }

  static ProductRuntimeConfiguration configured() {
    return {QStringLiteral("https://dns.nuvrel.com/dns-query"),
            QString::fromUtf8(build::kDevelopmentTenantId)};
  }
  static ProductRuntimeConfiguration unconfigured() { return {QString(), QString()}; }

  // The log also receives events of other stages, so the tests count only the provider ones, which
  // carry the result of the diagnostics reads.
  std::vector<ValueMap> providerEvents() const {
    std::vector<ValueMap> out;
    for (const ValueMap& event : log_.events()) {
      if (event.at("stage").asString() == "provider") out.push_back(event);
    }
    return out;
  }

  // The plugins and both fake hosts attach to the messenger's host end, so it has to be built
  // before them and destroyed after them.
  InProcessMessenger messenger_{scheduler_};
  QTemporaryDir dir_;
  PluginRegistry plugins_{messenger_.host()};
  test::FakeHost host_{messenger_.host(),
                       {kDiagnostics, "com.nuvrel.client/lifecycle", "com.nuvrel.client/update",
                        "com.nuvrel.client/tunnel"}};
  test::FakeAuthHost authHost_{messenger_.host()};
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1}; }};
  std::unique_ptr<QWidget> content_ = std::make_unique<QWidget>();
};

// composeNuvrelApp returns with the banner and the shell in place while the journal read is still
// open, and nothing has been logged about it yet.
TEST_F(CompositionTest, TheRootViewIsUpBeforeSilentDiagnosticsReadsEnd) {
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  auto* root = content_->findChild<NuvrelApp*>(QString::fromLatin1(NuvrelApp::kObjectName));
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root->findChild<RunningAppInstallSourceBanner*>(), nullptr);
  EXPECT_NE(root->findChild<ProductShell*>(), nullptr);
  EXPECT_FALSE(context->support.journalRead.isReady());
  EXPECT_TRUE(providerEvents().empty());

  // Two seconds are enough for the silent reads to be given up. They end in exactly one event that
  // reports the status as unavailable, so a mute host still leaves a trace in the log.
  scheduler_.advance(2s);
  const auto provider = providerEvents();
  ASSERT_EQ(provider.size(), 1U);
  EXPECT_EQ(provider[0].at("code"), Value("diagnostic.status_unavailable"));
  EXPECT_EQ(provider[0].at("status"), Value("unknown"));
  EXPECT_EQ(provider[0].at("reason"), Value("appStarted"));
}

TEST_F(CompositionTest, TheRootViewIsShownBeforeTheRuntimeRestoreCompletes) {
  // One unanswered lifecycle read keeps the runtime restore open, and with it startup safety stays
  // at checking, although the root view already exists.
  host_.script("com.nuvrel.client/lifecycle", "readPreferences", ScriptedReply::never());
  CompositionContext* context = compose();
  scheduler_.runUntilIdle();
  EXPECT_NE(context->views.root.data(), nullptr);
  EXPECT_FALSE(context->account.runtimeRestore.isReady());
  EXPECT_EQ(context->views.holders.startupSafety->state().status,
            view::StartupSafetyStatus::checking);
}

// A host that answers with an unavailable journal gives the same code as one that never answers,
// so the code alone does not tell the two apart.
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
  EXPECT_TRUE(context->support.lifecycle->state().restored);
  EXPECT_TRUE(context->account.runtimeRestore.isReady());
  EXPECT_EQ(context->views.holders.startupSafety->state().status, view::StartupSafetyStatus::ready);
  EXPECT_TRUE(context->support.updates->state().restored);
  // The language is sent once during start-up without anyone choosing it, and again after each
  // selection, so the update side follows later changes too.
  const auto locale = host_.callsTo("com.nuvrel.client/update", "setLocale");
  ASSERT_EQ(locale.size(), 1U);
  EXPECT_EQ(locale[0].arguments, Value("zh-Hant"));
  run(context->locale->select(AppLocale::english));
  scheduler_.runUntilIdle();
  EXPECT_EQ(host_.callsTo("com.nuvrel.client/update", "setLocale").back().arguments, Value("en"));
}

TEST_F(CompositionTest, TheRuntimeDecidesWhichConnectionHoldersExist) {
  for (const bool withRuntime : {true, false}) {
    SCOPED_TRACE(withRuntime ? "runtime" : "placeholder");
    // Replacing the widget destroys the previous case's view tree before the next composition
    // starts.
    content_ = std::make_unique<QWidget>();
    CompositionContext* context = compose(withRuntime ? configured() : unconfigured());
    scheduler_.runUntilIdle();
    ASSERT_NE(context, nullptr);
    // Comparing each null check with withRuntime tests both directions at once: the holder has to
    // exist with a runtime and has to be missing without one. Code that uses these holders
    // therefore has to allow for null.
    EXPECT_EQ(context->runtime.repositories->hasRuntime(), withRuntime);
    EXPECT_EQ(context->runtime.accountComposition != nullptr, withRuntime);
    EXPECT_EQ(context->connection.guestNodes != nullptr, withRuntime);
    EXPECT_EQ(context->connection.routingCatalog != nullptr, withRuntime);
    EXPECT_EQ(context->views.holders.routingCatalog != nullptr, withRuntime);
    EXPECT_EQ(context->support.updateRecovery != nullptr, withRuntime);
    // The engine's native start, local stop and connected hooks come with the runtime, and so
    // do the runtime's collaborators of tunnel control.
    EXPECT_EQ(context->connection.tunnelControl->hasNativeRuntime(), withRuntime);
    // These four exist in both cases and do not depend on the runtime.
    EXPECT_NE(context->connection.device, nullptr);
    EXPECT_NE(context->connection.pathProbe, nullptr);
    EXPECT_NE(context->support.snapshotReader, nullptr);
    EXPECT_NE(context->views.gate, nullptr);
    // Access monitoring is wired either way: signed out reads as a confirmed denial.
    EXPECT_TRUE(context->connection.tunnelControl->state().accessResolved);
    EXPECT_FALSE(context->connection.tunnelControl->state().accessAvailable);
    // The connection section comes through the factory chain.
    QWidget parent;
    QWidget* section = context->views.scope->pageFactory()->createSection(
        ProductSection::connection, *context->views.scope, ShellSectionContext{}, &parent);
    EXPECT_NE(qobject_cast<ConnectionSection*>(section), nullptr);
    // The scope's own page factory has to be the connection factory itself, not merely lead to it,
    // for its dependencies to be readable here.
    const auto* connection =
        dynamic_cast<ConnectionPageFactory*>(context->views.scope->pageFactory());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->dependencies().guestNodes != nullptr, withRuntime);
    EXPECT_EQ(connection->dependencies().updateRecovery != nullptr, withRuntime);
    EXPECT_EQ(bool(connection->dependencies().openRoutingManagement), withRuntime);
  }
}

TEST_F(CompositionTest, ASleepGoesToTheRuntimeRestoreOrElseToTheEngine) {
  for (const bool withRuntime : {true, false}) {
    SCOPED_TRACE(withRuntime ? "runtime" : "placeholder");
    content_ = std::make_unique<QWidget>();
    CompositionContext* context = compose(withRuntime ? configured() : unconfigured());
    scheduler_.runUntilIdle();
    // Start-up makes host calls of its own; clearing them leaves only those caused by the sleep
    // event.
    host_.clearCalls();
    authHost_.clearCalls();
    const auto handle =
        systemEventHandler(*context->connection.tunnelControl, context->connection.engine.get(),
                           context->runtime.repositories->hasRuntime());
    Future<void> handled = handle(TunnelSystemEvent::sleep);
    scheduler_.runUntilIdle();
    EXPECT_TRUE(handled.isReady());
    // Only the runtime's restore reads the host's record of the installed connection.
    EXPECT_EQ(authHost_.countOf("readNativeConnectionJournal") == 0, !withRuntime);
  }
}

// Both conditions are needed: a busy but disconnected tunnel refuses edits, and so does a
// connecting one that is not marked busy.
TEST(RoutingEditTest, OnlyWhileDisconnectedAndNotBusy) {
  const struct {
    TunnelStatus status;
    bool busy;
    bool allowed;
  } cases[] = {{TunnelStatus::disconnected, false, true},
               {TunnelStatus::disconnected, true, false},
               {TunnelStatus::connected, false, false},
               {TunnelStatus::connecting, false, false}};
  for (const auto& c : cases) {
    TunnelControlState state;
    state.status = c.status;
    state.isBusy = c.busy;
    // The loop sets no trace, so the status and the busy flag in the message are what identify a
    // failing row.
    EXPECT_EQ(routingEditAllowed(state), c.allowed) << nameOf(c.status).toStdString() << c.busy;
  }
}

// The leftover intent has to be in place before compose(), because start-up is what picks it up.
// The restore future does complete, yet the sign-out stays pending and startup safety stays at
// checking, so a ready future alone does not mean that start-up may go on. The session is not read
// at all.
TEST_F(CompositionTest, AnUnfinishedSecureSignOutResumesFirstAndHoldsTheStartUpWhileBusy) {
  // The sign-out stopped before the tunnel was confirmed down; this host confirms nothing.
  authHost_.signOutIntent = ValueMap{
      {"version", 1}, {"idempotencyKey", "signout-0123456789abcdef"}, {"phase", "started"}};
  CompositionContext* context = compose();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(context->account.runtimeRestore.isReady());
  EXPECT_EQ(context->views.holders.secureSignOut->state().status,
            view::SecureSignOutStatus::pending);
  EXPECT_EQ(context->views.holders.startupSafety->state().status,
            view::StartupSafetyStatus::checking);
  EXPECT_EQ(authHost_.countOf("readSession"), 0U);
}

TEST_F(CompositionTest, WithoutARuntimeTheAccountHoldersStillExistAndResumeALeftoverSignOut) {
  authHost_.signOutIntent = ValueMap{
      {"version", 1}, {"idempotencyKey", "signout-0123456789abcdef"}, {"phase", "started"}};
  // Unlike the test above, this host confirms that the tunnel is down, so the sign-out can get
  // past its stop step.
  host_.fallback("com.nuvrel.client/tunnel", "stop", ScriptedReply::success());
  host_.fallback(
      "com.nuvrel.client/tunnel", "readStatus",
      ScriptedReply::success(ValueMap{{"status", "disconnected"}, {"isInactive", true}}));
  host_.fallback("com.nuvrel.client/tunnel", "readDiagnosticStatus",
                 ScriptedReply::success(ValueMap{{"status", "disconnected"}}));
  CompositionContext* context = compose(unconfigured());
  scheduler_.runUntilIdle();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->runtime.accountComposition, nullptr);
  ASSERT_NE(context->runtime.activation, nullptr);
  EXPECT_TRUE(context->account.secureSignOut.isAssigned());
  EXPECT_FALSE(context->views.holders.activation->state().signedIn);
  // The leftover intent is taken up: its run went past the tunnel stop, and the placeholder's
  // session sign-out, which is not configured, keeps it unfinished rather than dropped.
  EXPECT_GT(authHost_.countOf("readSignOutIntent"), 0U);
  EXPECT_TRUE(authHost_.signOutIntent.has_value());
  // Requires only that the sign-out is not idle, without fixing which unfinished state it ends in.
  EXPECT_NE(context->views.holders.secureSignOut->state().status, view::SecureSignOutStatus::idle);
}

}  // namespace
}  // namespace nuvrel::app

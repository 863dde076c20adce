#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>

#include "base/user_defaults.h"
#include "client/app/composition_context.h"
#include "client/app/run_nuvrel_app.h"
#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"
#include "embedder/preferences_store_plugin.h"
#include "nuvrel_build_settings.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {

// The composition over real HTTP to the fake control plane on loopback, the host's secure
// store played by the fake auth host and its other channels by the fake host.
class ComposedAppTest : public ::testing::Test {
 protected:
  static constexpr const char* kDiagnostics = "com.nuvrel.client/diagnostics";
  static constexpr const char* kTunnel = "com.nuvrel.client/tunnel";
  static constexpr const char* kLifecycle = "com.nuvrel.client/lifecycle";
  static constexpr const char* kLifecycleEvents = "com.nuvrel.client/lifecycle-events";

  static fake::FakeControlPlane::Options planeOptions() {
    fake::FakeControlPlane::Options options = fake::InProcessControlPlane::testOptions();
    options.tenantId = QString::fromUtf8(build::kServiceTenantId);
    return options;
  }

  ComposedAppTest() {
    fake::seedDemoState(controlPlane_.plane());
    plugins_.registerPlugin(PreferencesStorePlugin::kName,
                            std::make_unique<PreferencesStorePlugin>(std::make_shared<UserDefaults>(
                                dir_.filePath(QStringLiteral("d.conf")))));
    using test::ScriptedReply;
    host_.fallback(kDiagnostics, "metadata", ScriptedReply::never());
    host_.fallback(kDiagnostics, "readJournal", ScriptedReply::never());
    // No native connection installed on this host yet.
    authHost_.replyAlways("readNativeConnectionJournal", MethodReply::success(Value()));
    // No tunnel is up: a stop is confirmed at once.
    host_.fallback(kTunnel, "stop", ScriptedReply::success());
    host_.fallback(
        kTunnel, "readStatus",
        ScriptedReply::success(ValueMap{{"status", "disconnected"}, {"isInactive", true}}));
    host_.fallback(kTunnel, "readDiagnosticStatus",
                   ScriptedReply::success(ValueMap{{"status", "disconnected"}}));
    host_.fallback(
        kLifecycle, "readPreferences",
        ScriptedReply::success(ValueMap{
            {"launchAtLogin", false}, {"autoConnect", false}, {"statusBarTraffic", false}}));
    host_.fallback(kLifecycleEvents, "listen", ScriptedReply::success());
    host_.fallback(kLifecycleEvents, "cancel", ScriptedReply::success());
  }
  ~ComposedAppTest() override {
    // The composition lives for the process in the application: its background work (the
    // session's recovery, the transports' replies) is let to settle before it goes.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) test::drainMainLoop(1);
    content_.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  CompositionContext* compose() {
    AppEnvironment environment{&Scheduler::defaultScheduler(), &log_};
    environment.manifest = RuntimeEnvironmentManifest::create(
        1, RuntimeEnvironmentName::development, QStringLiteral("development"),
        controlPlane_.origin(), true, QStringLiteral("development"));
    const Future<CompositionContext*> composed =
        composeNuvrelApp(messenger_.app(), *content_, environment);
    return test::runToCompletion(composed, std::chrono::seconds(10));
  }

  // Signs the demo account in through the activation holder and waits until the sign-in
  // bootstrap has enrolled this Mac and lets connections through.
  void signIn(CompositionContext* context, const QString& email = fake::kDemoEmail) {
    using namespace std::chrono_literals;
    test::runQtLoopUntil([&] { return context->account.runtimeRestore.isReady(); }, 10s);
    ActivationCubit& activation = context->runtime.accountComposition->activation();
    activation.setSignupConsentAccepted(true);
    test::runToCompletion(activation.requestEmailOtp(email), 10s);
    const std::optional<QString> code = controlPlane_.plane().lastCode(email);
    ASSERT_TRUE(code.has_value());
    test::runToCompletion(activation.verifyEmailOtp(email, *code), 10s);
    test::runQtLoopUntil(
        [&] {
          return context->connection.tunnelControl->state().accessAvailable &&
                 !context->views.gate->accountBootstrapPending();
        },
        10s);
  }

  // The requests the fake served for `endpoint` so far.
  std::size_t served(fake::Endpoint endpoint) {
    return controlPlane_.plane().log().entriesFor(endpoint).size();
  }

  fake::InProcessControlPlane controlPlane_{planeOptions()};
  InProcessMessenger messenger_;
  QTemporaryDir dir_;
  PluginRegistry plugins_{messenger_.host()};
  test::FakeAuthHost authHost_{messenger_.host()};
  test::FakeHost host_{
      messenger_.host(),
      {kDiagnostics, kTunnel, kLifecycle, kLifecycleEvents, "com.nuvrel.client/update"}};
  ConnectionEvents log_{Scheduler::defaultScheduler(), [] { return std::int64_t{1}; }};
  std::unique_ptr<QWidget> content_ = std::make_unique<QWidget>();
};

}  // namespace nuvrel::app

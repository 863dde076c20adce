/*
 * Drives the composed app from start-up through e-mail sign-in, device enrolment and a confirmed
 * sign-out. The fixture plays the host: scripted channels answer for the tunnel and diagnostics, a
 * fake auth host keeps the session, and an in-process control plane serves the account. The test
 * acts through the holders and widgets that the composition made, then checks both the app's state
 * and what the fakes have stored. Asynchronous work advances only while the Qt loop is run, hence
 * the bounded waits between steps.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>

#include "base/user_defaults.h"
#include "client/app/run_nuvrel_app.h"
#include "client/presentation/activation/activation_page.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/widgets/confirm_dialog.h"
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
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

constexpr const char* kDiagnostics = "com.nuvrel.client/diagnostics";
constexpr const char* kTunnel = "com.nuvrel.client/tunnel";

fake::FakeControlPlane::Options planeOptions() {
  fake::FakeControlPlane::Options options = fake::InProcessControlPlane::testOptions();
  // The tenant is taken from the build settings so that the fake plane serves the same tenant id
  // the client was built with.
  options.tenantId = QString::fromUtf8(build::kServiceTenantId);
  return options;
}

// The composition over real HTTP to the fake control plane on loopback, the host's secure
// store played by the fake auth host.
class AccountCompositionTest : public ::testing::Test {
 protected:
  AccountCompositionTest() {
    fake::seedDemoState(controlPlane_.plane());
    plugins_.registerPlugin(PreferencesStorePlugin::kName,
                            std::make_unique<PreferencesStorePlugin>(std::make_shared<UserDefaults>(
                                dir_.filePath(QStringLiteral("d.conf")))));
    // These two start-up reads are left unanswered on purpose of the script. The composition
    // stores them as futures without waiting for them, so compose() still finishes.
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
  }
  // The content widget owns the composition, so it is destroyed by hand while the messenger, the
  // fakes and the event log still exist. The posted-event pass then carries out deletions
  // requested with deleteLater, which would otherwise outlast the fixture.
  ~AccountCompositionTest() override {
    content_.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Starts the composition in the development environment against the loopback origin, then runs
  // the loop until the returned future completes, for at most 10 seconds. The context stays owned
  // by content_, so the pointer must not be used after content_ is reset.
  CompositionContext* compose() {
    AppEnvironment environment{&Scheduler::defaultScheduler(), &log_};
    environment.manifest = RuntimeEnvironmentManifest::create(
        1, RuntimeEnvironmentName::development, QStringLiteral("development"),
        controlPlane_.origin(), true, QStringLiteral("development"));
    const Future<CompositionContext*> composed =
        composeNuvrelApp(messenger_.app(), *content_, environment);
    return test::runToCompletion(composed, 10s);
  }

  // Declaration order matters: the plugins and fake hosts take messenger_.host() while being
  // constructed, so the messenger has to come before them. Destruction runs the other way round.
  fake::InProcessControlPlane controlPlane_{planeOptions()};
  InProcessMessenger messenger_;
  QTemporaryDir dir_;
  PluginRegistry plugins_{messenger_.host()};
  test::FakeAuthHost authHost_{messenger_.host()};
  test::FakeHost host_{
      messenger_.host(),
      {kDiagnostics, kTunnel, "com.nuvrel.client/lifecycle", "com.nuvrel.client/update"}};
  // The clock is fixed at 1, which keeps event times independent of the machine's clock.
  ConnectionEvents log_{Scheduler::defaultScheduler(), [] { return std::int64_t{1}; }};
  std::unique_ptr<QWidget> content_ = std::make_unique<QWidget>();
};

TEST_F(AccountCompositionTest, SignsInLoadsTheAccountAndSignsOutSecurelyThroughTheComposedHolders) {
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->account, nullptr);
  ASSERT_TRUE(context->runtime->hasRuntime());
  // Start-up restoration must finish first; otherwise the signed-out check could run before a
  // restore had settled.
  test::runQtLoopUntil([&] { return context->runtimeRestore.isReady(); }, 10s);
  EXPECT_FALSE(context->holders.activation->state().signedIn);

  // The sign-in sheet comes through the factory chain, bound to the real holder.
  QWidget parent;
  QWidget* page = context->scope->pageFactory()->createSignInPage(*context->scope, &parent);
  EXPECT_NE(qobject_cast<ActivationPage*>(page), nullptr);

  ActivationCubit& activation = context->account->activation();
  // Consent is given before the code is requested, as on the sign-in form. The code is then read
  // straight from the control plane instead of a mailbox.
  activation.setSignupConsentAccepted(true);
  test::runToCompletion(activation.requestEmailOtp(fake::kDemoEmail), 10s);
  const std::optional<QString> code = controlPlane_.plane().lastCode(fake::kDemoEmail);
  ASSERT_TRUE(code.has_value());
  test::runToCompletion(activation.verifyEmailOtp(fake::kDemoEmail, *code), 10s);
  EXPECT_TRUE(context->holders.activation->state().signedIn);
  EXPECT_TRUE(authHost_.session.has_value());

  // The sign-in bootstrap enrolls this Mac through the native bootstrap and lets connections
  // through once every holder agrees.
  test::runQtLoopUntil(
      [&] {
        // Both conditions are needed: access can be available while the gate's bootstrap is still
        // running, and the checks below read what that bootstrap leaves behind.
        return context->tunnelControl->state().accessAvailable &&
               !context->gate->accountBootstrapPending();
      },
      10s);
  EXPECT_NE(context->device->state().enrollment, nullptr);
  EXPECT_TRUE(context->device->state().hasUsableProvision());
  EXPECT_EQ(controlPlane_.plane().devices(fake::kDemoEmail).size(), 1U);
  EXPECT_TRUE(context->tunnelControl->state().accessResolved);

  // The gate has loaded the customer on the way.
  const view::CustomerState customer = context->holders.customer->state();
  EXPECT_EQ(customer.status, view::CustomerAccessStatus::ready);
  ASSERT_TRUE(customer.usage.has_value());
  EXPECT_GT(customer.usage->limitBytes, 0);

  // The settings' sign-out, once confirmed, runs the secure sign-out to its end.
  QWidget* settings = context->scope->pageFactory()->createSection(
      ProductSection::settings, *context->scope, ShellSectionContext{}, &parent);
  auto* signOut = settings->findChild<QPushButton*>(QStringLiteral("settings-sign-out"));
  ASSERT_NE(signOut, nullptr);
  ASSERT_TRUE(signOut->isEnabled());
  signOut->click();
  // The confirmation is searched for under content_, not under parent, because the composition's
  // sheet host lives inside the content widget.
  auto* confirm =
      content_->findChild<QPushButton*>(QString::fromLatin1(ConfirmDialog::kConfirmName));
  ASSERT_NE(confirm, nullptr);
  confirm->click();
  test::runQtLoopUntil(
      [&] {
        return context->holders.secureSignOut->state().status ==
               view::SecureSignOutStatus::complete;
      },
      10s);
  EXPECT_EQ(context->holders.secureSignOut->state().status, view::SecureSignOutStatus::complete);
  EXPECT_FALSE(context->holders.activation->state().signedIn);
  EXPECT_EQ(context->holders.customer->state().status, view::CustomerAccessStatus::initial);
  EXPECT_FALSE(authHost_.session.has_value());
  // A finished sign-out leaves neither the session nor the stored intent behind, so nothing
  // remains to be resumed at the next start.
  EXPECT_FALSE(authHost_.signOutIntent.has_value());
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Takes one demo account through the composed application from start to end: restore, sign-in with
 * an emailed code, enrolment of the device and secure sign-out. The steps form a chain, and each
 * needs the state left by the one before it. Results are read on both sides, in the holders behind
 * the pages and in the fake auth host and control plane. The work is asynchronous, so the test
 * runs the Qt loop until a condition holds before it checks the outcome.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>

#include "client/app/tests/integration/composed_app.h"
#include "client/presentation/activation/activation_page.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/widgets/confirm_dialog.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

using AccountCompositionTest = ComposedAppTest;

TEST_F(AccountCompositionTest, SignsInLoadsTheAccountAndSignsOutSecurelyThroughTheComposedHolders) {
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->runtime.accountComposition, nullptr);
  ASSERT_TRUE(context->runtime.repositories->hasRuntime());
  // Waiting for the restore first makes the signed-out check below a statement about its outcome,
  // not about a holder that has yet to be filled.
  test::runQtLoopUntil([&] { return context->account.runtimeRestore.isReady(); }, 10s);
  EXPECT_FALSE(context->views.holders.activation->state().signedIn);

  // The sign-in sheet comes through the factory chain, bound to the real holder.
  QWidget parent;
  QWidget* page =
      context->views.scope->pageFactory()->createSignInPage(*context->views.scope, &parent);
  EXPECT_NE(qobject_cast<ActivationPage*>(page), nullptr);

  ActivationCubit& activation = context->runtime.accountComposition->activation();
  activation.setSignupConsentAccepted(true);
  test::runToCompletion(activation.requestEmailOtp(fake::kDemoEmail), 10s);
  // The fake control plane keeps the last code it issued for the address, which saves reading a
  // mail. The assertion guards the dereference in the verify call.
  const std::optional<QString> code = controlPlane_.plane().lastCode(fake::kDemoEmail);
  ASSERT_TRUE(code.has_value());
  test::runToCompletion(activation.verifyEmailOtp(fake::kDemoEmail, *code), 10s);
  EXPECT_TRUE(context->views.holders.activation->state().signedIn);
  EXPECT_TRUE(authHost_.session.has_value());

  // The sign-in bootstrap enrolls this Mac through the native bootstrap and lets connections
  // through once every holder agrees.
  test::runQtLoopUntil(
      [&] {
        return context->connection.tunnelControl->state().accessAvailable &&
               !context->views.gate->accountBootstrapPending();
      },
      10s);
  EXPECT_NE(context->connection.device->state().enrollment, nullptr);
  EXPECT_TRUE(context->connection.device->state().hasUsableProvision());
  EXPECT_EQ(controlPlane_.plane().devices(fake::kDemoEmail).size(), 1U);
  EXPECT_TRUE(context->connection.tunnelControl->state().accessResolved);

  // The gate has loaded the customer on the way.
  const view::CustomerState customer = context->views.holders.customer->state();
  EXPECT_EQ(customer.status, view::CustomerAccessStatus::ready);
  ASSERT_TRUE(customer.usage.has_value());
  EXPECT_GT(customer.usage->limitBytes, 0);

  // The settings' sign-out, once confirmed, runs the secure sign-out to its end.
  QWidget* settings = context->views.scope->pageFactory()->createSection(
      ProductSection::settings, *context->views.scope, ShellSectionContext{}, &parent);
  auto* signOut = settings->findChild<QPushButton*>(QStringLiteral("settings-sign-out"));
  ASSERT_NE(signOut, nullptr);
  // A click on a disabled button does nothing, so that case is reported here and not as a missing
  // dialog below.
  ASSERT_TRUE(signOut->isEnabled());
  signOut->click();
  // The settings page was built under the local parent, but the dialog is looked up under
  // content_, the widget handed to the composition.
  auto* confirm =
      content_->findChild<QPushButton*>(QString::fromLatin1(ConfirmDialog::kConfirmName));
  ASSERT_NE(confirm, nullptr);
  confirm->click();
  test::runQtLoopUntil(
      [&] {
        return context->views.holders.secureSignOut->state().status ==
               view::SecureSignOutStatus::complete;
      },
      10s);
  EXPECT_EQ(context->views.holders.secureSignOut->state().status,
            view::SecureSignOutStatus::complete);
  EXPECT_FALSE(context->views.holders.activation->state().signedIn);
  EXPECT_EQ(context->views.holders.customer->state().status, view::CustomerAccessStatus::initial);
  // The sign-out has to clear the host as well: the session seen after the sign-in is gone and no
  // sign-out intent is left behind.
  EXPECT_FALSE(authHost_.session.has_value());
  EXPECT_FALSE(authHost_.signOutIntent.has_value());
}

}  // namespace
}  // namespace nuvrel::app

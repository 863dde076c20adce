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
  ASSERT_NE(context->account, nullptr);
  ASSERT_TRUE(context->runtime->hasRuntime());
  test::runQtLoopUntil([&] { return context->runtimeRestore.isReady(); }, 10s);
  EXPECT_FALSE(context->holders.activation->state().signedIn);

  // The sign-in sheet comes through the factory chain, bound to the real holder.
  QWidget parent;
  QWidget* page = context->scope->pageFactory()->createSignInPage(*context->scope, &parent);
  EXPECT_NE(qobject_cast<ActivationPage*>(page), nullptr);

  ActivationCubit& activation = context->account->activation();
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
  EXPECT_FALSE(authHost_.signOutIntent.has_value());
}

}  // namespace
}  // namespace nuvrel::app

#pragma once

#include "client/presentation/account/account_page.h"
#include "client/presentation/scope/page_factory.h"

namespace nuvrel::app {

// Plugs the sign-in page into the login sheet and the account page into the account section;
// every other page comes from `fallback`.
class AccountPageFactory final : public PageFactory {
 public:
  AccountPageFactory(AccountInputs inputs, PageFactory& fallback)
      : inputs_(std::move(inputs)), fallback_(fallback) {}

  QWidget* createSection(ProductSection section, ViewScope& scope,
                         const ShellSectionContext& context, QWidget* parent) override {
    if (section == ProductSection::account) return new AccountPage(scope, inputs_, context, parent);
    return fallback_.createSection(section, scope, context, parent);
  }
  QWidget* createSignInPage(ViewScope& scope, QWidget* parent) override {
    return new ActivationPage(scope, inputs_.signIn, true, parent);
  }
  void openSettingsSheet(ViewScope& scope) override { fallback_.openSettingsSheet(scope); }

 private:
  AccountInputs inputs_;
  PageFactory& fallback_;
};

}  // namespace nuvrel::app

#pragma once

#include "client/presentation/account/account_page.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/settings/settings_sheet.h"

namespace nuvrel::app {

// Plugs the sign-in page into the login sheet, the account page into the account section and
// the settings screen into the settings section and sheet; every other page comes from
// `fallback`.
class AccountPageFactory final : public PageFactory {
 public:
  AccountPageFactory(AccountInputs inputs, SettingsInputs settings, PageFactory& fallback)
      : inputs_(std::move(inputs)), settings_(std::move(settings)), fallback_(fallback) {}

  QWidget* createSection(ProductSection section, ViewScope& scope,
                         const ShellSectionContext& context, QWidget* parent) override {
    if (section == ProductSection::account) return new AccountPage(scope, inputs_, context, parent);
    if (section == ProductSection::settings)
      return new SettingsContent(scope, settings_, true, parent);
    return fallback_.createSection(section, scope, context, parent);
  }
  QWidget* createSignInPage(ViewScope& scope, QWidget* parent) override {
    return new ActivationPage(scope, inputs_.signIn, true, parent);
  }
  void openSettingsSheet(ViewScope& scope) override { showSettingsBottomSheet(scope, settings_); }

 private:
  AccountInputs inputs_;
  SettingsInputs settings_;
  PageFactory& fallback_;
};

}  // namespace nuvrel::app

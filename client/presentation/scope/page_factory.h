#pragma once

#include <QWidget>

#include "client/presentation/scope/product_section.h"

namespace nuvrel::app {

class ViewScope;

// Everything the shell shows from the shell's inputs, for a section body.
struct ShellSectionContext {
  bool coldStartGated = false;
  bool accountBootstrapPending = false;
};

// The pages the shell frames. The screens plug in here; the placeholders stand in until then.
class PageFactory {
 public:
  virtual ~PageFactory() = default;
  virtual QWidget* createSection(ProductSection section, ViewScope& scope,
                                 const ShellSectionContext& context, QWidget* parent) = 0;
  // The content of the login sheet (the embedded sign-in page).
  virtual QWidget* createSignInPage(ViewScope& scope, QWidget* parent) = 0;
  // The settings sheet of the narrow layout and the focused-account mode.
  virtual void openSettingsSheet(ViewScope& scope) = 0;
};

// Titled placeholders in the language in scope.
class PlaceholderPageFactory final : public PageFactory {
 public:
  QWidget* createSection(ProductSection section, ViewScope& scope,
                         const ShellSectionContext& context, QWidget* parent) override;
  QWidget* createSignInPage(ViewScope& scope, QWidget* parent) override;
  void openSettingsSheet(ViewScope& scope) override;

  int settingsSheetsOpened() const { return settingsSheetsOpened_; }

 private:
  int settingsSheetsOpened_ = 0;
};

}  // namespace nuvrel::app

#pragma once

#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QWidget>

#include "base/async/subscription.h"
#include "client/localization/app_locale.h"

namespace nuvrel::app {

class ViewScope;

// The language control: a menu button naming the language in use in its own script, and the
// notice when the choice could not be stored. Takes no space without a catalogue in scope.
class LanguageSelector final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "language-selector";
  static constexpr int kCompactMaxWidth = 144;

  enum class Form { regular, compact };

  LanguageSelector(ViewScope& scope, Form form, QWidget* parent = nullptr);

  QToolButton* button() const { return button_; }
  QMenu* menu() const { return menu_; }
  // The notice line; hidden unless the last save failed.
  QLabel* notice() const { return notice_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  void rebuild();
  void choose(AppLocale locale);

  ViewScope& scope_;
  Form form_;
  QToolButton* button_;
  QMenu* menu_;
  QLabel* notice_;
  Subscription localeSubscription_;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>

#include "client/localization/app_locale.h"

namespace nuvrel::app {

// The name of Qt's own catalogue (standard buttons, file dialogs, context menus) for the
// language, as the system's Qt translations folder holds it.
QString toolkitCatalogueName(AppLocale locale);

// The system's Qt translations folder.
QString toolkitTranslationsFolder();

// Switches Qt's own texts to the language: its catalogue from `folder` replaces the one in use;
// without it Qt speaks English, its source language. Needs the application object; the main
// thread only.
void useToolkitTranslations(AppLocale locale, const QString& folder = toolkitTranslationsFolder());

}  // namespace nuvrel::app

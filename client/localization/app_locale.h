#pragma once

#include <QLocale>
#include <QString>
#include <array>
#include <optional>

#include "client/l10n/app_localizations.h"

namespace nuvrel::app {

// The three interface languages, in the order the language menus list them.
enum class AppLocale { traditionalChinese, simplifiedChinese, english };

inline constexpr std::array<AppLocale, 3> kAppLocales = {
    AppLocale::traditionalChinese, AppLocale::simplifiedChinese, AppLocale::english};
inline constexpr AppLocale kDefaultAppLocale = AppLocale::traditionalChinese;

// The stored and host-facing tag: "zh-Hant", "zh-Hans", "en".
QString tag(AppLocale locale);
// Exact tag text only (letter case counts).
std::optional<AppLocale> appLocaleFromTag(const QString& tag);
// The toolkit locale: language and script, no country.
QLocale toQLocale(AppLocale locale);
LocaleTag toLocaleTag(AppLocale locale);
// The language's own name, the same in every catalogue.
QString ownName(AppLocale locale);
// The catalogue the view tree uses for this language.
AppLocalizations catalogueFor(AppLocale locale);

}  // namespace nuvrel::app

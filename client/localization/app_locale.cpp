/*
 * Maps each interface language to its tag, toolkit locale, own name and text catalogue. The tag is
 * the pivot: appLocaleFromTag finds the language whose tag() equals the text, and catalogueFor
 * turns the tag into a LocaleTag for the lookup. A new language needs a case in each switch and an
 * entry in kAppLocales, without which its tag is not recognized.
 */
#include "client/localization/app_locale.h"

namespace nuvrel::app {

QString tag(AppLocale locale) {
  switch (locale) {
    case AppLocale::traditionalChinese:
      return QStringLiteral("zh-Hant");
    case AppLocale::simplifiedChinese:
      return QStringLiteral("zh-Hans");
    case AppLocale::english:
      return QStringLiteral("en");
  }
  // Only a value outside the enumerators gets here; it takes the tag of kDefaultAppLocale.
  return QStringLiteral("zh-Hant");
}

std::optional<AppLocale> appLocaleFromTag(const QString& text) {
  for (AppLocale locale : kAppLocales) {
    if (tag(locale) == text) return locale;
  }
  return std::nullopt;
}

QLocale toQLocale(AppLocale locale) {
  switch (locale) {
    case AppLocale::traditionalChinese:
      return QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::AnyTerritory);
    case AppLocale::simplifiedChinese:
      return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::AnyTerritory);
    case AppLocale::english:
      return QLocale(QLocale::English, QLocale::AnyScript, QLocale::AnyTerritory);
  }
  return QLocale(QLocale::English);
}

LocaleTag toLocaleTag(AppLocale locale) { return LocaleTag::parse(tag(locale)); }

QString ownName(AppLocale locale) {
  const AppLocalizations any = AppLocalizationsEn();
  switch (locale) {
    case AppLocale::traditionalChinese:
      return any.traditionalChinese();
    case AppLocale::simplifiedChinese:
      return any.simplifiedChinese();
    case AppLocale::english:
      return any.english();
  }
  return any.english();
}

AppLocalizations catalogueFor(AppLocale locale) {
  return lookupAppLocalizations(toLocaleTag(locale));
}

}  // namespace nuvrel::app

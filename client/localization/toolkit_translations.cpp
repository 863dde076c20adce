/*
 * Loads Qt's own catalogue for a language and keeps at most one such translator installed. A
 * switch removes the old catalogue first and installs the new one only if it loads, so a failed
 * load leaves Qt's source texts.
 */
#include "client/localization/toolkit_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace nuvrel::app {

QString toolkitCatalogueName(AppLocale locale) {
  switch (locale) {
    case AppLocale::traditionalChinese:
      return QStringLiteral("qtbase_zh_TW");
    case AppLocale::simplifiedChinese:
      return QStringLiteral("qtbase_zh_CN");
    case AppLocale::english:
      break;
  }
  return QStringLiteral("qtbase_en");
}

QString toolkitTranslationsFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

void useToolkitTranslations(AppLocale locale, const QString& folder) {
  // Translators are installed on the application object, so there is nothing to do without one.
  if (QCoreApplication::instance() == nullptr) return;
  // One translator for the process, owned by the application object.
  static QTranslator* translator = nullptr;
  if (translator != nullptr) {
    QCoreApplication::removeTranslator(translator);
  } else {
    translator = new QTranslator(QCoreApplication::instance());
  }
  if (translator->load(toolkitCatalogueName(locale), folder)) {
    QCoreApplication::installTranslator(translator);
  }
}

}  // namespace nuvrel::app

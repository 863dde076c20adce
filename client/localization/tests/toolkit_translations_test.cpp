/*
 * Checks the catalogue names and, through one Qt button text, that switching languages takes
 * effect. The translator is shared by the process, so the order of the calls matters and the last
 * test ends in English.
 */
#include "client/localization/toolkit_translations.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace nuvrel::app {
namespace {

QString cancelText() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

TEST(ToolkitTranslationsTest, EachLanguageHasQtsOwnCatalogue) {
  EXPECT_EQ(toolkitCatalogueName(AppLocale::traditionalChinese), QStringLiteral("qtbase_zh_TW"));
  EXPECT_EQ(toolkitCatalogueName(AppLocale::simplifiedChinese), QStringLiteral("qtbase_zh_CN"));
  EXPECT_EQ(toolkitCatalogueName(AppLocale::english), QStringLiteral("qtbase_en"));
}

TEST(ToolkitTranslationsTest, ASwitchReplacesTheCatalogueAndAMissingOneFallsBackToEnglish) {
  useToolkitTranslations(AppLocale::traditionalChinese);
  EXPECT_EQ(cancelText(), QString::fromUtf8("取消"));
  // Both Chinese catalogues say the same here, so the English step between them is what shows a
  // change.
  useToolkitTranslations(AppLocale::english);
  EXPECT_EQ(cancelText(), QStringLiteral("Cancel"));
  useToolkitTranslations(AppLocale::simplifiedChinese);
  EXPECT_EQ(cancelText(), QString::fromUtf8("取消"));
  // An empty folder stands for a missing catalogue.
  const QTemporaryDir empty;
  useToolkitTranslations(AppLocale::traditionalChinese, empty.path());
  EXPECT_EQ(cancelText(), QStringLiteral("Cancel")) << "not the language before, but English";
  useToolkitTranslations(AppLocale::english);
}

}  // namespace
}  // namespace nuvrel::app

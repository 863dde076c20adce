/*
 * Checks the country name lookup in two ways. One test asks countryName() for chosen pairs of code
 * and locale; the other reads the embedded tab-separated table itself, so a gap shows up even for
 * a code the first test never asks for.
 */
#include "client/presentation/diagnostics/country_names.h"

#include <gtest/gtest.h>

#include <QFile>

#include "client/l10n/app_localizations.h"

namespace nuvrel::app {
namespace {

TEST(CountryNamesTest, EachLanguageHasItsOwnNamesAndUnknownCodesStay) {
  struct Case {
    const char* code;
    AppLocalizations strings;
    const char16_t* name;
  };
  for (const Case& c :
       {Case{"TW", AppLocalizationsZhHans(), u"台湾"}, Case{"TW", AppLocalizationsZh(), u"台灣"},
        Case{"TW", AppLocalizationsZhHant(), u"台灣"},
        Case{"CN", AppLocalizationsEn(), u"China mainland"},
        Case{"HK", AppLocalizationsZhHant(), u"香港"},
        Case{"KR", AppLocalizationsZhHans(), u"韩国"}, Case{"CQ", AppLocalizationsZh(), u"Sark"},
        // Traditional Chinese names are the Hong Kong ones.
        Case{"SA", AppLocalizationsZhHant(), u"沙地阿拉伯"},
        Case{"SA", AppLocalizationsZhHans(), u"沙特阿拉伯"},
        Case{"NZ", AppLocalizationsZh(), u"新西蘭"},
        Case{"US", AppLocalizationsEn(), u"United States"},
        Case{"XX", AppLocalizationsZhHans(), u"XX"}, Case{"XX", AppLocalizationsZh(), u"XX"}}) {
    // All cases share one expectation, so the trace names the code and locale that failed.
    SCOPED_TRACE(std::string(c.code) + " " + c.strings.localeName().toStdString());
    EXPECT_EQ(countryName(QString::fromLatin1(c.code), c.strings.localeName()),
              QString::fromUtf16(c.name));
  }
}

TEST(CountryNamesTest, TheTableHasEveryCodeInEveryLanguage) {
  countryName(QStringLiteral("US"), QStringLiteral("en"));  // loads the resource
  QFile file(QStringLiteral(":/diagnostics/country_names.tsv"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Trimming removes a trailing newline, which would otherwise split off an empty last element and
  // raise the count by one.
  const QStringList lines = QString::fromUtf8(file.readAll()).trimmed().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 262);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QStringList cells = lines[i].split(QLatin1Char('\t'));
    // The failure message prints the whole row, since the cell count alone would not identify it.
    ASSERT_EQ(cells.size(), 4) << lines[i].toStdString();
    for (const QString& cell : cells) EXPECT_FALSE(cell.trimmed().isEmpty());
  }
}

}  // namespace
}  // namespace nuvrel::app

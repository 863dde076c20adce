/*
 * Checks which font families each interface language asks for, that theming passes them to the
 * application font, and that the embedded Chinese faces can draw the catalogue's own texts. The
 * family tests hold whether or not the build embeds those faces; the last two are compiled only
 * when it does. Fonts registered with Qt and the application font belong to the whole process, so
 * one test can affect another, and the tests restore or check that state themselves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QRawFont>
#include <QStringList>
#include <QWidget>

#include "client/presentation/style/theme.h"

namespace nuvrel::app {
namespace {

TEST(InterfaceFontTest, EachLanguagePutsItsScriptFirstAndTheSystemFacesAfter) {
  // The flag picks the script: false for Traditional, true for Simplified. A build without
  // embedded faces gives an empty name here, which the helper below removes.
  const QString tc = embeddedCjkFamily(false).value_or(QString());
  const QString sc = embeddedCjkFamily(true).value_or(QString());
  // Drops empty names, so one expected list serves both kinds of build: four families with an
  // embedded face, three without.
  const auto with = [](QStringList families) {
    families.removeAll(QString());
    return families;
  };
  struct Case {
    AppLocale locale;
    QStringList families;
  };
  // English uses the same order as Traditional Chinese, so Chinese text in an English interface is
  // drawn with Traditional forms first.
  for (const Case& c : {
           Case{AppLocale::traditionalChinese,
                with({QStringLiteral("Noto Sans"), tc, QStringLiteral("Noto Sans CJK TC"),
                      QStringLiteral("Noto Sans CJK SC")})},
           Case{AppLocale::simplifiedChinese,
                with({QStringLiteral("Noto Sans"), sc, QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans CJK TC")})},
           Case{AppLocale::english,
                with({QStringLiteral("Noto Sans"), tc, QStringLiteral("Noto Sans CJK TC"),
                      QStringLiteral("Noto Sans CJK SC")})},
       }) {
    SCOPED_TRACE(static_cast<int>(c.locale));
    EXPECT_EQ(interfaceFont(c.locale).families(), c.families);
  }
}

TEST(InterfaceFontTest, ThemingGivesTheApplicationFontTheSameFamiliesAndKeepsItsSize) {
  // Saved because applyTheme changes the font of the whole application; it is also the reference
  // for the size, which theming must not touch.
  const QFont before = QApplication::font();
  QWidget root;
  for (const AppLocale locale : {AppLocale::simplifiedChinese, AppLocale::traditionalChinese}) {
    applyTheme(&root, appleLightTheme(), locale);
    EXPECT_EQ(root.font().families(), interfaceFont(locale).families());
    EXPECT_EQ(QApplication::font().families(), interfaceFont(locale).families());
    EXPECT_EQ(QApplication::font().pointSizeF(), before.pointSizeF());
  }
  // Puts the shared font back for later tests. The checks above do not abort on failure, so this
  // line is still reached.
  QApplication::setFont(before);
}

#ifdef NUVREL_EMBEDDED_CJK_FONTS
// Registering a face reads it through; a language registers the pair of its own script only.
TEST(InterfaceFontTest, AScriptsFacesAreRegisteredOnlyWhenALanguageAsksForThem) {
  // A registered face stays registered for the process, so the "not yet registered" check below
  // would prove nothing once another test has asked for Simplified.
  if (QFontDatabase::families().contains(QStringLiteral("Nuvrel CJK SC")))
    GTEST_SKIP() << "an earlier test in this process asked for the Simplified faces";
  interfaceFont(AppLocale::traditionalChinese);
  interfaceFont(AppLocale::english);
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Nuvrel CJK TC")));
  EXPECT_FALSE(QFontDatabase::families().contains(QStringLiteral("Nuvrel CJK SC")));
  // Merely asking for the font registers the faces; no text needs to be drawn.
  EXPECT_TRUE(interfaceFont(AppLocale::simplifiedChinese)
                  .families()
                  .contains(QStringLiteral("Nuvrel CJK SC")));
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Nuvrel CJK SC")));
}

// Every character of the catalogue's Chinese columns and of the country names is in both
// cuts, in regular and in bold, so the interface's own texts never reach the system
// collections (Latin text goes to Noto Sans first).
TEST(InterfaceFontTest, TheEmbeddedFacesHoldEveryCatalogueCharacterInBothWeights) {
  // These two calls also register the faces, which the loop further down then looks up by name.
  ASSERT_EQ(embeddedCjkFamily(false), QStringLiteral("Nuvrel CJK TC"));
  ASSERT_EQ(embeddedCjkFamily(true), QStringLiteral("Nuvrel CJK SC"));
  QSet<char32_t> characters;
  for (const char* path : {NUVREL_FONT_MESSAGES, NUVREL_FONT_COUNTRIES}) {
    QFile file(QString::fromUtf8(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Columns are found by their heading in the first line, so the two tables may place them
    // differently.
    const QStringList header = lines.first().split(QLatin1Char('\t'));
    for (const QString& line : lines.mid(1)) {
      const QStringList cells = line.split(QLatin1Char('\t'));
      for (const char* column : {"zh_Hant", "zh_Hans"}) {
        const qsizetype index = header.indexOf(QLatin1String(column));
        // Skips a table without this column (index -1) and rows that are too short. A final
        // newline, for example, yields one last line with a single empty cell.
        if (index < 0 || index >= cells.size()) continue;
        // Full code points rather than UTF-16 units, so a character outside the basic plane is
        // looked up once instead of as two surrogates.
        for (const char32_t c : cells[index].toUcs4()) {
          // Spaces and separators have no glyph to hold.
          if (QChar::isPrint(c) && !QChar::isSpace(c)) characters.insert(c);
        }
      }
    }
  }
  // Guards against a hollow pass: with files that were read wrongly the set would be nearly empty
  // and no character could be missing.
  ASSERT_GT(characters.size(), 1000);
  for (const char* family : {"Nuvrel CJK TC", "Nuvrel CJK SC"}) {
    for (const QFont::Weight weight : {QFont::Normal, QFont::Bold}) {
      SCOPED_TRACE(std::string(family) + (weight == QFont::Bold ? " bold" : " regular"));
      QFont font{QString::fromLatin1(family)};
      font.setWeight(weight);
      font.setPixelSize(14);
      const QRawFont raw = QRawFont::fromFont(font);
      ASSERT_TRUE(raw.isValid());
      // Qt substitutes another font when it cannot match the request, and that font might hold the
      // characters too. The name and the weight prove that the intended cut is the one examined.
      EXPECT_EQ(raw.familyName(), QLatin1String(family));
      EXPECT_EQ(raw.weight() >= QFont::Bold, weight == QFont::Bold);
      int missing = 0;
      for (const char32_t c : characters) {
        if (!raw.supportsCharacter(static_cast<uint>(c))) {
          ++missing;
          // Reports each missing character by its code point, so one run lists everything that has
          // to be added to the cut.
          ADD_FAILURE() << "missing U+" << std::hex << static_cast<std::uint32_t>(c);
        }
      }
      EXPECT_EQ(missing, 0);
    }
  }
}
#endif

}  // namespace
}  // namespace nuvrel::app

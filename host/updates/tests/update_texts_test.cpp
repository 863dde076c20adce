/*
 * Pins the text rules of the update dialogs with tables of inputs and exact results. Release notes
 * are turned from HTML into plain text, then cleaned paragraph by paragraph, and finally joined
 * with the VPN notice. The remaining tests cover how a language tag selects a dialog language and
 * what the fixed and versioned messages say.
 */
#include "host/updates/update_texts.h"

#include <gtest/gtest.h>

namespace nuvrel::host {
namespace {

using L = UpdateDialogLanguage;

// Only the exact lower-case plain formats skip conversion; no format, or TEXT/PLAIN, is treated as
// HTML. Entity order matters: &amp;lt; ends as &lt; because the ampersand is decoded after the
// named entities, while &amp;#60; first becomes &#60; and then <, since numeric references come
// last. References that are no valid code point, such as a surrogate, are left as written.
TEST(UpdateTextsTest, ReleaseNotesToPlainText) {
  struct Case {
    const char* name;
    const char* description;
    std::optional<QString> format;
    const char* expected;
  };
  const QString plain = QStringLiteral("text/plain");
  for (const Case& c : {
           Case{"plain format kept", "  <b>New</b>  ", plain, "  <b>New</b>  "},
           Case{"plain-text kept", " a&amp;b ", QStringLiteral("plain-text"), " a&amp;b "},
           Case{"capital format is html", "  <b>New</b>  ", QStringLiteral("TEXT/PLAIN"), "New"},
           Case{"paragraphs", "<p>One</p><P>Two</P >", std::nullopt, "One\n\nTwo"},
           Case{"blocks", "<h2>T</h2><li>a</li><div>b</div>", QStringLiteral("html"),
                "T\n\na\n\nb"},
           Case{"breaks", "a<br>b<BR/>c<br />d<Br  >e", std::nullopt, "a\nb\nc\nd\ne"},
           Case{"script and style", "a<script type=x>bad()</script>b<STYLE>p{}</style >c",
                std::nullopt, "abc"},
           Case{"unclosed tag stays", "a < b", std::nullopt, "a < b"},
           Case{"named entities", "&lt;x&gt; &quot;q&quot; &apos;s&apos; a&nbsp;b", std::nullopt,
                "<x> \"q\" 's' a b"},
           Case{"escaped entity stays one level", "&amp;lt;", std::nullopt, "&lt;"},
           Case{"escaped numeric reference decodes", "&amp;#60;", std::nullopt, "<"},
           Case{"numeric references", "&#x41;&#66;", std::nullopt, "AB"},
           Case{"capital X stays", "&#X41;", std::nullopt, "&#X41;"},
           Case{"surrogate stays", "&#xD800;", std::nullopt, "&#xD800;"},
           Case{"above U+10FFFF stays", "&#x110000;", std::nullopt, "&#x110000;"},
           Case{"above 32 bits stays", "&#4294967296;", std::nullopt, "&#4294967296;"},
           Case{"astral", "&#x1F600;", std::nullopt, "\U0001F600"},
           Case{"trimmed", " \n <p> x </p>\n ", std::nullopt, "x"},
       }) {
    EXPECT_EQ(plainTextReleaseNotes(QString::fromUtf8(c.description), c.format),
              QString::fromUtf8(c.expected))
        << c.name;
  }
}

TEST(UpdateTextsTest, ParagraphCleanUp) {
  const QString legacy = legacyUpdateNotices()[4];
  struct Case {
    QString notes;
    QString expected;
  };
  // Paragraphs are split at blank lines, trimmed, and dropped when empty or equal to a legacy
  // notice. Thus " a \n\n  \n\n a " gives two paragraphs: repeated text is kept. CRLF counts as a
  // line break, but a lone CR stays in the text.
  for (const Case& c : {
           Case{QStringLiteral("a\r\n\r\nb\n\n\n\nc"), QStringLiteral("a\n\nb\n\nc")},
           Case{QStringLiteral(" a \n\n  \n\n a "), QStringLiteral("a\n\na")},
           Case{QStringLiteral("a\rb"), QStringLiteral("a\rb")},
           Case{legacy, QString()},
           Case{QStringLiteral("x\n\n") + legacy, QStringLiteral("x")},
       }) {
    EXPECT_EQ(cleanReleaseNotes(c.notes), c.expected) << c.notes.toStdString();
  }
  // A legacy notice is removed before the current one is added, so notes holding nothing else
  // yield the current notice alone, with no leading blank lines.
  EXPECT_EQ(releaseNotesWithNotice(legacyUpdateNotices()[0], L::kEnglish),
            updateVpnNotice(L::kEnglish));
  EXPECT_EQ(releaseNotesWithNotice(QStringLiteral("x"), L::kSimplifiedChinese),
            QStringLiteral("x\n\n") + updateVpnNotice(L::kSimplifiedChinese));
}

TEST(UpdateTextsTest, LanguageSelection) {
  struct Case {
    std::optional<QString> tag;
    L language;
  };
  // Matching is exact, including case and separator. Any other tag, and an empty or absent one,
  // falls back to Traditional Chinese; even en-US does not count as English.
  for (const Case& c :
       {Case{QStringLiteral("en"), L::kEnglish},
        Case{QStringLiteral("zh-Hans"), L::kSimplifiedChinese},
        Case{QStringLiteral("zh-Hant"), L::kTraditionalChinese},
        Case{QStringLiteral("zh-hans"), L::kTraditionalChinese},
        Case{QStringLiteral("zh_Hans"), L::kTraditionalChinese},
        Case{QStringLiteral("en-US"), L::kTraditionalChinese},
        Case{QString(), L::kTraditionalChinese}, Case{std::nullopt, L::kTraditionalChinese}}) {
    EXPECT_EQ(updateDialogLanguage(c.tag), c.language) << c.tag.value_or("none").toStdString();
  }
  // The lookup by name has no such fallback: a tag with the wrong case gives nullopt.
  EXPECT_EQ(updateDialogLanguageNamed(QStringLiteral("zh-hant")), std::nullopt);
  EXPECT_EQ(updateDialogLanguageNamed(QStringLiteral("zh-Hant")), L::kTraditionalChinese);
}

TEST(UpdateTextsTest, VersionMessageAndFixedTexts) {
  EXPECT_EQ(updateAvailableMessage(QStringLiteral("2.0"), QStringLiteral("1.9"), L::kEnglish),
            QString::fromUtf8("Nuvrel 2.0 is available. You\u2019re using 1.9."));
  // Version strings are inserted untrimmed, so the spaces around 2 stay and add to those of the
  // sentence.
  EXPECT_EQ(
      updateAvailableMessage(QStringLiteral(" 2 "), QStringLiteral("1"), L::kTraditionalChinese),
      QString::fromUtf8("Nuvrel  2  已可下載。目前版本為 1。"));
  EXPECT_EQ(updateText(UpdateText::kTryAgain, L::kSimplifiedChinese), QString::fromUtf8("重试"));
  EXPECT_EQ(updateText(UpdateText::kChecking, L::kEnglish),
            QString::fromUtf8("Checking for updates\u2026"));
  EXPECT_EQ(updateText(UpdateText::kNoVersion, L::kEnglish), QString::fromUtf8("\u2014"));
  for (L language : kUpdateDialogLanguages) {
    // Walks the enum by number, which relies on its values running from 0 without gaps and on
    // kNoVersion being the last. A text added after it would not be visited.
    for (int text = 0; text <= static_cast<int>(UpdateText::kNoVersion); ++text)
      EXPECT_FALSE(updateText(static_cast<UpdateText>(text), language).isEmpty()) << text;
  }
}

}  // namespace
}  // namespace nuvrel::host

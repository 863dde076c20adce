/*
 * Compares texts looked up in the English, base Chinese, Traditional and Simplified catalogues
 * with literal expectations. The tests cover lookup by name, by enum value and by dedicated
 * method, then the choice of catalogue from a locale, placeholder filling and plural forms. The
 * last test walks the whole message table, so it also covers rows that no other test quotes.
 * Tables of rows are checked in loops, with a trace naming the row that failed.
 */
#include "client/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTextStream>

namespace nuvrel::app {
namespace {

// Each test that needs several catalogues builds its own set, so the tests share no state.
struct Catalogues {
  AppLocalizations en = AppLocalizationsEn();
  AppLocalizations zh = AppLocalizationsZh();
  AppLocalizations hant = AppLocalizationsZhHant();
  AppLocalizations hans = AppLocalizationsZhHans();
};

// Expected texts for one key, stored as UTF-8. There is no column for the base Chinese catalogue
// because it is checked against the Traditional text.
struct QuotedRow {
  const char* id;
  const char* en;
  const char* hant;
  const char* hans;
};

// Rows quoted word for word; the Traditional text is shared by the base Chinese catalogue.
TEST(AppLocalizationsTest, QuotedMessageRowsInEveryCatalogue) {
  // The last row asks for the key "other", whose text is also what ui() gives for a name it does
  // not know.
  const QuotedRow rows[] = {
      {"vpnPermissionRequired",
       "VPN permission is needed to connect. Tap connect again and allow VPN access.",
       "連線需要 VPN 權限。請再次點按連線，並允許 VPN 存取。",
       "连接需要 VPN 权限。请再次点击连接，并允许 VPN 访问。"},
      {"reviewWebsiteChoices",
       "Review or finish saving website choices in Settings before connecting.",
       "連線前請在「設定」中檢視或完成儲存網站選擇。",
       "连接前请在“设置”中检查或完成保存网站选择。"},
      {"catalogReadFailed",
       "Saved website choices could not be read. Review every choice and explicitly replace the "
       "saved selection before connecting.",
       "無法讀取已儲存的網站選擇。請檢視每個選擇並明確取代已儲存選擇，然後才連線。",
       "无法读取已保存的网站选择。请检查每个选择并明确替换已保存选择，然后再连接。"},
      {"networkRecoveryFailed", "Nuvrel could not recover after the network changed.",
       "網絡變更後 Nuvrel 無法恢復。", "网络更改后 Nuvrel 无法恢复。"},
      {"applicationsFolderUnavailable",
       "Applications could not be opened. Open Finder and choose Applications manually.",
       "無法開啟「應用程式」。請在 Finder 手動開啟「應用程式」。",
       "无法打开“应用程序”。请在 Finder 手动打开“应用程序”。"},
      {"lifecycleSaveFailed", "Unable to save this lifecycle setting.", "無法儲存此生命週期設定。",
       "无法保存此生命周期设置。"},
      {"other", "Unknown message", "未知訊息", "未知消息"},
  };
  const Catalogues c;
  for (const QuotedRow& row : rows) {
    SCOPED_TRACE(row.id);
    // The keys are plain ASCII, so fromLatin1 is enough for them; the expected texts hold Chinese
    // and have to go through fromUtf8.
    EXPECT_EQ(c.en.ui(QString::fromLatin1(row.id)), QString::fromUtf8(row.en));
    EXPECT_EQ(c.zh.ui(QString::fromLatin1(row.id)), QString::fromUtf8(row.hant));
    EXPECT_EQ(c.hant.ui(QString::fromLatin1(row.id)), QString::fromUtf8(row.hant));
    EXPECT_EQ(c.hans.ui(QString::fromLatin1(row.id)), QString::fromUtf8(row.hans));
  }
}

TEST(AppLocalizationsTest, NamedMessagesAndLanguageNames) {
  const Catalogues c;
  EXPECT_EQ(c.en.language(), u"Language");
  EXPECT_EQ(c.hant.language(), u"語言");
  EXPECT_EQ(c.hans.language(), u"语言");
  EXPECT_EQ(c.hans.languageSaveFailed(), u"已应用语言选择，但无法保存供下次使用。");
  // Language names do not follow the catalogue: each is written in its own language everywhere, so
  // readers can find theirs even when the app is showing one they cannot read.
  for (const AppLocalizations& catalogue : {c.en, c.zh, c.hant, c.hans}) {
    SCOPED_TRACE(catalogue.localeName().toStdString());
    EXPECT_EQ(catalogue.english(), u"English");
    EXPECT_EQ(catalogue.simplifiedChinese(), u"简体中文");
    EXPECT_EQ(catalogue.traditionalChinese(), u"繁體中文");
  }
  // The code goes into the brackets unchanged, dots included; a dotted code is not shortened here
  // the way a dotted key is in ui().
  EXPECT_EQ(c.en.tunnelStartFailedCode(u"native.start_failed"),
            u"Unable to start the tunnel. [native.start_failed]");
  EXPECT_EQ(c.hant.tunnelStartFailedCode(u"x"), u"無法啟動隧道。[x]");
  EXPECT_EQ(c.hans.tunnelStartFailedCode(u"x"), u"无法启动隧道。[x]");
}

TEST(AppLocalizationsTest, BillingStatuses) {
  const Catalogues c;
  // The first field is a status word here, not a message key. "paused" expects an empty text,
  // whereas ui() answers an unknown name with "Unknown message". "x.active" shows that only the
  // part after the dot is matched.
  const QuotedRow rows[] = {
      {"active", "Active", "有效", "有效"},
      {"trialing", "Trial", "試用中", "试用中"},
      {"past_due", "Payment overdue", "付款逾期", "付款逾期"},
      {"unpaid", "Payment unpaid", "未付款", "未付款"},
      {"canceled", "Canceled", "已取消", "已取消"},
      {"incomplete", "Payment incomplete", "付款未完成", "付款未完成"},
      {"incomplete_expired", "Payment expired", "付款已過期", "付款已过期"},
      {"cancel_scheduled", "Cancellation scheduled", "已安排取消", "已安排取消"},
      {"paused", "", "", ""},
      {"x.active", "Active", "有效", "有效"},
  };
  for (const QuotedRow& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(c.en.billingStatus(QString::fromLatin1(row.id)), QString::fromUtf8(row.en));
    // The Traditional column is checked through the base Chinese catalogue only.
    EXPECT_EQ(c.zh.billingStatus(QString::fromLatin1(row.id)), QString::fromUtf8(row.hant));
    EXPECT_EQ(c.hans.billingStatus(QString::fromLatin1(row.id)), QString::fromUtf8(row.hans));
  }
}

TEST(AppLocalizationsTest, LookupRules) {
  const AppLocalizations en = AppLocalizationsEn();
  EXPECT_EQ(en.ui(u"other"), u"Unknown message");
  EXPECT_EQ(en.ui(u"Cancel"), u"Unknown message");  // letter case counts
  EXPECT_EQ(en.ui(u"x.cancel"), u"Cancel");
  // Only the part after the last dot is looked up: "a.b.connected" is read as "connected".
  EXPECT_EQ(en.ui(u"a.b.connected"), u"Connected");
  // A message that takes an argument cannot be fetched by name, as its placeholder would stay
  // unfilled; it is reached through its own method.
  EXPECT_EQ(en.ui(u"tunnelStartFailedCode"), u"Unknown message");
  EXPECT_EQ(en.ui(u""), u"Unknown message");
  // Nothing follows the last dot, so the name looked up is empty and gives the same result as the
  // empty key above.
  EXPECT_EQ(en.ui(u"cancel."), u"Unknown message");
  // Inline texts stay out of the message table.
  EXPECT_EQ(en.ui(u"signInToConnect"), u"Unknown message");
  EXPECT_EQ(en.pick(InlineText::signInToConnect), u"Sign in to connect");
  EXPECT_EQ(AppLocalizationsZh().pick(InlineText::signInToConnect), u"登入後即可連線");
  // The free function pick takes the catalogue as its first argument and must agree with the
  // member function.
  EXPECT_EQ(pick(AppLocalizationsZhHans(), InlineText::signInToConnect), u"登录后即可连接");
}

TEST(AppLocalizationsTest, CatalogueChoiceByScriptIgnoresCountry) {
  // Only an explicit Hant or Hans subtag selects a script catalogue. "zh-TW" names a region but no
  // script, so it gets the base Chinese one, and so does "zh-Latn", whose script has no catalogue.
  // "EN" shows that the letter case of a tag does not matter.
  const struct {
    const char* tag;
    AppLocalizations::Kind kind;
  } rows[] = {
      {"zh-Hant-TW", AppLocalizations::Kind::zhHant},
      {"zh-TW", AppLocalizations::Kind::zh},
      {"zh-Hans-CN", AppLocalizations::Kind::zhHans},
      {"en-GB", AppLocalizations::Kind::en},
      {"zh", AppLocalizations::Kind::zh},
      {"zh-Latn", AppLocalizations::Kind::zh},
      {"EN", AppLocalizations::Kind::en},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    const LocaleTag tag = LocaleTag::parse(QString::fromLatin1(row.tag));
    EXPECT_TRUE(isSupported(tag));
    EXPECT_EQ(lookupAppLocalizations(tag).kind(), row.kind);
  }
  // A QLocale takes the same path as a parsed tag: the script decides and the country is dropped
  // from the resulting name.
  EXPECT_EQ(lookupAppLocalizations(
                QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China))
                .localeName(),
            u"zh_Hans");
  EXPECT_EQ(lookupAppLocalizations(QLocale(QLocale::English, QLocale::UnitedKingdom)).localeName(),
            u"en");

  const LocaleTag fr = LocaleTag::parse(u"fr");
  EXPECT_FALSE(isSupported(fr));
  try {
    lookupAppLocalizations(fr);
    // Reached only if the lookup returns normally; FAIL then leaves the test at once, so the check
    // after the try block does not run.
    FAIL() << "expected the unsupported-locale error";
  } catch (const UnsupportedLocaleError& error) {
    // Only the start of the message is fixed, so text after the locale name may change freely.
    EXPECT_TRUE(error.message().startsWith(
        u"AppLocalizations.delegate failed to load unsupported locale \"fr\""))
        << error.message().toStdString();
  }
  // "iw" is the old language code for Hebrew; parsing replaces it with the current "he".
  EXPECT_EQ(LocaleTag::parse(u"iw").language, u"he");
}

TEST(AppLocalizationsTest, PlaceholdersAreFilledInOnePass) {
  EXPECT_EQ(AppLocalizationsEn().pick(InlineText::confirmSignOutDevice, {"MacBook"}),
            u"Sign out MacBook?");
  EXPECT_EQ(AppLocalizationsZhHant().pick(InlineText::confirmSignOutDevice, {"MacBook"}),
            u"要登出「MacBook」？");
  EXPECT_EQ(AppLocalizationsZhHans().pick(InlineText::confirmSignOutDevice, {"MacBook"}),
            u"要登出“MacBook”？");
  // The first argument looks like a placeholder itself. Filling the slots one after another would
  // turn it into "Used 2 GB / 2 GB"; a single pass leaves the inserted {1} as it is.
  EXPECT_EQ(AppLocalizationsEn().pick(InlineText::usageResetsOn, {"{1}", "2 GB", "x"}),
            u"Used {1} / 2 GB. Usage resets on x.");
  // A placeholder with no matching argument becomes empty text, which is why the expected string
  // ends in a space.
  EXPECT_EQ(AppLocalizationsEn().pick(InlineText::usedOfLimit, {"1 GB"}), u"Used 1 GB / ");
}

TEST(AppLocalizationsTest, CountFormsFollowThePluralRule) {
  const AppLocalizations en = AppLocalizationsEn();
  const QString none = QStringLiteral("No devices");
  EXPECT_EQ(en.countForm(0, none, "1 device", "0 devices"), none);
  // Without a zero form, English treats 0 as plural and takes the last text.
  EXPECT_EQ(en.countForm(0, std::nullopt, "1 device", "0 devices"), u"0 devices");
  // "n" is a marker that must not come back: a count of 1 has to pick the singular text.
  EXPECT_EQ(en.countForm(1, none, "1 device", "n"), u"1 device");
  EXPECT_EQ(en.countForm(2, none, "1 device", "2 devices"), u"2 devices");
  // Chinese has no separate singular, so a count of 1 takes the last text and "one" goes unused.
  EXPECT_EQ(AppLocalizationsZhHant().countForm(1, none, "one", "1 部裝置"), u"1 部裝置");
}

// Every row of the data file has text in all three columns, and the Chinese columns never
// fall back to the English text unless the text is a name (Nuvrel, English, macOS ...).
TEST(AppLocalizationsTest, EveryMessageHasThreeTexts) {
  const Catalogues c;
  int sameAsEnglish = 0;
  for (std::size_t i = 0; i < l10n::kMessageCount; ++i) {
    // The cast relies on the message ids running from 0 to kMessageCount - 1 without gaps.
    const auto id = static_cast<MessageId>(i);
    // An empty text ends the test here, so later rows are not examined until it is filled in.
    ASSERT_FALSE(c.en.ui(id).isEmpty());
    ASSERT_FALSE(c.hant.ui(id).isEmpty());
    ASSERT_FALSE(c.hans.ui(id).isEmpty());
    if (c.hant.ui(id) == c.en.ui(id)) ++sameAsEnglish;
    // The name index finds every key.
    const std::string_view key = l10n::messageKey(id);
    // The key is a view that need not end in a null byte, so its length is passed along. Looking
    // it up by name must give the same text as the id.
    EXPECT_EQ(c.en.ui(QString::fromUtf8(key.data(), key.size())), c.en.ui(id));
  }
  // One Traditional text equal to its English one is enough to fail; the output shows how many
  // there are, not which.
  EXPECT_EQ(sameAsEnglish, 0);
}

}  // namespace
}  // namespace nuvrel::app

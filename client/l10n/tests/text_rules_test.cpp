/*
 * Runs both text rules over short sample texts and compares the complete fault message, so a
 * change of wording in either rule shows up here. Passing samples sit beside failing ones to pin
 * down what the rules must leave alone.
 */
#include "client/l10n/generator/text_rules.h"

#include <gtest/gtest.h>

namespace nuvrel::l10n {
namespace {

constexpr ChineseScript kHant = ChineseScript::traditional;
constexpr ChineseScript kHans = ChineseScript::simplified;

// One sample with the script it is checked as and the exact message expected.
struct Case {
  const char* text;
  ChineseScript script;
  const char* fault;  // empty when the text keeps to the rule
};

TEST(TextRulesTest, EachColumnKeepsToItsScript) {
  // 启动 holds two Simplified-only characters, 启 and 动, yet the expected message names only 启: the
  // first one in the text is reported.
  for (const Case& c : {
           Case{"無法載入已驗證的網站清單。", kHant, ""},
           Case{"无法加载已验证的网站列表。", kHans, ""},
           Case{"Nuvrel 1.0 · VPN {0}", kHant, ""},
           // Characters both scripts write are no fault in either.
           Case{"之後台灣公里", kHant, ""},
           Case{"之后台湾公里", kHans, ""},
           Case{"户口", kHant, ""},
           Case{"已連线", kHant, "\"线\" exists only in Simplified Chinese (Traditional: 線)"},
           Case{"帐戶", kHant, "\"帐\" exists only in Simplified Chinese (Traditional: 帳)"},
           Case{"启动", kHant, "\"启\" exists only in Simplified Chinese (Traditional: 啓)"},
           Case{"已连線", kHans, "\"線\" exists only in Traditional Chinese (Simplified: 线)"},
           Case{"啟动", kHans, "\"啟\" exists only in Traditional Chinese (Simplified: 启)"},
           Case{"沙烏地阿拉伯", kHans,
                "\"烏\" exists only in Traditional Chinese (Simplified: 乌)"},
       }) {
    SCOPED_TRACE(c.text);
    // value_or turns "no fault" into an empty string, so passing and failing rows share one
    // comparison.
    EXPECT_EQ(scriptFault(c.text, c.script).value_or(""), c.fault);
  }
}

TEST(TextRulesTest, AuthoredTextsUseTheGlossaryTerms) {
  // 退出登录 contains 登录, the accepted Simplified term for "sign in", so only the "sign out" entry may
  // object to it. 連接伺服器 and 连接伺服器 show that the same word, 伺服器, is judged by script.
  for (const Case& c : {
           Case{"此帳戶已達裝置上限。", kHant, ""},
           Case{"此账户已达设备上限。", kHans, ""},
           Case{"暫時無法使用受保護連線。", kHant, ""},
           Case{"暂时无法使用受保护连接。", kHans, ""},
           // Signed access is another concept than protected access.
           Case{"签名访问权不可用", kHans, ""},
           Case{"你的试用已结束。你仍可查看帐户、用量及设置。", kHans,
                "\"帐户\" for \"account\"; the glossary term is \"账户\""},
           Case{"升級即可恢復受保護存取。", kHant,
                "\"受保護存取\" for \"protected access\"; the glossary term is \"受保護連線\""},
           Case{"你的試用數據已用完。", kHant,
                "\"數據\" for \"data\"; the glossary term is \"流量\""},
           Case{"重新載入網站列表", kHant,
                "\"網站列表\" for \"website list\"; the glossary term is \"網站清單\""},
           Case{"请退出登录后重试。", kHans,
                "\"退出登录\" for \"sign out\"; the glossary term is \"登出\""},
           Case{"連接伺服器", kHant, "\"連接\" for \"connection\"; the glossary term is \"連線\""},
           Case{"连接伺服器", kHans, "\"伺服器\" for \"server\"; the glossary term is \"服务器\""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(glossaryFault(c.text, c.script).value_or(""), c.fault);
  }
}

}  // namespace
}  // namespace nuvrel::l10n

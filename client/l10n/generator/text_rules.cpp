/*
 * Checks a Chinese text against two rules and words the first breach it meets as a message, or
 * returns nothing when the text passes. scriptFault cuts the text into UTF-8 characters and looks
 * each one up in a map of the opposite script, built from the pair table; glossaryFault searches
 * the text for rejected wordings, concept by concept. Both lookup tables are built on first use
 * and only read afterwards. The views they hold point into string literals, so they stay valid for
 * the whole run.
 */
#include "text_rules.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace nuvrel::l10n {
namespace {

// Common pairs of a Traditional character and its Simplified form, where neither is written in
// the other script. Characters both scripts write (后, 里, 台, 于, 干, 着 ...) are left out, and
// so are glyph variants Hong Kong writes too (户, 别, 册 ...).
constexpr std::string_view kPairs[] = {
    "連连", "線线", "無无", "試试", "請请", "亞亚", "開开", "島岛", "網网", "時时", "裝装", "設设",
    "訂订", "帳帐", "賬账", "檢检", "閱阅", "啓启", "啟启", "暫暂", "結结", "證证", "認认", "確确",
    "會会", "馬马", "選选", "權权", "爾尔", "資资", "護护", "儲储", "驗验", "達达", "斷断", "擇择",
    "務务", "維维", "絡络", "費费", "狀状", "態态", "國国", "內内", "蘭兰", "續续", "碼码", "單单",
    "載载", "聖圣", "測测", "應应", "動动", "繼继", "電电", "郵邮", "與与", "羅罗", "統统", "納纳",
    "屬属", "顯显", "聯联", "現现", "傳传", "隱隐", "診诊", "級级", "條条", "憑凭", "實实", "報报",
    "間间", "變变", "訊讯", "計计", "薩萨", "經经", "魯鲁", "關关", "門门", "錄录", "還还", "遲迟",
    "這这", "語语", "許许", "覽览", "視视", "處处", "盧卢", "烏乌", "沒没", "庫库", "圖图", "區区",
    "個个", "點点", "麥麦", "額额", "領领", "項项", "頁页", "長长", "鎖锁", "邊边", "過过", "輸输",
    "較较", "識识", "記记", "蘇苏", "簽签", "瀏浏", "歷历", "從从", "對对", "將将", "寬宽", "執执",
    "員员", "備备", "類类", "題题", "頓顿", "韓韩", "閉闭", "錯错", "運运", "諾诺", "誤误", "萊莱",
    "茲兹", "緒绪", "給给", "紹绍", "約约", "節节", "筆笔", "獲获", "歐欧", "棄弃", "數数", "揀拣",
    "愛爱", "岡冈", "尋寻", "奧奥", "嗶哔", "嗎吗", "問问", "協协", "匯汇", "勞劳", "剛刚", "凱凯",
    "鮑鲍", "體体", "驟骤", "預预", "須须", "韋韦", "隨随", "際际", "階阶", "陸陆", "銷销", "適适",
    "遠远", "進进", "轉转", "輯辑", "贊赞", "賓宾", "買买", "貝贝", "讀读", "議议", "誕诞", "該该",
    "話话", "見见", "臨临", "緬缅", "編编", "絕绝", "紐纽", "紀纪", "簡简", "稱称", "發发", "當当",
    "產产", "灣湾", "濟济", "澤泽", "滿满", "湯汤", "檻槛", "檔档", "機机", "樂乐", "極极", "東东",
    "敗败", "撾挝", "揚扬", "嶼屿", "導导", "專专", "寶宝", "寧宁", "夾夹", "嘗尝", "則则", "倫伦",
    "們们", "來来", "擴扩", "訪访", "擊击", "標标", "為为", "創创", "側侧", "鮮鲜", "頻频", "閾阈",
    "鑰钥", "調调", "規规", "觀观", "縮缩", "欄栏", "換换", "僅仅", "喬乔", "說说", "讓让", "頭头",
    "義义", "寫写", "號号", "價价", "錢钱", "銀银", "購购", "幫帮", "總总", "壓压", "憶忆", "優优",
    "氣气", "歡欢", "學学", "習习", "親亲", "響响", "辦办", "業业", "書书", "車车", "兩两", "麗丽",
    "聽听", "賣卖", "樣样", "飛飞", "風风", "廣广", "場场", "華华", "鐘钟", "離离", "雜杂", "雙双",
    "難难", "殼壳", "衛卫", "軟软", "雖虽", "質质", "屆届", "戰战", "歲岁", "農农", "漢汉", "鄉乡",
    "傷伤", "寵宠", "築筑", "輕轻", "隊队", "陳陈", "陽阳", "陰阴", "藝艺"};

// One concept with its accepted term in each script. Rejected words are kept per script because a
// word can be right in one and wrong in the other: 伺服器 is the Traditional term for "server" and a
// rejected word in Simplified.
struct Term {
  std::string_view meaning;
  std::string_view traditional;
  std::string_view simplified;
  // Other words for the concept that texts written here must not use.
  std::vector<std::string_view> otherTraditional;
  std::vector<std::string_view> otherSimplified;
};

// The order of the entries matters: glossaryFault stops at the first match, so an earlier concept
// wins when a text breaks the glossary twice.
const std::vector<Term>& glossary() {
  static const std::vector<Term> kGlossary = {
      {"sign in", "登入", "登录", {"登錄", "登陸", "簽入"}, {"登陆", "登入", "签入"}},
      {"sign out", "登出", "登出", {"退出登入", "登錄退出", "註銷"}, {"退出登录", "注销"}},
      {"account", "帳戶", "账户", {"帳號", "賬戶", "賬號"}, {"帐户", "帐号", "账号"}},
      {"device", "裝置", "设备", {"設備"}, {"装置"}},
      {"connection", "連線", "连接", {"連接"}, {"连线"}},
      {"server", "伺服器", "服务器", {"服務器"}, {"伺服器"}},
      {"node", "節點", "节点", {"結點"}, {"结点"}},
      {"usage", "用量", "用量", {"使用量"}, {"使用量"}},
      {"data", "流量", "流量", {"數據"}, {"数据"}},
      {"selected services",
       "分流",
       "分流",
       {"所選服務", "選定服務", "已選服務"},
       {"所选服务", "选定服务", "已选服务"}},
      {"all traffic",
       "所有流量",
       "所有流量",
       {"全部流量", "全局流量", "全域流量"},
       {"全部流量", "全局流量"}},
      {"protected access",
       "受保護連線",
       "受保护连接",
       {"受保護存取", "受保護訪問"},
       {"受保护访问", "受保护存取"}},
      {"website list", "網站清單", "网站列表", {"網站列表"}, {"网站清单"}},
  };
  return kGlossary;
}

// The text's characters, each as its UTF-8 bytes; a stray byte stands for itself.
std::vector<std::string_view> characters(std::string_view text) {
  // The pieces are views into the caller's buffer, so they must not outlive it.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 線 starts with 0xe7, which is at least 0xe0 and below 0xf0,
    // so it takes three bytes. A continuation byte (0x80 to 0xbf) met out of place falls through
    // to 1, so the loop still moves on.
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xf0 ? 4
                         : lead >= 0xe0 ? 3
                         : lead >= 0xc0 ? 2
                                        : 1;
    // A sequence cut off by the end of the text becomes a shorter last piece: 0xe7 followed by a
    // single byte gives two bytes instead of three.
    length = std::min(length, text.size() - i);
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// Each script's characters that exist only in it, to the other script's form.
const std::map<std::string_view, std::string_view>& onlyIn(ChineseScript script) {
  static const auto kMaps = [] {
    std::map<std::string_view, std::string_view> traditional;
    std::map<std::string_view, std::string_view> simplified;
    for (std::string_view pair : kPairs) {
      // Each pair must hold two characters. With fewer, at() throws while the maps are being
      // built; a third would be ignored.
      const auto both = characters(pair);
      traditional.emplace(both.at(0), both.at(1));
      // emplace keeps the first entry for a key. 启 appears in two pairs, 啓启 and then 啟启, so its
      // suggested Traditional form is 啓; swapping those pairs would change the message.
      simplified.emplace(both.at(1), both.at(0));
    }
    return std::pair{traditional, simplified};
  }();
  return script == ChineseScript::traditional ? kMaps.first : kMaps.second;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::optional<std::string> scriptFault(std::string_view text, ChineseScript script) {
  const bool traditional = script == ChineseScript::traditional;
  // The lookup uses the opposite script's map: a Traditional text is searched for Simplified-only
  // characters. A character in neither map, such as a Latin letter or 后, passes in both scripts.
  const auto& other = onlyIn(traditional ? ChineseScript::simplified : ChineseScript::traditional);
  for (std::string_view character : characters(text)) {
    const auto found = other.find(character);
    if (found == other.end()) continue;
    return quoted(character) + " exists only in " +
           (traditional ? "Simplified Chinese (Traditional: "
                        : "Traditional Chinese (Simplified: ") +
           std::string(found->second) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> glossaryFault(std::string_view text, ChineseScript script) {
  const bool traditional = script == ChineseScript::traditional;
  for (const Term& term : glossary()) {
    for (std::string_view other : traditional ? term.otherTraditional : term.otherSimplified) {
      // This is a plain substring search with no word boundaries, so a rejected word inside a
      // longer phrase counts too. A new entry must therefore not be part of an accepted term or of
      // ordinary wording.
      if (text.find(other) == std::string_view::npos) continue;
      return quoted(other) + " for \"" + std::string(term.meaning) + "\"; the glossary term is " +
             quoted(traditional ? term.traditional : term.simplified);
    }
  }
  return std::nullopt;
}

}  // namespace nuvrel::l10n

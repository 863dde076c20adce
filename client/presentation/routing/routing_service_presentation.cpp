/*
 * Turns a routing pack id into what the routing card shows for it, and filters packs by a typed
 * query. One constant table serves both: forPack() copies a row into a presentation value, and
 * matches() calls forPack() to get the keywords it searches. The card's texts take a separate
 * path: the RoutingCatalogLabels constructors reduce a locale to one catalogue, and group() then
 * picks headings from it. The table is constexpr, so no setup call has to come first.
 */
#include "client/presentation/routing/routing_service_presentation.h"

#include <QRegularExpression>
#include <QStringList>
#include <map>

namespace nuvrel::app {
namespace {

using Icon = RoutingServicePresentation::Icon;
using G = RoutingServiceGroup;

// Rows hold plain literals, so the table can be constexpr; forPack() builds the Qt values from
// them. Text that does not apply is an empty string and not a null pointer, because forPack()
// reads the first character of logo without a null check.
struct Row {
  const char* packId;
  G group;
  Icon icon;
  const char* colour;  // "" for none, "black" for black
  const char* logo;    // "" for none
  const char* keywords;
};

// clang-format off
constexpr Row kRows[] = {
    {"openai", G::ai, Icon::generic, "", "assets/service_logos/openai.svg", "chatgpt openai gpt ai 人工智能"},
    {"anthropic", G::ai, Icon::brand, "#191919", "", "claude anthropic ai 人工智能"},
    {"notebooklm", G::ai, Icon::brand, "black", "", "notebook lm google ai 筆記 笔记"},
    {"gemini", G::ai, Icon::brand, "#8E75B2", "", "gemini google ai 人工智能"},
    {"perplexity", G::ai, Icon::brand, "#1FB8CD", "", "perplexity ai search 搜尋 搜索"},
    {"polymarket", G::other, Icon::generic, "", "assets/service_logos/polymarket.svg", "polymarket prediction market betting 預測市場 预测市场"},
    {"copilot", G::ai, Icon::brand, "black", "", "microsoft copilot bing ai"},
    {"grok", G::ai, Icon::brand, "black", "", "grok xai x ai"},
    {"meta-ai", G::ai, Icon::generic, "", "assets/service_logos/meta_ai.svg", "meta ai llama artificial intelligence 人工智能"},
    {"google", G::google, Icon::brand, "#4285F4", "", "google gmail account login search drive docs sheets slides forms maps photos calendar contacts keep translate meet chat 電郵 邮件 帳戶 账户 登入 搜尋 搜索 雲端 云端 文件 地圖 地图 相片 照片 日曆 日历 聯絡人 联系人 筆記 笔记 翻譯 翻译 會議 会议 聊天"},
    {"google-search", G::google, Icon::brand, "#4285F4", "", "google search 搜尋 搜索 谷歌"},
    {"google-account", G::google, Icon::brand, "#4285F4", "", "google account login sign in 登入 登录 帳戶 账户"},
    {"gmail", G::google, Icon::brand, "#EA4335", "", "gmail google mail email 電郵 邮件"},
    {"google-drive", G::google, Icon::brand, "#4285F4", "", "google drive docs sheets slides 雲端 云端 文件 文檔 文档"},
    {"google-maps", G::google, Icon::brand, "#4285F4", "", "google maps 地圖 地图"},
    {"instagram", G::social, Icon::brand, "#FF0069", "", "instagram ig 社交"},
    {"threads", G::social, Icon::brand, "black", "", "threads 社交"},
    {"facebook", G::social, Icon::brand, "#0866FF", "", "facebook fb 社交"},
    {"x-twitter", G::social, Icon::brand, "black", "", "x twitter 推特 社交"},
    {"reddit", G::social, Icon::brand, "#FF4500", "", "reddit 社群 論壇 论坛"},
    {"tiktok", G::social, Icon::brand, "black", "", "tiktok tik tok 短片 短視頻 短视频"},
    {"whatsapp", G::messaging, Icon::brand, "#25D366", "", "whatsapp wa 通訊 通信 訊息 消息"},
    {"line", G::messaging, Icon::brand, "#00C300", "", "line 通訊 通信 訊息 消息"},
    {"messenger", G::messaging, Icon::brand, "#0866FF", "", "messenger facebook 訊息 消息"},
    {"telegram", G::messaging, Icon::brand, "#26A5E4", "", "telegram tg 電報 电报"},
    {"signal", G::messaging, Icon::brand, "#3B45FD", "", "signal 通訊 通信"},
    {"discord", G::messaging, Icon::brand, "#5865F2", "", "discord gaming 遊戲 游戏"},
    {"youtube", G::streaming, Icon::brand, "#FF0000", "", "youtube yt video 影片 視頻 视频"},
    {"netflix", G::streaming, Icon::brand, "#E50914", "", "netflix movie 電影 电影"},
    {"disney-plus", G::streaming, Icon::brand, "", "assets/service_logos/disney_plus.png", "disney plus disney+ 迪士尼"},
    {"prime-video", G::streaming, Icon::brand, "", "assets/service_logos/prime_video.svg", "amazon prime video 影片"},
    {"twitch", G::streaming, Icon::brand, "#9146FF", "", "twitch live 直播"},
    {"spotify", G::streaming, Icon::brand, "#1ED760", "", "spotify music 音樂 音乐"},
    {"wikipedia", G::knowledge, Icon::brand, "black", "", "wikipedia wiki 維基百科 维基百科"},
    {"github", G::developer, Icon::brand, "#181717", "", "github git developer 開發 开发"},
};
// clang-format on
static_assert(std::size(kRows) == RoutingServicePresentation::kPackCount);

// An explicit script wins over the country: zh-Hant in CN gives Traditional, because the country
// is read only when the script is empty. A bare zh with neither falls through to Traditional. A
// language other than zh gets English, whatever its script or country.
AppLocalizations labelsCatalogue(const LocaleTag& tag) {
  if (tag.language != QLatin1String("zh")) return AppLocalizationsEn();
  if (tag.script == QLatin1String("Hans")) return AppLocalizationsZhHans();
  if (tag.script.isEmpty() &&
      (tag.country == QLatin1String("CN") || tag.country == QLatin1String("SG"))) {
    return AppLocalizationsZhHans();
  }
  return AppLocalizationsZhHant();
}

}  // namespace

QString nameOf(RoutingServiceGroup group) {
  switch (group) {
    case G::ai:
      return QStringLiteral("ai");
    case G::google:
      return QStringLiteral("google");
    case G::social:
      return QStringLiteral("social");
    case G::messaging:
      return QStringLiteral("messaging");
    case G::streaming:
      return QStringLiteral("streaming");
    case G::knowledge:
      return QStringLiteral("knowledge");
    case G::developer:
      return QStringLiteral("developer");
    case G::other:
      return QStringLiteral("other");
  }
  return QStringLiteral("other");
}

RoutingServicePresentation RoutingServicePresentation::forPack(const QString& packId,
                                                               bool mandatory) {
  // Ids are compared exactly, case included, and the scan ends at the first hit, so a second row
  // with the same id would never be reached.
  for (const Row& row : kRows) {
    if (packId != QLatin1String(row.packId)) continue;
    RoutingServicePresentation p;
    p.group = row.group;
    p.icon = row.icon;
    // An empty colour leaves the optional unset, which is not the same as black: disney-plus has a
    // brand icon without a colour, while threads gets a black one.
    const QLatin1String colour(row.colour);
    if (colour == QLatin1String("black")) {
      p.colour = QColor(Qt::black);
    } else if (!colour.isEmpty()) {
      p.colour = QColor(QString(colour));
    }
    if (*row.logo) p.logoAsset = QString::fromLatin1(row.logo);
    // The keywords contain Chinese text, so they must be decoded as UTF-8; Latin-1 would make a
    // character of each byte and Chinese queries would find nothing in them.
    p.keywords = QString::fromUtf8(row.keywords);
    return p;
  }
  RoutingServicePresentation unknown;
  // Outside the table only the group is chosen. The rest keeps its defaults, with no keywords, so
  // matches() can find such a pack only by its id and display name.
  unknown.group = mandatory ? G::ai : G::other;
  return unknown;
}

bool RoutingServicePresentation::matches(const QString& query, const QString& packId,
                                         const QString& displayName) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  // The cut to 120 characters comes before the trim, so leading blanks count towards the limit.
  const QStringList words =
      query.left(kMaxQueryLength).trimmed().toLower().split(blanks, Qt::SkipEmptyParts);
  if (words.isEmpty()) return true;
  // The spaces between the parts keep a word from matching across the end of the id and the start
  // of the name. Words are sought as substrings in any order, so "MAPS goo" finds google-maps. The
  // false given to forPack() has no effect here, since it decides only the group.
  const QString searched =
      (packId + QLatin1Char(' ') + displayName + QLatin1Char(' ') + forPack(packId, false).keywords)
          .toLower();
  for (const QString& word : words) {
    if (!searched.contains(word)) return false;
  }
  return true;
}

RoutingCatalogLabels::RoutingCatalogLabels(const LocaleTag& tag)
    : catalogue_(labelsCatalogue(tag)) {}

RoutingCatalogLabels::RoutingCatalogLabels(const QLocale& locale)
    : RoutingCatalogLabels(LocaleTag::fromQLocale(locale)) {}

QString RoutingCatalogLabels::group(RoutingServiceGroup group) const {
  switch (group) {
    case G::ai:
      return catalogue_.pick(InlineText::categoryAi);
    case G::google:
      return QStringLiteral("Google");
    case G::social:
      return catalogue_.pick(InlineText::categorySocial);
    case G::messaging:
      return catalogue_.pick(InlineText::categoryMessaging);
    case G::streaming:
      return catalogue_.pick(InlineText::categoryMedia);
    case G::knowledge:
      return catalogue_.pick(InlineText::categoryKnowledge);
    case G::developer:
      return catalogue_.pick(InlineText::categoryDeveloper);
    case G::other:
      return catalogue_.pick(InlineText::categoryOther);
  }
  // Reached only for a value outside the enum; the heading is then empty, whereas nameOf() falls
  // back to "other".
  return {};
}

}  // namespace nuvrel::app

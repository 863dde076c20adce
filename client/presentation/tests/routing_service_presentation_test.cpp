/*
 * Checks how routing packs are searched, grouped and labelled, using pure calls with no widgets or
 * event loop. Tables of inputs cover the query matching and the choice of label language, while
 * single cases cover the look of known and unknown packs. Failed table rows print their own input,
 * so one run shows which of them broke.
 */
#include "client/presentation/routing/routing_service_presentation.h"

#include <gtest/gtest.h>

namespace nuvrel::app {
namespace {

using P = RoutingServicePresentation;

// Words are matched separately, in any order and without regard to case or outer spaces, and one
// unmatched word rejects the pack. "tube you" finds YouTube from two fragments. " GMAIL " also
// finds google, whose id and name lack the word, so the search covers more than those two. A blank
// query matches even an unknown pack.
TEST(RoutingServicePresentation, MatchesEveryWordOfTheQuery) {
  const struct {
    const char* query;
    const char* packId;
    const char* name;
    bool matches;
  } rows[] = {
      {"google 搜尋", "google", "Google", true},
      {"google 搜尋", "google-search", "Google Search", true},
      {"google 搜尋", "gmail", "Gmail", false},
      {" GMAIL ", "gmail", "Gmail", true},
      {" GMAIL ", "google", "Google", true},
      {" GMAIL ", "youtube", "YouTube", false},
      {"", "youtube", "YouTube", true},
      {"   ", "unknown-pack", "Unknown", true},
      {"tube you", "youtube", "YouTube", true},
      {"nothing", "unknown-pack", "Unknown", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(P::matches(QString::fromUtf8(row.query), QString::fromLatin1(row.packId),
                         QString::fromUtf8(row.name)),
              row.matches)
        << row.query << " / " << row.packId;
  }
  // The query is cut at 120 characters: a word beyond that plays no part.
  const QString longQuery = QString(120, QLatin1Char(' ')) + QStringLiteral("zzz");
  // The 120 spaces use up the allowance, so the remaining query is blank and matches. Had zzz been
  // kept, YouTube would be rejected.
  EXPECT_TRUE(P::matches(longQuery, QStringLiteral("youtube"), QStringLiteral("YouTube")));
}

TEST(RoutingServicePresentation, TableAndUnknownPacks) {
  const P youtube = P::forPack(QStringLiteral("youtube"), false);
  EXPECT_EQ(youtube.group, RoutingServiceGroup::streaming);
  EXPECT_EQ(youtube.icon, P::Icon::brand);
  EXPECT_EQ(youtube.colour, QColor(QStringLiteral("#FF0000")));
  const P openai = P::forPack(QStringLiteral("openai"), false);
  EXPECT_EQ(openai.logoAsset, QStringLiteral("assets/service_logos/openai.svg"));
  // No colour is set for this pack, which differs from threads below, where black is an explicit
  // value.
  EXPECT_FALSE(openai.colour);
  EXPECT_EQ(P::forPack(QStringLiteral("threads"), false).colour, QColor(Qt::black));

  // The id has no entry of its own, so the second argument decides the group: true gives ai, false
  // gives other. The icon is generic and there are no keywords to search by.
  const P mandatory = P::forPack(QStringLiteral("corp-vpn"), true);
  EXPECT_EQ(mandatory.group, RoutingServiceGroup::ai);
  EXPECT_EQ(mandatory.icon, P::Icon::generic);
  EXPECT_TRUE(mandatory.keywords.isEmpty());
  EXPECT_EQ(P::forPack(QStringLiteral("corp-vpn"), false).group, RoutingServiceGroup::other);
}

// A script subtag outranks the region: zh-Hans-HK is simplified and zh-Hant-CN traditional.
// Without a script, SG and CN give simplified, while TW, HK and a bare zh give traditional. The
// region counts for Chinese alone, so en-SG stays English, and French falls back to English.
TEST(RoutingCatalogLabels, OwnLocaleRule) {
  const struct {
    const char* tag;
    AppLocalizations::Kind kind;
  } rows[] = {
      {"zh-SG", AppLocalizations::Kind::zhHans},
      {"zh-CN", AppLocalizations::Kind::zhHans},
      {"zh-Hans-HK", AppLocalizations::Kind::zhHans},
      {"zh-TW", AppLocalizations::Kind::zhHant},
      {"zh-HK", AppLocalizations::Kind::zhHant},
      {"zh", AppLocalizations::Kind::zhHant},
      {"zh-Hant-CN", AppLocalizations::Kind::zhHant},
      {"en-SG", AppLocalizations::Kind::en},
      {"fr", AppLocalizations::Kind::en},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RoutingCatalogLabels(LocaleTag::parse(QString::fromLatin1(row.tag))).language(),
              row.kind)
        << row.tag;
  }
  const RoutingCatalogLabels hans(LocaleTag::parse(u"zh-SG"));
  EXPECT_EQ(hans.search(), QString::fromUtf8("搜索应用和网站"));
  EXPECT_EQ(hans.group(RoutingServiceGroup::streaming), QString::fromUtf8("视频与音乐"));
  const RoutingCatalogLabels en(LocaleTag::parse(u"en"));
  EXPECT_EQ(en.group(RoutingServiceGroup::google), "Google");
  EXPECT_EQ(en.includedByGoogle(), "Included by Google");
}

}  // namespace
}  // namespace nuvrel::app

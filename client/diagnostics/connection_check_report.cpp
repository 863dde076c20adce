/*
 * Holds the fixed data of the connection check and reads trace pages into a location. One table
 * row carries a site's name, address and mainland flag, and the enum value is the row index. The
 * default targets take their site addresses from the same table, so both keep one order.
 */
#include "client/diagnostics/connection_check_report.h"

#include <QRegularExpression>
#include <QStringList>

namespace nuvrel::app {
namespace {

struct SiteInfo {
  const char* name;
  const char* uri;
  bool mainland;
};

// Row order must match ConnectionSite: kBaidu has the value 4 and picks the fifth row. Swapping
// rows here alone would still compile, but would report one site under another's name.
constexpr std::array<SiteInfo, 8> kSites = {{
    {"google", "https://www.google.com/generate_204", false},
    {"youtube", "https://www.youtube.com/generate_204", false},
    {"instagram", "https://www.instagram.com/", false},
    {"threads", "https://www.threads.com/", false},
    {"baidu", "https://www.baidu.com/", true},
    {"taobao", "https://www.taobao.com/", true},
    {"bilibili", "https://www.bilibili.com/", true},
    {"wechat", "https://weixin.qq.com/", true},
}};

const SiteInfo& info(ConnectionSite site) { return kSites[static_cast<std::size_t>(site)]; }

}  // namespace

QString connectionSiteName(ConnectionSite site) { return QString::fromLatin1(info(site).name); }

bool connectionSiteMainland(ConnectionSite site) { return info(site).mainland; }

std::optional<AiEgressLocation> AiEgressLocation::parse(const QString& text) {
  static const QRegularExpression kCountry(QRegularExpression::anchoredPattern("[A-Z]{2}"));
  static const QRegularExpression kColo(QRegularExpression::anchoredPattern("[A-Z]{3}"));
  std::optional<QString> country;
  std::optional<QString> colo;
  int locLines = 0;
  for (const QString& line : text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")))) {
    if (line.isEmpty()) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    // One line without a key before its "=" rejects the whole page, not just that line.
    if (equals <= 0) return std::nullopt;
    const QString key = line.left(equals);
    if (key == QStringLiteral("loc")) {
      country = line.mid(equals + 1);
      ++locLines;
    } else if (key == QStringLiteral("colo")) {
      colo = line.mid(equals + 1);
    }
  }
  // The line count is tested first because country is empty when no "loc" line was seen. "XX" has
  // the right shape, so it needs its own test.
  if (locLines != 1 || *country == QStringLiteral("XX") || !kCountry.match(*country).hasMatch()) {
    return std::nullopt;
  }
  // A malformed "colo" is only dropped: "loc=DE" with "colo=fra" still yields DE, without a colo.
  if (colo.has_value() && !kColo.match(*colo).hasMatch()) colo.reset();
  return AiEgressLocation{*country, colo};
}

QString AiEgressLocation::toString() const {
  return QStringLiteral("AiEgressLocation(") + country + QStringLiteral(", ") +
         colo.value_or(QStringLiteral("null")) + QStringLiteral(")");
}

const ConnectionCheckTargets& ConnectionCheckTargets::defaults() {
  static const ConnectionCheckTargets kDefaults = [] {
    ConnectionCheckTargets targets;
    targets.ai = QUrl(QStringLiteral("https://api.openai.com/v1/models"));
    targets.claude = QUrl(QStringLiteral("https://api.anthropic.com/v1/models"));
    targets.aiTrace = QUrl(QStringLiteral("https://chatgpt.com/cdn-cgi/trace"));
    targets.claudeTrace = QUrl(QStringLiteral("https://claude.ai/cdn-cgi/trace"));
    targets.generalTrace = QUrl(QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace"));
    for (std::size_t i = 0; i < kSites.size(); ++i) {
      targets.sites[i] = QUrl(QString::fromLatin1(kSites[i].uri));
    }
    return targets;
  }();
  return kDefaults;
}

}  // namespace nuvrel::app

#pragma once

#include <QColor>
#include <QLocale>
#include <QString>
#include <array>
#include <optional>

#include "client/l10n/app_localizations.h"

namespace nuvrel::app {

// The groups of the routing card, in the card's order.
enum class RoutingServiceGroup {
  ai,
  google,
  social,
  messaging,
  streaming,
  knowledge,
  developer,
  other
};
inline constexpr std::array<RoutingServiceGroup, 8> kRoutingServiceGroups = {
    RoutingServiceGroup::ai,        RoutingServiceGroup::google,    RoutingServiceGroup::social,
    RoutingServiceGroup::messaging, RoutingServiceGroup::streaming, RoutingServiceGroup::knowledge,
    RoutingServiceGroup::developer, RoutingServiceGroup::other};

QString nameOf(RoutingServiceGroup group);

// How a routing pack is shown: its group, its mark and its search words. Third-party marks are
// not shipped: a brand pack is drawn as a monogram tile in its colour, a generic one as a globe.
struct RoutingServicePresentation {
  enum class Icon { generic, brand };

  RoutingServiceGroup group = RoutingServiceGroup::other;
  Icon icon = Icon::generic;
  std::optional<QColor> colour{};
  std::optional<QString> logoAsset{};
  QString keywords{};

  // The table row of a pack; a pack outside the table is grouped by `mandatory`.
  static RoutingServicePresentation forPack(const QString& packId, bool mandatory);
  // Every white-space separated word of the (trimmed, at most 120 characters) query occurs in
  // the pack id, display name and keywords, case-insensitively; an empty query matches all.
  static bool matches(const QString& query, const QString& packId, const QString& displayName);

  static constexpr int kMaxQueryLength = 120;
  static constexpr int kPackCount = 35;
};

// The card's texts in the language of the view's locale, by the card's own rule: Simplified
// for zh with script Hans, or zh without a script in CN or SG; Traditional for any other zh.
class RoutingCatalogLabels {
 public:
  explicit RoutingCatalogLabels(const QLocale& locale);
  explicit RoutingCatalogLabels(const LocaleTag& tag);

  AppLocalizations::Kind language() const { return catalogue_.kind(); }
  QString search() const { return catalogue_.pick(InlineText::searchAppsAndWebsites); }
  QString clear() const { return catalogue_.pick(InlineText::clearSearch); }
  QString noResults() const { return catalogue_.pick(InlineText::noMatchingServices); }
  QString includedByGoogle() const { return catalogue_.pick(InlineText::includedByGoogle); }
  QString refreshFailed() const { return catalogue_.pick(InlineText::websiteListStale); }
  QString loadFailed() const { return catalogue_.pick(InlineText::websiteListLoadFailed); }
  QString reload() const { return catalogue_.pick(InlineText::reloadWebsiteList); }
  QString group(RoutingServiceGroup group) const;

 private:
  AppLocalizations catalogue_;
};

}  // namespace nuvrel::app

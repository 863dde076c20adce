#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace nuvrel::app {

struct RoutingPack {
  QString packId;
  QString displayName;
  bool mandatory = false;
  QStringList exactHosts;
  QStringList domainSuffixes;
  friend bool operator==(const RoutingPack&, const RoutingPack&) = default;
};

// A checked catalog of service packs; `revision` is its publication version.
struct RoutingCatalog {
  std::int64_t revision = 0;
  std::int64_t sourcePolicyVersion = 0;
  // Document order.
  std::vector<RoutingPack> packs;

  const RoutingPack* find(const QString& packId) const;
  bool isOptionalPack(const QString& packId) const;
  // Sorted distinct selectors of the mandatory packs and the given optional ones.
  QStringList exactHostsFor(const QStringList& optionalPackIds) const;
  QStringList domainSuffixesFor(const QStringList& optionalPackIds) const;
  // Whether the mandatory packs and these render within the configuration's size cap.
  bool fitsWith(const QStringList& optionalPackIds) const;

  friend bool operator==(const RoutingCatalog&, const RoutingCatalog&) = default;
};

// The catalog document: the policy rules of the schema-2 document, then the client's own rules
// (no selector over a captive-portal or resolver name, the mandatory packs within the size
// cap). Throws FormatError "routing.catalog_invalid".
RoutingCatalog decodeRoutingCatalog(const QString& text);

}  // namespace nuvrel::app

/*
 * Turns the text of a policy document into a RoutingCatalog and answers questions about its packs.
 * Decoding first parses the policy, then applies the client's own rules to it, and only then
 * copies the packs into Qt types. A refusal at one of these stages leaves through the same helper,
 * with one failure code and its own reason. The selector queries merge the mandatory packs with
 * the chosen optional ones, and the size test runs on those merged lists, both here and when a
 * choice is saved.
 */
#include "client/connection/routing_catalog.h"

#include <algorithm>
#include <set>

#include "base/failure.h"
#include "hysteria2bridge/policyupdate/policy.h"
#include "packages/routing_constants/domain_pattern.h"
#include "packages/routing_constants/routing_constants.h"
#include "packages/tunnel_sing_box_adapter/sing_box_configuration_renderer.h"

namespace nuvrel::app {

namespace {

[[noreturn]] void refuse(const char* reason) {
  throw FormatError(QString::fromLatin1(reason), "routing.catalog_invalid");
}

QStringList toList(const std::vector<std::string>& names) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(names.size()));
  for (const auto& name : names) list << QString::fromStdString(name);
  return list;
}

// Exact hosts are written "=" + host in the routing patterns; suffixes bare.
bool overlapsAny(const std::string& pattern, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return routing::domainPatternsOverlap(pattern, name);
  });
}

// Stops at the first bad selector, so the reason names one conflict even when the policy holds
// several.
void checkClientRules(const policy::Policy& policy) {
  const std::string parent(routing::kConnectivityCheckParent);
  for (const policy::PolicyPack& pack : policy.packs) {
    for (const std::string& host : pack.exactHosts) {
      if (host == routing::kConnectivityCheckHost) refuse("connectivity check host");
      if (overlapsAny("=" + host, routing::captivePortalNames())) refuse("captive portal");
      if (overlapsAny("=" + host, routing::dohHostNames())) refuse("resolver name");
    }
    for (const std::string& suffix : pack.domainSuffixes) {
      // The suffix equal to the connectivity check parent may lie over a captive-portal name; it
      // still has to pass the resolver check below.
      if (suffix != parent && overlapsAny(suffix, routing::captivePortalNames())) {
        refuse("captive portal");
      }
      if (overlapsAny(suffix, routing::dohHostNames())) refuse("resolver name");
    }
  }
}

// An id that no pack carries adds nothing. The set both sorts and removes duplicates: packs with
// {b, a} and {a, c} give a, b, c.
template <class Get>
QStringList selectorsFor(const RoutingCatalog& catalog, const QStringList& optionalPackIds,
                         Get get) {
  std::set<QString> all;
  for (const RoutingPack& pack : catalog.packs) {
    if (pack.mandatory || optionalPackIds.contains(pack.packId)) {
      for (const QString& name : get(pack)) all.insert(name);
    }
  }
  return QStringList(all.begin(), all.end());
}

}  // namespace

// The pointer leads into `packs`, so it holds only while this catalog lives and its packs are not
// changed.
const RoutingPack* RoutingCatalog::find(const QString& packId) const {
  const auto it = std::find_if(packs.begin(), packs.end(),
                               [&](const RoutingPack& pack) { return pack.packId == packId; });
  return it == packs.end() ? nullptr : &*it;
}

bool RoutingCatalog::isOptionalPack(const QString& packId) const {
  const RoutingPack* pack = find(packId);
  return pack != nullptr && !pack->mandatory;
}

QStringList RoutingCatalog::exactHostsFor(const QStringList& optionalPackIds) const {
  return selectorsFor(*this, optionalPackIds, [](const RoutingPack& p) { return p.exactHosts; });
}

QStringList RoutingCatalog::domainSuffixesFor(const QStringList& optionalPackIds) const {
  return selectorsFor(*this, optionalPackIds,
                      [](const RoutingPack& p) { return p.domainSuffixes; });
}

bool RoutingCatalog::fitsWith(const QStringList& optionalPackIds) const {
  return SingBoxConfigurationRenderer::fitsSizeCap(exactHostsFor(optionalPackIds),
                                                   domainSuffixesFor(optionalPackIds));
}

RoutingCatalog decodeRoutingCatalog(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  policy::Policy policy;
  try {
    policy = policy::decodePolicy(Bytes(utf8.begin(), utf8.end()));
  } catch (const Failure&) {
    // The decoder's own code is replaced by the catalog's, so callers handle one kind of failure;
    // exceptions that are not a Failure pass unchanged.
    refuse("policy rules");
  }
  if (policy.schemaVersion != 2) refuse("schema");
  checkClientRules(policy);
  RoutingCatalog catalog;
  catalog.revision = policy.publicationVersion;
  catalog.sourcePolicyVersion = policy.sourcePolicyVersion;
  for (const policy::PolicyPack& pack : policy.packs) {
    catalog.packs.push_back(RoutingPack{QString::fromStdString(pack.packId),
                                        QString::fromStdString(pack.displayName), pack.mandatory(),
                                        toList(pack.exactHosts), toList(pack.domainSuffixes)});
  }
  // The empty choice still takes in the mandatory packs, so this measures the smallest selection
  // the catalog can give. If that is too large, no choice of optional packs could fit.
  if (!catalog.fitsWith({})) refuse("mandatory packs too large");
  return catalog;
}

}  // namespace nuvrel::app

/*
 * Checks a verified policy against the host's own rules and builds its channel reply. validate
 * throws at the first broken rule; for schema 2 it first runs validCatalog, which proves the
 * catalog consistent in itself, and then compares the catalog with the result's own fields. That
 * order matters, because the later comparisons read keys whose presence validCatalog has
 * established. channelValue checks nothing, so validate has to come before it.
 */
#include "host/policy/policy_verification_result.h"

#include <QRegularExpression>
#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <set>

#include "base/decoding.h"
#include "host/policy/policy_verification_failure.h"

namespace nuvrel::host {
namespace {

constexpr std::size_t kMaxLabels = 64;
constexpr std::size_t kMaxSuffixes = 2048;
constexpr std::size_t kMaxSelectors = 2048;
constexpr std::size_t kMaxPacks = 64;
constexpr std::size_t kMaxHostBytes = 253;
constexpr qsizetype kMaxDisplayCharacters = 80;

// Allows 1 to 64 characters: one first, up to 62 in the middle, one last. A hyphen may stand only
// inside, so "a-b" fits and "a-" does not.
const QRegularExpression& labelPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[a-z0-9](?:[a-z0-9-]{0,62}[a-z0-9])?"));
  return pattern;
}

// Each part between dots has at most 63 characters (1 + 61 + 1), and the final "+" demands at
// least one dot, so a single word such as "localhost" fails.
const QRegularExpression& dnsPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral(
      "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+"));
  return pattern;
}

bool matches(const QRegularExpression& pattern, const std::string& s) {
  return pattern.match(QString::fromStdString(s)).hasMatch();
}

// The pattern bounds each part but not the whole name, hence the separate length test.
bool validHostname(const std::string& name) {
  return name.size() <= kMaxHostBytes && matches(dnsPattern(), name);
}

bool unique(const std::vector<std::string>& list) {
  return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

// is_sorted accepts equal neighbours, so uniqueness is tested as well. The order is that of
// std::string comparison, the same one std::set uses in validCatalog.
bool sortedUnique(const std::vector<std::string>& list) {
  return std::is_sorted(list.begin(), list.end()) && unique(list);
}

// A list of strings, or nullopt for anything else.
std::optional<std::vector<std::string>> stringList(const Value* value) {
  if (value == nullptr || !value->isList()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : value->asList()) {
    if (!item.isString()) return std::nullopt;
    out.push_back(item.asString());
  }
  return out;
}

bool isString(const ValueMap& map, std::string_view key, std::string_view expected) {
  const Value* value = map.find(key);
  return value != nullptr && value->isString() && value->asString() == expected;
}

// Counts characters as a reader sees them: "e" followed by a combining accent is one. The finder
// starts at position 0, so each boundary it reaches closes one character.
qsizetype graphemes(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

// With equal sizes and every listed key present there is no room for an extra key, provided the
// list names no key twice.
bool hasKeys(const ValueMap& map, std::initializer_list<std::string_view> keys) {
  return map.size() == keys.size() &&
         std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return map.contains(k); });
}

// Versions 2 to 4 require three packs, all others two, so version 5 is back to two. Keep the lists
// in ascending order, because they are compared element by element with mandatoryPackIds.
std::vector<std::string> mandatoryIdentifiers(std::int64_t sourcePolicyVersion) {
  if (sourcePolicyVersion >= 2 && sourcePolicyVersion <= 4) {
    return {"anthropic", "notebooklm", "openai"};
  }
  return {"anthropic", "openai"};
}

void require(bool condition) {
  if (!condition) throw PolicyVerificationFailure();
}

}  // namespace

const std::vector<std::string>& PolicyVerificationResult::denyTable() {
  static const std::vector<std::string> table{"google.com",    "googleapis.com", "gstatic.com",
                                              "amazonaws.com", "cloudfront.net", "cloudflare.com",
                                              "sentry.io",     "amazon.com",     "akamaihd.net",
                                              "youtube.com",   "googlevideo.com"};
  return table;
}

// An empty list passes, here and in validLabels; callers that need entries test for that
// themselves.
bool PolicyVerificationResult::validHostnames(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), validHostname);
}

bool PolicyVerificationResult::validLabels(const std::vector<std::string>& labels) {
  return std::all_of(labels.begin(), labels.end(),
                     [](const std::string& s) { return matches(labelPattern(), s); });
}

// Checks each pack, then rebuilds the top-level lists from the mandatory packs and demands an
// exact match. Returns false for malformed content instead of throwing, and leaves it to validate
// to turn that into a failure.
bool PolicyVerificationResult::validCatalog(const ValueMap& catalog) {
  if (!hasKeys(catalog,
               {"schemaVersion", "sourcePolicyVersion", "publicationVersion", "defaultRoute",
                "supportedAiRoute", "unknownProviderRoute", "packIds", "mandatoryPackIds",
                "exactHosts", "domainSuffixes", "packs", "guardLabels"})) {
    return false;
  }
  if (!isString(catalog, "defaultRoute", "Direct") ||
      !isString(catalog, "supportedAiRoute", "AI Tunnel") ||
      !isString(catalog, "unknownProviderRoute", "Block")) {
    return false;
  }
  const auto packIds = stringList(catalog.find("packIds"));
  // Packs are later matched to these ids by index, so this one test also makes the packs sorted
  // and free of repeated ids.
  if (!packIds || !sortedUnique(*packIds)) return false;
  const auto mandatoryPackIds = stringList(catalog.find("mandatoryPackIds"));
  const auto exactHosts = stringList(catalog.find("exactHosts"));
  const auto domainSuffixes = stringList(catalog.find("domainSuffixes"));
  const auto guardLabels = stringList(catalog.find("guardLabels"));
  const Value& packs = catalog.at("packs");
  if (!mandatoryPackIds || !exactHosts || !domainSuffixes || !guardLabels || !packs.isList() ||
      packs.asList().size() != packIds->size() || packs.asList().size() > kMaxPacks) {
    return false;
  }

  std::vector<std::string> mandatory;
  std::set<std::string> hosts;
  std::set<std::string> suffixes;
  std::set<std::string> labels;
  std::size_t total = 0;
  for (std::size_t i = 0; i < packs.asList().size(); ++i) {
    const Value& entry = packs.asList()[i];
    if (!entry.isMap()) return false;
    const ValueMap& pack = entry.asMap();
    if (!hasKeys(pack, {"packId", "packVersion", "displayName", "category", "selectionPolicy",
                        "exactHosts", "domainSuffixes", "guardLabels"})) {
      return false;
    }
    const Value& id = pack.at("packId");
    if (!id.isString() || id.asString() != (*packIds)[i] ||
        !matches(labelPattern(), id.asString())) {
      return false;
    }
    const Value& version = pack.at("packVersion");
    if (!version.isInt() || version.asInt() < 1) return false;
    const Value& name = pack.at("displayName");
    if (!name.isString() || name.asString().empty() ||
        graphemes(QString::fromStdString(name.asString())) > kMaxDisplayCharacters) {
      return false;
    }
    const Value& category = pack.at("category");
    const Value& selection = pack.at("selectionPolicy");
    if (!category.isString() || !selection.isString()) return false;
    // Only two pairings exist, "ai" with "mandatory" and "popular" with "optional". A mix such as
    // "ai" with "optional" is refused.
    const bool isMandatory = category.asString() == "ai" && selection.asString() == "mandatory";
    const bool isOptional = category.asString() == "popular" && selection.asString() == "optional";
    if (!isMandatory && !isOptional) return false;
    const auto packHosts = stringList(pack.find("exactHosts"));
    const auto packSuffixes = stringList(pack.find("domainSuffixes"));
    const auto packLabels = stringList(pack.find("guardLabels"));
    if (!packHosts || !packSuffixes || !packLabels) return false;
    if (packHosts->empty() && packSuffixes->empty()) return false;
    if (!sortedUnique(*packHosts) || !sortedUnique(*packSuffixes) || !sortedUnique(*packLabels)) {
      return false;
    }
    if (!validHostnames(*packHosts) || !validHostnames(*packSuffixes) ||
        !validLabels(*packLabels)) {
      return false;
    }
    for (const std::string& suffix : *packSuffixes) {
      // Compares whole strings: a suffix equal to a table entry is refused, a longer name beneath
      // it passes this test. Exact hosts are not compared with the table.
      if (std::find(denyTable().begin(), denyTable().end(), suffix) != denyTable().end()) {
        return false;
      }
    }
    // Counts the entries of optional packs too, and counts a name again for each pack that lists
    // it: two packs sharing one host add 2.
    total += packHosts->size() + packSuffixes->size();
    // Optional packs add nothing to the rebuilt lists, so a name found only in an optional pack
    // makes the catalog invalid if it appears at the top level.
    if (isMandatory) {
      mandatory.push_back(id.asString());
      hosts.insert(packHosts->begin(), packHosts->end());
      suffixes.insert(packSuffixes->begin(), packSuffixes->end());
      labels.insert(packLabels->begin(), packLabels->end());
    }
  }
  if (total > kMaxSelectors) return false;
  if (*mandatoryPackIds != mandatory) return false;
  // Sets iterate in ascending order without repeats, so the top-level lists must have that form:
  // packs with [b.test, c.test] and [a.test, b.test] require [a.test, b.test, c.test].
  return *exactHosts == std::vector<std::string>(hosts.begin(), hosts.end()) &&
         *domainSuffixes == std::vector<std::string>(suffixes.begin(), suffixes.end()) &&
         *guardLabels == std::vector<std::string>(labels.begin(), labels.end());
}

void PolicyVerificationResult::validate(std::int64_t activePublicationVersion) const {
  // An equal publication version is accepted, only an older one is refused: with 7 active, 7
  // passes and 6 throws.
  require((schemaVersion == 1 || schemaVersion == 2) && sourcePolicyVersion >= 1 &&
          publicationVersion >= 1 && publicationVersion >= activePublicationVersion);
  require(defaultRoute == "Direct" && supportedAiRoute == "AI Tunnel" &&
          unknownProviderRoute == "Block");
  require(!packIds.empty() && packIds.size() <= kMaxLabels && unique(packIds) &&
          validLabels(packIds));
  // Schema 1 needs at least one suffix. Schema 2 may have none, as long as the catalog names an
  // exact host, which is tested further down.
  require(domainSuffixes.size() <= kMaxSuffixes &&
          (schemaVersion != 1 || !domainSuffixes.empty()) && unique(domainSuffixes) &&
          validHostnames(domainSuffixes));
  require(!guardLabels.empty() && guardLabels.size() <= kMaxLabels && unique(guardLabels) &&
          validLabels(guardLabels));
  if (schemaVersion == 2) {
    // The has_value test must come first, since the second operand dereferences the optional.
    require(catalog.has_value() && validCatalog(*catalog));
    const ValueMap& c = *catalog;
    const auto isInt = [&](std::string_view key, std::int64_t expected) {
      const Value* v = c.find(key);
      return v != nullptr && v->isInt() && v->asInt() == expected;
    };
    require(isInt("schemaVersion", 2) && isInt("publicationVersion", publicationVersion) &&
            isInt("sourcePolicyVersion", sourcePolicyVersion));
    // stringList gives nullopt for a malformed list, and nullopt equals no vector, so no separate
    // test is needed. Order counts in these comparisons.
    require(stringList(c.find("domainSuffixes")) == domainSuffixes &&
            stringList(c.find("packIds")) == packIds &&
            stringList(c.find("guardLabels")) == guardLabels);
    const Value& packs = c.at("packs");
    require(packs.isList() && packs.asList().size() == packIds.size() &&
            std::all_of(packs.asList().begin(), packs.asList().end(),
                        [](const Value& p) { return p.isMap(); }));
    // validCatalog only proves that this list agrees with the packs; here it is tied to the ids
    // the source policy version prescribes.
    require(stringList(c.find("mandatoryPackIds")) == mandatoryIdentifiers(sourcePolicyVersion));
    const auto hosts = stringList(c.find("exactHosts"));
    require(hosts && validHostnames(*hosts) && !(hosts->empty() && domainSuffixes.empty()));
  }
  // The trusted documents may come from fromBridge, which applies no limits, so they are measured
  // here.
  trusted.validateSizes();
}

// Routes, pack ids and guard labels are not sent as separate keys; when a catalog is present, they
// reach the client inside it.
Value PolicyVerificationResult::channelValue() const {
  ValueMap map{{"publicationVersion", publicationVersion},
               {"sourcePolicyVersion", sourcePolicyVersion},
               {"domainSuffixes", stringListValue(domainSuffixes)},
               {"trusted", trusted.channelValue()}};
  if (catalog) map.set("catalog", *catalog);
  return map;
}

}  // namespace nuvrel::host

/*
 * Decodes a routing policy from JSON bytes and refuses it unless every rule of its schema holds.
 * decodePolicy checks the key sets first, then reads the fields, then applies either the schema 1
 * rules or the stricter catalog rules of schema 2. Refusals leave as PolicyDocumentError, while
 * the small predicates below only return false, so a rule can be combined without choosing a
 * message. The catalog check relies on lists being strictly ascending, which makes them free of
 * duplicates and lets it compare them directly with computed unions.
 */
#include "hysteria2bridge/policyupdate/policy.h"

#include <algorithm>
#include <map>

#include "base/decoding.h"
#include "base/json.h"

namespace nuvrel::policy {
namespace {

constexpr std::size_t kMaxIdentifiers = 64;
// This limit applies to one list, the next to the sum over all packs of a catalog.
constexpr std::size_t kMaxSelectors = 2048;
constexpr std::size_t kMaxCatalogSelectors = 2048;
constexpr std::size_t kMaxDisplayNameCodePoints = 80;
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Being noreturn, it can stand as the last statement of a function that returns a value.
[[noreturn]] void refuse(const char* reason) {
  throw PolicyDocumentError(QString::fromLatin1(reason));
}

const StrictDecoder& decoder() {
  static const StrictDecoder instance([](const QString& field, const QString& reason) {
    throw PolicyDocumentError(field + QStringLiteral(": ") + reason);
  });
  return instance;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The length test comes first, so front() and back() are valid. "a1" and "open-ai" pass; "1a"
// starts with a digit and "ai-" ends in a hyphen, so both fail.
bool isIdentifier(std::string_view s) {
  if (s.size() < 2 || s.size() > 32) return false;
  if (!(s.front() >= 'a' && s.front() <= 'z') || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Looks for the first neighbouring pair that does not rise. Equal neighbours count as such a pair,
// so {"a", "b", "b"} fails, which makes this a test for duplicates too. Empty and one-element
// lists pass.
bool strictlyAscending(const std::vector<std::string>& list) {
  return std::adjacent_find(list.begin(), list.end(),
                            [](const std::string& a, const std::string& b) { return !(a < b); }) ==
         list.end();
}

// The set holds views into the list's own strings, so no text is copied.
bool unique(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  return std::all_of(list.begin(), list.end(),
                     [&](const std::string& s) { return seen.insert(s).second; });
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Compares with the first `count` entries of the table only, and count must not exceed its size.
// Only a whole-name match is broad: "google.com" is, "mail.google.com" is not.
bool isBroad(std::string_view s, std::size_t count) {
  const auto& broad = broadSuffixes();
  return std::find(broad.begin(), broad.begin() + static_cast<std::ptrdiff_t>(count), s) !=
         broad.begin() + static_cast<std::ptrdiff_t>(count);
}

// The character before the suffix must be a dot. "example.com" covers "api.example.com", where
// index 15 - 11 - 1 = 3 is the dot, but not "notexample.com", where index 14 - 11 - 1 = 2 is a
// "t".
bool covers(std::string_view suffix, std::string_view name) {
  if (name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

bool overlap(std::string_view a, std::string_view b) { return covers(a, b) || covers(b, a); }

// Counts code points rather than UTF-16 units, so a character outside the basic plane counts once
// towards the 80. Space at either end and control characters anywhere are refused.
bool validDisplayName(const std::string& name) {
  const QList<uint> codePoints = QString::fromStdString(name).toUcs4();
  if (codePoints.isEmpty() ||
      static_cast<std::size_t>(codePoints.size()) > kMaxDisplayNameCodePoints) {
    return false;
  }
  if (QChar::isSpace(codePoints.front()) || QChar::isSpace(codePoints.back())) return false;
  return std::none_of(codePoints.begin(), codePoints.end(),
                      [](uint c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
}

std::vector<std::string> stringList(const StrictMap& map, std::string_view key) {
  std::vector<std::string> out;
  for (const QString& s : map.list(key).strings()) out.push_back(s.toStdString());
  return out;
}

Value listValue(const std::vector<std::string>& list) {
  ValueList out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// One JSON object (duplicate keys at any depth and trailing data refused).
Value parseObject(std::string_view text) {
  Value value;
  try {
    value = parseJson(text);
  } catch (const FormatError&) {
    refuse("object required");
  }
  if (!value.isMap()) refuse("object required");
  return value;
}

// The key sets of the document and of its packs, checked before any field is read.
void validatePolicyKeys(const Value& document) {
  // Two decoders, so that a refusal says whether the document or one of its packs was at fault.
  static const StrictDecoder policyKeys(
      [](const QString&, const QString&) { refuse("unexpected policy keys"); });
  static const StrictDecoder packKeys(
      [](const QString&, const QString&) { refuse("unexpected pack keys"); });
  // Read straight from the document, since the version decides which key set applies to everything
  // else.
  const Value* schema = document.get("schemaVersion");
  if (schema == nullptr || !schema->isInt()) refuse("schemaVersion must be an integer");
  const StrictMap top = policyKeys.map(document);
  // Any version other than 2 is held to the schema 1 keys. Version 3 with those keys passes here
  // and is refused at the end of decodePolicy.
  if (schema->asInt() != 2) {
    top.exactKeys({"schemaVersion", "sourcePolicyVersion", "publicationVersion", "defaultRoute",
                   "supportedAiRoute", "unknownProviderRoute", "packIds", "domainSuffixes",
                   "guardLabels"});
    return;
  }
  top.exactKeys({"schemaVersion", "sourcePolicyVersion", "publicationVersion", "defaultRoute",
                 "supportedAiRoute", "unknownProviderRoute", "packIds", "domainSuffixes",
                 "guardLabels", "mandatoryPackIds", "exactHosts", "packs"});
  for (const Value& pack : packKeys.list(top.value("packs"), {}).items()) {
    packKeys.map(pack).exactKeys({"packId", "packVersion", "displayName", "category",
                                  "selectionPolicy", "exactHosts", "domainSuffixes",
                                  "guardLabels"});
  }
}

// Only reads the fields; the rules for them are applied later by catalogSafe, which also needs the
// neighbouring packs.
PolicyPack decodePack(const StrictMap& map) {
  PolicyPack pack;
  pack.packId = map.string("packId").toStdString();
  pack.packVersion = map.integer("packVersion");
  pack.displayName = map.string("displayName").toStdString();
  pack.category = map.string("category").toStdString();
  pack.selectionPolicy = map.string("selectionPolicy").toStdString();
  pack.exactHosts = stringList(map, "exactHosts");
  pack.domainSuffixes = stringList(map, "domainSuffixes");
  pack.guardLabels = stringList(map, "guardLabels");
  return pack;
}

// The three routes are fixed words, so a document can state them but cannot change where a class
// of traffic goes.
bool routesSafe(const Policy& p) {
  return p.sourcePolicyVersion > 0 && p.publicationVersion > 0 && p.defaultRoute == "Direct" &&
         p.supportedAiRoute == "AI Tunnel" && p.unknownProviderRoute == "Block";
}

// Reserved identifiers are forbidden as pack ids but allowed as guard labels.
bool schemaOneSafe(const Policy& p) {
  return routesSafe(p) && validIdentifiers(p.packIds, true) &&
         validIdentifiers(p.guardLabels, false) && validDomainSuffixes(p.domainSuffixes);
}

// The per-pack and cross-pack rules of the catalog; false at the first miss.
bool catalogSafe(const Policy& p) {
  if (!routesSafe(p)) return false;
  // Only packIds must be non-empty at this point; the other lists may be empty but must be sorted
  // and within their limits.
  if (p.packIds.empty() || !identifiers(p.packIds) || !identifiers(p.mandatoryPackIds) ||
      !selectors(p.exactHosts, false) || !selectors(p.domainSuffixes, true) ||
      !identifiers(p.guardLabels)) {
    return false;
  }
  // Equal sizes are what allows the loop to use one index for both lists.
  if (p.packs.size() != p.packIds.size()) return false;

  std::vector<PolicyPack> mandatory;
  std::vector<std::string> mandatoryIds;
  // The keys are views into the strings of p, which outlives the maps and is not changed here.
  std::map<std::string_view, int> hostCounts;
  std::map<std::string_view, int> suffixCounts;
  std::size_t total = 0;
  for (std::size_t j = 0; j < p.packs.size(); ++j) {
    const PolicyPack& pack = p.packs[j];
    // Packs must stand in the order of packIds. As those are strictly ascending, the packs are
    // sorted too, and no pack can appear twice.
    if (pack.packId != p.packIds[j] || pack.packVersion < 1) return false;
    if (!validDisplayName(pack.displayName)) return false;
    if (!selectors(pack.exactHosts, false) || !selectors(pack.domainSuffixes, true) ||
        !identifiers(pack.guardLabels)) {
      return false;
    }
    // A pack with nothing but guard labels selects no traffic and is refused.
    if (pack.exactHosts.empty() && pack.domainSuffixes.empty()) return false;
    if (pack.mandatory()) {
      mandatory.push_back(pack);
      mandatoryIds.push_back(pack.packId);
    } else if (!pack.optional()) {
      return false;
    }
    for (const std::string& host : pack.exactHosts) {
      // Within one pack a host occurs once, so the count is the number of packs that name it. The
      // third one fails. Suffixes are counted the same way below.
      if (++hostCounts[host] > 2) return false;
      for (const std::string& suffix : pack.domainSuffixes) {
        // A host that the pack's own suffix already covers would be redundant, such as
        // "api.example.com" beside "example.com".
        if (covers(suffix, host)) return false;
      }
    }
    for (const std::string& suffix : pack.domainSuffixes) {
      if (++suffixCounts[suffix] > 2) return false;
      for (const std::string& other : pack.domainSuffixes) {
        // The addresses differ for every entry but the one itself, so each suffix is compared with
        // all the others.
        if (&other != &suffix && overlap(suffix, other)) return false;
      }
    }
    // Looks back at earlier packs only, so each pair is compared once. Two optional packs may
    // share an identical host or suffix; a mandatory pack may share with none. Partial overlap is
    // refused for every pair: "example.com" in one pack and "api.example.com" in another fail even
    // if both are optional.
    for (std::size_t i = 0; i < j; ++i) {
      const PolicyPack& earlier = p.packs[i];
      const bool bothOptional = pack.optional() && earlier.optional();
      for (const std::string& host : pack.exactHosts) {
        if (!bothOptional && contains(earlier.exactHosts, host)) return false;
        for (const std::string& suffix : earlier.domainSuffixes) {
          if (covers(suffix, host)) return false;
        }
      }
      for (const std::string& suffix : pack.domainSuffixes) {
        for (const std::string& host : earlier.exactHosts) {
          if (covers(suffix, host)) return false;
        }
        for (const std::string& other : earlier.domainSuffixes) {
          if (overlap(suffix, other) && !(bothOptional && suffix == other)) return false;
        }
      }
    }
    // A selector shared by two packs counts twice towards the limit.
    total += pack.exactHosts.size() + pack.domainSuffixes.size();
  }
  if (total > kMaxCatalogSelectors) return false;
  // The declared ids must match both the packs marked mandatory and the set fixed for this source
  // version. Dropping a mandatory pack, or marking it optional, fails here.
  if (p.mandatoryPackIds != mandatoryIds ||
      mandatoryIds != expectedMandatoryPackIds(p.sourcePolicyVersion)) {
    return false;
  }
  // The top-level lists must be exactly what the mandatory packs add up to. A selector found only
  // in an optional pack therefore cannot appear there, and none of the mandatory ones can be
  // missing.
  return p.exactHosts == unionOf(mandatory, PackList::ExactHosts) &&
         p.domainSuffixes == unionOf(mandatory, PackList::DomainSuffixes) &&
         p.guardLabels == unionOf(mandatory, PackList::GuardLabels);
}

}  // namespace

Value PolicyPack::toValue() const {
  return ValueMap{{"packId", packId},
                  {"packVersion", packVersion},
                  {"displayName", displayName},
                  {"category", category},
                  {"selectionPolicy", selectionPolicy},
                  {"exactHosts", listValue(exactHosts)},
                  {"domainSuffixes", listValue(domainSuffixes)},
                  {"guardLabels", listValue(guardLabels)}};
}

Value Policy::toValue() const {
  ValueMap map{{"schemaVersion", schemaVersion},
               {"sourcePolicyVersion", sourcePolicyVersion},
               {"publicationVersion", publicationVersion},
               {"defaultRoute", defaultRoute},
               {"supportedAiRoute", supportedAiRoute},
               {"unknownProviderRoute", unknownProviderRoute},
               {"packIds", listValue(packIds)},
               {"domainSuffixes", listValue(domainSuffixes)},
               {"guardLabels", listValue(guardLabels)}};
  // decodePolicy leaves these three lists empty for schema 1, so leaving out empty ones keeps such
  // a policy to its own nine keys.
  if (!mandatoryPackIds.empty()) map.set("mandatoryPackIds", listValue(mandatoryPackIds));
  if (!exactHosts.empty()) map.set("exactHosts", listValue(exactHosts));
  if (!packs.empty()) {
    ValueList list;
    for (const PolicyPack& pack : packs) list.push_back(pack.toValue());
    map.set("packs", std::move(list));
  }
  return map;
}

const std::set<std::string, std::less<>>& reservedIdentifiers() {
  static const std::set<std::string, std::less<>> table{"copilot", "cursor", "gemini"};
  return table;
}

// The order matters: schema 1 checks only a leading part of this table, so an entry inserted there
// would change which older documents pass.
const std::vector<std::string>& broadSuffixes() {
  // Apexes whose suffix would route a large share of all traffic. The first seven (search,
  // cloud, content delivery, error reporting) have always been refused; the last four
  // (e-commerce, content delivery, video streaming) joined with the catalog.
  static const std::vector<std::string> table{"google.com",    "googleapis.com", "gstatic.com",
                                              "amazonaws.com", "cloudfront.net", "cloudflare.com",
                                              "sentry.io",     "amazon.com",     "akamaihd.net",
                                              "youtube.com",   "googlevideo.com"};
  return table;
}

// Source versions 2 to 4 need three packs, all others two: 3 includes "notebooklm", 5 does not.
// The ids must stay in ascending order, because catalogSafe compares the whole lists.
std::vector<std::string> expectedMandatoryPackIds(std::int64_t sourcePolicyVersion) {
  if (sourcePolicyVersion >= 2 && sourcePolicyVersion <= 4) {
    return {"anthropic", "notebooklm", "openai"};
  }
  return {"anthropic", "openai"};
}

// The text is a view into the bytes, which must stay alive during parsing. Nothing is returned
// before the rules of the schema have passed.
Policy decodePolicy(const Bytes& bytes) {
  const Value document =
      parseObject(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  validatePolicyKeys(document);
  const StrictMap map = decoder().map(document, QStringLiteral("policy"));
  Policy policy;
  policy.schemaVersion = map.integer("schemaVersion");
  policy.sourcePolicyVersion = map.integer("sourcePolicyVersion");
  policy.publicationVersion = map.integer("publicationVersion");
  policy.defaultRoute = map.string("defaultRoute").toStdString();
  policy.supportedAiRoute = map.string("supportedAiRoute").toStdString();
  policy.unknownProviderRoute = map.string("unknownProviderRoute").toStdString();
  policy.packIds = stringList(map, "packIds");
  policy.domainSuffixes = stringList(map, "domainSuffixes");
  policy.guardLabels = stringList(map, "guardLabels");
  if (policy.schemaVersion == 2) {
    policy.mandatoryPackIds = stringList(map, "mandatoryPackIds");
    policy.exactHosts = stringList(map, "exactHosts");
    for (const StrictMap& pack : map.list("packs").maps()) policy.packs.push_back(decodePack(pack));
    return validateCatalog(std::move(policy));
  }
  // Schema 1 returns only if its rules hold. A failed check and an unknown version both fall
  // through to the same refusal.
  if (policy.schemaVersion == 1 && schemaOneSafe(policy)) return policy;
  refuse("unsafe routing policy");
}

// The schema 1 form: the list must not be empty and must have no duplicates, but its order is
// free. identifiers is the catalog form, which accepts an empty list but demands ascending order
// and at most 64 entries.
bool validIdentifiers(const std::vector<std::string>& list, bool forbidReserved) {
  if (list.empty() || !unique(list)) return false;
  return std::all_of(list.begin(), list.end(), [&](const std::string& s) {
    return isIdentifier(s) && !(forbidReserved && reservedIdentifiers().contains(s));
  });
}

bool identifiers(const std::vector<std::string>& list) {
  if (list.size() > kMaxIdentifiers || !strictlyAscending(list)) return false;
  return std::all_of(list.begin(), list.end(),
                     [](const std::string& s) { return isIdentifier(s); });
}

// Walks the name label by label. An empty label fails, so "a..com" and a name with a trailing dot
// are refused. Upper case and non-ASCII bytes fail the character test, so each name has one
// spelling. "localhost" passes every label test but has only one label and fails at the end.
bool validDomain(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomainBytes) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return isLowerAlnum(c) || c == '-'; })) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool validDomainSuffixes(const std::vector<std::string>& list) {
  if (list.empty() || !unique(list)) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& s) {
    return validDomain(s) && !isBroad(s, kSchemaOneBroadSuffixes);
  });
}

// Checks against the whole broad table, but only for suffixes. As an exact host "google.com" is
// acceptable, since it then matches just that one name.
bool selectors(const std::vector<std::string>& list, bool forbidBroad) {
  if (list.size() > kMaxSelectors || !strictlyAscending(list)) return false;
  return std::all_of(list.begin(), list.end(), [&](const std::string& s) {
    return validDomain(s) && !(forbidBroad && isBroad(s, broadSuffixes().size()));
  });
}

// Collecting in a set sorts the result and drops duplicates, which is the same form that selectors
// and identifiers demand. The caller can therefore test for equality without sorting anything.
std::vector<std::string> unionOf(const std::vector<PolicyPack>& packs, PackList field) {
  std::set<std::string> all;
  for (const PolicyPack& pack : packs) {
    const auto& list = field == PackList::ExactHosts       ? pack.exactHosts
                       : field == PackList::DomainSuffixes ? pack.domainSuffixes
                                                           : pack.guardLabels;
    all.insert(list.begin(), list.end());
  }
  return {all.begin(), all.end()};
}

// Takes the policy by value and returns it unchanged, so a caller can move it through the check
// and gets it back only if it passed.
Policy validateCatalog(Policy policy) {
  if (!catalogSafe(policy)) refuse("unsafe catalog");
  return policy;
}

}  // namespace nuvrel::policy

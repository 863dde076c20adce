/*
 * Tests the host's re-check of an already verified policy, and the value it sends over the
 * channel. Two builders give results that pass, one per schema, and a table applies a small edit
 * to a fresh copy for each case, then compares the outcome of validate() with the expected one.
 * Further tests tie the deny table to the verifier's list and fix the number of keys in the
 * channel value.
 */
#include <gtest/gtest.h>

#include <functional>

#include "host/policy/policy_verification_failure.h"
#include "host/policy/policy_verification_result.h"
#include "hysteria2bridge/policyupdate/policy.h"

namespace nuvrel::host {
namespace {

ValueList strings(std::vector<std::string> items) {
  ValueList out;
  for (auto& s : items) out.emplace_back(std::move(s));
  return out;
}

// The smallest payload with no empty part; the fourth member is the target.
PolicyMetadataPayload trusted() { return {{'t'}, {'s'}, {'t'}, {'p'}}; }

// Passes validate() unchanged, so a failing case built on it fails because of its own edit.
PolicyVerificationResult schemaOne() {
  return {1,
          1,
          1,
          "Direct",
          "AI Tunnel",
          "Block",
          {"openai", "anthropic"},
          {"openai.com"},
          {"openai"},
          std::nullopt,
          trusted()};
}

// The mandatory flag sets two members together: "ai" with "mandatory", or "popular" with
// "optional". The id doubles as the display name. These eight keys are the full set, and a ninth
// is refused.
ValueMap pack(const char* id, bool mandatory, ValueList hosts, ValueList suffixes,
              ValueList labels) {
  return ValueMap{{"packId", id},
                  {"packVersion", 1},
                  {"displayName", id},
                  {"category", mandatory ? "ai" : "popular"},
                  {"selectionPolicy", mandatory ? "mandatory" : "optional"},
                  {"exactHosts", std::move(hosts)},
                  {"domainSuffixes", std::move(suffixes)},
                  {"guardLabels", std::move(labels)}};
}

// The catalog repeats the typed fields, so a case that changes such a list must change both or it
// fails for the mismatch instead. The top-level suffixes and labels come from the mandatory packs
// alone: "github.com" appears in its optional pack but not at the top.
PolicyVerificationResult schemaTwo() {
  PolicyVerificationResult r{2,
                             5,
                             1,
                             "Direct",
                             "AI Tunnel",
                             "Block",
                             {"anthropic", "github", "openai"},
                             {"claude.ai", "openai.com"},
                             {"anthropic", "openai"},
                             std::nullopt,
                             trusted()};
  r.catalog = ValueMap{
      {"schemaVersion", 2},
      {"sourcePolicyVersion", 5},
      {"publicationVersion", 1},
      {"defaultRoute", "Direct"},
      {"supportedAiRoute", "AI Tunnel"},
      {"unknownProviderRoute", "Block"},
      {"packIds", strings({"anthropic", "github", "openai"})},
      {"domainSuffixes", strings({"claude.ai", "openai.com"})},
      {"guardLabels", strings({"anthropic", "openai"})},
      {"mandatoryPackIds", strings({"anthropic", "openai"})},
      {"exactHosts", strings({"api.anthropic.com"})},
      {"packs",
       ValueList{pack("anthropic", true, strings({"api.anthropic.com"}), strings({"claude.ai"}),
                      strings({"anthropic"})),
                 pack("github", false, strings({}), strings({"github.com"}), strings({})),
                 pack("openai", true, strings({}), strings({"openai.com"}), strings({"openai"}))}}};
  return r;
}

// Index 0 is "anthropic", 1 the optional "github" and 2 "openai". The reference points into the
// result's own catalog, so edits through it are seen by validate().
ValueMap& catalogPack(PolicyVerificationResult& r, std::size_t i) {
  return r.catalog->find("packs")->asList()[i].asMap();
}

// Only PolicyVerificationFailure counts as a refusal; another exception escapes and fails the
// test.
bool passes(const PolicyVerificationResult& r, std::int64_t active = 0) {
  try {
    r.validate(active);
    return true;
  } catch (const PolicyVerificationFailure&) {
    return false;
  }
}

// Makes distinct items, so that a case tests the count and not repetition. The prefix "d" gives
// host names, "d0.com" to "d2048.com" for 2049 items; other prefixes give plain ids such as "p0".
std::vector<std::string> numbered(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i) + (prefix[0] == 'd' ? ".com" : ""));
  return out;
}

// Holds a function and not a finished result, so each case builds its own. The active version is
// the argument for validate().
struct Case {
  const char* name;
  std::function<PolicyVerificationResult()> build;
  std::int64_t active;
  bool passes;
};

TEST(PolicyVerificationResultTest, ReChecksTheVerifiedPolicy) {
  // Wraps an edit in a builder; the edit runs on a fresh schemaOne() when the loop calls it, so
  // cases cannot affect one another.
  const auto one = [](std::function<void(PolicyVerificationResult&)> f) {
    return [f] {
      auto r = schemaOne();
      f(r);
      return r;
    };
  };
  const auto two = [](std::function<void(PolicyVerificationResult&)> f) {
    return [f] {
      auto r = schemaTwo();
      f(r);
      return r;
    };
  };
  // Limits are tested on both sides where it matters: 64 pack ids pass and 65 fail, and
  // publication version 1 passes with 1 active but fails with 2.
  const std::vector<Case> cases = {
      {"schema 1 sample", one([](auto&) {}), 0, true},
      {"schema 2 sample", two([](auto&) {}), 0, true},
      {"schema 3", one([](auto& r) { r.schemaVersion = 3; }), 0, false},
      {"publication equal to the active one", one([](auto&) {}), 1, true},
      {"publication below the active one", one([](auto&) {}), 2, false},
      {"other route", one([](auto& r) { r.unknownProviderRoute = "Direct"; }), 0, false},
      {"65 pack ids", one([](auto& r) { r.packIds = numbered("p", 65); }), 0, false},
      {"64 pack ids", one([](auto& r) { r.packIds = numbered("p", 64); }), 0, true},
      {"pack id starting with a digit", one([](auto& r) { r.packIds = {"1pack"}; }), 0, true},
      {"repeated pack id", one([](auto& r) {
         r.packIds = {"a", "a"};
       }),
       0, false},
      {"65 guard labels", one([](auto& r) { r.guardLabels = numbered("g", 65); }), 0, false},
      {"2049 suffixes", one([](auto& r) { r.domainSuffixes = numbered("d", 2049); }), 0, false},
      {"empty schema-1 suffixes", one([](auto& r) { r.domainSuffixes.clear(); }), 0, false},
      {"upper-case suffix", one([](auto& r) { r.domainSuffixes = {"OpenAI.com"}; }), 0, false},
      {"unsorted top-level lists", one([](auto& r) {
         // Order is not required of the schema-1 lists, though the same two suffixes in this order
         // are refused inside a pack.
         r.domainSuffixes = {"z.com", "a.com"};
       }),
       0, true},
      {"trusted target of 65,537 bytes", one([](auto& r) { r.trusted.target.assign(65537, 'x'); }),
       0, false},
      {"empty trusted timestamp", one([](auto& r) { r.trusted.timestamp.clear(); }), 0, false},
      {"schema 2 without catalog", two([](auto& r) { r.catalog.reset(); }), 0, false},
      {"catalog without exactHosts", two([](auto& r) { r.catalog->remove("exactHosts"); }), 0,
       false},
      {"catalog with a thirteenth key", two([](auto& r) { r.catalog->set("extra", 1); }), 0, false},
      {"empty top-level guard labels", two([](auto& r) {
         // Emptied in the typed field, the catalog and both mandatory packs, so that all copies
         // agree and the empty list itself is the reason for the refusal.
         r.guardLabels.clear();
         r.catalog->set("guardLabels", ValueList{});
         catalogPack(r, 0).set("guardLabels", ValueList{});
         catalogPack(r, 2).set("guardLabels", ValueList{});
       }),
       0, false},
      {"empty suffixes with an exact host", two([](auto& r) {
         // With the suffixes gone, each mandatory pack still has an exact host: "anthropic" keeps
         // its own and "openai" gets one here. The top-level host list must then name both, in
         // sorted order.
         r.domainSuffixes.clear();
         r.catalog->set("domainSuffixes", ValueList{});
         catalogPack(r, 0).set("domainSuffixes", ValueList{});
         catalogPack(r, 2).set("domainSuffixes", ValueList{});
         catalogPack(r, 2).set("exactHosts", strings({"chatgpt.com"}));
         r.catalog->set("exactHosts", strings({"api.anthropic.com", "chatgpt.com"}));
       }),
       0, true},
      {"display name of 80 characters in more code points", two([](auto& r) {
         std::string name;
         // Each step adds "e" and a combining accent: two code points and three bytes that read as
         // one character. The name has 160 code points and 240 bytes and still passes, so the
         // limit of 80 counts characters as a reader sees them.
         for (int i = 0; i < 80; ++i) name += "e\xcc\x81";
         catalogPack(r, 1).set("displayName", name);
       }),
       0, true},
      {"display name of 81 characters",
       two([](auto& r) { catalogPack(r, 1).set("displayName", std::string(81, 'x')); }), 0, false},
      {"deny-table suffix in a pack",
       two([](auto& r) { catalogPack(r, 1).set("domainSuffixes", strings({"youtube.com"})); }), 0,
       false},
      {"subdomain of a deny-table entry", two([](auto& r) {
         // The deny table matches whole entries: "youtube.com" is refused in the case above, a
         // name below it is not.
         catalogPack(r, 1).set("domainSuffixes", strings({"music.youtube.com"}));
       }),
       0, true},
      {"unsorted pack suffixes", two([](auto& r) {
         catalogPack(r, 1).set("domainSuffixes", strings({"z.com", "a.com"}));
       }),
       0, false},
      {"pack with a ninth key", two([](auto& r) { catalogPack(r, 1).set("x", 1); }), 0, false},
      {"pack version 0", two([](auto& r) { catalogPack(r, 1).set("packVersion", 0); }), 0, false},
      {"catalog publication differs", two([](auto& r) { r.catalog->set("publicationVersion", 2); }),
       0, false},
      {"catalog schema as text", two([](auto& r) { r.catalog->set("schemaVersion", "2"); }), 0,
       false},
      {"catalog pack ids unsorted", two([](auto& r) {
         // Both copies carry the same order, so they agree and only the missing sorting is
         // refused.
         r.packIds = {"openai", "github", "anthropic"};
         r.catalog->set("packIds", strings({"openai", "github", "anthropic"}));
       }),
       0, false},
      {"mandatory ids for another source version", two([](auto& r) {
         // The mandatory ids that pass with source version 5 are not the ones expected for version
         // 3.
         r.sourcePolicyVersion = 3;
         r.catalog->set("sourcePolicyVersion", 3);
       }),
       0, false},
      {"top-level suffix from an optional pack", two([](auto& r) {
         // Sorted and equal in both copies, but "github.com" comes from the optional pack, which
         // may not add to the top-level list.
         r.domainSuffixes = {"claude.ai", "github.com", "openai.com"};
         r.catalog->set("domainSuffixes", strings({"claude.ai", "github.com", "openai.com"}));
       }),
       0, false},
      {"overlapping selectors across packs are left to the verifier",
       two([](auto& r) { catalogPack(r, 1).set("domainSuffixes", strings({"openai.com"})); }), 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.build(), c.active), c.passes);
  }
}

TEST(PolicyVerificationResultTest, DenyTableEqualsTheVerifiersBroadList) {
  // An entry added to or removed from one list alone fails here, so both must be changed together.
  EXPECT_EQ(PolicyVerificationResult::denyTable(), policy::broadSuffixes());
}

TEST(PolicyVerificationResultTest, ChannelValueHasFourKeysOrFiveWithACatalog) {
  const Value one = schemaOne().channelValue();
  EXPECT_EQ(one.asMap().size(), 4U);
  // The payload parts stay raw bytes in the channel value and are not turned into text.
  EXPECT_EQ(one.asMap().at("trusted").asMap().at("target"), Value(Bytes{'p'}));
  EXPECT_EQ(schemaTwo().channelValue().asMap().size(), 5U);
}

}  // namespace
}  // namespace nuvrel::host

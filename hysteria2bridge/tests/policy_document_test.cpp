/*
 * Checks which policy documents decodePolicy takes and which it refuses. Most cases start from a
 * sample that is accepted, change one aspect of it and send the JSON bytes through accepted, which
 * reduces the outcome to a bool. Schema 1 and schema 2 have a case table each, since the second
 * adds the catalog of packs and stricter rules. Identifiers and domain names are also tested
 * directly at their length limits, and the last test covers writing a policy back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "hysteria2bridge/policyupdate/policy.h"
#include "hysteria2bridge/tests/support/test_repository.h"

namespace nuvrel::policy {
namespace {

using testing::bytesOf;
using testing::jsonBytes;
using testing::schemaOnePolicy;
using testing::schemaTwoPolicy;

ValueList strings(std::vector<std::string> items) {
  ValueList out;
  for (auto& s : items) out.emplace_back(std::move(s));
  return out;
}

// Just PolicyDocumentError counts as a refusal; any other exception escapes and fails the test, so
// a crash of another kind cannot pass for a correct refusal.
bool accepted(const Bytes& bytes) {
  try {
    decodePolicy(bytes);
    return true;
  } catch (const PolicyDocumentError&) {
    return false;
  }
}

// Gives a reference into the pack list, with no check of the index; adding a pack can invalidate
// it. In the schema-2 sample, 0 is anthropic, 1 is github and 2 is openai, and github is the
// optional one.
ValueMap& pack(ValueMap& policy, std::size_t index) {
  return policy.find("packs")->asList()[index].asMap();
}

// A schema-2 policy with one extra optional pack at the end.
ValueMap withOptionalPack(const char* id, ValueList hosts, ValueList suffixes) {
  ValueMap p = schemaTwoPolicy();
  // Copying the github pack brings along its optional category, version and labels, so the caller
  // supplies just the id and the selectors.
  ValueMap extra = pack(p, 1);
  extra.set("packId", id);
  extra.set("exactHosts", std::move(hosts));
  extra.set("domainSuffixes", std::move(suffixes));
  p.find("packs")->asList().push_back(extra);
  ValueList ids = p.at("packIds").asList();
  // The id goes at the end of a list that must ascend, so it has to sort after "openai"; "zed"
  // does.
  ids.emplace_back(id);
  p.set("packIds", ids);
  return p;
}

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// Holds a function instead of a finished document, so each one is built when its case runs.
struct DocumentCase {
  const char* name;
  std::function<ValueMap()> document;
  bool accepted;
};

TEST(PolicyDocumentTest, SchemaOneRules) {
  // The change is applied to a new sample on each call, so no case sees the edits of another.
  const auto edit = [](std::function<void(ValueMap&)> f) {
    return [f] {
      ValueMap p = schemaOnePolicy();
      f(p);
      return p;
    };
  };
  // The two broad-suffix cases mark the split in the built-in table: google.com is among the first
  // seven and refused in schema 1, while youtube.com is accepted here and refused in the schema-2
  // table below.
  const std::vector<DocumentCase> cases = {
      {"sample", edit([](ValueMap&) {}), true},
      {"pack ids in any order", edit([](ValueMap& p) {
         // Schema 1 does not ask for ascending ids; schema 2 does.
         p.set("packIds", strings({"zeta", "alpha"}));
       }),
       true},
      {"a tenth key", edit([](ValueMap& p) { p.set("packs", ValueList{}); }), false},
      {"schema 3", edit([](ValueMap& p) { p.set("schemaVersion", 3); }), false},
      {"schema as a string", edit([](ValueMap& p) { p.set("schemaVersion", "1"); }), false},
      {"version as a float", edit([](ValueMap& p) { p.set("publicationVersion", 1.0); }), false},
      {"publication 0", edit([](ValueMap& p) { p.set("publicationVersion", 0); }), false},
      {"source 0", edit([](ValueMap& p) { p.set("sourcePolicyVersion", 0); }), false},
      {"other default route", edit([](ValueMap& p) { p.set("defaultRoute", "direct"); }), false},
      {"other unknown route", edit([](ValueMap& p) { p.set("unknownProviderRoute", "Direct"); }),
       false},
      {"empty pack ids", edit([](ValueMap& p) { p.set("packIds", ValueList{}); }), false},
      {"empty guard labels", edit([](ValueMap& p) { p.set("guardLabels", ValueList{}); }), false},
      {"empty suffixes", edit([](ValueMap& p) { p.set("domainSuffixes", ValueList{}); }), false},
      {"null pack ids", edit([](ValueMap& p) { p.set("packIds", nullptr); }), false},
      {"reserved pack id", edit([](ValueMap& p) {
         // The reserved word is refused as a pack id, yet the next case shows that it may serve as
         // a guard label.
         p.set("packIds", strings({"openai", "gemini"}));
       }),
       false},
      {"reserved guard label", edit([](ValueMap& p) { p.set("guardLabels", strings({"gemini"})); }),
       true},
      {"repeated pack id", edit([](ValueMap& p) {
         p.set("packIds", strings({"openai", "openai"}));
       }),
       false},
      {"first-group broad suffix",
       edit([](ValueMap& p) { p.set("domainSuffixes", strings({"google.com"})); }), false},
      {"second-group broad suffix",
       edit([](ValueMap& p) { p.set("domainSuffixes", strings({"youtube.com"})); }), true},
      {"repeated suffix", edit([](ValueMap& p) {
         p.set("domainSuffixes", strings({"a.io", "a.io"}));
       }),
       false},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(jsonBytes(c.document())), c.accepted);
  }
}

TEST(PolicyDocumentTest, RefusesDuplicateKeysAndTrailingData) {
  const std::string sample = writeJson(schemaTwoPolicy());
  const std::string topDuplicate = "{\"schemaVersion\":2," + sample.substr(1);
  std::string packDuplicate = sample;
  // 15 is the length of "packVersion":1 with its quotes: 13 for the quoted key, one for the colon,
  // one for the digit. The search relies on the writer putting no space after the colon.
  packDuplicate.replace(packDuplicate.find("\"packVersion\":1"), 15,
                        "\"packVersion\":1,\"packVersion\":1");
  // The unchanged text is the control: it shows that the refusals below come from what was added.
  // White space after the document is allowed, a second value or stray text is not.
  EXPECT_TRUE(accepted(bytesOf(sample)));
  EXPECT_TRUE(accepted(bytesOf(sample + " \n")));
  EXPECT_FALSE(accepted(bytesOf(topDuplicate)));
  EXPECT_FALSE(accepted(bytesOf(packDuplicate)));
  EXPECT_FALSE(accepted(bytesOf(sample + "{}")));
  EXPECT_FALSE(accepted(bytesOf(sample + "x")));
  EXPECT_FALSE(accepted(bytesOf("[" + sample + "]")));
  EXPECT_FALSE(accepted(bytesOf("")));
}

TEST(PolicyDocumentTest, Identifiers) {
  // An identifier has 2 to 32 characters, begins with a lowercase letter and does not end in a
  // hyphen; hyphens inside it may repeat.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", false},
      {"ab", true},
      {repeated('a', 32), true},
      {repeated('a', 33), false},
      {"1ab", false},
      {"ab-", false},
      {"a-b", true},
      {"a--b", true},
      {"Ab", false},
      {"a_b", false},
  };
  for (const auto& [id, ok] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(validIdentifiers({id}, false), ok);
    EXPECT_EQ(identifiers({id}), ok);
  }
  // An empty list passes here, so a caller that needs at least one entry must check for that
  // itself.
  EXPECT_TRUE(identifiers({}));
  EXPECT_FALSE(identifiers({"beta", "alpha"}));
  std::vector<std::string> many;
  // The leading zero keeps the list ascending, as "id10" would otherwise sort before "id2" and the
  // order would cause the refusal. So 65 entries fail on their count alone, and 64 pass.
  for (int i = 0; i < 65; ++i)
    many.push_back("id" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  EXPECT_FALSE(identifiers(many));
  many.pop_back();
  EXPECT_TRUE(identifiers(many));
}

TEST(PolicyDocumentTest, DomainNames) {
  const std::string label63 = repeated('a', 63);
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. One more "b"
  // gives a last label of 62, still within the label limit, so the case with 254 characters tests
  // the total length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + repeated('b', 61);
  ASSERT_EQ(name253.size(), 253U);
  // At least two labels are needed, in lowercase and without a final dot. Names in Unicode are
  // represented by their "xn--" form, which passes like any other label.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},    {"com", false},    {"Example.com", false},
      {"-a.com", false},        {"a-.com", false}, {repeated('a', 64) + ".com", false},
      {label63 + ".com", true}, {name253, true},   {name253 + "b", false},
      {"a..com", false},        {"a.com.", false}, {"xn--bcher-kva.example", true},
      {"a_b.com", false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(validDomain(name), ok);
  }
}

TEST(PolicyDocumentTest, CatalogRules) {
  const auto edit = [](std::function<void(ValueMap&)> f) {
    return [f] {
      ValueMap p = schemaTwoPolicy();
      f(p);
      return p;
    };
  };
  // The limit on display names counts code points, not bytes: 79 letters and one two-byte
  // character take 81 bytes but are 80 code points, and pass. White space at the ends is refused
  // even when it is a no-break space, and control characters are refused inside the name.
  const std::vector<DocumentCase> cases = {
      {"sample", edit([](ValueMap&) {}), true},
      {"no packs key", edit([](ValueMap& p) { p.remove("packs"); }), false},
      {"pack with a ninth key", edit([](ValueMap& p) { pack(p, 0).set("extra", 1); }), false},
      {"pack ids descending", edit([](ValueMap& p) {
         p.set("packIds", strings({"openai", "github", "anthropic"}));
       }),
       false},
      {"pack id not at its position", edit([](ValueMap& p) { pack(p, 1).set("packId", "gitlab"); }),
       false},
      {"pack version 0", edit([](ValueMap& p) { pack(p, 1).set("packVersion", 0); }), false},
      {"display name of 80 code points",
       edit([](ValueMap& p) { pack(p, 1).set("displayName", repeated('x', 79) + "\xc3\xa9"); }),
       true},
      {"display name of 81 code points",
       edit([](ValueMap& p) { pack(p, 1).set("displayName", repeated('x', 81)); }), false},
      {"display name with a leading space",
       edit([](ValueMap& p) { pack(p, 1).set("displayName", " Git"); }), false},
      {"display name with a trailing no-break space",
       edit([](ValueMap& p) { pack(p, 1).set("displayName", "Git\xc2\xa0"); }), false},
      {"display name with a tab",
       edit([](ValueMap& p) { pack(p, 1).set("displayName", "Git\tHub"); }), false},
      {"display name with a C1 control",
       edit([](ValueMap& p) { pack(p, 1).set("displayName", "Git\xc2\x85Hub"); }), false},
      {"empty display name", edit([](ValueMap& p) { pack(p, 1).set("displayName", ""); }), false},
      {"pack without selectors", edit([](ValueMap& p) {
         // Both lists have to be emptied, because either one alone is enough to make a pack valid.
         pack(p, 1).set("exactHosts", ValueList{});
         pack(p, 1).set("domainSuffixes", ValueList{});
       }),
       false},
      {"ai pack that is optional", edit([](ValueMap& p) { pack(p, 1).set("category", "ai"); }),
       false},
      {"broad suffix in an optional pack",
       edit([](ValueMap& p) { pack(p, 1).set("domainSuffixes", strings({"youtube.com"})); }),
       false},
      {"subdomain of a broad suffix",
       edit([](ValueMap& p) { pack(p, 1).set("domainSuffixes", strings({"music.youtube.com"})); }),
       true},
      {"exact host under its own suffix",
       edit([](ValueMap& p) { pack(p, 1).set("exactHosts", strings({"api.github.com"})); }), false},
      {"suffix and its subdomain in one pack", edit([](ValueMap& p) {
         // The two names are in ascending order, so what is refused is the overlap: github.com
         // already covers api.github.com.
         pack(p, 1).set("domainSuffixes", strings({"api.github.com", "github.com"}));
       }),
       false},
      {"same exact host in two optional packs",
       [] {
         // The github pack of the sample has this host too. Two optional packs may share an exact
         // host, and the next case shows that three may not.
         return withOptionalPack("zed", strings({"raw.githubusercontent.com"}),
                                 strings({"gitlab.com"}));
       },
       true},
      {"same exact host in three optional packs",
       [] {
         ValueMap p = withOptionalPack("zed", strings({"raw.githubusercontent.com"}),
                                       strings({"gitlab.com"}));
         // A copy of the "zed" pack at index 3, so the host is now in github, zed and zulu. Its
         // suffix is replaced to leave the host as the only selector that all three share.
         ValueMap third = pack(p, 3);
         third.set("packId", "zulu");
         third.set("domainSuffixes", strings({"gitlabx.com"}));
         p.find("packs")->asList().push_back(third);
         p.set("packIds", strings({"anthropic", "github", "openai", "zed", "zulu"}));
         return p;
       },
       false},
      {"exact host in a mandatory and an optional pack",
       [] { return withOptionalPack("zed", strings({"api.anthropic.com"}), strings({"zed.dev"})); },
       false},
      {"same suffix in two optional packs",
       [] { return withOptionalPack("zed", strings({}), strings({"github.com"})); }, true},
      {"suffix and subdomain in two optional packs",
       [] { return withOptionalPack("zed", strings({}), strings({"docs.github.com"})); }, false},
      {"same suffix in a mandatory and an optional pack",
       [] { return withOptionalPack("zed", strings({}), strings({"openai.com"})); }, false},
      {"optional suffix covering a mandatory exact host",
       [] { return withOptionalPack("zed", strings({}), strings({"anthropic.com"})); }, false},
      {"optional exact host under a mandatory suffix",
       [] { return withOptionalPack("zed", strings({"api.openai.com"}), strings({})); }, false},
      {"top-level suffixes lacking a mandatory one", edit([](ValueMap& p) {
         // The top-level list must equal the union over the mandatory packs, which is chatgpt.com,
         // claude.ai and openai.com. Here openai.com is missing; the next case adds github.com,
         // which belongs to an optional pack.
         p.set("domainSuffixes", strings({"chatgpt.com", "claude.ai"}));
       }),
       false},
      {"top-level suffixes adding an optional one", edit([](ValueMap& p) {
         p.set("domainSuffixes", strings({"chatgpt.com", "claude.ai", "github.com", "openai.com"}));
       }),
       false},
      {"top-level exact hosts differing",
       edit([](ValueMap& p) { p.set("exactHosts", ValueList{}); }), false},
      {"empty top-level guard labels when no mandatory pack has one", edit([](ValueMap& p) {
         // Packs 0 and 2 are the mandatory ones, so their union of labels becomes empty and the
         // top-level list must be empty as well. Schema 1 refuses an empty label list.
         pack(p, 0).set("guardLabels", ValueList{});
         pack(p, 2).set("guardLabels", ValueList{});
         p.set("guardLabels", ValueList{});
       }),
       true},
      {"mandatory ids out of pack order", edit([](ValueMap& p) {
         p.set("mandatoryPackIds", strings({"openai", "anthropic"}));
       }),
       false},
      {"source version 3 needs notebooklm",
       edit([](ValueMap& p) { p.set("sourcePolicyVersion", 3); }), false},
      {"source version 3 with notebooklm mandatory",
       [] {
         ValueMap p = schemaTwoPolicy(1, 3);
         // Copied from a mandatory pack to keep its category and selection policy. The copy is
         // independent of the list, so the insertion below cannot disturb it.
         ValueMap notebook = pack(p, 0);
         notebook.set("packId", "notebooklm");
         notebook.set("displayName", "NotebookLM");
         // An exact host below google.com is fine, although google.com itself is refused as a
         // suffix.
         notebook.set("exactHosts", strings({"notebooklm.google.com"}));
         notebook.set("domainSuffixes", ValueList{});
         notebook.set("guardLabels", ValueList{});
         auto& packs = p.find("packs")->asList();
         // Position 2 lies between github and openai, where "notebooklm" belongs in ascending
         // order. The top-level ids and exact hosts are then rewritten to match; the suffixes can
         // stay, since the new pack has none.
         packs.insert(packs.begin() + 2, notebook);
         p.set("packIds", strings({"anthropic", "github", "notebooklm", "openai"}));
         p.set("mandatoryPackIds", strings({"anthropic", "notebooklm", "openai"}));
         p.set("exactHosts", strings({"api.anthropic.com", "notebooklm.google.com"}));
         return p;
       },
       true},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(jsonBytes(c.document())), c.accepted);
  }
}

TEST(PolicyDocumentTest, WritesTheOptionalListsOnlyWhenPresent) {
  const Policy one = decodePolicy(jsonBytes(schemaOnePolicy()));
  const Value written = one.toValue();
  EXPECT_EQ(written.asMap().size(), 9U);
  EXPECT_FALSE(written.asMap().contains("packs"));
  // Reading and writing a schema-2 policy must give back an equal value, so a field lost or
  // altered in either direction shows up here.
  const ValueMap two = schemaTwoPolicy();
  EXPECT_EQ(decodePolicy(jsonBytes(two)).toValue(), Value(two));
}

}  // namespace
}  // namespace nuvrel::policy

/*
 * Exercises the catalog decoder on the shipped asset and on altered copies of it, then the source
 * that chooses between asset, cache and remote. Altered copies come from catalogText, which parses
 * the shipped document, sets a revision, applies a change and writes it back as text. The source
 * tests share a fixture whose callbacks read its fields at call time, so a test steers a source by
 * assigning fields, even after building it. Time moves only through the fixture's scheduler.
 */
#include "client/connection/routing_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/connection/native_routing_catalog_source.h"
#include "client/connection/tests/connection_test_support.h"
#include "client/connection/tests/routing_catalog_test_support.h"
#include "hysteria2bridge/policyupdate/policy.h"
#include "packages/routing_constants/routing_constants.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(RoutingCatalogTest, ShippedCatalogHoldsTheServicePacksAndPassesTheRules) {
  // The decoder throws FormatError on a broken rule, so simply getting past this statement proves
  // that the asset keeps the rules.
  const RoutingCatalog catalog = decodeRoutingCatalog(
      nuvrel::test::runToCompletion(NativeRoutingCatalogSource::resourceAsset()()));
  QStringList ids;
  QStringList mandatory;
  for (const RoutingPack& pack : catalog.packs) {
    ids << pack.packId;
    if (pack.mandatory) mandatory << pack.packId;
  }
  const QStringList expected{
      "openai",      "anthropic",    "notebooklm",  "gemini",    "perplexity",    "polymarket",
      "copilot",     "grok",         "meta-ai",     "google",    "google-search", "google-account",
      "gmail",       "google-drive", "google-maps", "instagram", "threads",       "facebook",
      "x-twitter",   "reddit",       "tiktok",      "whatsapp",  "line",          "messenger",
      "telegram",    "signal",       "discord",     "youtube",   "netflix",       "disney-plus",
      "prime-video", "twitch",       "spotify",     "wikipedia", "github"};
  // Both sides are sorted, so packs may be reordered in the asset; adding, dropping or doubling a
  // pack id still fails.
  QStringList sortedIds = ids;
  QStringList sortedExpected = expected;
  sortedIds.sort();
  sortedExpected.sort();
  EXPECT_EQ(sortedIds, sortedExpected);
  // This list is not sorted first: the mandatory packs must also appear in the catalog in this
  // order.
  EXPECT_EQ(mandatory, (QStringList{"anthropic", "notebooklm", "openai"}));
}

TEST(RoutingCatalogTest, SharedServiceRootsAreBroadSuffixes) {
  const auto& broad = policy::broadSuffixes();
  // The check runs one way: the broad list may hold more than the shared roots.
  for (const std::string& root : routing::sharedServiceRoots()) {
    EXPECT_NE(std::find(broad.begin(), broad.end(), root), broad.end()) << root;
  }
}

TEST(RoutingCatalogTest, RefusesDocumentsBreakingARule) {
  // Each helper returns a change for catalogText that replaces the pack's whole list instead of
  // adding to it. The pack id must exist in the shipped catalog, because packOf returns null for
  // an unknown one.
  auto suffixes = [](const char* pack, ValueList list) {
    return [pack, list](Value& d) { packOf(d, pack)->asMap().set("domainSuffixes", list); };
  };
  auto hosts = [](const char* pack, ValueList list) {
    return [pack, list](Value& d) { packOf(d, pack)->asMap().set("exactHosts", list); };
  };
  // A change to a mandatory pack has to reach the document's own suffix list too, so that list is
  // rebuilt from the new names plus five fixed ones and sorted again.
  auto mandatorySuffixes = [](ValueList list) {
    return [list](Value& d) {
      packOf(d, "anthropic")->asMap().set("domainSuffixes", list);
      ValueList all = list;
      for (const char* name : {"chatgpt.com", "notebooklm.google", "oaistatic.com",
                               "oaiusercontent.com", "openai.com"}) {
        all.emplace_back(name);
      }
      std::sort(all.begin(), all.end(),
                [](const Value& a, const Value& b) { return a.asString() < b.asString(); });
      d.asMap().set("domainSuffixes", all);
    };
  };
  // Each row breaks one rule. The size row uses 1200 names of 47 characters, about 56,000
  // characters in all, against 470 for the 10 names that pass below.
  const std::vector<std::pair<const char*, std::function<void(Value&)>>> cases = {
      {"suffix over a captive-portal name", suffixes("github", names({"apple.com"}))},
      {"host under a captive-portal name", hosts("github", names({"captive.apple.com"}))},
      {"connectivity check host", hosts("github", names({"connectivitycheck.gstatic.com"}))},
      {"suffix over a resolver name", suffixes("github", names({"quad9.net"}))},
      {"host equal to a resolver name", hosts("github", names({"dns.google"}))},
      {"mandatory packs too large", mandatorySuffixes(manySuffixes(1200))},
      {"broad suffix", suffixes("github", names({"googleapis.com"}))},
      {"unsorted suffixes", suffixes("github", names({"z.com", "a.com"}))},
  };
  // The unchanged document must decode at revision 2, or the refusals below would prove nothing
  // about their changes.
  EXPECT_NO_THROW(decodeRoutingCatalog(catalogText(2)));
  // The same change on a small scale passes: only the size is refused below.
  EXPECT_NO_THROW(decodeRoutingCatalog(catalogText(2, mandatorySuffixes(manySuffixes(10)))));
  for (const auto& [name, change] : cases) {
    EXPECT_THROW(decodeRoutingCatalog(catalogText(2, change)), FormatError) << name;
  }
  // A parsed map can't hold a key twice, so the duplicate is made in the text. If the text to
  // replace were not found, the document would stay valid and the expectation would fail, so the
  // case can't pass by accident.
  QString duplicate = catalogText(2);
  duplicate.replace(QStringLiteral("{\"schemaVersion\":2,"),
                    QStringLiteral("{\"schemaVersion\":2,\"schemaVersion\":2,"));
  EXPECT_THROW(decodeRoutingCatalog(duplicate), FormatError);
}

class NativeRoutingCatalogSourceTest : public nuvrel::test::ManualTimeTest {
 protected:
  NativeRoutingCatalogSource source() {
    return NativeRoutingCatalogSource(
        [this] { return Future<QString>::ready(asset); },
        [this] {
          ++fetches;
          return fetchHeld ? fetchCompleter.future() : Future<QString>::ready(remote);
        },
        [this] { return Future<std::optional<QString>>::ready(cache); },
        [this](QString text) {
          // The attempt is recorded before the writable check, so writes also lists failed saves,
          // while cache changes only on success.
          writes.push_back(text);
          if (!cacheWritable) {
            return Future<void>::failed(StateError(QStringLiteral("Catalog save failed")));
          }
          cache = text;
          return Future<void>::ready();
        },
        scheduler_);
  }

  // The three revisions differ, so the revision a load returns tells which candidate won.
  QString asset = catalogText(3);
  std::optional<QString> cache = catalogText(5);
  QString remote = catalogText(4);
  bool cacheWritable = true;
  bool fetchHeld = false;
  Completer<QString> fetchCompleter;
  int fetches = 0;
  std::vector<QString> writes;
};

TEST_F(NativeRoutingCatalogSourceTest, CandidateChoice) {
  {
    auto s = source();
    run(s.refresh());
    // Remote 4 is newer than the asset but not than cache 5, so the refresh saves nothing.
    EXPECT_EQ(run(s.load()).revision, 5);  // asset 3, cache 5, remote 4
    EXPECT_TRUE(writes.empty());
  }
  // Valid JSON that is no catalog is passed over like a missing cache. The new source has run no
  // refresh, so the asset's 3 wins although the remote offers 4.
  cache = QStringLiteral("{}");
  {
    auto s = source();
    EXPECT_EQ(run(s.load()).revision, 3);
  }
  asset = QStringLiteral("not json");
  cache.reset();
  {
    auto s = source();
    const auto future = s.load();
    scheduler_.runUntilIdle();
    EXPECT_EQ(failureCodeOf(future), "connection.catalog_unavailable");
  }
}

TEST_F(NativeRoutingCatalogSourceTest, NewerRemoteIsCachedAndBroadcastEvenWhenCachingFails) {
  remote = catalogText(9);
  for (const bool writable : {true, false}) {
    // Back to 5 in each round: after the first round's save the cache would hold 9, and remote 9
    // would no longer be newer.
    cache = catalogText(5);
    writes.clear();
    cacheWritable = writable;
    auto s = source();
    std::vector<std::int64_t> seen;
    auto subscription = s.updates([&](const RoutingCatalog& c) { seen.push_back(c.revision); });
    run(s.refresh());
    EXPECT_EQ(writes, (std::vector<QString>{remote}));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{9}));
    // In the second round the cache still holds 5, so this 9 comes from what the source keeps in
    // memory.
    EXPECT_EQ(run(s.load()).revision, 9);
    run(s.refresh());  // the same revision again: not newer
    EXPECT_EQ(seen.size(), 1u);
  }
}

TEST_F(NativeRoutingCatalogSourceTest, LoadWaitsAtMostFiveSecondsForARefresh) {
  remote = catalogText(9);
  fetchHeld = true;
  auto s = source();
  s.refresh();
  const auto started = scheduler_.now();
  const auto waiting = s.load();
  scheduler_.advance(4s);
  EXPECT_FALSE(waiting.isReady());
  fetchCompleter.complete(remote);
  EXPECT_EQ(run(waiting).revision, 9);
  // A new completer that is never completed: this refresh hangs, and the load falls back to
  // revision 9 from the first one.
  fetchCompleter = Completer<QString>();
  s.refresh();
  const auto timedOut = s.load();
  scheduler_.advance(5s);
  EXPECT_EQ(run(timedOut).revision, 9);
  // 4 s until the first fetch was answered plus the full 5 s wait of the second load.
  EXPECT_EQ(scheduler_.now() - started, 9s);
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Checks how the choice of optional routing packs and the routing mode are stored, and how the
 * cubit combines that choice with a routing catalog. Preferences write one canonical text and
 * refuse to read anything else. The cubit loads the catalog from the source, filters the stored
 * choice against it, and saves edits back through the preferences, all over an in-memory store.
 * The fixture's fields script the source, so tests can fail, hold back or replace a catalog
 * between calls.
 */
#include "client/connection/routing_catalog_cubit.h"

#include <gtest/gtest.h>

#include "client/connection/tests/connection_test_support.h"
#include "client/connection/tests/routing_catalog_test_support.h"
#include "client/platform/in_memory_preferences_store.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

const QString kSelectionKey = QString::fromLatin1(NativeRoutingPreferences::kSelectionKey);
const QString kModeKey = QString::fromLatin1(NativeRoutingPreferences::kModeKey);

class NativeRoutingPreferencesTest : public nuvrel::test::ManualTimeTest {
 protected:
  InMemoryPreferencesStore store_;
  NativeRoutingPreferences preferences_{store_};
};

TEST_F(NativeRoutingPreferencesTest, SelectionIsStoredCanonicallyAndReadStrictly) {
  // Writing sorts the ids and drops the repeated youtube, so equal selections give identical text.
  run(preferences_.writeSelection({"youtube", "github", "youtube"}));
  EXPECT_EQ(
      std::get<QString>(store_.entries().at(kSelectionKey)),
      QStringLiteral(R"({"schemaVersion":1,"selectedOptionalPackIds":["github","youtube"]})"));
  EXPECT_EQ(run(preferences_.readSelection()), (QStringList{"github", "youtube"}));

  QStringList tooMany;
  // Gives p00 to p64. The zero padding keeps the ids sorted and distinct, so their number, 65, is
  // what gets the list refused.
  for (int i = 0; i < 65; ++i) tooMany << QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'));
  // The faults in turn: wrong order, a duplicate, another schema version, an extra key, an
  // upper-case id, too many ids, and an array where an object is expected.
  const std::vector<QString> malformed = {
      R"({"schemaVersion":1,"selectedOptionalPackIds":["youtube","github"]})",
      R"({"schemaVersion":1,"selectedOptionalPackIds":["github","github"]})",
      R"({"schemaVersion":2,"selectedOptionalPackIds":[]})",
      R"({"schemaVersion":1,"selectedOptionalPackIds":[],"x":1})",
      R"({"schemaVersion":1,"selectedOptionalPackIds":["Git"]})",
      NativeRoutingPreferences::canonicalSelection(tooMany),
      "[]",
  };
  for (const QString& text : malformed) {
    store_.seed(kSelectionKey, text);
    EXPECT_THROW(run(preferences_.readSelection()), FormatError) << text.toStdString();
  }
  EXPECT_THROW(run(preferences_.writeSelection(tooMany)), ArgumentError);
  // A write that the store reports as not saved must surface as an error, not pass as success.
  store_.setWritesSaved(false);
  EXPECT_THROW(run(preferences_.writeSelection({"github"})), StateError);
}

TEST_F(NativeRoutingPreferencesTest, ReadForCatalogKeepsOnlyOptionalPacksOfTheCatalog) {
  const RoutingCatalog catalog = decodeRoutingCatalog(catalogText(2));
  // A stored choice can name packs that this catalog does not offer as optional. They are left out
  // of the result, and the read does not fail as it does for malformed text.
  store_.seed(kSelectionKey, NativeRoutingPreferences::canonicalSelection(
                                 {"github", "openai", "retired-pack", "youtube"}));
  EXPECT_EQ(run(preferences_.readForCatalog(catalog)), (QStringList{"github", "youtube"}));
}

TEST_F(NativeRoutingPreferencesTest, RoutingModeIsReadStrictly) {
  // Nothing is stored yet, so this is the default mode.
  EXPECT_EQ(run(preferences_.readRoutingMode()), TunnelRoutingMode::ai);
  run(preferences_.writeRoutingMode(TunnelRoutingMode::full));
  EXPECT_EQ(run(preferences_.readRoutingMode()), TunnelRoutingMode::full);
  // The stored word is case-sensitive. The bad value is reported and left in the store, not
  // replaced by the default.
  store_.seed(kModeKey, QStringLiteral("AI"));
  EXPECT_THROW(run(preferences_.readRoutingMode()), FormatError);
  EXPECT_EQ(std::get<QString>(store_.entries().at(kModeKey)), QStringLiteral("AI"));
}

class RoutingCatalogCubitTest : public nuvrel::test::ManualTimeTest {
 protected:
  RoutingCatalogCubitTest() {
    cubit_ = RoutingCatalogCubit::native([this] { return editable_; }, preferences_, source_);
  }

  InMemoryPreferencesStore store_;
  // Must stay below store_, which has to exist before it is passed in here.
  NativeRoutingPreferences preferences_{store_};
  QString catalog_ = catalogText(2);
  bool catalogReadable_ = true;
  // While set, a catalog read waits for the test to complete it, which holds a load in flight.
  std::optional<Completer<QString>> heldAsset_;
  bool editable_ = true;
  // Empty means that a refresh fails as if offline.
  std::optional<QString> fetched_;
  // The callbacks look at the fields when they are called, so a test can change catalog_ or
  // fetched_ between loads without building a new source.
  NativeRoutingCatalogSource source_{
      [this] {
        if (heldAsset_) return heldAsset_->future();
        return catalogReadable_ ? Future<QString>::ready(catalog_)
                                : Future<QString>::failed(StateError(QStringLiteral("gone")));
      },
      [this] {
        return fetched_ ? Future<QString>::ready(*fetched_)
                        : Future<QString>::failed(StateError(QStringLiteral("offline")));
      },
      [] { return Future<std::optional<QString>>::ready(std::nullopt); },
      [](QString) { return Future<void>::ready(); }, scheduler_};
  // Declared last, so it is destroyed before the preferences and source it was given.
  std::unique_ptr<RoutingCatalogCubit> cubit_;
};

TEST_F(RoutingCatalogCubitTest, LoadsAndKeepsThePreviousCatalogOnFailure) {
  store_.seed(kSelectionKey, NativeRoutingPreferences::canonicalSelection({"github"}));
  run(cubit_->load());
  ASSERT_TRUE(cubit_->state().catalog.has_value());
  EXPECT_EQ(cubit_->state().enabledPackIds, QStringList{"github"});
  EXPECT_TRUE(cubit_->canEdit());

  // A failed reload keeps the catalog and choice already shown, but editing is blocked and a save
  // is refused.
  catalogReadable_ = false;
  run(cubit_->load());
  EXPECT_TRUE(cubit_->state().loadFailed);
  EXPECT_EQ(cubit_->state().messageKey, QStringLiteral("catalogReadFailed"));
  EXPECT_TRUE(cubit_->state().catalog.has_value());
  EXPECT_EQ(cubit_->state().enabledPackIds, QStringList{"github"});
  EXPECT_FALSE(cubit_->canEdit());
  EXPECT_FALSE(run(cubit_->save({"youtube"})));
}

TEST_F(RoutingCatalogCubitTest, ANewerLoadSupersedesAnOlderOne) {
  heldAsset_.emplace();
  // The copy completes the same future as the held one, so the older load can still be finished
  // after heldAsset_ is reset. The reset lets the next load read catalog_ directly.
  Completer<QString> first = *heldAsset_;
  const auto stale = cubit_->load();
  EXPECT_FALSE(cubit_->canConnect());
  heldAsset_.reset();
  catalog_ = catalogText(7);
  run(cubit_->load());
  // The older load delivers revision 2 after the newer one has already set revision 7, and its
  // result must be dropped.
  first.complete(catalogText(2));
  run(stale);
  EXPECT_EQ(cubit_->state().catalog->revision, 7);
  EXPECT_TRUE(cubit_->canConnect());
}

TEST_F(RoutingCatalogCubitTest, SaveFiltersAndStores) {
  run(cubit_->load());
  // Ids that cannot be chosen are dropped without failing the save, and the rest are sorted, so
  // both the state and the store end with github and youtube.
  EXPECT_TRUE(run(cubit_->save({"openai", "unknown-pack", "youtube", "github"})));
  EXPECT_EQ(cubit_->state().enabledPackIds, (QStringList{"github", "youtube"}));
  EXPECT_EQ(cubit_->state().messageKey, QStringLiteral("savedNextConnection"));
  EXPECT_EQ(run(preferences_.readSelection()), (QStringList{"github", "youtube"}));

  editable_ = false;
  EXPECT_FALSE(run(cubit_->save({"reddit"})));
  editable_ = true;
  // When the write fails, the state keeps the last saved choice, so what is shown still agrees
  // with the store.
  store_.setWritesSaved(false);
  EXPECT_FALSE(run(cubit_->save({"reddit"})));
  EXPECT_EQ(cubit_->state().enabledPackIds, (QStringList{"github", "youtube"}));
  EXPECT_EQ(cubit_->state().messageKey, QStringLiteral("saveChoicesFailed"));
}

TEST_F(RoutingCatalogCubitTest, SaveRunsTheUpdateRecoveryHookFirst) {
  run(cubit_->load());
  std::vector<std::string> order;
  cubit_->setUpdateRecoveryCancellation([&] {
    order.push_back("hook");
    // A write count of zero inside the hook proves that it runs before the selection is stored.
    EXPECT_EQ(store_.writeCount(), 0);
    return Future<void>::ready();
  });
  EXPECT_TRUE(run(cubit_->save({"github"})));
  EXPECT_EQ(order, (std::vector<std::string>{"hook"}));
}

TEST_F(RoutingCatalogCubitTest, RefusesWhileBusy) {
  run(cubit_->load());
  // Holds the second load open. The catalog from the first load is present, but edits are refused
  // until the new one has settled.
  heldAsset_.emplace();
  const auto loading = cubit_->load();
  EXPECT_FALSE(cubit_->canEdit());
  EXPECT_FALSE(run(cubit_->save({"github"})));
  heldAsset_->complete(catalog_);
  run(loading);
}

TEST_F(RoutingCatalogCubitTest, ASelectionTooLargeToRenderIsNotStored) {
  // The catalog itself still loads with 1200 suffixes in the github pack. The limit is met when a
  // selection containing that pack is saved, and the refusal comes before any write, so the count
  // stays at zero. Choosing youtube from the same catalog works.
  catalog_ = catalogText(
      2, [](Value& d) { packOf(d, "github")->asMap().set("domainSuffixes", manySuffixes(1200)); });
  run(cubit_->load());
  EXPECT_FALSE(run(cubit_->save({"github"})));
  EXPECT_EQ(cubit_->state().messageKey, QStringLiteral("saveChoicesFailed"));
  EXPECT_TRUE(cubit_->state().enabledPackIds.isEmpty());
  EXPECT_EQ(store_.writeCount(), 0);
  EXPECT_TRUE(run(cubit_->save({"youtube"})));
}

TEST_F(RoutingCatalogCubitTest, EntriesLeaveOutGooglePartsOnlyBesideAGooglePack) {
  run(cubit_->load());
  auto ids = [&] {
    QStringList list;
    for (const auto& entry : cubit_->state().entries()) list << entry.packId;
    return list;
  };
  // These packs are in the catalog but stay hidden while the google pack is there too.
  for (const char* part :
       {"gmail", "google-account", "google-drive", "google-maps", "google-search"}) {
    EXPECT_FALSE(ids().contains(QLatin1String(part)));
  }
  EXPECT_TRUE(ids().contains(QStringLiteral("google")));
  // Removes the google pack and rebuilds packIds from the packs that remain, so that the two lists
  // in the document still agree.
  catalog_ = catalogText(3, [](Value& d) {
    auto& packs = d.asMap().find("packs")->asList();
    std::erase_if(packs, [](const Value& p) { return p.get("packId")->asString() == "google"; });
    ValueList packIds;
    for (const Value& p : packs) packIds.push_back(*p.get("packId"));
    d.asMap().set("packIds", packIds);
  });
  run(cubit_->load());
  EXPECT_TRUE(ids().contains(QStringLiteral("gmail")));
  EXPECT_EQ(ids().size(), 34);
}

TEST_F(RoutingCatalogCubitTest, SourceUpdatesAndClear) {
  store_.seed(kSelectionKey, NativeRoutingPreferences::canonicalSelection({"github"}));
  run(cubit_->load());
  fetched_ = catalogText(8);
  // No load is called here: the cubit picks up revision 8 from the source's refresh and keeps the
  // stored choice.
  run(source_.refresh());
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit_->state().catalog->revision, 8);
  EXPECT_EQ(cubit_->state().enabledPackIds, QStringList{"github"});
  // Clearing resets the state to its default but leaves the stored selection alone, so a later
  // load can read it again.
  cubit_->clear();
  EXPECT_EQ(cubit_->state(), RoutingCatalogState{});
  EXPECT_TRUE(store_.entries().contains(kSelectionKey));
}

}  // namespace
}  // namespace nuvrel::app

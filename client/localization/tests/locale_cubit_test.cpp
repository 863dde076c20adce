/*
 * Drives LocaleCubit together with LocalePreferenceStore over three kinds of backend: an in-memory
 * store, one that could not be opened, and one whose writes the test answers by hand. The tests
 * use run() to finish a future and scheduler_.runUntilIdle() to go as far as possible while a
 * write is still unanswered. record() collects the published states in states_, so their order and
 * number can be checked as well as the final state.
 */
#include "client/localization/locale_cubit.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/platform/in_memory_preferences_store.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

// Preferences whose writes the test completes by hand, to control the order of saves.
class ManualLocalePreferences final : public LocalePreferences {
 public:
  // One setString call: the value to be written and the completer that answers it.
  struct Write {
    QString value;
    Completer<bool> reply;
  };

  Future<std::optional<QString>> getString(QString) override {
    return Future<std::optional<QString>>::ready(std::nullopt);
  }
  Future<bool> setString(QString key, QString value) override {
    EXPECT_EQ(key, u"nuvrel_locale");
    // The future handed back stays open until the test completes this entry's reply.
    writes.push_back({value, {}});
    return writes.back().reply.future();
  }

  std::vector<Write> writes;
};

class LocaleCubitTest : public test::ManualTimeTest {
 protected:
  // The states arrive in states_; the one current at the call is not among them, so tests count
  // from the first change. The fixture holds the subscription.
  std::vector<LocaleState> record(LocaleCubit& cubit) {
    subscription_ = cubit.stream([this](const LocaleState& state) { states_.push_back(state); });
    return {};
  }

  std::vector<LocaleState> states_;
  Subscription subscription_;
};

TEST_F(LocaleCubitTest, RestoreTakesOnlyTheExactTags) {
  // Wrong letter case, an added region and empty text count as unknown tags. The last row has a
  // valid tag whose read fails, so the default there comes from the failure.
  const struct {
    std::optional<QString> stored;
    bool readFails;
    AppLocale expected;
  } rows[] = {
      {QStringLiteral("zh-Hans"), false, AppLocale::simplifiedChinese},
      {QStringLiteral("en"), false, AppLocale::english},
      {QStringLiteral("zh-Hant"), false, AppLocale::traditionalChinese},
      {QStringLiteral("zh-hans"), false, AppLocale::traditionalChinese},
      {QStringLiteral("en-GB"), false, AppLocale::traditionalChinese},
      {QString(), false, AppLocale::traditionalChinese},
      {std::nullopt, false, AppLocale::traditionalChinese},
      {QStringLiteral("en"), true, AppLocale::traditionalChinese},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored.value_or(QStringLiteral("<none>")).toStdString());
    auto store = std::make_shared<InMemoryPreferencesStore>();
    if (row.stored) store->seed(QStringLiteral("nuvrel_locale"), *row.stored);
    if (row.readFails) store->setFailure("preferences.unavailable");
    const LocalePreferenceStore locales(
        std::make_shared<SharedPreferencesLocalePreferences>(store));
    auto cubit = run(LocaleCubit::restore(locales));
    EXPECT_EQ(cubit->state().locale, row.expected);
    EXPECT_FALSE(cubit->state().notice);
  }
}

TEST_F(LocaleCubitTest, SavesRunInSelectionOrderAndOnlyTheNewestFailureShows) {
  auto preferences = std::make_shared<ManualLocalePreferences>();
  LocaleCubit cubit(AppLocale::traditionalChinese, LocalePreferenceStore(preferences));
  record(cubit);

  // The second choice comes before the first save is answered, so its save has to queue.
  Future<void> english = cubit.select(AppLocale::english);
  Future<void> simplified = cubit.select(AppLocale::simplifiedChinese);
  scheduler_.runUntilIdle();
  // Both selections are in effect at once; only the first save has started.
  ASSERT_EQ(states_.size(), 2u);
  EXPECT_EQ(states_[0].locale, AppLocale::english);
  EXPECT_EQ(states_[1].locale, AppLocale::simplifiedChinese);
  ASSERT_EQ(preferences->writes.size(), 1u);
  EXPECT_EQ(preferences->writes[0].value, u"en");

  preferences->writes[0].reply.complete(false);  // the overtaken save fails
  // The end of the first save also lets the second one write. The failure raises no notice because
  // selection 1 is no longer the newest of 2.
  run(english);
  ASSERT_EQ(preferences->writes.size(), 2u);
  EXPECT_EQ(preferences->writes[1].value, u"zh-Hans");
  preferences->writes[1].reply.complete(true);
  run(simplified);

  EXPECT_EQ(states_.size(), 2u);  // no notice
  EXPECT_EQ(cubit.state().locale, AppLocale::simplifiedChinese);
  EXPECT_FALSE(cubit.state().notice);
  EXPECT_EQ(cubit.selectionCount(), 2);
}

TEST_F(LocaleCubitTest, UnavailableStoreShowsTheLanguageThenTheNotice) {
  // open() fails, so create() yields the store that reads nothing and rejects writes.
  const LocalePreferenceStore store = run(LocalePreferenceStore::create(
      [] { return Future<std::shared_ptr<PreferencesStore>>::failed(StateError("closed")); }));
  auto cubit = run(LocaleCubit::restore(store));
  EXPECT_EQ(cubit->state().locale, AppLocale::traditionalChinese);
  record(*cubit);

  run(cubit->select(AppLocale::english));
  // One state for the change and one for the failed save.
  ASSERT_EQ(states_.size(), 2u);
  EXPECT_EQ(states_[0].locale, AppLocale::english);
  EXPECT_FALSE(states_[0].notice);
  EXPECT_EQ(states_[1].notice, LocaleNotice::saveFailed);

  // Reselecting the language in use keeps the notice.
  run(cubit->select(AppLocale::english));
  // select() returned before it published or saved.
  EXPECT_EQ(states_.size(), 2u);
  EXPECT_EQ(cubit->state().notice, LocaleNotice::saveFailed);

  // Choosing another language removes it at once; it comes back when that save fails too.
  run(cubit->select(AppLocale::simplifiedChinese));
  ASSERT_EQ(states_.size(), 4u);
  EXPECT_EQ(states_[2].locale, AppLocale::simplifiedChinese);
  EXPECT_FALSE(states_[2].notice);
  EXPECT_EQ(states_[3].notice, LocaleNotice::saveFailed);
  // No write got through, so the default comes back.
  EXPECT_EQ(run(store.restore()), AppLocale::traditionalChinese);
}

TEST_F(LocaleCubitTest, SaveWritesTheTagAndReportsRefusals) {
  auto memory = std::make_shared<InMemoryPreferencesStore>();
  const LocalePreferenceStore store = run(LocalePreferenceStore::create(
      [memory] { return Future<std::shared_ptr<PreferencesStore>>::ready(memory); }));
  run(store.save(AppLocale::simplifiedChinese));
  EXPECT_EQ(std::get<QString>(memory->entries().at(QStringLiteral("nuvrel_locale"))), u"zh-Hans");

  // From here writes are answered with false, which save() turns into the StateError below.
  memory->setWritesSaved(false);
  try {
    run(store.save(AppLocale::english));
    FAIL() << "expected a refusal";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), u"locale preference was not saved");
  }
  // It starts in another language than the one selected, since selecting the one in use would save
  // nothing.
  LocaleCubit cubit(AppLocale::simplifiedChinese, store);
  run(cubit.select(AppLocale::english));
  EXPECT_EQ(cubit.state().notice, LocaleNotice::saveFailed);
}

TEST_F(LocaleCubitTest, ASaveFinishingAfterTheHolderIsGoneChangesNothing) {
  auto preferences = std::make_shared<ManualLocalePreferences>();
  auto cubit =
      std::make_unique<LocaleCubit>(AppLocale::english, LocalePreferenceStore(preferences));
  Future<void> pending = cubit->select(AppLocale::simplifiedChinese);
  // Lets the save reach the store, so that writes[0] exists.
  scheduler_.runUntilIdle();
  cubit.reset();
  // A failed save would otherwise publish a notice; with the cubit gone, select() must end at its
  // token check.
  preferences->writes[0].reply.complete(false);
  run(pending);
}

}  // namespace
}  // namespace nuvrel::app

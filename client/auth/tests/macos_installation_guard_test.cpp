/*
 * Tests a guard that keeps an installation reset pending until the host confirms it, and a
 * recovery that swaps a revoked installation id for a new one. Both talk to the fake auth host
 * over a method channel; the recovery also keeps an intent, an id and a marker in preferences. A
 * table drives the cases: each arranges host answers and preferences, acts, has its error message
 * compared and then checks what is still stored. The cases share one fixture, so the loop clears
 * the preferences in between, and a queued answer should be used up by the case that queues it.
 */
#include "client/auth/macos_installation_guard.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "client/platform/in_memory_preferences_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

const QString kOldId = QStringLiteral("7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d");
const QString kNewId = QStringLiteral("9b2e6f1a-3c4d-4e5f-a6b7-c8d9e0f1a2b3");
// A well-formed marker of 64 lower-case characters. Its upper-case form serves below as a
// malformed one.
const QString kMarker = QString(64, QLatin1Char('a'));

// Built with writeJson so that a case can compare the stored text as a whole. The extra key makes
// an otherwise valid intent unacceptable.
QString intentText(const QString& previousId, const QString& marker, bool extraKey = false) {
  ValueMap map{{"previousId", previousId.toStdString()}, {"marker", marker.toStdString()}};
  if (extraKey) map.set("note", "x");
  return QString::fromStdString(writeJson(map));
}

// Drops the guard so that the result fits the Future<void> of a case. A failure of prepare passes
// through the co_await to the caller.
Future<void> prepared(MethodChannel channel) {
  Future<MacosInstallationGuard> guard = MacosInstallationGuard::prepare(std::move(channel));
  co_await guard;
}

class InstallationGuardTest : public test::ManualTimeTest {
 protected:
  MethodChannel channel() { return MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel); }
  // Sets the reply for the next call of this method only.
  void answer(const char* method, Value value) {
    host_.replyNext(method, MethodReply::success(std::move(value)));
  }
  // Gives the message of a StateError, or "none" if the future completes. Other exception types
  // are not caught and fail the test.
  template <class T>
  std::string messageOf(const Future<T>& future) {
    try {
      run(future);
    } catch (const StateError& error) {
      return error.message().toStdString();
    }
    return "none";
  }
  // Looks at the stored entries directly and not through a future. The value must be a string,
  // since std::get throws on another type.
  std::optional<QString> stored(const char* key) const {
    const auto found = preferences_.entries().find(QString::fromLatin1(key));
    if (found == preferences_.entries().end()) return std::nullopt;
    return std::get<QString>(found->second);
  }

  InProcessMessenger messenger_{scheduler_};
  test::FakeAuthHost host_{messenger_.host()};
  InMemoryPreferencesStore preferences_;
  RevokedInstallationRecovery recovery_{preferences_, channel()};
};

TEST_F(InstallationGuardTest, GuardAndRecovery) {
  using Key = RevokedInstallationRecovery;
  // act arranges the case and returns the future to be judged; verify runs after that future has
  // ended.
  struct Case {
    const char* name;
    std::function<Future<void>()> act;
    std::string message;
    std::function<void()> verify;
  };
  const std::vector<Case> cases = {
      {"null answer",
       [&] {
         // A null answer is an error and is not read as "no reset needed".
         answer("prepareMacosInstallation", Value());
         return prepared(channel());
       },
       "Installation state unavailable", [] {}},
      {"reset answered false",
       [&]() -> Future<void> {
         answer("prepareMacosInstallation", true);
         auto guard = run(MacosInstallationGuard::prepare(channel()));
         EXPECT_TRUE(guard.resetPending());
         answer("completeMacosInstallationReset", false);
         // The future is kept, not passed to run, because its failure would throw here. Running
         // the scheduler lets it fail, the flag is seen to stay set, and a second attempt with
         // true clears it. The failed future is then returned so that its message is compared.
         const Future<void> done = guard.completeReset();
         scheduler_.runUntilIdle();
         EXPECT_TRUE(guard.resetPending());
         answer("completeMacosInstallationReset", true);
         run(guard.completeReset());
         EXPECT_FALSE(guard.resetPending());
         return done;
       },
       "Installation cleanup incomplete", [] {}},
      {"third key reads as absent",
       [&] {
         // One unknown key spoils the whole intent. The request therefore writes a new one with
         // its own marker and does not reuse the seeded marker.
         preferences_.seed(Key::kIntentKey, intentText(kOldId, kMarker, true));
         preferences_.seed(Key::kInstallationIdKey, kOldId);
         return recovery_.request();
       },
       "none",
       [&] {
         const auto intent = Key::parseIntent(stored(Key::kIntentKey));
         ASSERT_TRUE(intent);
         EXPECT_EQ(intent->previousId, kOldId);
         EXPECT_NE(intent->marker, kMarker);
       }},
      {"upper-case marker reads as absent",
       [&] {
         preferences_.seed(Key::kIntentKey, intentText(kOldId, kMarker.toUpper()));
         preferences_.seed(Key::kInstallationIdKey, kOldId);
         // The seeded text would not parse, so an intent that parses afterwards must have been
         // written by this request.
         return recovery_.request();
       },
       "none", [&] { EXPECT_TRUE(Key::parseIntent(stored(Key::kIntentKey))); }},
      {"same id returned",
       [&] {
         preferences_.seed(Key::kIntentKey, intentText(kOldId, kMarker));
         // A replacement has to differ from the previous id. The answer is rejected and the intent
         // stays as it was.
         answer("replaceRevokedAppInstallation", ValueMap{{"installationId", kOldId.toStdString()},
                                                          {"marker", kMarker.toStdString()}});
         return recovery_.completeAfterSignOut();
       },
       "Installation recovery invalid",
       [&] { EXPECT_EQ(stored(Key::kIntentKey), intentText(kOldId, kMarker)); }},
      {"no installation id", [&] { return recovery_.request(); },
       "Installation identity unavailable", [&] { EXPECT_FALSE(stored(Key::kIntentKey)); }},
      {"refused preferences write keeps the intent",
       [&] {
         preferences_.seed(Key::kIntentKey, intentText(kOldId, kMarker));
         // The host has already handed out the new id when the write is refused. Keeping the
         // intent leaves the recovery pending, so it can be attempted again.
         preferences_.setWritesSaved(false);
         answer("replaceRevokedAppInstallation", ValueMap{{"installationId", kNewId.toStdString()},
                                                          {"marker", kMarker.toStdString()}});
         return recovery_.completeAfterSignOut();
       },
       "Installation recovery unavailable",
       [&] {
         EXPECT_EQ(stored(Key::kIntentKey), intentText(kOldId, kMarker));
         EXPECT_TRUE(run(recovery_.isPending()));
       }},
      {"replacement stored",
       [&] {
         preferences_.seed(Key::kIntentKey, intentText(kOldId, kMarker));
         answer("replaceRevokedAppInstallation", ValueMap{{"installationId", kNewId.toStdString()},
                                                          {"marker", kMarker.toStdString()}});
         return recovery_.completeAfterSignOut();
       },
       "none",
       [&] {
         // Success leaves the new id and the marker stored and removes the intent, so nothing is
         // pending any more.
         EXPECT_EQ(stored(Key::kInstallationIdKey), kNewId);
         EXPECT_EQ(stored(Key::kMarkerKey), kMarker);
         EXPECT_FALSE(stored(Key::kIntentKey));
         // The host is sent the previous id and marker from the intent. Whole values are compared,
         // so an added field would fail too.
         EXPECT_EQ(host_.calls().back().arguments,
                   Value(ValueMap{{"previousId", kOldId.toStdString()},
                                  {"marker", kMarker.toStdString()}}));
       }},
  };
  for (const auto& c : cases) {
    // Iterates over a copy, because remove changes the map being walked.
    for (const auto& [key, value] : std::map(preferences_.entries())) {
      preferences_.remove(key);
    }
    preferences_.setWritesSaved(true);
    EXPECT_EQ(messageOf(c.act()), c.message) << c.name;
    // Undoes a refusal set by the case before verify uses the preferences again.
    preferences_.setWritesSaved(true);
    c.verify();
  }
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Tests two preferences stores. The channel store is run first against the real plug-in, to show
 * that both sides agree on names and shapes, and then against a scripted host that gives replies
 * the plug-in should not. The in-memory store is tested alone and needs no scheduler, because its
 * futures are complete when returned.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "base/async/scheduler.h"
#include "base/user_defaults.h"
#include "client/platform/in_memory_preferences_store.h"
#include "client/platform/method_channel_preferences_store.h"
#include "embedder/preferences_store_plugin.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

// The member order matters: the scheduler comes first, since the executor scope and the messenger
// refer to it, and the store comes last because it uses the messenger.
class MethodChannelPreferencesStoreTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  InProcessMessenger messenger_{scheduler_};
  MethodChannelPreferencesStore store_{messenger_.app()};

  template <class T>
  T run(Future<T> future) {
    return test::runToCompletion(scheduler_, future);
  }
};

TEST_F(MethodChannelPreferencesStoreTest, TalksToTheHostPlugin) {
  QTemporaryDir dir;
  // The registry stays in scope for the whole test, and the defaults file lies in a temporary
  // directory that is deleted at the end.
  PluginRegistry registry(messenger_.host());
  registry.registerPlugin(PreferencesStorePlugin::kName,
                          std::make_unique<PreferencesStorePlugin>(std::make_shared<UserDefaults>(
                              dir.filePath(QStringLiteral("d.conf")))));
  const QString key = QStringLiteral("nuvrel_account_email");
  // Reading before the first write shows that an absent key is an empty optional and not a
  // failure.
  EXPECT_EQ(run(store_.getString(key)), std::nullopt);
  EXPECT_TRUE(run(store_.setString(key, QStringLiteral("a@example.com"))));
  EXPECT_EQ(run(store_.getString(key)), QStringLiteral("a@example.com"));
  const QStringList list{QStringLiteral("x")};
  EXPECT_TRUE(run(store_.setStringList(QStringLiteral("l"), list)));
  EXPECT_EQ(run(store_.getStringList(QStringLiteral("l"))), list);
  EXPECT_TRUE(run(store_.remove(key)));
  EXPECT_EQ(run(store_.getString(key)), std::nullopt);
}

TEST_F(MethodChannelPreferencesStoreTest, WrongShapedRepliesAndChannelFailuresFail) {
  test::FakeHost host(messenger_.host(), {PreferencesStorePlugin::kChannel});
  const std::string channel = PreferencesStorePlugin::kChannel;
  // setStringList is left without a script on purpose; the last two checks depend on it. The list
  // reply has one good item, so it tests the check of each item and not just that of the list.
  host.script(channel, "getString", test::ScriptedReply::success(5))
      .script(channel, "getStringList", test::ScriptedReply::success(ValueList{"a", 1}))
      .script(channel, "setString", test::ScriptedReply::success("yes"))
      .script(channel, "remove", test::ScriptedReply::error("preferences.argument_invalid"));
  // Gives the failure's code, or "none" when the future succeeds, so an unexpected success shows
  // up as a plain mismatch of text.
  const auto code = [&](auto future) {
    try {
      run(future);
    } catch (const Failure& f) {
      return f.code();
    }
    return std::string("none");
  };
  EXPECT_EQ(code(store_.getString(QStringLiteral("k"))), "preferences.response_invalid");
  EXPECT_EQ(code(store_.getStringList(QStringLiteral("k"))), "preferences.response_invalid");
  EXPECT_EQ(code(store_.setString(QStringLiteral("k"), QStringLiteral("v"))),
            "preferences.response_invalid");
  // A code sent by the host arrives unchanged and is not replaced by
  // "preferences.response_invalid".
  EXPECT_EQ(code(store_.remove(QStringLiteral("k"))), "preferences.argument_invalid");
  EXPECT_EQ(code(store_.setStringList(QStringLiteral("k"), {})), "channel.missing_handler");
  // The host records the call although it has no script for it, which lets the test see that an
  // empty list crosses the channel as a list and not as null.
  EXPECT_EQ(host.calls().back().arguments, Value(ValueMap{{"key", "k"}, {"value", ValueList{}}}));
}

TEST(InMemoryPreferencesStoreTest, RefusedWritesAndFailuresChangeNothing) {
  InMemoryPreferencesStore store;
  const QString key = QStringLiteral("nuvrel_locale");
  EXPECT_TRUE(store.setString(key, QStringLiteral("en")).result());
  store.setWritesSaved(false);
  EXPECT_FALSE(store.setString(key, QStringLiteral("zh-Hans")).result());
  EXPECT_EQ(store.getString(key).result(), QStringLiteral("en"));
  store.setFailure("preferences.unavailable");
  EXPECT_THROW(store.getString(key).result(), StateError);
  EXPECT_THROW(store.remove(key).result(), StateError);
  store.setFailure(std::nullopt);
  // Failures are switched off by now, so this error comes from asking for a list where text is
  // stored.
  EXPECT_THROW(store.getStringList(key).result(), StateError);  // holds a string
  // The three are the saved "en", the refused "zh-Hans" and the remove that failed; reads are not
  // counted.
  EXPECT_EQ(store.writeCount(), 3);
}

}  // namespace
}  // namespace nuvrel::app

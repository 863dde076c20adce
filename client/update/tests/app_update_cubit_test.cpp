/*
 * Runs AppUpdateCubit over the real channel client against a fake host, so that a test can check
 * both the resulting state and the calls that reached the channel. Replies are scripted per method
 * before the cubit is called, and the scheduler moves only when a test drives it. The cases cover
 * restore, the order of language and update calls, which errors last, and when a check is held
 * back.
 */
#include "client/update/app_update_cubit.h"

#include <gtest/gtest.h>

#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using test::ScriptedReply;
constexpr const char* kChannel = MethodChannelAppUpdatePlatform::kChannelName;

const ValueMap kAvailable{{"available", true}, {"channel", "production"}};
const ValueMap kUpToDate{{"outcome", "upToDate"}};

class AppUpdateCubitTest : public test::ManualTimeTest {
 protected:
  std::size_t sent(const char* method) const { return host_.callsTo(kChannel, method).size(); }

  // Declared first because the host, the platform and through it the cubit are built on this
  // messenger.
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {kChannel}};
  MethodChannelAppUpdatePlatform platform_{MethodChannel(messenger_.app(), kChannel)};
  AppUpdateCubit cubit_{platform_};
};

TEST_F(AppUpdateCubitTest, AStatusFailureAtRestoreLooksUnconfigured) {
  host_.script(kChannel, "readStatus", ScriptedReply::error("update.failed"));
  run(cubit_.restore());
  EXPECT_EQ(cubit_.state().status, AppUpdateStatus{});
  EXPECT_TRUE(cubit_.state().restored);
  EXPECT_EQ(cubit_.state().errorKey, QStringLiteral("secureUpdatesUnavailable"));
  EXPECT_EQ(cubit_.state().buildInfo, std::nullopt);
  // Without an available status the probe ends in the cubit, so no call reaches the host.
  run(cubit_.probeForUpdates());
  EXPECT_EQ(sent("probeForUpdates"), 0U);

  host_.script(kChannel, "readStatus", ScriptedReply::success(kAvailable));
  // A good status clears the error that the failed status read had set.
  run(cubit_.refreshStatus());
  EXPECT_EQ(cubit_.state().errorKey, std::nullopt);
  EXPECT_TRUE(cubit_.state().status.available);
}

TEST_F(AppUpdateCubitTest, OneCheckAtATimeAfterTheLanguageChain) {
  host_.script(kChannel, "readStatus", ScriptedReply::success(kAvailable));
  run(cubit_.restore());
  // Holds back the first setLocale reply, which makes it visible what has to wait for it.
  Completer<MethodReply> firstLocale;
  host_.script(kChannel, "setLocale", ScriptedReply::late(firstLocale.future()));
  host_.script(kChannel, "setLocale", ScriptedReply::success());
  host_.fallback(kChannel, "beginUpdate", ScriptedReply::success(kUpToDate));
  cubit_.synchronizeLocale(QStringLiteral("zh-Hans"));
  // Repeating the tag adds no call: the three requests here lead to two setLocale calls, one per
  // language.
  cubit_.synchronizeLocale(QStringLiteral("zh-Hans"));
  cubit_.synchronizeLocale(QStringLiteral("en"));
  const Future<void> first = cubit_.beginUpdate();
  // Made while the first is still waiting, it leads to no second beginUpdate call, yet its future
  // completes too.
  const Future<void> second = cubit_.beginUpdate();
  scheduler_.runUntilIdle();
  // Still setLocale after everything runnable has run, so the update waits for the language chain.
  EXPECT_EQ(host_.methods(kChannel).back(), "setLocale");
  firstLocale.complete(MethodReply::success(Value()));
  run(first);
  run(second);
  EXPECT_EQ(host_.methods(kChannel),
            (std::vector<std::string>{"readStatus", "readBuildInfo", "setLocale", "setLocale",
                                      "beginUpdate"}));
  // An upToDate reply without further fields decodes to a default result.
  EXPECT_EQ(cubit_.state().lastResult, AppUpdateCheckResult{});
  EXPECT_FALSE(cubit_.state().busy);
}

TEST_F(AppUpdateCubitTest, ACheckFailureIsKeptByALaterStatusRefresh) {
  host_.fallback(kChannel, "readStatus", ScriptedReply::success(kAvailable));
  run(cubit_.restore());
  host_.script(kChannel, "probeForUpdates", ScriptedReply::error("update.failed"));
  run(cubit_.probeForUpdates());
  EXPECT_EQ(cubit_.state().errorKey, QStringLiteral("updateCheckFailed"));
  // The status read succeeds here, but it removes only a status error and not the error of a
  // check.
  run(cubit_.refreshStatus());
  EXPECT_EQ(cubit_.state().errorKey, QStringLiteral("updateCheckFailed"));
}

TEST_F(AppUpdateCubitTest, SettingsEntryDoesNotProbeWhileDownloading) {
  host_.script(kChannel, "readStatus",
               ScriptedReply::success(ValueMap{{"available", true},
                                               {"channel", "production"},
                                               {"automaticUpdatesAllowed", true},
                                               {"automaticUpdatesEnabled", true},
                                               {"lifecycle", "downloading"}}));
  // There is no restore() before this, so the entry has to restore by itself. Automatic updates
  // are allowed and enabled, which leaves the running download as the reason for not probing.
  run(cubit_.checkOnSettingsEntry());
  EXPECT_EQ(sent("probeForUpdates"), 0U);
  EXPECT_TRUE(cubit_.state().restored);
}

TEST_F(AppUpdateCubitTest, AFailedFolderOpeningShowsUntilTheNextSuccess) {
  host_.script(kChannel, "openApplicationsFolder", ScriptedReply::error("x"));
  run(cubit_.openApplicationsFolder());
  // The state shows a fixed key and not the host's code.
  EXPECT_EQ(cubit_.state().applicationsFolderErrorKey,
            QStringLiteral("applicationsFolderUnavailable"));
  host_.script(kChannel, "openApplicationsFolder", ScriptedReply::success(true));
  run(cubit_.openApplicationsFolder());
  EXPECT_EQ(cubit_.state().applicationsFolderErrorKey, std::nullopt);
}

}  // namespace
}  // namespace nuvrel::app

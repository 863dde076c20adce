/*
 * Checks the channel client's decoding and its outgoing arguments against a fake host. Each case
 * scripts one reply, makes the matching call and compares the failure text, where an empty text
 * means that the reply was accepted. The texts differ by the part of the reply that was refused,
 * so a case also shows which check caught it. Calls with arguments are checked by what the host
 * recorded.
 */
#include "client/update/app_update_platform.h"

#include <gtest/gtest.h>

#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using test::ScriptedReply;
constexpr const char* kChannel = MethodChannelAppUpdatePlatform::kChannelName;

class AppUpdatePlatformTest : public test::ManualTimeTest {
 protected:
  // The failure text of a call, or "" when it succeeded.
  template <class T>
  QString failureOf(const char* method, Value reply, std::function<Future<T>()> call) {
    // Queues the reply for this one call, so the helper can be used many times within a test.
    host_.script(kChannel, method, ScriptedReply::success(std::move(reply)));
    try {
      run(call());
      return QString();
    } catch (const Failure& failure) {
      // Only a Failure is turned into text; another exception leaves the helper and fails the
      // test.
      return failure.message();
    }
  }

  QString checkFailure(Value reply) {
    return failureOf<AppUpdateCheckResult>("probeForUpdates", std::move(reply),
                                           [this] { return platform_.probeForUpdates(); });
  }

  // The host and the platform use the two ends of this messenger, so it has to be built before
  // them.
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {kChannel}};
  MethodChannelAppUpdatePlatform platform_{MethodChannel(messenger_.app(), kChannel)};
};

const QString kResult = QStringLiteral("Secure update result is unavailable.");
const QString kAutomatic = QStringLiteral("Secure automatic update status is unavailable.");
const QString kStatus = QStringLiteral("Secure update status is unavailable.");

TEST_F(AppUpdatePlatformTest, CheckRepliesHaveTheirExactShapes) {
  // A valid set: updates may be allowed without being enabled. The opposite, enabled without
  // allowed, is refused below.
  const ValueMap automatic{{"automaticUpdatesAllowed", true},
                           {"automaticUpdatesEnabled", false},
                           {"lifecycle", "downloading"}};
  // Takes the base by value, so adding entries leaves the caller's map as it was.
  auto with = [](ValueMap base, const ValueMap& extra) {
    for (const auto& entry : extra) base.set(entry.first, entry.second);
    return Value(base);
  };
  struct Case {
    Value reply;
    QString failure;
  };
  // The outcome fixes which fields must be there: upToDate refuses a version and build, while
  // updateAvailable needs both. The three automatic fields may be added to either. The reply with
  // a, b and c has four entries, as many as a valid upToDate with automatic fields, but the wrong
  // names, so it fails with the automatic text. A version with a leading space and an unknown
  // outcome are refused as well.
  const std::vector<Case> cases = {
      {ValueMap{{"outcome", "upToDate"}}, QString()},
      {with(ValueMap{{"outcome", "upToDate"}}, automatic), QString()},
      {ValueMap{{"outcome", "skipped"}, {"version", "1.2"}, {"build", "12"}}, QString()},
      {with(ValueMap{{"outcome", "updateAvailable"}, {"version", "1.2"}, {"build", "12"}},
            automatic),
       QString()},
      {ValueMap{{"outcome", "upToDate"}, {"version", "1.2"}, {"build", "12"}}, kResult},
      {ValueMap{{"outcome", "updateAvailable"}}, kResult},
      {ValueMap{{"outcome", "updateAvailable"}, {"version", " 1.2"}, {"build", "12"}}, kResult},
      {ValueMap{{"outcome", "later"}, {"version", "1.2"}, {"build", "12"}}, kResult},
      {ValueMap{{"outcome", "upToDate"}, {"a", 1}, {"b", 2}, {"c", 3}}, kAutomatic},
      {with(ValueMap{{"outcome", "upToDate"}}, ValueMap{{"automaticUpdatesAllowed", false},
                                                        {"automaticUpdatesEnabled", true},
                                                        {"lifecycle", "idle"}}),
       kAutomatic},
      {Value("upToDate"), kResult},
  };
  for (const Case& c : cases) EXPECT_EQ(checkFailure(c.reply), c.failure);

  host_.script(kChannel, "beginUpdate",
               ScriptedReply::success(
                   ValueMap{{"outcome", "remindedLater"}, {"version", "1.2"}, {"build", "12"}}));
  // The reply has no lifecycle field, so available is derived from the remindedLater outcome.
  const AppUpdateCheckResult later = run(platform_.beginUpdate());
  EXPECT_EQ(later.lifecycle, AppUpdateLifecycle::available);
  EXPECT_EQ(later.version, QStringLiteral("1.2"));
}

TEST_F(AppUpdatePlatformTest, StatusAndBuildInfoAreDecodedStrictly) {
  auto status = [this](Value reply) {
    return failureOf<AppUpdateStatus>("readStatus", std::move(reply),
                                      [this] { return platform_.readStatus(); });
  };
  EXPECT_EQ(status(ValueMap{{"available", true}, {"channel", "production"}}), QString());
  // Availability and channel must agree: an unconfigured channel cannot be available, and a
  // production channel cannot be unavailable.
  EXPECT_EQ(status(ValueMap{{"available", true}, {"channel", "unconfigured"}}), kStatus);
  EXPECT_EQ(status(ValueMap{{"available", false}, {"channel", "production"}}), kStatus);
  // Allowed and enabled fit together here, so the automatic text points to the unknown lifecycle
  // paused.
  EXPECT_EQ(status(ValueMap{{"available", true},
                            {"channel", "staging"},
                            {"automaticUpdatesAllowed", true},
                            {"automaticUpdatesEnabled", true},
                            {"lifecycle", "paused"}}),
            kAutomatic);

  auto build = [this](Value reply) {
    return failureOf<std::optional<AppBuildInfo>>("readBuildInfo", std::move(reply),
                                                  [this] { return platform_.readBuildInfo(); });
  };
  // Only the version and the source vary; the build and channel stay valid, so a failure comes
  // from one of those two.
  const auto info = [](QString version, const char* source) {
    return Value(ValueMap{{"version", version.toStdString()},
                          {"build", "122"},
                          {"channel", "production"},
                          {"installationSource", source}});
  };
  // The version limit is 128 characters: 128 nines pass and 129 fail.
  EXPECT_EQ(build(info(QString(128, QLatin1Char('9')), "mountedDiskImage")), QString());
  EXPECT_EQ(build(info(QString(129, QLatin1Char('9')), "applications")),
            QStringLiteral("Running app metadata is unavailable."));
  // Short enough, but refused for its characters.
  EXPECT_EQ(build(info(QStringLiteral("1.0$(x)"), "applications")),
            QStringLiteral("Running app metadata is unavailable."));
  // An unknown source has its own text, apart from the one for bad metadata.
  EXPECT_EQ(build(info(QStringLiteral("1.0"), "desktop")),
            QStringLiteral("Running app installation source is invalid."));
  // A host without the channel has no build information, which is not a failure.
  EXPECT_EQ(run(platform_.readBuildInfo()), std::nullopt);
}

TEST_F(AppUpdatePlatformTest, RecoveryAndLocaleCalls) {
  EXPECT_THROW(run(platform_.setLocale(QStringLiteral("zh-TW"))), ArgumentError);
  // The tag is refused before anything is sent, so the host has seen no call at all.
  EXPECT_TRUE(host_.calls().empty());
  host_.script(kChannel, "setLocale", ScriptedReply::success());
  run(platform_.setLocale(QStringLiteral("zh-Hant")));
  // The tag travels as a bare string, not inside a map.
  EXPECT_EQ(host_.calls().back().arguments, Value("zh-Hant"));

  // The accepted form has 64 lower case characters, and the same text is expected again in the
  // validation arguments.
  const std::string fingerprint(64, 'a');
  host_.script(kChannel, "consumeUpdateRecovery",
               ScriptedReply::success(ValueMap{{"fingerprint", fingerprint}, {"mode", "full"}}));
  const auto receipt = run(platform_.consumeUpdateRecovery());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->mode, TunnelRoutingMode::full);
  host_.script(
      kChannel, "consumeUpdateRecovery",
      ScriptedReply::success(ValueMap{{"fingerprint", std::string(64, 'A')}, {"mode", "ai"}}));
  // This fingerprint has the right length but upper case letters. The failure keeps a malformed
  // record apart from a missing one, which gives None in the next call.
  EXPECT_THROW(run(platform_.consumeUpdateRecovery()), StateError);
  EXPECT_EQ(run(platform_.consumeUpdateRecovery()), std::nullopt);

  host_.script(kChannel, "validateUpdateRecovery", ScriptedReply::success(true));
  EXPECT_TRUE(run(platform_.validateUpdateRecovery(*receipt, QStringLiteral("node-1"))));
  // The receipt's two fields and the node id are sent as one flat map, with the mode as its name.
  EXPECT_EQ(host_.calls().back().arguments,
            Value(ValueMap{{"fingerprint", fingerprint}, {"nodeId", "node-1"}, {"mode", "full"}}));
  host_.script(kChannel, "openApplicationsFolder", ScriptedReply::success(false));
  // The channel call itself succeeds here; the false in its reply is what makes it a failure.
  EXPECT_THROW(run(platform_.openApplicationsFolder()), StateError);
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Drives an AppUpdateController from both sides: method calls arrive over an in-process messenger,
 * and updater events are played by calling the controller's callbacks directly. A test calls
 * make() before using the controller, then call() sends a request and hands back a future that
 * stays open until a callback, a preparation answer or a timeout settles it. Preparation callbacks
 * are parked in a vector until a test answers them, and timeouts are reached by advancing a manual
 * scheduler. Recorders for the controller and its recovery part write into one shared event list,
 * so the list shows their combined order.
 */
#include "host/updates/app_update_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <vector>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "host/platform/desktop/testing/recording_system_log.h"
#include "host/platform/desktop/testing/recording_url_opener.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/updater/testing/fake_updater.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "host/updates/recovery/app_update_recovery_controller.h"
#include "host/updates/recovery/tests/memory_recovery_store.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;
using Reply = TerminationHandOff::Reply;

constexpr const char* kFeed = "https://updates.nuvrel.test/production/appcast.xml";
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The defaults 2.0 and 200 are the same pair that result() puts in its expected map, so changing
// one side means changing the other.
UpdateItem item(const char* display = "2.0", const char* build = "200") {
  UpdateItem i;
  i.displayVersion = QString::fromLatin1(display);
  i.version = QString::fromLatin1(build);
  return i;
}

// Members are built in declaration order and destroyed in reverse. The scheduler therefore
// outlives the scope bound to it and the controller that holds its address, and the vectors and
// counters outlive the callbacks that capture this. The controller and channel come last so that
// they go first.
class UpdateControllerTest : public ::testing::Test {
 protected:
  UpdateControllerTest() {
    // Version 1.0 and build 100 lie below the 2.0 and 200 of item(), so a skip recorded for that
    // item still stands against the running build.
    bundle->setInformationTable(ValueMap{{"CFBundleIdentifier", "com.nuvrel.client"},
                                         {"CFBundleShortVersionString", "1.0"},
                                         {"CFBundleVersion", "100"},
                                         {"NuvrelUpdateChannel", "production"},
                                         {"SUFeedURL", kFeed},
                                         {"SUPublicEDKey", kKey}});
    AppUpdateRecoveryController::Options recoveryOptions;
    // The intent's events go into the same list as those of the controller, which is why tests can
    // compare the whole list and not just search it.
    recoveryOptions.intent = std::make_shared<AppUpdateRecoveryIntent>(
        recoveryStore, nullptr,
        [this](const QString& reason, const auto&, const auto&) { events.push_back(reason); });
    const auto keychainStore = SystemKeychainDataStore::authStore(keychain, bundle);
    // One store fills both store arguments, so locking the single fake keychain affects both at
    // once.
    recoveryOptions.auth = std::make_shared<const AuthKeychainService>(
        keychainStore, keychainStore, AuthKeychainService::Environment{});
    recoveryOptions.record = [this](const QString& reason, const auto&, const auto&, const auto&) {
      events.push_back(reason);
    };
    recovery = AppUpdateRecoveryController::create(std::move(recoveryOptions));
  }

  // Builds the controller under test. Set startError beforehand, because the factory copies it
  // into the fake when it builds it; storedTag and recoveryAllowed are read at the time of use and
  // may change later.
  AppUpdateController& make(bool configured = true) {
    if (!configured) {
      // This table replaces the constructor's as a whole, so the channel, feed and key are gone
      // and no configuration can be formed, while version and build stay readable.
      bundle->setInformationTable(
          ValueMap{{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "100"}});
    }
    AppUpdateController::Options o;
    // The completion is kept, not answered, so a test can let the stop succeed, fail, arrive late
    // or run into the timeout.
    o.prepareInstallation = [this](AppUpdateController::Completion done) {
      prepares.push_back(std::move(done));
    };
    o.cancelInstallationPreparation = [this] { ++cancelHooks; };
    // Answers at once, unlike the preparation hook. The counter lets a test prove that a malformed
    // request was turned down before this hook was asked.
    o.observeRecoveryAllowed = [this](AppUpdateController::Completion done) {
      ++recoveryChecks;
      done(recoveryAllowed);
    };
    o.bundle = bundle;
    o.defaults = defaults;
    o.storedLanguageTag = [this] { return storedTag; };
    o.record = [this](const QString& reason, const auto&, const auto&, const auto&) {
      events.push_back(reason);
    };
    o.recovery = recovery;
    // Ownership moves to the caller through the returned pointer; the fixture keeps a plain
    // pointer to inspect counters and set flags. If the factory does not run, that pointer stays
    // null.
    o.updaterFactory = [this](UserDriver& driver, UpdaterDelegate& delegate) {
      auto fake = std::make_unique<FakeUpdater>(driver, delegate);
      fake->startError = startError;
      updater = fake.get();
      return fake;
    };
    o.systemLog = log;
    o.opener = opener;
    o.scheduler = &scheduler;
    // The mount table reader returns nothing, so a bundle outside the applications folder has
    // installation source "unknown".
    o.installation = {QStringLiteral("/Applications"), [] { return std::optional<QByteArray>(); }};
    controller = AppUpdateController::create(std::move(o));
    // The handler holds its own shared reference, so the controller lives as long as the channel
    // keeps this handler, even if the fixture's pointer is reset.
    channel.setMethodCallHandler(
        [c = controller](const MethodCall& call, MethodResult result) { c->handle(call, result); });
    return *controller;
  }

  // Sends from the app end under the channel name the controller answers on. It returns without
  // waiting, so several requests can be open together, which the busy checks depend on.
  Future<Value> call(const std::string& method, Value arguments = {}) {
    return MethodChannel(messenger.app(), AppUpdateController::kChannelName)
        .invoke(method, std::move(arguments));
  }
  // Waits for the reply, so it suits methods that answer without further steps by the test. A
  // probe would first need a cycle end that this call leaves no room to play.
  Value answer(const std::string& method, Value arguments = {}) {
    return test::runToCompletion(call(method, std::move(arguments)));
  }
  // Success becomes the text "no error", which makes a failed comparison readable. Exceptions that
  // are not a ChannelError pass through to the test.
  static std::string errorOf(const Future<Value>& future) {
    try {
      test::runToCompletion(future);
    } catch (const ChannelError& error) {
      return error.code();
    }
    return "no error";
  }
  // Lets the messenger deliver, then tells whether the reply came.
  static bool answered(const Future<Value>& future) {
    // The number of passes is bounded, so an open reply gives false and not a hang. Tests also
    // rely on this to push the request through to the controller: without the passes, a following
    // callback could run before the request had claimed the pending slot.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return future.isReady();
  }
  // Builds the expected reply of a check. Without a record the version and build keys are absent,
  // not null, as an up-to-date answer has them.
  ValueMap result(const char* outcome, bool withRecord = true, const char* lifecycle = "idle") {
    ValueMap map{{"outcome", outcome}};
    if (withRecord) {
      map.set("version", "2.0");
      map.set("build", "200");
    }
    map.set("automaticUpdatesAllowed", false);
    map.set("automaticUpdatesEnabled", false);
    map.set("lifecycle", lifecycle);
    return map;
  }

  ManualScheduler scheduler;
  ExecutorScope scope{scheduler};
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.conf")));
  std::shared_ptr<FixedBundleInfoSource> bundle = std::make_shared<FixedBundleInfoSource>(
      BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0"), QStringLiteral("100"),
                 dir.path()});
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<MemoryRecoveryStore> recoveryStore = std::make_shared<MemoryRecoveryStore>();
  std::shared_ptr<AppUpdateRecoveryController> recovery;
  std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
  std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
  // Empty means that no start error is handed to the fake updater.
  std::optional<int> startError;
  std::optional<QString> storedTag;
  bool recoveryAllowed = true;
  int recoveryChecks = 0;
  int cancelHooks = 0;
  // Answered entries are not removed, so attempt n stays at index n-1 and an old attempt can still
  // be answered after it was given up.
  std::vector<AppUpdateController::Completion> prepares;
  std::vector<QString> events;
  // Not owned; usable only while the controller keeps the updater that the factory returned.
  FakeUpdater* updater = nullptr;
  InProcessMessenger messenger;
  MethodChannel channel{messenger.host(), AppUpdateController::kChannelName};
  std::shared_ptr<AppUpdateController> controller;
};

// Without a configuration the controller still records its start and answers status and build
// info; only the checks are refused.
TEST_F(UpdateControllerTest, AnUnconfiguredBuildStartsWithoutAnUpdater) {
  make(false);
  EXPECT_EQ(events, std::vector<QString>{QStringLiteral("appStarted")});
  EXPECT_EQ(controller->updaterController(), nullptr);
  // The stray argument map is tolerated here, whereas probeForUpdates and readBuildInfo refuse
  // even an empty one.
  EXPECT_EQ(answer("readStatus", ValueMap{{"x", 1}}),
            Value(ValueMap{{"available", false},
                           {"channel", "unconfigured"},
                           {"automaticUpdatesAllowed", false},
                           {"automaticUpdatesEnabled", false},
                           {"lifecycle", "idle"}}));
  for (const char* method : {"checkForUpdates", "probeForUpdates", "beginUpdate"})
    EXPECT_EQ(errorOf(call(method)), "update.unavailable") << method;
  EXPECT_EQ(answer("readBuildInfo"), Value(ValueMap{{"version", "1.0"},
                                                    {"build", "100"},
                                                    {"channel", "unconfigured"},
                                                    {"installationSource", "unknown"}}));
}

// A start error leaves the updater in place, so status still says available. Checks must fail
// immediately, because no update cycle will run to settle a parked reply.
TEST_F(UpdateControllerTest, AFailedStartIsLoggedAndChecksFailInsteadOfWaiting) {
  startError = 7;
  make();
  EXPECT_EQ(log->lines(),
            std::vector<QString>{QStringLiteral("Nuvrel updater could not start (7).")});
  EXPECT_EQ(answer("readStatus").asMap().at("available"), Value(true));
  EXPECT_EQ(errorOf(call("probeForUpdates")), "update.check_failed");
  EXPECT_EQ(errorOf(call("beginUpdate")), "update.check_failed");
  // Neither failed call may leave the pending slot taken, or later calls would be reported as
  // busy.
  EXPECT_FALSE(controller->hasPendingResult());
}

// Follows one probe from request to reply and then the separate conditions that make a new request
// busy.
TEST_F(UpdateControllerTest, AProbeAnswersAtTheEndOfTheCycle) {
  make();
  EXPECT_EQ(events, std::vector<QString>{QStringLiteral("appStarted")});
  const Future<Value> probe = call("probeForUpdates");
  ASSERT_FALSE(answered(probe));
  EXPECT_EQ(updater->informationChecks, 1);
  // There is one slot for a pending result, shared by probes and interactive checks, so either
  // kind is refused while the first probe is open.
  EXPECT_EQ(errorOf(call("probeForUpdates")), "update.busy");
  EXPECT_EQ(errorOf(call("beginUpdate")), "update.busy");
  // This method takes no slot: it passes the request to the updater and answers null straight
  // away, even with a probe open and with unexpected arguments.
  EXPECT_EQ(answer("checkForUpdates", ValueMap{{"ignored", true}}), Value());
  EXPECT_EQ(updater->userChecks, 1);
  // Finding an update only notes it. The reply waits for the cycle end, where an error could still
  // turn the outcome into a failure.
  controller->didFindValidUpdate(item());
  EXPECT_FALSE(answered(probe));
  controller->didFinishUpdateCycle(UpdateCheck::kUpdateInformation, std::nullopt);
  EXPECT_EQ(test::runToCompletion(probe), Value(result("updateAvailable", true, "available")));
  // Once only: a second cycle end answers nothing.
  controller->didFinishUpdateCycle(UpdateCheck::kUpdateInformation, std::nullopt);
  // The slot is free again here, so the refusal comes from the updater's own session. The next
  // case clears that flag and has the updater disallow checks, with the same error code.
  updater->inProgress = true;
  EXPECT_EQ(errorOf(call("probeForUpdates")), "update.busy");
  updater->inProgress = false;
  updater->canCheck = false;
  EXPECT_EQ(errorOf(call("beginUpdate")), "update.busy");
}

TEST_F(UpdateControllerTest, NoUpdateAnswersUpToDateOrTheStandingSkip) {
  make();
  Future<Value> probe = call("probeForUpdates");
  ASSERT_FALSE(answered(probe));
  // The cycle then ends with an error whose code is kNoUpdate. That one counts as a normal
  // outcome, so the reply is "upToDate" and carries no version or build.
  controller->didNotFindUpdate(UpdaterError{});
  controller->didFinishUpdateCycle(
      UpdateCheck::kUpdateInformation,
      UpdaterError{QLatin1String(UpdaterError::kDomain), UpdaterError::kNoUpdate, {}});
  EXPECT_EQ(test::runToCompletion(probe), Value(result("upToDate", false)));

  // Writes through a second store on the same defaults and channel, so the controller finds the
  // skip as if it had been made earlier. Build 200 is ahead of the running 100, so the record
  // stands and its version and build appear in the reply.
  SkippedUpdateStore(defaults, QStringLiteral("production"))
      .record(ValueMap{{"version", "2.0"}, {"build", "200"}});
  probe = call("probeForUpdates");
  ASSERT_FALSE(answered(probe));
  controller->didFinishUpdateCycle(UpdateCheck::kUpdateInformation, std::nullopt);
  EXPECT_EQ(test::runToCompletion(probe), Value(result("skipped")));

  probe = call("probeForUpdates");
  ASSERT_FALSE(answered(probe));
  // The skip record is still there, but a real error takes precedence over it and the check fails.
  controller->didFinishUpdateCycle(
      UpdateCheck::kUpdateInformation,
      UpdaterError{QLatin1String(UpdaterError::kDomain), UpdaterError::kInvalidFeed, {}});
  EXPECT_EQ(errorOf(probe), "update.check_failed");
}

// An interactive check is answered by the user's choice, not by the cycle end as a probe is. The
// rows run on one controller, so each must leave the slot free for the next beginUpdate.
TEST_F(UpdateControllerTest, ChoicesAnswerTheInteractiveCheck) {
  make();
  struct Case {
    UpdaterChoice choice;
    UpdateStage stage;
    const char* outcome;
    const char* lifecycle;
  };
  // The choice fixes the outcome, while choice and stage together fix the lifecycle. Dismissing
  // gives "available" before the download and "readyToInstall" after it; installing gives
  // "downloading" or, when already at the installing stage, "readyToInstall".
  for (const Case& c : {
           Case{UpdaterChoice::kSkip, UpdateStage::kNotDownloaded, "skipped", "idle"},
           Case{UpdaterChoice::kDismiss, UpdateStage::kNotDownloaded, "remindedLater", "available"},
           Case{UpdaterChoice::kDismiss, UpdateStage::kDownloaded, "remindedLater",
                "readyToInstall"},
           Case{UpdaterChoice::kInstall, UpdateStage::kNotDownloaded, "updateAvailable",
                "downloading"},
           Case{UpdaterChoice::kInstall, UpdateStage::kInstalling, "updateAvailable",
                "readyToInstall"},
       }) {
    const Future<Value> begin = call("beginUpdate");
    ASSERT_FALSE(answered(begin));
    controller->didFindValidUpdate(item());
    EXPECT_FALSE(answered(begin));
    controller->userDidMakeChoice(c.choice, item(), c.stage);
    EXPECT_EQ(test::runToCompletion(begin), Value(result(c.outcome, true, c.lifecycle)))
        << c.outcome;
    // A late cycle end after the answer changes nothing further.
    controller->didFinishUpdateCycle(UpdateCheck::kUpdates, std::nullopt);
  }
  EXPECT_TRUE(controller->immediateUpdateChosen());

  const Future<Value> recheck = call("recheckSkippedVersion");
  ASSERT_FALSE(answered(recheck));
  // The number 9 stands for a choice the controller does not know. The caller gets an error and is
  // not left waiting.
  controller->userDidMakeChoice(static_cast<UpdaterChoice>(9), item(), UpdateStage::kNotDownloaded);
  EXPECT_EQ(errorOf(recheck), "update.choice_unknown");
}

// The stored key ends in the channel name, so a skip belongs to one channel.
TEST_F(UpdateControllerTest, SkipIsStoredAndTheNextOfferRetiresIt) {
  make();
  const Future<Value> begin = call("beginUpdate");
  ASSERT_FALSE(answered(begin));
  controller->userDidMakeChoice(UpdaterChoice::kSkip, item(), UpdateStage::kNotDownloaded);
  test::runToCompletion(begin);
  EXPECT_EQ(defaults->value(QStringLiteral("NuvrelSkippedUpdateBuild.production")).toString(),
            QStringLiteral("200"));
  // Build 300 is not the skipped 200, so the offer itself removes the record, before any choice is
  // made.
  controller->didFindValidUpdate(item("3.0", "300"));
  EXPECT_FALSE(defaults->contains(QStringLiteral("NuvrelSkippedUpdateBuild.production")));
}

// A relaunch is held back while the preparation runs, and the updater's continuation is called
// exactly once when it succeeds.
TEST_F(UpdateControllerTest, APostponedRelaunchWaitsForTheTunnelStop) {
  make();
  int resumes = 0;
  bool completionSawHeld = false;
  // Choosing install records "updateChosen" here; the count at the end shows that the relaunch
  // does not record it a second time.
  controller->userDidMakeChoice(UpdaterChoice::kInstall, item(), UpdateStage::kNotDownloaded);
  EXPECT_TRUE(controller->shouldPostponeRelaunch(item(), [&] {
    ++resumes;
    // Read from inside the continuation: the controller must have let go of the held installation
    // before calling it, so code that looks at or re-enters the controller from there sees a
    // finished state.
    completionSawHeld = !controller->pendingInstallation();
  }));
  EXPECT_TRUE(controller->preparingInstallation());
  int dropped = 0;
  // A second request during preparation is also postponed, but its continuation is discarded and
  // no second preparation starts; the first one keeps its place.
  EXPECT_TRUE(controller->shouldPostponeRelaunch(item(), [&] { ++dropped; }));
  ASSERT_EQ(prepares.size(), 1u);
  // Five seconds stay inside the limit that the 30-second advances in other tests run past.
  scheduler.advance(5s);
  prepares[0](true);
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(completionSawHeld);
  EXPECT_EQ(dropped, 0);
  EXPECT_FALSE(controller->preparingInstallation());
  // Passes the limit after a successful answer, to show that the old timer has no further effect.
  scheduler.advance(30s);
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("updateChosen")), 1);
}

// A timeout ends the attempt but keeps the updater's continuation, so beginUpdate can try the same
// installation again without a new check.
TEST_F(UpdateControllerTest, AHeldInstallationIsRetriedByBeginUpdate) {
  make();
  int resumes = 0;
  controller->shouldPostponeRelaunch(item(), [&] { ++resumes; });
  // While the first attempt is still running there is nothing to retry, so the request is refused.
  EXPECT_EQ(errorOf(call("beginUpdate")), "update.busy");
  scheduler.advance(30s);
  EXPECT_FALSE(controller->preparingInstallation());
  EXPECT_TRUE(controller->pendingInstallation());
  EXPECT_EQ(cancelHooks, 1);

  // With an installation held, beginUpdate starts a second preparation, and its reply follows that
  // preparation's answer.
  Future<Value> retry = call("beginUpdate");
  ASSERT_FALSE(answered(retry));
  ASSERT_EQ(prepares.size(), 2u);
  // A refusal fails this call but keeps the installation held, which the next retry depends on.
  prepares[1](false);
  EXPECT_EQ(errorOf(retry), "update.preparation_failed");

  retry = call("beginUpdate");
  ASSERT_FALSE(answered(retry));
  prepares.at(2)(true);
  EXPECT_EQ(test::runToCompletion(retry).asMap().at("outcome"), Value("updateAvailable"));
  // The continuation from the very first postponement is the one that finally runs, after a
  // timeout and a failed retry.
  EXPECT_EQ(resumes, 1);
}

// Skipping drops the held continuation and calls the cancel hook. The first attempt's success then
// arrives too late and finds nothing to resume.
TEST_F(UpdateControllerTest, ASkipAtTheReadyPromptMakesTheLateAnswerInert) {
  make();
  int resumes = 0;
  controller->shouldPostponeRelaunch(item(), [&] { ++resumes; });
  controller->handleReadyChoice(UpdaterChoice::kSkip);
  EXPECT_FALSE(controller->pendingInstallation());
  EXPECT_EQ(cancelHooks, 1);
  prepares.at(0)(true);
  EXPECT_EQ(resumes, 0);
  EXPECT_EQ(controller->updateLifecycle(), NuvrelUpdateLifecycle::kIdle);
}

// The steps share one controller and build on each other's state, so their order matters: nothing
// held, preparation running, deferred with success, deferred with timeout, and a failing recovery
// store.
TEST_F(UpdateControllerTest, QuitTable) {
  make();
  std::vector<Reply> replies;
  const auto quit = [&] {
    controller->prepareForTermination([&](Reply r) { replies.push_back(r); });
  };
  quit();
  EXPECT_EQ(replies, std::vector<Reply>{Reply::kTerminate});

  // A preparation for a relaunch is under way, so the quit is refused at once and does not wait
  // for it.
  controller->shouldPostponeRelaunch(item(), [] {});
  replies.clear();
  quit();
  EXPECT_EQ(replies, std::vector<Reply>{Reply::kCancel});
  // Turns the held installation into one that runs on quit: pending becomes false and deferred
  // true.
  controller->willInstallOnQuit(item(), [] {});
  EXPECT_TRUE(controller->hasDeferredInstallation());
  EXPECT_FALSE(controller->pendingInstallation());

  // Deferred: the tunnel stops in time.
  replies.clear();
  // With a deferred installation the quit starts a preparation and gives no reply until it is
  // answered.
  quit();
  EXPECT_TRUE(replies.empty());
  scheduler.advance(3s);
  prepares.back()(true);
  EXPECT_EQ(replies, std::vector<Reply>{Reply::kTerminate});

  // Deferred again; the stop times out, the quit is refused, and a later quit tries again.
  controller->didExtractUpdate(item());
  replies.clear();
  quit();
  scheduler.advance(30s);
  EXPECT_EQ(replies, std::vector<Reply>{Reply::kCancel});
  EXPECT_TRUE(controller->hasDeferredInstallation());
  // The timed-out attempt was used up, so the later quit must add one more entry. The replies are
  // not cleared in between, which is why both appear in the final comparison.
  const std::size_t before = prepares.size();
  quit();
  EXPECT_EQ(prepares.size(), before + 1);
  prepares.back()(true);
  EXPECT_EQ(replies, (std::vector<Reply>{Reply::kCancel, Reply::kTerminate}));

  // A recovery record that cannot be deleted keeps the application open.
  controller->didExtractUpdate(item());
  recoveryStore->failRemoves = true;
  replies.clear();
  quit();
  // The refusal comes without a preparation answer or any advance of the clock, and the
  // installation stays deferred.
  EXPECT_EQ(replies, std::vector<Reply>{Reply::kCancel});
  EXPECT_TRUE(controller->hasDeferredInstallation());
}

// Malformed requests come first, then well-formed ones whose replies depend on the opener, the
// recovery hook and the keychain.
TEST_F(UpdateControllerTest, ArgumentRules) {
  make();
  struct Case {
    const char* method;
    Value arguments;
    const char* error;
  };
  const std::string fp(64, 'a');
  const char* node = "abababab-cdcd-4efe-8f0f-010101010101";
  // This local helper hides the fixture member of the same name for the rest of the test.
  const auto recovery = [&](std::string f, std::string n, std::string m) {
    return Value(ValueMap{{"fingerprint", f}, {"nodeId", n}, {"mode", m}});
  };
  // Methods without parameters refuse even an empty map. Recovery requests need exactly three
  // string entries: 63 characters of fingerprint, an upper-case node id, an unknown mode, a
  // numeric mode or an extra key each spoil an otherwise good one. The language tag must match in
  // case and may not be wrapped in a list. The error prefix depends on the method's family.
  for (const Case& c : {
           Case{"consumeUpdateRecovery", ValueMap{}, "update.invalid_request"},
           Case{"cancelUpdateRecovery", 1, "update.invalid_request"},
           Case{"setLocale", "zh-hant", "update.invalid_request"},
           Case{"setLocale", ValueList{Value("en")}, "update.invalid_request"},
           Case{"setLocale", Value(), "update.invalid_request"},
           Case{"readBuildInfo", ValueMap{}, "app.build_info_invalid_request"},
           Case{"openApplicationsFolder", false, "app.build_info_invalid_request"},
           Case{"probeForUpdates", ValueMap{}, "update.invalid_request"},
           Case{"beginUpdate", "x", "update.invalid_request"},
           Case{"validateUpdateRecovery",
                recovery(fp, "ABABABAB-CDCD-4EFE-8F0F-010101010101", "ai"),
                "update.invalid_request"},
           Case{"validateUpdateRecovery", recovery(fp.substr(1), node, "ai"),
                "update.invalid_request"},
           Case{"validateUpdateRecovery", recovery(fp, node, "vpn"), "update.invalid_request"},
           Case{"validateUpdateRecovery",
                Value(ValueMap{{"fingerprint", fp}, {"nodeId", node}, {"mode", "ai"}, {"x", "y"}}),
                "update.invalid_request"},
           Case{"validateUpdateRecovery",
                Value(ValueMap{{"fingerprint", fp}, {"nodeId", node}, {"mode", 1}}),
                "update.invalid_request"},
       }) {
    EXPECT_EQ(errorOf(call(c.method, c.arguments)), c.error) << c.method;
  }
  // The shape is checked before the recovery hook is asked, so none of the rows above reached it.
  EXPECT_EQ(recoveryChecks, 0);
  // An unknown method surfaces as a missing handler, which is a different exception from a refused
  // request.
  EXPECT_THROW(answer("install"), MissingHandlerError);

  EXPECT_EQ(answer("setLocale", "zh-Hans"), Value());
  EXPECT_EQ(controller->dialogLanguageTag(), QStringLiteral("zh-Hans"));
  EXPECT_EQ(answer("consumeUpdateRecovery"), Value());
  EXPECT_EQ(answer("cancelUpdateRecovery"), Value());
  EXPECT_EQ(answer("openApplicationsFolder"), Value(true));
  EXPECT_EQ(opener->opened().back(), QUrl(QStringLiteral("file:///Applications")));
  // The folder is the same, but a refusal by the opener becomes an error and not a false reply.
  opener->setAnswer(false);
  EXPECT_EQ(errorOf(call("openApplicationsFolder")), "app.install_location_unavailable");

  // A refusal by the hook is an ordinary false. The next valid request gets past the hook and
  // fails on the comparison, so the hook has been asked twice.
  recoveryAllowed = false;
  EXPECT_EQ(answer("validateUpdateRecovery", recovery(fp, node, "ai")), Value(false));
  recoveryAllowed = true;
  // No session: no fingerprint, so no match.
  EXPECT_EQ(answer("validateUpdateRecovery", recovery(fp, node, "full")), Value(false));
  EXPECT_EQ(recoveryChecks, 2);
  // A keychain that cannot be read is kept apart from a mismatch: the same kind of request now
  // fails with an error where it gave false before.
  keychain->setLocked(true);
  EXPECT_EQ(errorOf(call("validateUpdateRecovery", recovery(fp, node, "ai"))),
            "update.recovery_unavailable");
  EXPECT_EQ(errorOf(call("consumeUpdateRecovery")), "update.recovery_unavailable");
  // The answer names a keychain that cannot be opened, so the client does not blame the restore.
  try {
    // Calls again because errorOf() keeps only the code and this check needs the details.
    test::runToCompletion(call("consumeUpdateRecovery"));
    ADD_FAILURE() << "no error";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.details(), Value(ValueMap{{"cause", "keychainUnavailable"}}));
  }
}

// Two language sources are kept apart: the stored tag picks the text added to the release notes,
// and setLocale picks the dialog language. With "en" stored and "zh-Hans" set, the notes get the
// English addition after a blank line.
TEST_F(UpdateControllerTest, ReleaseNotesFollowTheStoredTagOnly) {
  make();
  storedTag = QStringLiteral("en");
  answer("setLocale", "zh-Hans");
  EXPECT_TRUE(controller->releaseNotesText(QStringLiteral("Fixes"), item())
                  .startsWith(QStringLiteral("Fixes\n\nUpdating may briefly")));
  EXPECT_EQ(controller->dialogLanguageTag(), QStringLiteral("zh-Hans"));
}

}  // namespace
}  // namespace nuvrel::host

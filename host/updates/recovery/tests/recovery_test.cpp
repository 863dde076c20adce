/*
 * Exercises the recovery record at two levels. The first fixture drives the intent over an
 * in-memory store, with a settable clock and a list of observed events, and covers validation,
 * expiry, check order and transitions. The second runs the controller over a fake keychain and
 * journal files, and covers the fingerprint, arming, a whole update across two controllers, and
 * failures at relaunch. Most tests compare the complete event list, so an extra, missing or
 * reordered event fails them too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "host/secure_storage/tests/native_journal_fixture.h"
#include "host/updates/recovery/app_update_recovery_controller.h"
#include "host/updates/recovery/app_update_recovery_intent.h"
#include "host/updates/recovery/tests/memory_recovery_store.h"

namespace nuvrel::host {
namespace {

using testing::kNode;
using Phase = AppUpdateRecoveryIntent::Phase;

constexpr const char* kBoot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kArmedOperation = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";

// One reported outcome. The intent's observer passes no code, so the fixtures fill in "ok" for its
// events.
struct Event {
  QString reason;
  std::optional<QString> source;
  std::optional<QString> target;
  QString code;
  friend bool operator==(const Event&, const Event&) = default;
};

// Lets a failed comparison print events readably, for example updateArmed(41,42,ok), with "-" for
// a missing build.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.reason.toStdString() << "(" << e.source.value_or("-").toStdString() << ","
             << e.target.value_or("-").toStdString() << "," << e.code.toStdString() << ")";
}

Event ok(const char* reason, std::optional<QString> source = std::nullopt,
         std::optional<QString> target = std::nullopt) {
  return {QString::fromLatin1(reason), std::move(source), std::move(target), QStringLiteral("ok")};
}

// Satisfies every rule of the stored form: builds 41 to 42 ascend, and 1000 to 1900 is exactly the
// 900 s window. The intent fixture's clock of 1100 lies inside it.
AppUpdateRecoveryIntent::Record validRecord(Phase phase = Phase::kRelaunch) {
  AppUpdateRecoveryIntent::Record record;
  record.operation = QLatin1String(kArmedOperation);
  record.sourceBuild = QStringLiteral("41");
  record.targetBuild = QStringLiteral("42");
  record.bootSession = QLatin1String(kBoot);
  record.context = {QString(64, u'a'), QStringLiteral("ai")};
  record.createdAt = 1000;
  record.expiresAt = 1900;
  record.phase = phase;
  return record;
}

Bytes recordBytes(const Value& value) {
  const std::string text = writeJson(value);
  return Bytes(text.begin(), text.end());
}

// Encodes and parses back, which gives the tests a JSON value whose fields can be replaced with
// ones a Record could not hold or would not pass.
Value recordValue(const AppUpdateRecoveryIntent::Record& record) {
  const Bytes bytes = record.encode();
  return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Works on a copy, so one good value can serve as the base of many broken ones.
Value with(Value value, const char* key, Value entry) {
  ValueMap map = value.asMap();
  map.set(key, std::move(entry));
  return Value(std::move(map));
}

class RecoveryIntentTest : public ::testing::Test {
 protected:
  RecoveryIntentTest()
      : store(std::make_shared<MemoryRecoveryStore>()),
        intent(
            store, [this] { return now; },
            [this](const QString& reason, const auto& source, const auto& target) {
              events.push_back({reason, source, target, QStringLiteral("ok")});
            }) {}

  // Declared before the intent, because members are initialised in declaration order and the
  // intent's constructor is given this pointer.
  std::shared_ptr<MemoryRecoveryStore> store;
  double now = 1100;
  std::vector<Event> events;
  AppUpdateRecoveryIntent intent;
};

TEST_F(RecoveryIntentTest, InvalidStoredRecordsAreDeletedAsPhaseMismatch) {
  const Value good = recordValue(validRecord());
  ValueMap padded = good.asMap();
  std::string filler(4096, 'x');
  // The 13 bytes are what the extra entry costs besides its text: a comma, nine for the quoted
  // key, a colon and two quotes. The result is one byte over the 4096 limit.
  padded.set("ignored", filler.substr(0, 4097 - recordBytes(good).size() - 13));
  const Bytes long4097 = recordBytes(Value(padded));
  // Guards the arithmetic above; a shorter record would be accepted, since unknown keys are
  // ignored, and the size case would prove nothing.
  ASSERT_EQ(long4097.size(), 4097u);

  // Each entry breaks the form in one respect, several of them just past a limit:
  // 18446744073709551616 is one more than 64 bits hold, and builds 42 and 42 are equal, not
  // ascending.
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"4097 bytes", long4097},
      {"version 2", recordBytes(with(good, "version", 2))},
      {"upper-case operation",
       recordBytes(with(good, "operation", "5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A"))},
      {"899.5 s window", recordBytes(with(good, "expiresAt", 1899.5))},
      {"leading-zero build", recordBytes(with(good, "sourceBuild", "041"))},
      {"build above u64",
       recordBytes(with(with(good, "sourceBuild", "1"), "targetBuild", "18446744073709551616"))},
      {"builds not ascending", recordBytes(with(good, "sourceBuild", "42"))},
      {"mode",
       recordBytes(with(good, "context",
                        Value(ValueMap{{"fingerprint", std::string(64, 'a')}, {"mode", "vpn"}})))},
      {"not json", Bytes{'{', 'x'}},
  };
  for (const auto& [name, bytes] : cases) {
    store->bytes = bytes;
    events.clear();
    // Operation and phase both match the good record, so a false result has to come from the
    // loading step.
    EXPECT_FALSE(
        intent.transition(QLatin1String(kArmedOperation), Phase::kRelaunch, Phase::kRelaunch))
        << name;
    EXPECT_FALSE(store->bytes.has_value()) << name;
    EXPECT_EQ(events, std::vector<Event>{ok("recoveryPhaseMismatch")}) << name;
  }
  // Unknown keys are ignored, and the largest build number is one.
  ValueMap extra = with(with(good, "targetBuild", "18446744073709551615"), "future", true).asMap();
  store->bytes = recordBytes(Value(extra));
  events.clear();
  // The record is written back from its decoded fields, so the unknown key is accepted here but
  // does not survive the rewrite.
  EXPECT_TRUE(
      intent.transition(QLatin1String(kArmedOperation), Phase::kRelaunch, Phase::kRelaunch));
}

TEST_F(RecoveryIntentTest, TheWindowEndsAtExpiresAt) {
  store->bytes = validRecord().encode();
  // Exactly expiresAt, the first moment that no longer counts as inside the window.
  now = 1900;
  EXPECT_EQ(intent.consume("42", kBoot, validRecord().context), std::nullopt);
  EXPECT_EQ(events, std::vector<Event>{ok("recoveryExpired", "41", "42")});
  EXPECT_FALSE(store->bytes);
}

TEST_F(RecoveryIntentTest, ConsumeChecksPhaseThenBuildThenBootThenContext) {
  struct Case {
    const char* name;
    Phase phase;
    const char* build;
    const char* boot;
    const char* mode;
    const char* reason;
  };
  const char* otherBoot = "ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Some cases are wrong in two ways to pin the order: "build and boot" must report the build, and
  // "boot" also carries another mode but must report the boot session.
  for (const Case& c : {
           Case{"installed", Phase::kInstalled, "42", kBoot, "ai", "recoveryPhaseMismatch"},
           Case{"build and boot", Phase::kRelaunch, "43", otherBoot, "ai", "recoveryBuildMismatch"},
           Case{"boot", Phase::kRelaunch, "42", otherBoot, "full", "recoveryBootMismatch"},
           Case{"context", Phase::kRelaunch, "42", kBoot, "full", "recoveryContextMismatch"},
           Case{"all right", Phase::kRelaunch, "42", kBoot, "ai", "recoveryConsumed"},
       }) {
    store->bytes = validRecord(c.phase).encode();
    events.clear();
    const auto result =
        intent.consume(c.build, c.boot, {QString(64, u'a'), QString::fromLatin1(c.mode)});
    EXPECT_EQ(result.has_value(), std::string(c.reason) == "recoveryConsumed") << c.name;
    EXPECT_EQ(events, std::vector<Event>{ok(c.reason, "41", "42")}) << c.name;
    EXPECT_FALSE(store->bytes) << c.name;
  }
  // The last case consumed its record, so a second attempt finds an empty store rather than a
  // mismatch.
  events.clear();
  EXPECT_EQ(intent.consume("42", kBoot, validRecord().context), std::nullopt);
  EXPECT_EQ(events, std::vector<Event>{ok("recoveryMissing")});
}

TEST_F(RecoveryIntentTest, TransitionOfAForeignOperationChangesNothing) {
  store->bytes = validRecord(Phase::kArmed).encode();
  const Bytes before = *store->bytes;
  // The phase is right and only the operation differs; the next call turns that round, so each
  // condition is shown to refuse by itself.
  EXPECT_FALSE(intent.transition(QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                 Phase::kArmed, Phase::kInstalled));
  EXPECT_FALSE(
      intent.transition(QLatin1String(kArmedOperation), Phase::kInstalled, Phase::kRelaunch));
  EXPECT_EQ(store->bytes, before);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(intent.transition(QLatin1String(kArmedOperation), Phase::kArmed, Phase::kInstalled));
  EXPECT_EQ(events, std::vector<Event>{ok("updateInstalled", "41", "42")});
  EXPECT_EQ(AppUpdateRecoveryIntent::Record::decode(*store->bytes)->phase, Phase::kInstalled);
}

// The controller over the real keychain item and journal files, signed in with an opaque
// session and a ready install record.
class RecoveryControllerTest : public testing::NativeJournalTest {
 protected:
  // Stores the install record that the controller needs for a context; without ready material,
  // arming would be ineligible.
  RecoveryControllerTest() {
    StoredNativeInstallRecord install;
    install.intent = testing::installIntent();
    install.materialReference = testing::referenceOf(install.intent.operationId, 1, "{}");
    install.materialReady = true;
    NativeConnectionJournalFiles(*journalStore).writeInstallRecord(install);
    // The deleter does nothing because the fixture keeps ownership of the service; this pointer
    // only lends it to the controllers.
    authService = std::shared_ptr<const AuthKeychainService>(auth.get(), [](auto*) {});
  }

  // Each call builds a new controller and intent over the same keychain, so two of them can stand
  // for the old process and the relaunched one. Both callbacks append to one list, which keeps
  // their events in a single order. The build text is captured as a pointer and must outlive the
  // controller, as a literal does.
  std::shared_ptr<AppUpdateRecoveryController> makeController(const char* build) {
    auto recordingIntent = std::make_shared<AppUpdateRecoveryIntent>(
        std::make_shared<KeychainAppUpdateRecoveryStore>(store), [this] { return now; },
        [this](const QString& reason, const auto& source, const auto& target) {
          events.push_back({reason, source, target, QStringLiteral("ok")});
        });
    AppUpdateRecoveryController::Options options;
    options.intent = recordingIntent;
    options.auth = authService;
    options.record = [this](const QString& reason, const auto& source, const auto& target,
                            const QString& code) {
      events.push_back({reason, source, target, code});
    };
    options.currentBuild = [build] { return std::optional<QString>(QString::fromLatin1(build)); };
    options.bootSession = [this] { return boot; };
    options.routingSelection = [this] { return routing; };
    return AppUpdateRecoveryController::create(std::move(options));
  }

  // Looks at the keychain item directly, so the check does not depend on the store class or on
  // load(), which can delete what it reads.
  bool storedRecord() const {
    return fakeKeychain
        ->item({QString::fromLatin1(testing::kAuthService),
                QStringLiteral("app-update-recovery-v1"), std::nullopt})
        .has_value();
  }

  std::shared_ptr<const AuthKeychainService> authService;
  double now = 5000;
  std::optional<QString> boot = QString::fromLatin1(kBoot);
  std::optional<QString> routing;
  std::vector<Event> events;
};

TEST_F(RecoveryControllerTest, FingerprintIsTheDigestOfTheSortedContext) {
  const auto controller = makeController("41");
  const std::string input = AppUpdateRecoveryController::fingerprintInput(
      QStringLiteral("user-1"), QStringLiteral("%1.%2").arg(testing::kTenant, testing::kSessionId),
      QLatin1String(kNode), QStringLiteral("full"),
      QStringLiteral(R"({"schemaVersion":2,"selectedOptionalPackIds":["a/b"],)"
                     R"("selectedPackCoverageSha256":"x"})"));
  // The keys come out sorted whatever order they were built in. The routing selection is embedded
  // as text, so its quotes are escaped while its slash stays plain.
  EXPECT_EQ(input,
            R"({"mode":"full","node":"abababab-cdcd-4efe-8f0f-010101010101","owner":["user-1",)"
            R"("0b6f3c1e-8d2a-4f5b-9c7e-1a2b3c4d5e6f.7c9e6679-7425-40de-944b-e07fc1f90ae7"],)"
            R"("routing":"{\"schemaVersion\":2,\"selectedOptionalPackIds\":[\"a/b\"],)"
            R"(\"selectedPackCoverageSha256\":\"x\"}"})");
  // A literal digest, so any change to the input's form shows up here and not just as a mismatch
  // between two builds.
  EXPECT_EQ(sha256Hex(input), "6ac78dbb1fdf98f0e74b15c07805299f7b7a06c1126f4e7d7eaa7999e58a80b0");

  // Without a routing selection the key stays, with the empty text.
  const auto context = controller->contextFingerprint(QLatin1String(kNode), QStringLiteral("ai"));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->fingerprint,
            QStringLiteral("2f30d8926d14b41a00c369246929fde6ddffed1e3d335cbef0d1b23f015a16b4"));

  // A session whose id token is not opaque is named by its refresh token.
  auth->writeSession(testing::refreshableSession());
  // The fingerprint depends on the session key and not on which token supplied it, so the context
  // equals the earlier one.
  EXPECT_EQ(controller->contextFingerprint(QLatin1String(kNode), QStringLiteral("ai")), context);
  // The refresh token "r" yields no session key, and without one there is no context at all.
  auth->writeSession(testing::refreshableSession(QStringLiteral("user-1"), QStringLiteral("r")));
  EXPECT_EQ(controller->contextFingerprint(QLatin1String(kNode), QStringLiteral("ai")),
            std::nullopt);
}

TEST_F(RecoveryControllerTest, ArmingWithoutAConnectedTunnelIsIneligible) {
  const auto controller = makeController("41");
  controller->noteChosenUpdate(QStringLiteral("42"), true);
  // Arms successfully first, so that the second call has a stored record to delete and an
  // operation to forget.
  controller->arm(true);
  ASSERT_TRUE(storedRecord());
  events.clear();
  controller->arm(false);
  EXPECT_FALSE(storedRecord());
  EXPECT_FALSE(controller->operation());
  EXPECT_EQ(events, std::vector<Event>{ok("updateIneligible", std::nullopt, "42")});
}

TEST_F(RecoveryControllerTest, ImmediateUpdateIsConsumedOnceByTheTargetBuild) {
  const auto old = makeController("41");
  old->noteChosenUpdate(QStringLiteral("42"), true);
  old->arm(true);
  ASSERT_TRUE(old->operation());
  // The controller has no method for the installed step, so the test takes it through the intent;
  // markRelaunching() accepts no earlier phase.
  EXPECT_TRUE(old->intent().transition(*old->operation(), Phase::kArmed, Phase::kInstalled));
  old->markRelaunching();
  EXPECT_EQ(events, (std::vector<Event>{
                        ok("updateChosen", std::nullopt, "42"), ok("updateArmed", "41", "42"),
                        ok("updateInstalled", "41", "42"), ok("updateRelaunch", "41", "42")}));

  // Well inside the 900 s window, as a quick relaunch would be.
  now += 30;
  events.clear();
  const auto relaunched = makeController("42");
  const std::optional<ValueMap> receipt = relaunched->consume();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->at("mode"), Value("ai"));
  EXPECT_EQ(receipt->at("fingerprint").asString().size(), 64u);
  // The first call deleted the record, so the same update can't be redeemed twice.
  EXPECT_EQ(relaunched->consume(), std::nullopt);
  EXPECT_EQ(events,
            (std::vector<Event>{ok("recoveryConsumed", "41", "42"), ok("recoveryMissing")}));
}

TEST_F(RecoveryControllerTest, RelaunchFailuresCancelAndRecordTheFailure) {
  const auto controller = makeController("41");
  controller->noteChosenUpdate(QStringLiteral("42"), true);
  controller->arm(true);
  // Still armed: the relaunch step finds no installed record and gives up.
  events.clear();
  controller->markRelaunching();
  EXPECT_EQ(events, std::vector<Event>{ok("updateCancelled")});
  EXPECT_FALSE(controller->operation());
  EXPECT_FALSE(controller->immediate());

  // The choice has to be noted again, because the cancellation above cleared the immediate flag
  // and arming would be ineligible.
  controller->noteChosenUpdate(QStringLiteral("42"), true);
  controller->arm(true);
  // With the keychain locked, the transition and the later deletion both throw, so updateCancelled
  // is not recorded and the failure event stands alone.
  fakeKeychain->setLocked(true);
  events.clear();
  controller->markRelaunching();
  EXPECT_EQ(events,
            (std::vector<Event>{{QStringLiteral("recoveryFailed"), std::nullopt, std::nullopt,
                                 QStringLiteral("diagnostic.status_unavailable")}}));
}

}  // namespace
}  // namespace nuvrel::host

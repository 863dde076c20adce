/*
 * Checks the hooks that tie secure sign-out, session restore, app resume and update-receipt
 * validation to the rest of the client. The fixture runs InstallationServices over an in-memory
 * preferences store and a scripted auth host. Callables made by step() and mark() append their
 * names to one journal, steps_, so a test can compare the complete order of a run with an expected
 * list. HeldRecoveryPlatform instead keeps its answer open, which lets a test change the enrolled
 * node between the question to the host and its reply.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "client/app/composition_hooks.h"
#include "client/platform/in_memory_preferences_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using test::ScriptedReply;

constexpr const char* kPreviousId = "8c0b5a7e-3d2f-4a1b-9c6d-5e4f3a2b1c0d";
constexpr const char* kReplacementId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// The same marker goes into the stored recovery intent and into the host's replacement reply, so
// the two refer to one recovery.
const QString kMarker = QString(64, QLatin1Char('a'));

TEST(AccountHookKeysTest, KeysAreFreshLowerCaseHexWithTheirPrefixes) {
  struct Case {
    // A plain function pointer is enough because both generators take no arguments, and it puts
    // them through identical checks.
    QString (*generate)();
    QString prefix;
  };
  for (const Case& c : {Case{newSignOutKey, QStringLiteral("signout-")},
                        Case{newCustomerActionKey, QStringLiteral("device-revoke-")}}) {
    const QString first = c.generate();
    // The anchored pattern has to match the whole string, so a longer key or an upper-case digit
    // fails. Escaping keeps the prefix literal inside the expression.
    const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(c.prefix) + QStringLiteral("[0-9a-f]{32}")));
    EXPECT_TRUE(shape.match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(first.size(), c.prefix.size() + 32);
    // The prefix is fixed, so two keys from one generator can differ only in their 32 hex digits.
    EXPECT_NE(first, c.generate());
  }
  // The prefixes have 8 and 14 characters, which gives 8 + 32 = 40 and 14 + 32 = 46.
  EXPECT_EQ(newSignOutKey().size(), 40);
  EXPECT_EQ(newCustomerActionKey().size(), 46);
}

// The installation guards over a fake host, with every hook step written to one journal.
class AccountHooksTest : public test::ManualTimeTest {
 protected:
  // The name is recorded when the hook is called, not when it is made. The returned future is
  // already complete, so a step made here never holds up the one after it.
  std::function<Future<void>()> step(const QString& name) {
    return [this, name] {
      steps_.push_back(name);
      return Future<void>::ready();
    };
  }
  // Synchronous counterpart of step(). Both write to steps_, so hooks of the two kinds can be
  // ordered against each other.
  std::function<void()> mark(const QString& name) {
    return [this, name] { steps_.push_back(name); };
  }

  // Makes a recovery pending by writing its preference directly, without going through the
  // recovery object. run() finishes the write before returning, so whatever reads the key next
  // sees the intent.
  void storeRecoveryIntent() {
    const QString intent = QStringLiteral(R"({"marker":"%1","previousId":"%2"})")
                               .arg(kMarker, QString::fromLatin1(kPreviousId));
    run(preferences_.setString(QString::fromLatin1(RevokedInstallationRecovery::kIntentKey),
                               intent));
  }

  // The fake sign-out takes its result from signOutOutcome_, which a test sets beforehand. Its
  // future completes even when that result is pending or running, so a restore can't take a
  // completed future as a finished sign-out and has to read signOutStatus.
  SessionRestoreSteps restoreSteps() {
    SessionRestoreSteps steps;
    steps.installation = &installation_;
    steps.startSignOut = [this] {
      steps_.push_back(QStringLiteral("signOut"));
      signOutStatus_ = signOutOutcome_;
      return Future<void>::ready();
    };
    steps.signOutStatus = [this] { return signOutStatus_; };
    steps.restoreActivation = step(QStringLiteral("activation"));
    steps.restoreLifecycle = step(QStringLiteral("lifecycle"));
    return steps;
  }

  // Members are built in this order and destroyed in reverse: the messenger comes before the host
  // and the installation that use its two ends, and the preferences come before the installation
  // that holds on to them.
  InProcessMessenger messenger_{scheduler_};
  test::FakeAuthHost host_{messenger_.host()};
  InMemoryPreferencesStore preferences_;
  InstallationServices installation_{preferences_,
                                     MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel)};
  SecureSignOutStatus signOutStatus_ = SecureSignOutStatus::idle;
  SecureSignOutStatus signOutOutcome_ = SecureSignOutStatus::complete;
  std::vector<QString> steps_;
};

// Either a pending reinstall reset or a stored recovery intent puts the sign-out ahead of both
// restores. The restores follow only if it ended as complete: a reinstall with outcome pending
// journals just signOut and then fails, while outcome complete gives signOut, activation,
// lifecycle.
TEST_F(AccountHooksTest, TheRestoreSessionStepSignsOutFirstAfterAReinstallOrARevokedInstallation) {
  struct Case {
    const char* name;
    bool resetPending;
    bool recoveryPending;
    SecureSignOutStatus outcome;
    std::vector<QString> steps;
    bool fails;
  };
  const QString a = QStringLiteral("activation");
  const QString l = QStringLiteral("lifecycle");
  const QString s = QStringLiteral("signOut");
  const std::vector<Case> cases = {
      {"nothing pending", false, false, SecureSignOutStatus::complete, {a, l}, false},
      {"reinstall, signed out", true, false, SecureSignOutStatus::complete, {s, a, l}, false},
      {"reinstall, sign-out pending", true, false, SecureSignOutStatus::pending, {s}, true},
      {"revoked installation, running", false, true, SecureSignOutStatus::running, {s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A prepared installation does not ask the host again, so each case builds its own in order to
    // see the resetPending value set below.
    InstallationServices installation(
        preferences_, MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel));
    host_.installationResetPending = c.resetPending;
    // The preferences are shared by the cases, so an intent left by an earlier one would make this
    // case look like a revoked installation.
    run(preferences_.remove(QString::fromLatin1(RevokedInstallationRecovery::kIntentKey)));
    if (c.recoveryPending) storeRecoveryIntent();
    steps_.clear();
    signOutOutcome_ = c.outcome;
    SessionRestoreSteps steps = restoreSteps();
    // restoreSteps() points at the fixture's installation. The case's own one replaces it and
    // stays alive until the restore has been run to its end.
    steps.installation = &installation;
    const Future<void> restoring = restoreSession(std::move(steps));
    if (c.fails) {
      try {
        run(restoring);
        // Reached only if run() did not throw. An error of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "restored under a busy sign-out";
      } catch (const StateError& error) {
        // The message is the same for both causes, so a revoked installation with a running
        // sign-out also reports reinstall cleanup.
        EXPECT_EQ(error.message(), QStringLiteral("Reinstall cleanup pending"));
      }
    } else {
      run(restoring);
    }
    EXPECT_EQ(steps_, c.steps);
  }
}

// Only a successful preparation is kept. The failed call asks the host once, the second call asks
// again and stores the guard, and the third reuses it, which makes two host calls for three
// prepare() calls.
TEST_F(AccountHooksTest, AFailedPreparationKeepsNoGuardAndTheNextOneAsksAgain) {
  host_.failNext("prepareMacosInstallation", "auth.secure_storage_unavailable");
  EXPECT_THROW(run(installation_.prepare()), Failure);
  EXPECT_EQ(installation_.guard(), nullptr);
  run(installation_.prepare());
  run(installation_.prepare());
  EXPECT_NE(installation_.guard(), nullptr);
  EXPECT_EQ(host_.countOf("prepareMacosInstallation"), 2U);
}

// Runs the four hooks in the sequence of a full sign-out: block gives the first three journal
// entries, allow the next two, localCleanup the three after that and complete the last five.
TEST_F(AccountHooksTest, TheSignOutHooksRunTheirStepsInOrder) {
  host_.installationResetPending = true;
  // The reset flag has to be set before this call, because preparing is when the host is asked
  // about it.
  run(installation_.prepare());
  // With a reset and a recovery both pending, one cleanup has to finish both, and the journal
  // shows the installation being replaced before the reset is completed.
  storeRecoveryIntent();
  host_.replyNext("replaceRevokedAppInstallation",
                  MethodReply::success(ValueMap{{"installationId", kReplacementId},
                                                {"marker", kMarker.toStdString()}}));
  // Host calls go into the same journal as the local hooks, so their place relative to
  // clearLocalDevice can be checked.
  host_.beforeNext("replaceRevokedAppInstallation", mark(QStringLiteral("replaceInstallation")));
  host_.beforeNext("completeMacosInstallationReset", mark(QStringLiteral("completeReset")));

  SecureSignOutHooks hooks;
  bindSignOutHooks(
      hooks, SignOutHookTargets{
                 .invalidateBillingAccount = mark(QStringLiteral("invalidateBilling")),
                 .blockConnections = mark(QStringLiteral("blockConnections")),
                 .blockRuntime = step(QStringLiteral("blockRuntime")),
                 .allowPersistence = step(QStringLiteral("allowPersistence")),
                 .allowConnections = mark(QStringLiteral("allowConnections")),
                 .clearLocalDevice = step(QStringLiteral("clearLocalDevice")),
                 .installation = &installation_,
                 .complete = {mark(QStringLiteral("routing")), mark(QStringLiteral("activation")),
                              mark(QStringLiteral("device")), mark(QStringLiteral("customer")),
                              mark(QStringLiteral("startup"))}});
  run(hooks.block());
  run(hooks.allow());
  run(hooks.localCleanup());
  hooks.complete();
  const std::vector<QString> expected = {"invalidateBilling",
                                         "blockConnections",
                                         "blockRuntime",
                                         "allowPersistence",
                                         "allowConnections",
                                         "clearLocalDevice",
                                         "replaceInstallation",
                                         "completeReset",
                                         "routing",
                                         "activation",
                                         "device",
                                         "customer",
                                         "startup"};
  EXPECT_EQ(steps_, expected);
  // The journal shows only that the calls were made. These checks show their lasting effect:
  // neither kind of work is pending any more, and the id from the host's reply is the one stored.
  EXPECT_FALSE(installation_.resetPending());
  EXPECT_FALSE(run(installation_.recovery().isPending()));
  EXPECT_EQ(run(preferences_.getString(
                QString::fromLatin1(RevokedInstallationRecovery::kInstallationIdKey))),
            QString::fromLatin1(kReplacementId));

  // A second cleanup finds nothing left to complete.
  steps_.clear();
  run(hooks.localCleanup());
  EXPECT_EQ(steps_, std::vector<QString>{"clearLocalDevice"});
}

// The row with a pending sign-out and no enrollment lacks both retryRestore and bootstrap, yet
// still refreshes the extension and the subscription. In the idle, enrolled row, retryRestore
// comes before the subscription refresh and bootstrap after it.
TEST_F(AccountHooksTest, ResumeSkipsTheAccountRetryWhileASignOutIsBusyAndStillRefreshes) {
  struct Case {
    SecureSignOutStatus status;
    bool enrolled;
    std::vector<QString> steps;
  };
  const std::vector<Case> cases = {
      {SecureSignOutStatus::pending,
       false,
       {"billing:appResumed", "checkoutReturned", "extension", "subscription"}},
      {SecureSignOutStatus::idle,
       true,
       {"billing:appResumed", "checkoutReturned", "extension", "retryRestore", "subscription",
        "bootstrap"}},
  };
  for (const Case& c : cases) {
    steps_.clear();
    // Keeping the phase in the entry checks the argument as well as the call.
    ResumeSteps steps{
        .recordBilling = [this](const QString& phase) { steps_.push_back("billing:" + phase); },
        .checkoutReturned = mark(QStringLiteral("checkoutReturned")),
        .refreshExtensionStatus = step(QStringLiteral("extension")),
        .signOutStatus = [&c] { return c.status; },
        .retryRestoreOnResume = step(QStringLiteral("retryRestore")),
        .refreshSubscription = step(QStringLiteral("subscription")),
        .hasNativeEnrollment = [&c] { return c.enrolled; },
        .bootstrapDevice = step(QStringLiteral("bootstrap"))};
    // The callbacks hold references to the current case, so the refresh has to finish within this
    // iteration.
    run(resumeRefresh(std::move(steps)));
    EXPECT_EQ(steps_, c.steps);
  }
}

// The host's answer to a receipt check, held until the test releases it.
class HeldRecoveryPlatform final : public AppUpdateRecoveryPlatform {
 public:
  Future<std::optional<AppUpdateRecoveryReceipt>> consumeUpdateRecovery() override {
    return Future<std::optional<AppUpdateRecoveryReceipt>>::ready(std::nullopt);
  }
  // Each call gets the future of the same completer, so one instance stands for one question and
  // every scenario below uses a new one.
  Future<bool> validateUpdateRecovery(AppUpdateRecoveryReceipt, QString nodeId) override {
    askedFor.push_back(nodeId);
    return answer.future();
  }
  Future<void> cancelUpdateRecovery() override { return Future<void>::ready(); }

  std::vector<QString> askedFor;
  Completer<bool> answer;
};

// A yes from the host is not enough: the node is read again after the answer and has to be the one
// asked about.
TEST_F(AccountHooksTest, ReceiptValidationHoldsOnlyForTheNodeStillEnrolled) {
  // The defaults describe an acceptable node, so each refused node below differs from it in a
  // single property.
  const auto node = [](const char* id, bool selectable = true,
                       TunnelRoutingMode mode = TunnelRoutingMode::ai) {
    NativeNodeSummary summary;
    summary.nodeId = QString::fromLatin1(id);
    summary.modes = {mode};
    summary.selectable = selectable;
    return summary;
  };
  const AppUpdateRecoveryReceipt receipt{QString(64, QLatin1Char('f')), TunnelRoutingMode::ai};
  std::optional<NativeNodeSummary> enrolled = node("hk-1");
  // Reads the variable through a reference, so a node assigned while the host is still thinking is
  // seen by the next read.
  const auto reader = [&enrolled] { return enrolled; };

  HeldRecoveryPlatform moved;
  const Future<bool> changed = validateRecoveryReceipt(receipt, reader, moved);
  // The question has already gone out for hk-1 when the node changes to jp-1, so the host's true
  // is about a node that is no longer enrolled and the result is false.
  enrolled = node("jp-1");
  moved.answer.complete(true);
  EXPECT_FALSE(run(changed));
  EXPECT_EQ(moved.askedFor, std::vector<QString>{"hk-1"});

  HeldRecoveryPlatform same;
  // The enrolled node is still jp-1 and stays so until the reply, so here the host's true stands.
  const Future<bool> kept = validateRecoveryReceipt(receipt, reader, same);
  same.answer.complete(true);
  EXPECT_TRUE(run(kept));

  // No enrolled node, one that is not selectable, or one without the mode: the host is not
  // asked.
  HeldRecoveryPlatform never;
  // The answer of this platform is never completed, so a false result can only come from the
  // checks made before asking.
  for (const std::optional<NativeNodeSummary>& refused :
       {std::optional<NativeNodeSummary>(), std::optional(node("hk-1", false)),
        std::optional(node("hk-1", true, TunnelRoutingMode::full))}) {
    enrolled = refused;
    EXPECT_FALSE(run(validateRecoveryReceipt(receipt, reader, never)));
  }
  EXPECT_TRUE(never.askedFor.empty());
}

}  // namespace
}  // namespace nuvrel::app

// Activation of the packet-tunnel system extension on the fake system-extension service.
#include <gtest/gtest.h>

#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "host/tunnel_platform/tests/controller/tunnel_platform_fixture.h"

namespace nuvrel::host::testing {
namespace {

using std::chrono::milliseconds;
using Script = SystemExtensionScript;

// Drives the extension calls through the method channel and scripts the fake service's answers.
// The fixture ships build 42 with short version 1.4.2, and the cases here are built around that
// pair.
class TunnelExtensionTest : public TunnelPlatformTest {
 protected:
  std::string status() { return call("readExtensionStatus").get("status")->asString(); }
  // Folds both outcomes into one string: the channel's result value, such as completed, when the
  // call succeeds, or the error code when it fails. A test can then compare either with one check.
  std::string install(std::string* message = nullptr) {
    Value value;
    const std::string answer = outcome("installExtension", {}, message, &value);
    return answer == "ok" ? value.asString() : answer;
  }
  void script(Script s) { extensions->setScript(s); }
  // The build stays 42 whatever the arguments, so a copy can differ from the shipped one in its
  // short version, its enabled state and its uninstalling state.
  SystemExtensionProperties installedCopy(bool enabled, QString version = QStringLiteral("1.4.2"),
                                          bool uninstalling = false) {
    SystemExtensionProperties copy = shippedCopy(QStringLiteral("42"), std::move(version));
    copy.enabled = enabled;
    copy.uninstalling = uninstalling;
    return copy;
  }
  std::vector<QString> logLines() const { return systemLog->lines(); }
};

// The argument is matched whole, so a value added with an equals sign does not count. A repeated
// flag is an error rather than a request.
TEST_F(TunnelExtensionTest, TheLaunchFlagCountsExactlyOnce) {
  const QString flag = QStringLiteral("--install-extension");
  EXPECT_FALSE(TunnelPlatformController::launchRequestsExtensionInstall({"nuvrel"}));
  EXPECT_TRUE(TunnelPlatformController::launchRequestsExtensionInstall({"nuvrel", flag}));
  EXPECT_FALSE(TunnelPlatformController::launchRequestsExtensionInstall(
      {"nuvrel", QStringLiteral("--install-extension=1")}));
  EXPECT_THROW(TunnelPlatformController::launchRequestsExtensionInstall({"nuvrel", flag, flag}),
               TunnelRoutingContractError);
}

TEST_F(TunnelExtensionTest, TheLaunchActivationLogsItsOutcomeAndBlocksASecondOne) {
  // Approval is left open here, which keeps the launch request pending and makes the install below
  // collide with it.
  script(Script{Script::Approval::kRequired});
  controller->requestExtensionActivationAtLaunch();
  settle();
  EXPECT_EQ(logLines(), std::vector<QString>{TunnelPlatformController::kInstallRequestedLine});
  std::string message;
  EXPECT_EQ(install(&message), "extension.install_in_progress");
  EXPECT_EQ(message, "A system extension request is already in progress.");
  EXPECT_EQ(status(), "awaitingApproval");
  // The denial ends the pending request after its line was logged, so the status changes but the
  // log does not grow.
  ASSERT_TRUE(extensions->deny(ownProvider()));
  settle();
  EXPECT_EQ(logLines().size(), 1U) << "the launch request was answered once already";
  EXPECT_EQ(status(), "denied");

  // With the earlier request finished, a new launch activation is accepted again; this one fails
  // and logs the failure line.
  script(Script{Script::Approval::kNotNeeded, Script::Answer::kFail,
                SystemExtensionErrorCode::kValidationFailed});
  controller->requestExtensionActivationAtLaunch();
  settle();
  EXPECT_EQ(logLines().back(), QString::fromLatin1(TunnelPlatformController::kInstallFailedLine));
}

TEST_F(TunnelExtensionTest, AnInstalledCopyIsReplacedUnlessItIsCurrent) {
  extensions->install(installedCopy(true));
  EXPECT_EQ(install(), "completed") << "the same versions are not replaced";
  EXPECT_EQ(status(), "enabled");

  // Each case breaks one condition for being current: the enabled state, the uninstalling state or
  // the short version.
  const struct {
    const char* name;
    SystemExtensionProperties installed;
  } replaced[] = {{"disabled", installedCopy(false)},
                  {"being uninstalled", installedCopy(true, QStringLiteral("1.4.2"), true)},
                  {"another short version", installedCopy(true, QStringLiteral("1.4.1"))}};
  for (const auto& c : replaced) {
    extensions->install(c.installed);
    EXPECT_EQ(install(), "completed") << c.name;
    const auto installed = extensions->installed(ownProvider());
    ASSERT_EQ(installed.size(), 1U) << c.name;
    EXPECT_EQ(installed.front().shortVersion, QStringLiteral("1.4.2")) << c.name;
    EXPECT_TRUE(installed.front().enabled && !installed.front().uninstalling) << c.name;
  }
}

TEST_F(TunnelExtensionTest, ApprovalAnswersAtOnceAndThePropertiesDecideAfterwards) {
  script(Script{Script::Approval::kRequired});
  EXPECT_EQ(status(), "notInstalled");
  // The call returns while approval is still open; afterwards the status comes from the
  // properties, which change when the user approves.
  EXPECT_EQ(install(), "approvalRequired");
  EXPECT_EQ(status(), "awaitingApproval");
  ASSERT_TRUE(extensions->approve(ownProvider()));
  settle();
  EXPECT_EQ(status(), "enabled");
}

TEST_F(TunnelExtensionTest, ARebootIsStickyUntilTheNextActivation) {
  // The fourth field makes the activation finish with a reboot pending.
  script(Script{Script::Approval::kNotNeeded, Script::Answer::kAnswer,
                SystemExtensionErrorCode::kUnknown, true});
  EXPECT_EQ(install(), "rebootRequired");
  extensions->reboot();
  EXPECT_EQ(status(), "rebootRequired") << "answered without asking the system";
  // The reboot alone did not clear the remembered result; the next activation that completes does.
  script(Script{});
  EXPECT_EQ(install(), "completed");
  EXPECT_EQ(status(), "enabled");
}

TEST_F(TunnelExtensionTest, AFailedActivationMasksThePropertiesUntilEnabled) {
  const struct {
    SystemExtensionErrorCode error;
    const char* code;
    const char* status;
  } cases[] = {
      {SystemExtensionErrorCode::kForbiddenBySystemPolicy, "extension.policy_blocked",
       "policyBlocked"},
      {SystemExtensionErrorCode::kAuthorizationRequired, "extension.denied", "denied"},
      {SystemExtensionErrorCode::kCodeSignatureInvalid, "extension.fatal_repair_required",
       "fatalRepairRequired"},
      {SystemExtensionErrorCode::kUnknown, "extension.unavailable", "unavailable"},
  };
  for (const auto& c : cases) {
    // Nothing gets installed in these rounds, so without the remembered failure the status would
    // be notInstalled. A new install replaces the failure of the round before.
    script(Script{Script::Approval::kNotNeeded, Script::Answer::kFail, c.error});
    std::string message;
    EXPECT_EQ(install(&message), c.code);
    EXPECT_EQ(message, "The system extension request did not complete.");
    EXPECT_EQ(status(), c.status) << "nothing installed, the failure shows";
  }
  // A completed activation ends the masking, and the status is read from the properties again.
  script(Script{});
  EXPECT_EQ(install(), "completed");
  EXPECT_EQ(status(), "enabled");
  // An error from a foreign domain, here with code 10, maps to the general unavailable.
  EXPECT_EQ(TunnelPlatformController::extensionFailureStatus(
                SystemExtensionError{QStringLiteral("OtherDomain"), 10, {}}),
            QStringLiteral("unavailable"));
}

TEST_F(TunnelExtensionTest, TheStatusFollowsTheRecordsAndTheShippedCopy) {
  const auto snapshot = [](bool enabled, bool awaiting, QString version = QStringLiteral("1.4.2")) {
    return SystemExtensionPropertySnapshot{QStringLiteral("42"), std::move(version), enabled,
                                           awaiting, false};
  };
  const ShippedExtensionVersions shipped{QStringLiteral("42"), QStringLiteral("1.4.2")};
  // Hides the fixture's status() inside this test, which is why the channel's answer is asked
  // through this-> at the end.
  const auto status = [](const std::vector<SystemExtensionPropertySnapshot>& records,
                         const ShippedExtensionVersions& versions) {
    return TunnelPlatformController::extensionStatus(records, versions).toStdString();
  };
  EXPECT_EQ(status({}, shipped), "notInstalled");
  // One awaiting record is enough, even behind an enabled one.
  EXPECT_EQ(status({snapshot(true, false), snapshot(false, true)}, shipped), "awaitingApproval");
  EXPECT_EQ(status({snapshot(true, false)}, {QStringLiteral("42"), std::nullopt}),
            "fatalRepairRequired");
  // An empty short version counts like a missing one: there is nothing to compare the installed
  // copy with.
  EXPECT_EQ(status({snapshot(true, false)}, {QStringLiteral("42"), QString()}),
            "fatalRepairRequired");
  // 1.4.1 installed against 1.4.2 shipped, with equal builds: the short version alone calls for a
  // repair.
  EXPECT_EQ(status({snapshot(true, false, QStringLiteral("1.4.1"))}, shipped), "repairRequired");
  EXPECT_EQ(status({snapshot(true, false)}, shipped), "enabled");

  // The same rule through the channel: the file loses its short version, while the installed copy
  // is enabled and has the usual versions.
  writeShippedInfo(R"({"CFBundleVersion":"42"})");
  extensions->install(installedCopy(true));
  EXPECT_EQ(this->status(), "fatalRepairRequired") << "no shipped short version";
}

TEST_F(TunnelExtensionTest, SilentPropertiesAndRefusedSettings) {
  // The last field leaves the properties request without an answer.
  script(Script{Script::Approval::kNotNeeded, Script::Answer::kAnswer,
                SystemExtensionErrorCode::kUnknown, false, Script::Answer::kNever});
  const auto begun = scheduler.now();
  EXPECT_EQ(status(), "unavailable");
  // Measured on the scheduler's virtual clock: the controller gives up on the properties after two
  // seconds, and the test does not really wait for them.
  EXPECT_EQ(elapsedSeconds(begun), 2.0);

  EXPECT_EQ(call("openExtensionSettings"), Value());
  EXPECT_EQ(urlOpener->opened().size(), 1U);
  urlOpener->setAnswer(false);
  std::string message;
  EXPECT_EQ(outcome("openExtensionSettings", {}, &message), "extension.settings_unavailable");
  EXPECT_EQ(message, "System Settings could not be opened.");
  // One entry from the accepted call and two from the refused one, which tries the extension pane
  // first and then the plain settings address: 1 + 2 = 3.
  const std::vector<QUrl> expected{
      QUrl(QStringLiteral("x-apple.systempreferences:com.apple.LoginItems-Settings.extension")),
      QUrl(QStringLiteral("x-apple.systempreferences:com.apple.LoginItems-Settings.extension")),
      QUrl(QStringLiteral("x-apple.systempreferences:"))};
  EXPECT_EQ(urlOpener->opened(), expected);
}

// Records what the service answers an activation.
class FinishRecorder final : public SystemExtensionRequestDelegate {
 public:
  SystemExtensionReplacementAction actionForReplacing(const SystemExtensionRequestPtr&,
                                                      const SystemExtensionProperties&,
                                                      const SystemExtensionProperties&) override {
    return SystemExtensionReplacementAction::kReplace;
  }
  void requestNeedsUserApproval(const SystemExtensionRequestPtr&) override { approval = true; }
  void requestDidFinish(const SystemExtensionRequestPtr&, SystemExtensionResult) override {
    finished = true;
  }
  void requestDidFail(const SystemExtensionRequestPtr&, const SystemExtensionError&) override {
    failed = true;
  }
  void requestFoundProperties(const SystemExtensionRequestPtr&,
                              const std::vector<SystemExtensionProperties>&) override {}
  bool approval = false;
  bool finished = false;
  bool failed = false;
};

TEST_F(TunnelExtensionTest, TheServiceAndTheControllerReadOneShippedFile) {
  // A second service on the same bundle, apart from the fake that the controller uses. If both
  // read the shipped file alike, the installed versions equal the controller's.
  const auto service = makeLinuxSystemExtensionService(*bundle);
  const auto recorder = std::make_shared<FinishRecorder>();
  service->submit(service->activationRequest(ownProvider()), recorder);
  settle();
  ASSERT_TRUE(recorder->finished);
  EXPECT_FALSE(recorder->approval);
  const auto installed = service->installed(ownProvider());
  ASSERT_EQ(installed.size(), 1U);
  const ShippedExtensionVersions shipped = controller->shippedExtensionVersions();
  EXPECT_EQ(shipped, (ShippedExtensionVersions{QStringLiteral("42"), QStringLiteral("1.4.2")}));
  EXPECT_EQ(installed.front().bundleVersion, *shipped.bundleVersion);
  EXPECT_EQ(installed.front().shortVersion, *shipped.shortVersion);

  // The number 7 is not a string, so that version is dropped while the other one is kept; text
  // that is no JSON, or a JSON list, gives neither.
  const struct {
    const char* json;
    ShippedExtensionVersions versions;
  } files[] = {{R"({"CFBundleVersion":7,"CFBundleShortVersionString":"1.0"})",
                {std::nullopt, QStringLiteral("1.0")}},
               {"not json", {}},
               {R"(["42"])", {}}};
  for (const auto& c : files) {
    writeShippedInfo(c.json);
    EXPECT_EQ(controller->shippedExtensionVersions(), c.versions) << c.json;
  }
  QFile::remove(shippedExtensionInfoPath(bundle->bundleInfo(), ownProvider()));
  EXPECT_EQ(controller->shippedExtensionVersions(), ShippedExtensionVersions{});
  // A fresh service, because the one above already holds an installed copy.
  const auto empty = makeLinuxSystemExtensionService(*bundle);
  const auto missing = std::make_shared<FinishRecorder>();
  empty->submit(empty->activationRequest(ownProvider()), missing);
  settle();
  EXPECT_TRUE(missing->failed) << "no shipped copy to install";
}

}  // namespace
}  // namespace nuvrel::host::testing

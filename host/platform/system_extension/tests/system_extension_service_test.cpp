/*
 * Drives the service through its fake and checks the order of delegate callbacks along with the
 * copies installed afterwards. The fixture ships version 42; tests that need an upgrade install 41
 * first. activate() and properties() submit a request, then let the event loop run so that the
 * deferred callback arrives, whereas approve() and deny() answer at once. A properties read is
 * itself recorded in the delegate's calls, so it matters where a test places one.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "host/platform/system_extension/testing/system_extension_fake.h"

namespace nuvrel::host {
namespace {

const QString kExtension = QStringLiteral("com.nuvrel.client.tunnel");

SystemExtensionProperties copyOf(const char* version, const char* shortVersion,
                                 bool enabled = true) {
  // The last two values are awaitingUserApproval and uninstalling, so this describes a settled
  // copy.
  return SystemExtensionProperties{kExtension, version, shortVersion, enabled, false, false};
}

// Records every callback in order; answers replacements as told.
class RecordingDelegate : public SystemExtensionRequestDelegate {
 public:
  SystemExtensionReplacementAction replacement = SystemExtensionReplacementAction::kReplace;
  std::vector<std::string> calls;
  std::optional<SystemExtensionProperties> existingSeen;
  std::vector<SystemExtensionProperties> found;
  // 0 is not an error code of the service and -1 below is not a result, so an untouched field
  // cannot pass for an answer.
  int lastErrorCode = 0;
  int lastResult = -1;

  SystemExtensionReplacementAction actionForReplacing(const SystemExtensionRequestPtr&,
                                                      const SystemExtensionProperties& existing,
                                                      const SystemExtensionProperties&) override {
    calls.push_back("replace?");
    existingSeen = existing;
    return replacement;
  }
  void requestNeedsUserApproval(const SystemExtensionRequestPtr&) override {
    calls.push_back("approval");
  }
  void requestDidFinish(const SystemExtensionRequestPtr&, SystemExtensionResult result) override {
    calls.push_back("finish");
    lastResult = static_cast<int>(result);
  }
  void requestDidFail(const SystemExtensionRequestPtr&,
                      const SystemExtensionError& error) override {
    calls.push_back("fail");
    lastErrorCode = error.code;
  }
  void requestFoundProperties(const SystemExtensionRequestPtr&,
                              const std::vector<SystemExtensionProperties>& properties) override {
    calls.push_back("properties");
    found = properties;
  }
};

class SystemExtensionServiceTest : public ::testing::Test {
 protected:
  // The caller must store the current number of calls in callsBefore_ first; the check compares
  // against it to prove that submit() called nothing back itself.
  void submit(const SystemExtensionRequestPtr& request) {
    service_.submit(request, delegate_);
    EXPECT_EQ(callsBefore_, delegate_->calls.size()) << "a callback ran inside submit";
  }
  void activate() {
    callsBefore_ = delegate_->calls.size();
    submit(service_.activationRequest(kExtension));
    // Runs the event loop for 10 ms, in which the work that submit() deferred is carried out.
    QTest::qWait(10);
  }
  std::vector<SystemExtensionProperties> properties() {
    callsBefore_ = delegate_->calls.size();
    submit(service_.propertiesRequest(kExtension));
    QTest::qWait(10);
    // Without an answer this is still the list from an earlier read, or empty if there was none.
    return delegate_->found;
  }

  FakeSystemExtensionService service_{{copyOf("42", "1.4.2")}};
  // The one lasting strong reference; the service holds the delegate weakly, so resetting this
  // destroys it.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::size_t callsBefore_ = 0;
};

TEST_F(SystemExtensionServiceTest, AFirstActivationInstallsTheShippedCopy) {
  EXPECT_TRUE(properties().empty());
  activate();
  // The leading "properties" comes from the read above. There is no "replace?", because no copy
  // was installed to ask about.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"properties", "finish"}));
  EXPECT_EQ(delegate_->lastResult, 0);
  EXPECT_EQ(properties(), (std::vector{copyOf("42", "1.4.2")}));
}

TEST_F(SystemExtensionServiceTest, ApprovalArrivesLaterOrIsDenied) {
  // Fields not named keep their defaults, so after the approval the activation succeeds without a
  // reboot.
  service_.setScript({.approval = SystemExtensionScript::Approval::kRequired});
  activate();
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"approval"}));
  ASSERT_EQ(properties().size(), 1u);
  EXPECT_TRUE(delegate_->found[0].awaitingUserApproval);
  EXPECT_TRUE(service_.approve(kExtension));
  EXPECT_EQ(delegate_->calls.back(), "finish");
  EXPECT_TRUE(properties().at(0).enabled);

  // Clears the copy approved above; it is enabled, so the denial would leave it installed and the
  // list would not be empty.
  service_.uninstallAll();
  activate();
  EXPECT_TRUE(service_.deny(kExtension));
  EXPECT_EQ(delegate_->calls.back(), "fail");
  EXPECT_EQ(delegate_->lastErrorCode,
            static_cast<int>(SystemExtensionErrorCode::kAuthorizationRequired));
  EXPECT_TRUE(properties().empty());
  // The denial took the request out of the queue, so there is nothing left to approve.
  EXPECT_FALSE(service_.approve(kExtension));
}

TEST_F(SystemExtensionServiceTest, AnUpgradeWaitingForApprovalRunsBesideTheOlderCopy) {
  struct Case {
    const char* name;
    bool approved;
    std::vector<SystemExtensionProperties> after;
  };
  for (const Case& c : {Case{"approved", true, {copyOf("42", "1.4.2")}},
                        Case{"denied", false, {copyOf("41", "1.4.1")}}}) {
    SCOPED_TRACE(c.name);
    // Replaces whatever the previous round left, here the approved 42, so both rounds start from
    // 41 alone.
    service_.install(copyOf("41", "1.4.1"));
    service_.setScript({.approval = SystemExtensionScript::Approval::kRequired});
    activate();
    SystemExtensionProperties waiting = copyOf("42", "1.4.2", /*enabled=*/false);
    waiting.awaitingUserApproval = true;
    // The order counts in this comparison: the waiting copy is appended after the older one.
    EXPECT_EQ(properties(), (std::vector{copyOf("41", "1.4.1"), waiting}));
    EXPECT_TRUE(c.approved ? service_.approve(kExtension) : service_.deny(kExtension));
    // Approval replaces both copies with an enabled 42; denial removes the waiting one and leaves
    // 41 as it was.
    EXPECT_EQ(properties(), c.after);
  }
}

TEST_F(SystemExtensionServiceTest, ARebootFinishesTheActivationLater) {
  service_.install(copyOf("41", "1.4.1"));
  service_.setScript({.rebootRequired = true});
  activate();
  EXPECT_EQ(delegate_->lastResult, 1);
  // The new copy is held back until reboot(), so the old one is still the only one reported.
  EXPECT_EQ(properties(), (std::vector{copyOf("41", "1.4.1")}));
  service_.reboot();
  EXPECT_EQ(properties(), (std::vector{copyOf("42", "1.4.2")}));
}

TEST_F(SystemExtensionServiceTest, FailuresCarryTheirErrorCodes) {
  for (SystemExtensionErrorCode code :
       {SystemExtensionErrorCode::kForbiddenBySystemPolicy,
        SystemExtensionErrorCode::kCodeSignatureInvalid, SystemExtensionErrorCode::kUnknown}) {
    // The script is read when the request runs, so a new code takes effect without building a new
    // service.
    service_.setScript(
        {.activation = SystemExtensionScript::Answer::kFail, .activationError = code});
    activate();
    EXPECT_EQ(delegate_->calls.back(), "fail");
    EXPECT_EQ(delegate_->lastErrorCode, static_cast<int>(code));
  }
  // With no shipped copy the lookup fails first. The loop above ended on kUnknown, which is 1, so
  // reading kExtensionNotFound, 4, shows that a new failure arrived.
  FakeSystemExtensionService empty(std::vector<SystemExtensionProperties>{});
  empty.submit(empty.activationRequest(kExtension), delegate_);
  QTest::qWait(10);
  EXPECT_EQ(delegate_->lastErrorCode,
            static_cast<int>(SystemExtensionErrorCode::kExtensionNotFound));
}

TEST_F(SystemExtensionServiceTest, AnInstalledCopyIsReplacedOnlyWhenTheDelegateSaysSo) {
  service_.install(copyOf("41", "1.4.1"));
  delegate_->replacement = SystemExtensionReplacementAction::kCancel;
  activate();
  // The delegate is asked about 41 and cancels, which fails the request before the list of copies
  // is touched.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"replace?", "fail"}));
  EXPECT_EQ(delegate_->lastErrorCode, static_cast<int>(SystemExtensionErrorCode::kRequestCanceled));
  EXPECT_EQ(delegate_->existingSeen, copyOf("41", "1.4.1"));
  EXPECT_EQ(properties(), (std::vector{copyOf("41", "1.4.1")}));

  delegate_->replacement = SystemExtensionReplacementAction::kReplace;
  activate();
  EXPECT_EQ(delegate_->calls.back(), "finish");
  EXPECT_EQ(properties(), (std::vector{copyOf("42", "1.4.2")}));
}

TEST_F(SystemExtensionServiceTest, RequestsThatNeverAnswerOrAreSuperseded) {
  service_.setScript({.properties = SystemExtensionScript::Answer::kNever});
  properties();
  EXPECT_TRUE(delegate_->calls.empty());

  // setScript() replaces the whole script, so properties requests are back to their default
  // answer.
  service_.setScript({.approval = SystemExtensionScript::Approval::kRequired});
  activate();
  activate();  // a second activation supersedes the one waiting for the user
  // The copy waiting for approval is installed as far as the new request is concerned.
  EXPECT_EQ(delegate_->calls,
            (std::vector<std::string>{"approval", "fail", "replace?", "approval"}));
  // The four calls trace both requests: the first waits for approval, then fails as superseded;
  // the second asks about the waiting copy and waits in turn. One request is therefore left in the
  // queue.
  EXPECT_EQ(service_.pendingApprovals(), 1u);

  // Callbacks to a delegate that is gone are dropped.
  delegate_.reset();
  // True means that a request was waiting, not that a delegate was told; the activation completes
  // without one.
  EXPECT_TRUE(service_.approve(kExtension));
}

}  // namespace
}  // namespace nuvrel::host

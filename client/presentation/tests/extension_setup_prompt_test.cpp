/*
 * Checks when the prompt for approving the macOS system extension opens its dialog, and when
 * closing that dialog cancels the waiting connect. Two fakes drive it: the tunnel state says that
 * approval is awaited, and the setup holder carries the number of the pending connect intent. The
 * prompt reacts to tunnel updates, so a test sets the intent first and updates the tunnel after.
 * Results are read from the dialog host's depth and from the list of cancelled intents.
 */
#include "client/presentation/connection/extension_setup_prompt.h"

#include <QPushButton>

#include "client/presentation/tests/screen_fixture.h"
#include "testing/screens/fake_connection_holders.h"

namespace nuvrel::app {
namespace {

class ExtensionSetupPromptTest : public test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    prompt_ = new MacosExtensionSetupPrompt(*scope_, tunnel_, setup_, new QWidget, true);
    layout_->addWidget(prompt_);
    show();
    // The dialog host is sized by hand to cover the whole root.
    host_->setGeometry(root_->rect());
  }

  // The engine keeps connect `intent` pending until the extension is approved.
  void awaitApproval(int intent) {
    // The intent is set before the tunnel update, so it is already there when the prompt reacts to
    // the new state.
    setup_.pending = intent;
    tunnel_.update([](view::TunnelControlState& state) {
      state.extensionStatus = SystemExtensionStatus::awaitingApproval;
      state.extensionMessageKey = QStringLiteral("approveExtension");
    });
    pump();
  }

  QWidget* dialog() { return root_->findChild<QWidget*>(ExtensionSetupDialog::kObjectName); }
  void press(const char* key) {
    auto* button = root_->findChild<QPushButton*>(QString::fromLatin1(key));
    // Stops this helper before a null button is clicked; the calling test carries on after the
    // failure.
    ASSERT_NE(button, nullptr) << key;
    button->click();
    pump();
  }

  testing::FakeExtensionSetup setup_;
  MacosExtensionSetupPrompt* prompt_ = nullptr;
};

TEST_F(ExtensionSetupPromptTest, OneDialogPerIntentEvenAfterSetUpLater) {
  awaitApproval(7);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(host_->depth(), 1);
  press(ExtensionSetupDialog::kLaterName);
  EXPECT_EQ(dialog(), nullptr);
  // Choosing "later" gives up the connect, so intent 7 is cancelled exactly once.
  EXPECT_EQ(setup_.cancelled, std::vector<int>{7});

  // The same intent repeats: no second dialog.
  tunnel_.update([](view::TunnelControlState& state) { state.isBusy = false; });
  // Pushes an unchanged state, so a repeated notification is covered as well as a changed one.
  tunnel_.push(tunnel_.state());
  pump();
  EXPECT_EQ(host_->depth(), 0);

  // A new connect: a new dialog.
  awaitApproval(8);
  // The prompt remembers the intent it has shown, not merely that it has shown one: 8 differs from
  // 7, so it asks again.
  EXPECT_NE(dialog(), nullptr);
}

TEST_F(ExtensionSetupPromptTest, OpenSettingsKeepsTheConnectPending) {
  awaitApproval(3);
  press(ExtensionSetupDialog::kOpenName);
  EXPECT_EQ(setup_.calls.count("openExtensionSettings"), 1);
  // Opening the settings closes the dialog as "later" does, but the connect must survive, since
  // the user is about to approve the extension.
  EXPECT_TRUE(setup_.cancelled.empty());
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(ExtensionSetupPromptTest, ApprovalWhileOpenClosesWithoutCancel) {
  awaitApproval(3);
  ASSERT_NE(dialog(), nullptr);
  // The engine resumes the connect itself: the extension is enabled before the intent drops.
  tunnel_.update([](view::TunnelControlState& state) {
    state.extensionStatus = SystemExtensionStatus::enabled;
    state.extensionMessageKey.reset();
  });
  // Pumped while intent 3 is still pending, so the prompt sees the approval on its own, before the
  // intent goes away.
  pump();
  setup_.pending.reset();
  tunnel_.update([](view::TunnelControlState& state) { state.status = TunnelStatus::connecting; });
  pump();
  EXPECT_EQ(host_->depth(), 0);
  // The dialog closed because its reason had gone, not because the user declined. Cancelling here
  // would stop the connect that the engine is resuming.
  EXPECT_TRUE(setup_.cancelled.empty());
  EXPECT_EQ(setup_.calls.count("openExtensionSettings"), 0);
}

TEST_F(ExtensionSetupPromptTest, DisablingClosesAndCancels) {
  awaitApproval(5);
  ASSERT_NE(dialog(), nullptr);
  // Unlike an approval, disabling the prompt leaves nobody to finish the setup, so the waiting
  // connect is cancelled along with the dialog.
  prompt_->setPromptEnabled(false);
  pump();
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_EQ(setup_.cancelled, std::vector<int>{5});

  // Enabled again with the same intent: it was prompted already.
  prompt_->setPromptEnabled(true);
  pump();
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(ExtensionSetupPromptTest, RemovalClosesAndCancels) {
  awaitApproval(9);
  ASSERT_NE(dialog(), nullptr);
  delete prompt_;
  // Cleared because the object is gone; the checks below use the host and the fake, which outlive
  // it.
  prompt_ = nullptr;
  pump();
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_EQ(setup_.cancelled, std::vector<int>{9});
}

TEST_F(ExtensionSetupPromptTest, OnlyTheApprovalSituationPrompts) {
  // Each row starts from the state that would prompt and changes a single field, so a dialog would
  // point to the one condition that was not respected.
  const struct {
    const char* name;
    std::function<void(view::TunnelControlState&)> change;
  } rows[] = {
      {"other message",
       [](auto& s) { s.extensionMessageKey = QStringLiteral("restartExtension"); }},
      {"denied", [](auto& s) { s.extensionStatus = SystemExtensionStatus::denied; }},
      {"connecting", [](auto& s) { s.status = TunnelStatus::connecting; }},
  };
  int intent = 20;
  for (const auto& row : rows) {
    // A fresh intent for each row (21, 22, 23), so the rule of one dialog per intent cannot be
    // what keeps the dialog away.
    setup_.pending = ++intent;
    tunnel_.update([&](view::TunnelControlState& state) {
      // The whole state is replaced first, so a row's change does not leak into the next one.
      state = view::TunnelControlState{.status = TunnelStatus::disconnected,
                                       .extensionStatus = SystemExtensionStatus::awaitingApproval,
                                       .extensionMessageKey = QStringLiteral("approveExtension")};
      row.change(state);
    });
    pump();
    EXPECT_EQ(host_->depth(), 0) << row.name;
  }
  // No intent pending: nothing either.
  EXPECT_TRUE(setup_.cancelled.empty());
}

}  // namespace
}  // namespace nuvrel::app

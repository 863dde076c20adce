/*
 * Checks that sending a status bar action ends in exactly one completion, whatever becomes of the
 * call. An in-process messenger joins the two ends: the sender works on the host side, while a
 * handler on the application side records each call and gives the chosen answer. With a live
 * channel the completion is awaited on the Qt loop; with a released channel it has to run inside
 * send() itself.
 */
#include "host/shell/status_bar_action_sender.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

constexpr const char* kChannel = "com.nuvrel.client/lifecycle";

class StatusBarActionSenderTest : public ::testing::Test {
 protected:
  // The UI application's side answers "statusBarAction" as `answer` says.
  void answerWith(std::function<void(const MethodResult&)> answer) {
    // The handler stays registered with the messenger after this temporary channel is gone, and a
    // later call replaces it.
    MethodChannel(messenger_.app(), kChannel)
        .setMethodCallHandler([this, answer](const MethodCall& call, const MethodResult& result) {
          calls_.push_back(call);
          answer(result);
        });
  }

  InProcessMessenger messenger_;
  // The fixture's only strong reference. Resetting it must release the channel, so the sender may
  // not keep it alive.
  std::shared_ptr<const MethodChannel> channel_ =
      std::make_shared<const MethodChannel>(messenger_.host(), kChannel);
  std::vector<MethodCall> calls_;
};

TEST_F(StatusBarActionSenderTest, CompletesOnceOnMainWhateverTheAnswer) {
  const std::vector<std::pair<const char*, std::function<void(const MethodResult&)>>> answers{
      {"true", [](const MethodResult& r) { r.success(true); }},
      {"false", [](const MethodResult& r) { r.success(false); }},
      {"error", [](const MethodResult& r) { r.error("status_bar.failed"); }},
      {"not implemented", [](const MethodResult& r) { r.notImplemented(); }},
  };
  const StatusBarActionSender sender(channel_);
  for (const auto& [name, answer] : answers) {
    answerWith(answer);
    calls_.clear();
    int completions = 0;
    bool onMain = false;
    sender.send(ValueMap{{"session", "s"}, {"action", "connect"}}, [&] {
      ++completions;
      onMain = QThread::currentThread() == qApp->thread();
    });
    test::runQtLoopUntil([&] { return completions > 0; });
    // One more round of events gives a second, unwanted completion the chance to show up before
    // the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1) << name;
    EXPECT_TRUE(onMain) << name;
    ASSERT_EQ(calls_.size(), 1u) << name;
    EXPECT_EQ(calls_[0].method, "statusBarAction");
    EXPECT_EQ(calls_[0].arguments, Value(ValueMap{{"session", "s"}, {"action", "connect"}}));
  }

  // Nobody listening on the UI side at all.
  MethodChannel(messenger_.app(), kChannel).setMethodCallHandler(nullptr);
  // Without a handler no answer is ever written by the test, yet the caller must still get its
  // completion.
  int completions = 0;
  sender.send(ValueMap{}, [&] { ++completions; });
  test::runQtLoopUntil([&] { return completions > 0; });
  EXPECT_EQ(completions, 1);
}

TEST_F(StatusBarActionSenderTest, GoneChannelSendsNothingAndCompletesAtOnce) {
  answerWith([](const MethodResult& r) { r.success(true); });
  const StatusBarActionSender sender(channel_);
  channel_.reset();
  int completions = 0;
  sender.send(ValueMap{{"action", "usage"}}, [&] { ++completions; });
  // Checked before events are processed, which proves that the completion ran during send().
  EXPECT_EQ(completions, 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace nuvrel::host

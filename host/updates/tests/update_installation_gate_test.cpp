/*
 * Checks the gate that holds an installation until preparation answers or 30 seconds pass. The
 * fixture captures each preparation answer so a test can give it early, late or twice, and logs
 * the install, cancel and cancelPreparation callbacks in the order they run. Time moves only
 * through the manual scheduler.
 */
#include "host/updates/update_installation_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;

class GateTest : public ::testing::Test {
 protected:
  GateTest()
      : gate(std::make_shared<UpdateInstallationGate>(
            scheduler, [this](std::function<void(bool)> done) { answers.push_back(done); },
            [this] { log.push_back("cancelPreparation"); })) {}

  void begin(const std::string& name) {
    gate->begin([this, name] { log.push_back(name + ".install"); },
                [this, name] { log.push_back(name + ".cancel"); });
  }

  ManualScheduler scheduler;
  ExecutorScope scope{scheduler};
  std::vector<std::function<void(bool)>> answers;
  std::vector<std::string> log;
  // Declared last because its constructor takes the scheduler, and its callbacks write to the two
  // lists above.
  std::shared_ptr<UpdateInstallationGate> gate;
};

TEST_F(GateTest, ReadyWithinTheLimitInstallsOnce) {
  begin("a");
  scheduler.advance(5s);
  answers.at(0)(true);
  scheduler.advance(30s);
  answers.at(0)(true);
  EXPECT_EQ(log, std::vector<std::string>{"a.install"});
}

TEST_F(GateTest, NoAnswerCancelsAtThirtySecondsAndALateAnswerDoesNothing) {
  begin("a");
  // 29999 ms plus 1 ms lands exactly on the limit, so the cancel must come at 30 s and not a tick
  // before.
  scheduler.advance(29999ms);
  EXPECT_TRUE(log.empty());
  scheduler.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"cancelPreparation", "a.cancel"}));
  answers.at(0)(true);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_FALSE(gate->installationPending());
}

TEST_F(GateTest, NotReadyCancelsAtOnce) {
  begin("a");
  answers.at(0)(false);
  EXPECT_EQ(log, (std::vector<std::string>{"cancelPreparation", "a.cancel"}));
}

TEST_F(GateTest, ASecondBeginIsIgnored) {
  begin("a");
  begin("b");
  EXPECT_EQ(answers.size(), 1u);
  answers.at(0)(true);
  EXPECT_EQ(log, std::vector<std::string>{"a.install"});
}

TEST_F(GateTest, CancelWhilePendingOrIdle) {
  gate->cancel();
  EXPECT_TRUE(log.empty());
  // The id moves even on an idle cancel: 1 here, 2 after begin, 3 after the second cancel.
  EXPECT_EQ(gate->requestID(), 1);
  begin("a");
  gate->cancel();
  EXPECT_EQ(log, std::vector<std::string>{"cancelPreparation"});
  answers.at(0)(true);
  scheduler.advance(31s);
  EXPECT_EQ(log, std::vector<std::string>{"cancelPreparation"});
  EXPECT_EQ(gate->requestID(), 3);
}

}  // namespace
}  // namespace nuvrel::host

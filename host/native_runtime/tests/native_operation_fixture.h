#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/native_runtime/tests/native_runtime_harness.h"

namespace nuvrel::host::testing {

// The operations after install and start, with the intent or switch intent they take.
enum class Op { kStop, kSwitchStop, kPause, kRecovery, kRetire, kRepair, kRepairStopping };

inline const char* nameOf(Op op) {
  static const char* const kNames[] = {"Stop",   "SwitchStop", "Pause",         "Recovery",
                                       "Retire", "Repair",     "RepairStopping"};
  return kNames[static_cast<int>(op)];
}
inline std::ostream& operator<<(std::ostream& out, Op op) { return out << nameOf(op); }

// An installed and connected native tunnel on the scripted provider, and the operations
// that act on it.
class NativeOperationTest : public NativeRuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run(runtime()->install(intent, config)));
    ASSERT_TRUE(run(runtime()->start(intent, std::nullopt)));
    ASSERT_EQ(ownStatus(), VpnStatus::kConnected);
    vpn.clearEvents();
  }

  Future<bool> begin(Op op) {
    const auto r = runtime();
    switch (op) {
      case Op::kStop:
        return r->stop(intent);
      case Op::kSwitchStop:
        return r->stopSwitchSource(switching);
      case Op::kPause:
        return r->pause(intent);
      case Op::kRecovery:
        return r->enableRecovery(intent);
      case Op::kRetire:
        return r->retire(intent);
      case Op::kRepair:
        return r->repair(intent);
      case Op::kRepairStopping:
        break;
    }
    return r->repairStopping(intent);
  }
  bool perform(Op op) { return run(begin(op)); }

  VpnProfileConfiguration ownProfile() { return ownManager()->configuration(); }
  // Takes the tunnel down and up again directly, on a provider with the given behaviour.
  void restartWith(const ScriptedProviderBehavior& behavior) {
    ownManager()->connection()->stopTunnel();
    settle();
    vpn.setBehavior(behavior);
    ownManager()->connection()->startTunnel();
    settle();
  }
  void stopDirectly() {
    ownManager()->connection()->stopTunnel();
    settle();
  }
  void changeRecord(const std::function<void(StoredNativeInstallRecord&)>& change) {
    StoredNativeInstallRecord record = *journal().readNativeInstallRecord();
    change(record);
    journal().writeInstallRecord(record);
  }
  void requestStop() {
    changeRecord([](auto& record) { record.stopRequested = true; });
  }
  // The switch of this session away from the install's operation.
  void recordSwitch(bool stopped = false, bool cancelled = false) {
    journal().writeSwitchRecord({1, switching, stopped, cancelled});
  }
  void removeOwnProfile() {
    vpn.userRemoveProfile(ownManager()->profileId(), [](std::optional<VpnError>) {});
    settle();
  }
  // The profile of this build's extension that the other environment wrote.
  std::shared_ptr<VpnManager> saveForeignProfile() {
    const char* other = ownEnvironment() == QStringLiteral("staging") ? "production" : "staging";
    return saveProfile(tunnelProfile(ownProvider(), ValueMap{{kNuvrelEnvironmentKey, other}}));
  }
  std::size_t stops() const { return vpn.events(VpnEvent::Kind::kStop).size(); }

  static ScriptedProviderBehavior lingering() {
    ScriptedProviderBehavior behavior;
    behavior.stopCompletes = false;
    return behavior;
  }
  static ScriptedProviderBehavior holding() {
    ScriptedProviderBehavior behavior;
    behavior.start = ScriptedProviderBehavior::Start::kHold;
    return behavior;
  }

  std::string config = routingFixture("sing_box_ai.json");
  StoredNativeInstallIntent intent = installIntent(kOperation, 3, "ai");
  StoredNativeSwitchIntent switching = switchIntent();
};

}  // namespace nuvrel::host::testing

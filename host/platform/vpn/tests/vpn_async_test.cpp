/*
 * Runs the future-returning VPN calls against a fake service that keeps its profiles in a
 * temporary folder. The fixture waits for a future on the main loop, lets the fake settle, and
 * checks that a continuation resumed on the main thread. A failed future surfaces as a thrown
 * VpnError, which is turned into its code for comparison.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/platform/vpn/vpn_async.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

using nuvrel::test::runToCompletion;

bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Anything other than a VpnError passes through. When nothing is thrown the returned code is only
// a filler, and the recorded failure is what fails the test, even where kConfigurationUnknown is
// the expected code.
VpnErrorCode failureCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const VpnError& error) {
    return error.vpnCode();
  }
  ADD_FAILURE() << "expected a VpnError";
  return VpnErrorCode::kConfigurationUnknown;
}

class VpnAsyncTest : public ::testing::Test {
 protected:
  // Awaits on the main loop and notes where the awaiter resumed.
  template <class T>
  T await(Future<T> future) {
    bool resumedOnMain = false;
    // The flag starts out false, so the check below also fails if the continuation never ran.
    future.then([&resumedOnMain](const Future<T>&) { resumedOnMain = onMainThread(); });
    if constexpr (std::is_void_v<T>) {
      runToCompletion(future);
      fake.settle();
      EXPECT_TRUE(resumedOnMain);
    } else {
      T value = runToCompletion(future);
      fake.settle();
      EXPECT_TRUE(resumedOnMain);
      return value;
    }
  }

  QTemporaryDir dir;
  // Declared after the folder, so it is built once the path exists and destroyed before the folder
  // is removed.
  FakeVpnService fake{dir.path()};
};

TEST_F(VpnAsyncTest, SaveLoadAndLoadAllCompleteOnTheMainThread) {
  auto manager = fake.service()->newManager();
  VpnProfileConfiguration profile;
  profile.localizedDescription = QStringLiteral("Nuvrel");
  manager->setConfiguration(profile);
  await(saveToPreferences(manager));
  // This edit is not saved, so the load that follows has to replace it with the stored
  // description.
  manager->editConfiguration([](VpnProfileConfiguration& p) { p.localizedDescription = "Other"; });
  await(loadFromPreferences(manager));
  EXPECT_EQ(manager->configuration().localizedDescription, "Nuvrel");
  const auto managers = await(loadAllManagers(*fake.service()));
  ASSERT_EQ(managers.size(), 1U);
  EXPECT_EQ(managers.front()->profileId(), manager->profileId());
}

TEST_F(VpnAsyncTest, RefusalsFailWithTheServicesError) {
  auto manager = fake.service()->newManager();
  fake.denySaves();
  EXPECT_EQ(failureCode([&] { await(saveToPreferences(manager)); }),
            VpnErrorCode::kConfigurationReadWriteFailed);
  // The refused save above left nothing stored under this manager, so loading it has no profile to
  // find.
  EXPECT_EQ(failureCode([&] { await(loadFromPreferences(manager)); }),
            VpnErrorCode::kConfigurationInvalid)
      << "never saved";
  fake.failLoads(VpnError(VpnErrorCode::kConfigurationUnknown));
  EXPECT_EQ(failureCode([&] { await(loadAllManagers(*fake.service())); }),
            VpnErrorCode::kConfigurationUnknown);
}

TEST_F(VpnAsyncTest, TheLastDisconnectErrorOfAFailedStart) {
  ScriptedProviderBehavior failing;
  failing.start = ScriptedProviderBehavior::Start::kFail;
  fake.setBehavior(failing);
  auto manager = fake.service()->newManager();
  VpnProfileConfiguration profile;
  profile.enabled = true;
  profile.protocol = VpnProviderProtocol{
      VpnProtocolKind::kTunnelProvider, QStringLiteral("com.nuvrel.client.tunnel"), {}, false, {}};
  manager->setConfiguration(profile);
  await(saveToPreferences(manager));
  const auto connection = manager->connection();
  EXPECT_EQ(await(fetchLastDisconnectError(connection)), std::nullopt);
  // The start call itself does not throw; the provider's failure shows up afterwards as the last
  // disconnect error.
  connection->startTunnel();
  fake.settle();
  EXPECT_EQ(await(fetchLastDisconnectError(connection)), failing.startError);
  fake.setReportsLastDisconnectError(false);
  EXPECT_EQ(await(fetchLastDisconnectError(connection)), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::host

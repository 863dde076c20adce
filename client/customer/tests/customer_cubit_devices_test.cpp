// The device removals of the customer cubit.
#include <gtest/gtest.h>

#include "client/customer/customer_cubit.h"
#include "client/customer/tests/customer_cubit_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A removal sends the revoke and then reads the credential state until it is final or the reads
// run out. The result is true for an acknowledged removal alone.
TEST_F(CustomerCubitTest, DeviceRemoval) {
  struct Case {
    const char* name;
    // The answers to successive credential reads, consumed from the front.
    std::deque<CredentialCommandStatus> reads;
    bool result;
    std::optional<QString> error;
    bool listed;
  };
  // The third row holds exactly ten answers, so the removal must stop after ten reads: an eleventh
  // would call front() on an empty deque. Running out is not an error, so the result is false
  // without an error code.
  const std::vector<Case> cases = {
      {"acknowledged",
       {CredentialCommandStatus::pending, CredentialCommandStatus::acknowledged},
       true,
       std::nullopt,
       false},
      {"dead-lettered",
       {CredentialCommandStatus::deadLetter},
       false,
       QStringLiteral("customer.device_removal_failed"),
       true},
      {"pending ten times",
       std::deque<CredentialCommandStatus>(10, CredentialCommandStatus::pending), false,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    const CustomerDevice other =
        device(kOtherDeviceId, CredentialOperation::ensure, CredentialCommandStatus::acknowledged);
    repository_.onDevices = [&] { return std::vector<CustomerDevice>{other}; };
    refreshed();
    // From here the service lists no devices, yet the device must stay in the state unless its
    // removal was acknowledged.
    repository_.onDevices = [] { return std::vector<CustomerDevice>{}; };
    // A copy, because the handler pops answers and the table is const.
    std::deque<CredentialCommandStatus> reads = c.reads;
    repository_.onCredential = [&reads] {
      const auto status = reads.front();
      reads.pop_front();
      return CredentialState{CredentialOperation::remove, status};
    };
    EXPECT_EQ(run(cubit().revokeDevice(kOtherDeviceId)), c.result) << c.name;
    const CustomerState& s = cubit().state();
    EXPECT_FALSE(s.revokingDeviceId) << c.name;
    const auto error = s.deviceRemovalErrorCodes.find(kOtherDeviceId);
    EXPECT_EQ(
        error == s.deviceRemovalErrorCodes.end() ? std::nullopt : std::optional(error->second),
        c.error)
        << c.name;
    EXPECT_EQ(s.devices.size(), c.listed ? 1u : 0u) << c.name;
    // After a failed removal the user can try again.
    if (c.error) {
      EXPECT_TRUE(s.devices.front().canRevoke()) << c.name;
    }
  }
}

// Covers two guards: a device already being removed is not revoked again, and a second removal is
// turned away while one is running.
TEST_F(CustomerCubitTest, RemovalGuards) {
  repository_.onDevices = [] {
    return std::vector<CustomerDevice>{
        device(kDeviceId, CredentialOperation::remove, CredentialCommandStatus::processing),
        device(kOtherDeviceId, CredentialOperation::ensure, CredentialCommandStatus::acknowledged)};
  };
  refreshed();
  // Already processing: the removal is only watched, without a new revoke.
  repository_.onCredential = [] {
    return CredentialState{CredentialOperation::remove, CredentialCommandStatus::processing};
  };
  const auto first = cubit().revokeDevice(kDeviceId);
  // Set before the scheduler has run, so the guard already holds for the call on the next line.
  EXPECT_EQ(cubit().state().revokingDeviceId, kDeviceId);
  EXPECT_FALSE(run(cubit().revokeDevice(kOtherDeviceId)));
  // The credential stays at processing, so the watch gives up with false.
  EXPECT_FALSE(run(first));
  EXPECT_EQ(repository_.calls["revoke"], 0);
  EXPECT_FALSE(cubit().state().revokingDeviceId);
}

// A revoke that is not answered must release the device once the limit has passed.
TEST_F(CustomerCubitTest, RemovalTimeOut) {
  repository_.onDevices = [] {
    return std::vector<CustomerDevice>{
        device(kOtherDeviceId, CredentialOperation::ensure, CredentialCommandStatus::acknowledged)};
  };
  refreshed();
  repository_.holdRevoke = true;
  const auto begun = scheduler_.now();
  EXPECT_FALSE(run(cubit().revokeDevice(kOtherDeviceId)));
  // Measured on the test scheduler, so the limit must be met exactly.
  EXPECT_EQ(scheduler_.now() - begun, CustomerCubit::kRemovalLimit);
  EXPECT_EQ(cubit().state().deviceRemovalErrorCodes.at(kOtherDeviceId),
            QStringLiteral("customer.unavailable"));
  EXPECT_FALSE(cubit().state().revokingDeviceId);
  // The late answer of the abandoned removal publishes nothing.
  const CustomerState after = cubit().state();
  repository_.heldRevoke.complete(
      CredentialState{CredentialOperation::remove, CredentialCommandStatus::acknowledged});
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit().state(), after);
}

}  // namespace
}  // namespace nuvrel::app

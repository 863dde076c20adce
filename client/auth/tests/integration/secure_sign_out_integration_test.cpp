/*
 * Signs in by emailed code and then runs a secure sign-out through the repository, gateways, HTTP
 * transport and secure store, with fakes at the far ends. The fixture wires these together, and
 * the parts that need a clock read the fake control plane's time. The cubit walks through its
 * hooks, of which only logout does real work, by calling the repository. The test then checks both
 * ends: the host holds no session or intent, and the server refuses the old refresh token.
 */
#include <gtest/gtest.h>

#include "base/async/scheduler.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_repository.h"
#include "client/auth/secure_sign_out_cubit.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/system_http_transport.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/binary_messenger.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

const QString kTenant = QStringLiteral("9b2e4c1a-7d3f-4e8b-a1c5-3f6d8e2b7a90");
const QString kEmail = QStringLiteral("leaving.user@example.com");

// The tenant is set here because two of the gateways are built with kTenant, and the server has to
// know the same one.
fake::FakeControlPlane::Options options() {
  fake::FakeControlPlane::Options options = fake::InProcessControlPlane::testOptions();
  options.tenantId = kTenant;
  return options;
}

// A secure sign-out over the real sign-in stack: the intent goes to the fake auth host, the
// session is revoked at the fake control plane.
class SecureSignOutIntegrationTest : public ::testing::Test {
 protected:
  // Returns a closure that asks the control plane at each call, so a holder sees the current
  // server time and not the time of construction.
  UtcClock clock() {
    return [this] { return controlPlane_.plane().now(); };
  }
  // Waits up to ten seconds of real time, since the answers come through the system transport on
  // the default scheduler.
  template <class T>
  T run(const Future<T>& future) {
    return test::runToCompletion(future, 10s);
  }

  // Members are built from top to bottom and destroyed in reverse, so what a member takes from
  // those above it already exists and outlives it. Keep this order when adding one.
  fake::InProcessControlPlane controlPlane_{options()};
  InProcessMessenger messenger_;
  test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel),
                                      clock()};
  SystemHttpTransport transport_{Scheduler::defaultScheduler()};
  ConnectionEvents events_{Scheduler::defaultScheduler()};
  SignInEnvironment environment_{transport_, events_, Scheduler::defaultScheduler(), clock()};
  DeviceRequestSigner signer_{store_, clock()};
  ControlPlanePasswordlessAuthGateway passwordless_{controlPlane_.origin(), true, signer_,
                                                    environment_};
  ControlPlaneSessionGateway sessions_{controlPlane_.origin(), true, signer_, environment_};
  ControlPlaneSessionOperationGateway operations_{
      controlPlane_.origin(), true, signer_, store_, kTenant, environment_};
  // The one store fills two parameters of the rotation gateway.
  ControlPlaneDeviceKeyRotationGateway rotation_{store_, store_,  controlPlane_.origin(),
                                                 true,   kTenant, environment_};
  // The session callback finishes at once and adds no step of its own to the flow.
  AuthRepository repository_{{sessions_, passwordless_, operations_, rotation_},
                             store_,
                             [](AuthSession) { return Future<void>::ready(); },
                             clock()};
};

TEST_F(SecureSignOutIntegrationTest, RunsToCompleteAndRevokesTheSession) {
  const EmailOtpChallenge challenge = run(repository_.requestEmailOtp(kEmail));
  // The code is taken from the control plane in place of a mailbox.
  const std::optional<QString> code = controlPlane_.plane().lastCode(kEmail);
  ASSERT_TRUE(code.has_value());
  run(repository_.verifyEmailOtp(challenge.challengeId, kEmail, *code,
                                 controlPlane_.plane().now()));
  ASSERT_TRUE(host_.session.has_value());
  // Copied before the sign-out, which erases the host's session. The last step needs this token to
  // ask the server about it.
  const std::string refreshToken = host_.session->get("refreshToken")->asString();

  std::vector<std::string> steps;
  // Only block, allow and complete are recorded. The tunnel and device hooks answer true at once,
  // so no time is spent polling for a revocation.
  SecureSignOutHooks hooks{
      .block =
          [&] {
            steps.push_back("block");
            return Future<void>::ready();
          },
      .allow =
          [&] {
            steps.push_back("allow");
            return Future<void>::ready();
          },
      .stopTunnel = [] { return Future<bool>::ready(true); },
      .revokeDevice = [](QString) { return Future<bool>::ready(true); },
      .pollDeviceRevocation = [] { return Future<bool>::ready(true); },
      .logout = [&] { return repository_.logout(); },
      .localCleanup = [] { return Future<void>::ready(); },
      .complete = [&] { steps.push_back("complete"); },
  };
  SecureSignOutCubit cubit(store_, hooks, Scheduler::defaultScheduler());
  run(cubit.start());
  EXPECT_EQ(cubit.state().status, SecureSignOutStatus::complete);
  EXPECT_FALSE(host_.signOutIntent.has_value());
  EXPECT_FALSE(host_.session.has_value());
  // block comes first, and allow follows only after complete.
  EXPECT_EQ(steps, (std::vector<std::string>{"block", "complete", "allow"}));

  // The server-side revocation can still be running when the cubit is done. Refreshing before the
  // candidates are gone could reach the server ahead of it and succeed.
  test::runQtLoopUntil([&] { return host_.candidates.empty(); }, 10s);
  try {
    run(sessions_.refreshSession(QString::fromStdString(refreshToken)));
    ADD_FAILURE() << "the revoked session still refreshes";
  } catch (const AuthFailure& failure) {
    // The code tells a refusal for a revoked session from some other failure of the request.
    EXPECT_EQ(failure.code(), "authentication.session_revoked");
  }
}

}  // namespace
}  // namespace nuvrel::app

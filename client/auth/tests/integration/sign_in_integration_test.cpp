/*
 * Takes one account through code request, verification, restart, token refresh and two sign-outs
 * in a single test, each step building on what the one before left behind. The objects that a
 * restart replaces sit in Stack, while the control plane, messenger, fake host, store and
 * transport stay in the fixture. What survives a restart is therefore the state at the server and
 * the host. Time comes from the fake control plane, and the test moves it forward to bring on the
 * refresh.
 */
#include <gtest/gtest.h>

#include "base/async/scheduler.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_repository.h"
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
const QString kEmail = QStringLiteral("new.user@example.com");

// The server must use the same tenant as the operation and rotation gateways, which are built with
// kTenant.
fake::FakeControlPlane::Options options() {
  fake::FakeControlPlane::Options options = fake::InProcessControlPlane::testOptions();
  options.tenantId = kTenant;
  return options;
}

// The sign-in road over real HTTP to the fake control plane on loopback, with the host's store
// played by the fake auth host. A repository built anew stands for a restart.
class SignInIntegrationTest : public ::testing::Test {
 protected:
  // Holds what one run of the app builds for itself. It borrows the fixture's store, transport and
  // control plane, so it must be destroyed before the fixture.
  struct Stack {
    explicit Stack(SignInIntegrationTest& test)
        : environment{test.transport_, test.events_, Scheduler::defaultScheduler(), test.clock()},
          signer(test.store_, test.clock()),
          passwordless(test.controlPlane_.origin(), true, signer, environment),
          sessions(test.controlPlane_.origin(), true, signer, environment),
          operations(test.controlPlane_.origin(), true, signer, test.store_, kTenant, environment),
          rotation(test.store_, test.store_, test.controlPlane_.origin(), true, kTenant,
                   environment),
          repository(
              {sessions, passwordless, operations, rotation}, test.store_,
              [](AuthSession) { return Future<void>::ready(); }, test.clock()) {}

    // These are initialized in the order of declaration, whatever the initializer list says. The
    // environment and signer come first because gateways take them, and the repository comes last
    // because it is built from the four gateways.
    SignInEnvironment environment;
    DeviceRequestSigner signer;
    ControlPlanePasswordlessAuthGateway passwordless;
    ControlPlaneSessionGateway sessions;
    ControlPlaneSessionOperationGateway operations;
    ControlPlaneDeviceKeyRotationGateway rotation;
    AuthRepository repository;
  };

  // The time is read at each call, so advancing the control plane's clock moves client and server
  // together.
  UtcClock clock() {
    return [this] { return controlPlane_.plane().now(); };
  }

  // Ten seconds of real time bound each step, because the requests travel over sockets.
  template <class T>
  T run(const Future<T>& future) {
    return test::runToCompletion(future, 10s);
  }

  // Declared ahead of the members that depend on it, and kept for the whole test so that sessions
  // outlast a Stack.
  fake::InProcessControlPlane controlPlane_{options()};
  InProcessMessenger messenger_;
  test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel),
                                      clock()};
  SystemHttpTransport transport_{Scheduler::defaultScheduler()};
  ConnectionEvents events_{Scheduler::defaultScheduler()};
};

TEST_F(SignInIntegrationTest, CodeVerifyRestartRefreshAndSignOut) {
  // Kept on the heap so that it can be destroyed in the middle of the test, before the second one
  // is built.
  auto first = std::make_unique<Stack>(*this);
  const EmailOtpChallenge challenge = run(first->repository.requestEmailOtp(kEmail));
  const std::optional<QString> code = controlPlane_.plane().lastCode(kEmail);
  ASSERT_TRUE(code.has_value());
  const AuthenticatedAccount account = run(first->repository.verifyEmailOtp(
      challenge.challengeId, kEmail, *code, controlPlane_.plane().now()));
  EXPECT_EQ(account.email, kEmail);
  ASSERT_TRUE(host_.session.has_value());
  // Once the session is stored, no email login is left waiting at the host.
  EXPECT_TRUE(host_.emailLogins.empty());
  first.reset();

  // Restart: a new repository restores the stored session.
  Stack second(*this);
  EXPECT_EQ(run(second.repository.restore()), account);
  // Kept for comparison with the token returned after the clock moves.
  const QString before = run(second.repository.validIdToken());

  // Near its expiry the session is refreshed once and stored.
  controlPlane_.plane().advanceClock(std::chrono::seconds(3600 - 200));
  // The clock has moved 3600 - 200 = 3400 seconds, far enough for this call to fetch a new token
  // instead of returning the stored one.
  const QString refreshed = run(second.repository.validIdToken());
  EXPECT_NE(refreshed, before);
  EXPECT_EQ(QString::fromStdString(host_.session->get("idToken")->asString()), refreshed);
  // Asking again at the same time gives the same token, so the refresh is not repeated.
  EXPECT_EQ(run(second.repository.validIdToken()), refreshed);

  // Sign-out clears the session at once and revokes it in the background.
  const std::string refreshToken = host_.session->get("refreshToken")->asString();
  // The refresh token had to be read first, because this call erases the session that holds it.
  run(second.repository.logout());
  EXPECT_FALSE(host_.session.has_value());
  // Wait for the candidates to go before trying the old token; otherwise the refresh could
  // overtake the revocation.
  test::runQtLoopUntil([&] { return host_.candidates.empty(); }, 10s);
  EXPECT_TRUE(host_.emailLogins.empty());
  // No session operation or native refresh stays recorded at the host after the sign-out.
  EXPECT_TRUE(host_.operations.empty());
  EXPECT_FALSE(host_.nativeRefresh.has_value());
  try {
    // Goes to the gateway directly, since the repository no longer has a session to refresh.
    run(second.sessions.refreshSession(QString::fromStdString(refreshToken)));
    ADD_FAILURE() << "the revoked session still refreshes";
  } catch (const AuthFailure& failure) {
    EXPECT_EQ(failure.code(), "authentication.session_revoked");
  }
  // A second sign-out has nothing left and passes the final check.
  EXPECT_NO_THROW(run(second.repository.logout()));
}

}  // namespace
}  // namespace nuvrel::app

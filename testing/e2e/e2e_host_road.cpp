/*
 * Wires the client's sign-in, tunnel control and sign-out over one launch's channels, for tests
 * that run them step by step. signIn, makeControl and makeSecureSignOut run the asynchronous calls
 * they make to completion, with 20 s for each, so the caller gets a settled result. The hooks they
 * install capture this object, and the sign-out also captures the control by reference, so both
 * must outlive the sign-out cubit. Tunnel events take a separate path, from one host listen into a
 * local stream that fans them out.
 */
#include "testing/e2e/e2e_host_road.h"

#include <QFile>
#include <stdexcept>

#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;
using namespace nuvrel::app;

// A resource that cannot be opened gives a default catalogue, with no error raised here.
RoutingCatalog shippedCatalog() {
  QFile file(QStringLiteral(":/assets/routing/catalog.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return decodeRoutingCatalog(QString::fromUtf8(file.readAll()));
}

}  // namespace

Subscription RelistenableTunnelPlatform::events(EventCallback onEvent) {
  Subscription subscription = stream_.subscribe(std::move(onEvent));
  // Listening starts after the subscribe, or the status the host sends at once could find no
  // subscriber. A second subscriber makes the count 2 and shares the open listen.
  if (stream_.subscriberCount() == 1) relisten();
  return subscription;
}

void RelistenableTunnelPlatform::relisten() {
  // The host sends the current status at once to a new listener.
  host_ = channel_.receiveBroadcastStream(
      {}, EventCallbacks{[this](const Value& value) {
                           // A value that does not decode to an event is dropped.
                           if (const auto event =
                                   app::MethodChannelMacOsTunnelPlatform::eventFromChannel(value))
                             stream_.emit(*event);
                         },
                         {},
                         {}});
}

HostRoad::HostRoad(AppLaunch& launch, QUrl origin) : launch_(launch), origin_(std::move(origin)) {
  catalog_ = shippedCatalog();
}

AuthenticatedAccount HostRoad::signIn(const QString& email, const std::function<QString()>& code) {
  const EmailOtpChallenge challenge = test::runToCompletion(auth_.requestEmailOtp(email), 20s);
  // code() runs only after the request has completed, so it can read the code issued for this
  // challenge.
  return test::runToCompletion(auth_.verifyEmailOtp(challenge.challengeId, email, code(), clock_()),
                               20s);
}

std::unique_ptr<TunnelControlCubit> HostRoad::makeControl() {
  TunnelControlCollaborators c(tunnel_, engine_);
  c.profileSource = [this] { return runtime_.profile(); };
  c.defaultPreparation = [this] { return runtime_.prepare(TunnelRoutingMode::ai); };
  c.prepareForMode = [this](TunnelRoutingMode mode) { return runtime_.prepare(mode); };
  c.installedNode = [this] { return runtime_.installedNode(); };
  c.startInstalled = [this](TunnelRoutingMode mode) { return runtime_.startInstalled(mode); };
  c.adoptExisting = [this](TunnelRoutingMode mode) {
    return runtime_.restoreExisting(mode, [this](TunnelRoutingMode m, QString digest) {
      return engine_.adoptNativeConnection(m, digest);
    });
  };
  auto control = std::make_unique<TunnelControlCubit>(std::move(c), scheduler_, events_);
  // Access is reported as granted at once and never changes, so the subscription is empty.
  control->monitorAccessAvailability([](auto onValue) {
    onValue(true);
    return Subscription();
  });
  control->allowConnectionsAfterAuthentication();
  test::runToCompletion(control->refreshExtensionStatus(), 20s);
  return control;
}

std::unique_ptr<SecureSignOutCubit> HostRoad::makeSecureSignOut(TunnelControlCubit& control) {
  SecureSignOutHooks hooks;
  // New connections are blocked before the runtime is invalidated, so none can start from the
  // state being dropped.
  hooks.block = [this, &control] {
    control.blockConnectionsForSecureSignOut();
    runtime_.invalidate();
    auth_.blockPersistenceForSecureSignOut();
    return Future<void>::ready();
  };
  hooks.allow = [this, &control] {
    auth_.allowPersistenceAfterSecureSignOut();
    control.allowConnectionsAfterSecureSignOut();
    return Future<void>::ready();
  };
  hooks.stopTunnel = [&control] { return control.disconnectAndConfirm(); };
  // The device's revocation is the retirement of its installed connection.
  hooks.revokeDevice = [this](const QString&) { return runtime_.retireForSignOut(); };
  // Polling repeats the retirement call; it does not query a separate status.
  hooks.pollDeviceRevocation = [this] { return runtime_.retireForSignOut(); };
  hooks.logout = [this] { return auth_.logout(); };
  hooks.localCleanup = [] { return Future<void>::ready(); };
  hooks.complete = [] {};
  auto signOut = std::make_unique<SecureSignOutCubit>(store_, std::move(hooks), scheduler_);
  // Finished before returning, so the caller's start() does not overlap the restore.
  test::runToCompletion(signOut->restore(), 20s);
  return signOut;
}

Future<std::optional<ConnectionSession>> HostRoad::readSession() {
  const Future<std::optional<AuthSession>> reading = store_.readSession();
  const std::optional<AuthSession> stored = co_await reading;
  // Signed out gives nullopt; a stored session is passed on without an expiry check or refresh.
  if (!stored) co_return std::nullopt;
  co_return ConnectionSession{stored->userId(), stored->idToken(), stored->refreshToken()};
}

}  // namespace nuvrel::e2e

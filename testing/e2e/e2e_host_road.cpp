#include "testing/e2e/e2e_host_road.h"

#include <QFile>
#include <stdexcept>

#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;
using namespace nuvrel::app;

RoutingCatalog shippedCatalog() {
  QFile file(QStringLiteral(":/assets/routing/catalog.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return decodeRoutingCatalog(QString::fromUtf8(file.readAll()));
}

}  // namespace

HostRoad::HostRoad(AppLaunch& launch, QUrl origin) : launch_(launch), origin_(std::move(origin)) {
  catalog_ = shippedCatalog();
}

AuthenticatedAccount HostRoad::signIn(const QString& email, const std::function<QString()>& code) {
  const EmailOtpChallenge challenge = test::runToCompletion(auth_.requestEmailOtp(email), 20s);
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
  control->monitorAccessAvailability([](auto onValue) {
    onValue(true);
    return Subscription();
  });
  control->allowConnectionsAfterAuthentication();
  test::runToCompletion(control->refreshExtensionStatus(), 20s);
  return control;
}

Future<std::optional<ConnectionSession>> HostRoad::readSession() {
  const Future<std::optional<AuthSession>> reading = store_.readSession();
  const std::optional<AuthSession> stored = co_await reading;
  if (!stored) co_return std::nullopt;
  co_return ConnectionSession{stored->userId(), stored->idToken(), stored->refreshToken()};
}

}  // namespace nuvrel::e2e

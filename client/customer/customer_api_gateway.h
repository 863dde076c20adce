#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "client/customer/customer_records.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/device_http_transport.h"

namespace nuvrel::app {

// The client of the control plane's customer and billing API: one request per call, no
// retries. Failures are CustomerFailure (argument checks, statuses, replies), the transport's
// DeviceFailure, and nothing else. Reply bodies never reach the log; only the codes the event
// schema allows do, and only inside a billing or account attempt.
class CustomerApiGateway {
 public:
  static constexpr qsizetype kMaxTokenChars = 16384;

  CustomerApiGateway(QUrl origin, DeviceHttpTransport& transport,
                     Scheduler& scheduler = Scheduler::defaultScheduler(),
                     ConnectionEvents& events = ConnectionEvents::instance(),
                     QString platform = QStringLiteral("macos"));

  Future<CustomerCheckoutSession> createCheckoutSession(QString idToken, CheckoutPlan plan) const;
  Future<void> cancelCheckoutSession(QString idToken) const;
  Future<BillingPortalSession> createPortalSession(QString idToken, QString idempotencyKey) const;
  Future<CustomerRelease> release(QString appVersion) const;
  Future<void> claimStagingFreeAccess(QString idToken, QString idempotencyKey,
                                      std::optional<QString> installationId) const;
  Future<CredentialState> revokeDevice(QString deviceId, QString idToken,
                                       QString idempotencyKey) const;
  Future<std::vector<CustomerDevice>> devices(QString idToken) const;
  Future<CredentialState> credentialState(QString deviceId, QString idToken) const;
  Future<CustomerUsage> usage(QString idToken) const;
  Future<CustomerEntitlement> entitlement(QString idToken) const;
  Future<BillingSummary> billingSummary(QString idToken) const;
  Future<void> prepareTrialForFirstConnection(QString idToken, QString idempotencyKey,
                                              QString installationId) const;

  const QString& platform() const { return platform_; }

  // The service's code of an error body of exactly its shape, else "customer.response_invalid".
  static QString errorCode(const QString& body);

 private:
  enum class Auth { none, bearer, billing };
  struct Request {
    QString method;
    QString path;
    Auth auth = Auth::none;
    QString token{};
    std::optional<QString> body{};
    std::optional<QString> idempotencyKey{};
    std::optional<QString> billingPhase{};
    std::optional<QString> accountOperation{};
  };

  // Checks the token, builds the headers and sends, observed as the request's marks and the
  // attempt in force say.
  Future<DeviceHttpResult> send(Request request) const;
  // Sends and decodes a 2xx body with `factory`.
  template <class T>
  Future<T> read(Request request, T (*factory)(const Value&)) const;
  Future<DeviceHttpResult> observed(DiagnosticStage stage, EventValues marks, QString method,
                                    QUrl uri, QString body, DeviceHttpHeaders headers) const;

  QUrl origin_;
  DeviceHttpTransport& transport_;
  Scheduler& scheduler_;
  ConnectionEvents& events_;
  QString platform_;
};

}  // namespace nuvrel::app

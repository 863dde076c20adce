#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "client/connection/connection_records.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/device_http_transport.h"

namespace nuvrel::app {

// What a prepare (or an opaque connect) asks of the service. The idempotency key is made when
// the pending request is opened and kept with it across retries.
struct ConnectionPrepareRequest {
  QString requestId;
  QString deviceId;
  QString nodeId;
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
  std::int64_t configurationRevision = 1;
  QString installationId;
  QString idempotencyKey;

  static QString newIdempotencyKey();
  friend bool operator==(const ConnectionPrepareRequest&,
                         const ConnectionPrepareRequest&) = default;
};

enum class ConnectionOperationStatus { pending, succeeded, failed };

struct ConnectionOperation {
  QString operationId;
  ConnectionOperationStatus status = ConnectionOperationStatus::pending;
  std::optional<std::int64_t> retryAfterMs;
  // The service's code of a failed operation.
  std::optional<QString> code;
  friend bool operator==(const ConnectionOperation&, const ConnectionOperation&) = default;
};

enum class ConnectionStopStatus { stopping, stopped };

// The client of the control plane's connection API. Every failure is a
// NativeConnectionFailure; each request but the catalog fetch is recorded once in the event
// log, without tokens, addresses or bodies.
class NativeConnectionGateway {
 public:
  using IsCurrent = std::function<bool()>;

  static constexpr std::chrono::milliseconds kDefaultRetryAfter{500};
  static constexpr std::chrono::milliseconds kStopReadInterval{1000};

  // Throws ArgumentError ("baseUri") for an origin validatedControlPlaneOrigin refuses.
  NativeConnectionGateway(DeviceHttpTransport& transport, const QUrl& origin,
                          bool allowInsecureLoopback = false,
                          Scheduler& scheduler = Scheduler::defaultScheduler(),
                          ConnectionEvents& events = ConnectionEvents::instance());

  Future<GuestNodeInventory> publicNodes(QString platform);
  // The key of a registration is kept for its retries and dropped when a 200 confirms it or
  // another account registers.
  Future<QString> registerDevice(QString token, AccountScope account, QString installationId,
                                 QString platform, QString deviceName, QString appVersion);
  Future<NativeNodeInventory> deviceNodes(QString token, QString deviceId);
  Future<ConnectionOperation> prepareConnection(QString token, ConnectionPrepareRequest request);
  Future<ConnectionOperation> readOperation(QString token, QString operationId);
  // The configuration must carry the request's node, mode and revision.
  Future<ConnectionConfiguration> readConfiguration(QString token, QString operationId,
                                                    ConnectionPrepareRequest request);
  Future<ConnectionConfiguration> connectOpaque(QString token, ConnectionPrepareRequest request);
  Future<ConnectionStopStatus> stopConnection(QString token, QString operationId, QString requestId,
                                              std::int64_t generation);
  Future<ConnectionStopStatus> readStop(QString token, QString operationId);
  // The catalog text, unparsed.
  Future<QString> fetchRoutingCatalog();

  // Prepare, then read the operation at its retryAfterMs until it succeeded, then read the
  // configuration, all within `deadline` ("connection.prepare_timeout"). Gives up with
  // "connection.cancelled" as soon as isCurrent() answers false after an await.
  Future<ConnectionConfiguration> prepareAndAwaitConfiguration(QString token,
                                                               ConnectionPrepareRequest request,
                                                               std::chrono::milliseconds deadline,
                                                               IsCurrent isCurrent);
  // Stop, then read the stop every second until it is stopped, within `deadline`
  // ("connection.stop_pending").
  Future<void> stopAndAwaitStopped(QString token, QString operationId, QString requestId,
                                   std::int64_t generation, std::chrono::milliseconds deadline,
                                   IsCurrent isCurrent);

  const QUrl& origin() const noexcept { return origin_; }

 private:
  struct Request;

  // Sends, decodes the reply with `decode` (which checks the status too) and records the
  // request; a failure of any kind arrives as a NativeConnectionFailure.
  template <class T>
  Future<T> exchange(Request request, std::function<T(const DeviceHttpResult&)> decode);
  QUrl resolve(const QString& pathAndQuery) const;

  DeviceHttpTransport& transport_;
  QUrl origin_;
  Scheduler& scheduler_;
  ConnectionEvents& events_;
  std::optional<std::pair<AccountScope, QString>> registrationKey_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

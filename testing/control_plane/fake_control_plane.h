#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/value.h"
#include "testing/control_plane/control_plane_state.h"
#include "testing/control_plane/endpoint.h"
#include "testing/control_plane/http_exchange.h"
#include "testing/control_plane/request_log.h"
#include "testing/control_plane/scripted_fault.h"

namespace nuvrel::fake {

// A session handed to a test without going through the e-mail code.
struct IssuedSession {
  QString userId;
  QString identityToken;
  QString refreshToken;
};

// The answer to one request and how the server must deliver it.
struct HandledRequest {
  HttpResponse response;
  Delivery delivery;
  std::size_t logSequence = 0;
};

// The service's control plane as the client sees it, in memory: sign-in and sessions,
// devices, nodes, connection operations, customer and billing, the routing catalog and the
// probe endpoints. It knows nothing of sockets; ControlPlaneServer puts it on loopback.
// Every request is checked as strictly as the real service would check it and refused with
// the service's error body; tests script faults, read the masked request log, move the fake's
// clock and change account state through the methods below. Confined to one thread.
class FakeControlPlane {
 public:
  struct Options {
    // The tenant whose sessions and signed requests the fake accepts.
    QString tenantId;
    // A frozen clock moves only through advanceClock(); otherwise it follows real time.
    std::optional<QDateTime> frozenAt;
    std::chrono::milliseconds preparationTime{400};
    std::chrono::milliseconds stopTime{1000};
    std::chrono::milliseconds removalTime{1000};
    QString checkoutHost = QStringLiteral("checkout.stripe.com");
    QString portalHost = QStringLiteral("billing.stripe.com");
    // Called with every one-time code issued, for the person at the terminal; the request
    // log never carries it.
    std::function<void(const QString& email, const QString& code)> onCodeIssued;
  };

  FakeControlPlane();
  explicit FakeControlPlane(Options options);
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  HandledRequest handle(const HttpRequest& request);

  // --- Clock ---
  QDateTime now() const;
  void advanceClock(std::chrono::milliseconds by);

  // --- Scripting ---
  // The next `times` calls of the endpoint get the fault instead of (or, for a delay and a
  // dropped connection, on top of) their normal answer.
  void queueFault(Endpoint endpoint, const ScriptedFault& fault, int times = 1);
  void clearFaults();
  // The next preparation moves to failed with this code instead of succeeding.
  void queuePreparationFailure(const QString& code);
  // The next configuration the fake hands out (a configuration read, or the opaque connect's
  // answer) goes through `edit` first, as a broken service would corrupt it.
  void queueConfigurationCorruption(std::function<void(ValueMap&)> edit);
  const RequestLog& log() const { return log_; }
  RequestLog& log() { return log_; }

  // --- Accounts ---
  // Creates the account when it does not exist; returns its user id.
  QString addAccount(const QString& email, const Entitlement& entitlement,
                     std::optional<Usage> usage = std::nullopt);
  void setEntitlement(const QString& email, const Entitlement& entitlement);
  void setUsage(const QString& email, std::optional<Usage> usage);
  void setDeviceLimit(const QString& email, int limit);
  void setTrialEligible(const QString& email, bool eligible);
  void setPaymentCustomer(const QString& email, bool customer);
  // The checkout was paid: the account gets a paid subscription.
  void completeCheckout(const QString& email);
  const Account* account(const QString& email) const;
  const Account* accountById(const QString& userId) const;
  // "open", "closed" or "full": whether e-mail addresses without an account may sign up.
  void setRegistrationStatus(const QString& status);
  void setRelease(const QString& minimumSupportedVersion, const QString& recommendedVersion);
  void setMaintenance(std::optional<QString> message);

  // --- Sign-in ---
  std::optional<QString> lastCode(const QString& email) const;
  IssuedSession issueSession(const QString& email, Session::Kind kind);
  // Revokes "from elsewhere": the next request with the session's tokens is refused.
  void revokeSession(const QString& identityToken);
  void revokeAllSessions(const QString& email);
  // The service loses the account's sessions (its state was reset): their tokens are unknown
  // from now on, refused as invalid rather than revoked.
  void forgetSessions(const QString& email);
  // The account's sessions that are not revoked.
  std::size_t liveSessionCount(const QString& email) const;
  bool hasLiveSession(const QString& userId) const;
  // Enrols a device key for the account's signed requests; a signed request with any other
  // key is refused. Without an enrolled key the first valid proof enrols its key.
  void enrollDeviceKey(const QString& email, const Bytes& publicKey);
  void addSessionOperation(const QString& email, const QString& operationId);

  // --- Devices, nodes, connections ---
  std::vector<Device> devices(const QString& email) const;
  void revokeDevice(const QString& deviceId);
  void addNode(const Node& node);
  void setNodeSelectable(const QString& nodeId, bool selectable,
                         std::optional<QString> reason = std::nullopt);
  void setNodeRevision(const QString& nodeId, std::int64_t revision);
  const std::vector<Node>& nodes() const { return nodes_; }
  std::vector<Operation> operations() const;
  void setRoutingCatalog(QByteArray document);

  const Options& options() const { return options_; }

 private:
  struct Call;
  using Handler = HttpResponse (FakeControlPlane::*)(const Call&);
  struct Route {
    const char* method;
    const char* pattern;
    Endpoint endpoint;
    Handler handler;
  };
  struct StoredReply {
    QByteArray fingerprint;
    HttpResponse response;
  };

  static const std::vector<Route>& routes();
  HttpResponse dispatch(const Route& route, const Call& call);

  // Common checks; each throws a refusal the dispatcher turns into the error body.
  static void forbidAuthorization(const Call& call);
  Session& requireBearer(const Call& call);
  Account& accountOf(const Session& session);
  static void requirePlatform(const Call& call);
  static void forbidPlatform(const Call& call);
  static Value requireJsonObject(const Call& call, bool contentTypeRequired = true);
  static void requireEmptyBody(const Call& call, bool allowJsonContentType = false);
  // The body {"refreshToken"} of the two unauthenticated refresh-token requests.
  static QString refreshTokenOf(const Call& call, std::size_t maxChars);
  static QString requireIdempotencyKey(const Call& call, const QString& prefix = {});
  HttpResponse idempotent(const Call& call, const QString& scope, const QString& key,
                          const std::function<HttpResponse()>& work);
  void verifyDeviceProof(const Call& call, const Value& body, const QString& userId);

  // Sign-in and sessions.
  HttpResponse emailChallenge(const Call& call);
  HttpResponse emailExchange(const Call& call);
  HttpResponse emailExchangeV3(const Call& call);
  HttpResponse exchange(const Call& call, bool opaque);
  HttpResponse sessionRefresh(const Call& call);
  HttpResponse sessionRevoke(const Call& call);
  HttpResponse nativeTokenRevoke(const Call& call);
  HttpResponse opaqueSessionValidate(const Call& call);
  HttpResponse opaqueSessionRevoke(const Call& call);
  HttpResponse revokeBearerSession(const Call& call, bool opaqueOnly);
  HttpResponse sessionOperationRevoke(const Call& call);
  HttpResponse registrationStatus(const Call& call);
  Session& createSession(const QString& userId, Session::Kind kind,
                         std::optional<QString> installationId);
  QByteArray sessionReply(const Session& session) const;
  QString newRefreshToken(const Session& session) const;
  // Customer and billing.
  HttpResponse checkoutCreate(const Call& call);
  HttpResponse checkoutCancel(const Call& call);
  HttpResponse portalCreate(const Call& call);
  HttpResponse clientRelease(const Call& call);
  HttpResponse stagingClaim(const Call& call);
  HttpResponse deviceRevoke(const Call& call);
  HttpResponse deviceList(const Call& call);
  HttpResponse credentialState(const Call& call);
  HttpResponse usage(const Call& call);
  HttpResponse entitlement(const Call& call);
  HttpResponse billingSummary(const Call& call);
  Value deviceJson(Device& device, const Session& session);
  Value credentialJson(Device& device);
  // Connection.
  HttpResponse publicNodes(const Call& call);
  HttpResponse deviceRegister(const Call& call);
  HttpResponse deviceNodes(const Call& call);
  HttpResponse connectionPrepare(const Call& call);
  HttpResponse operationRead(const Call& call);
  HttpResponse configurationRead(const Call& call);
  HttpResponse vpnConnect(const Call& call);
  HttpResponse connectionStop(const Call& call);
  HttpResponse stopRead(const Call& call);
  HttpResponse routingCatalog(const Call& call);
  HttpResponse preparation(const Call& call, const Session& session, bool opaque);
  Operation& openOperation(const Session& session, const Value& body, bool opaque);
  Operation& operationOf(const Call& call, const Session& session);
  Value configurationJson(const Operation& operation) const;
  // configurationJson with a queued corruption applied.
  Value deliveredConfiguration(const Operation& operation);
  Value nodesJson(bool native) const;
  // Probes.
  HttpResponse healthLive(const Call& call);
  HttpResponse vpnProbe(const Call& call);

  Account& requireAccount(const QString& email);
  Device* findDevice(const QString& deviceId);

  Options options_;
  std::chrono::milliseconds clockOffset_{0};
  RequestLog log_;
  std::array<std::deque<ScriptedFault>, kEndpointCount> faults_;
  std::deque<QString> preparationFailures_;
  std::deque<std::function<void(ValueMap&)>> configurationCorruptions_;

  std::map<QString, Account> accounts_;  // by lower-case e-mail
  std::map<QString, Challenge> challenges_;
  std::vector<Session> sessions_;
  std::vector<Device> devices_;
  std::vector<Node> nodes_;
  std::vector<Operation> operations_;
  std::map<QString, StoredReply> idempotencyReplies_;
  // Nonces of accepted device proofs, with when they were seen; pruned past the proof window.
  std::map<QString, QDateTime> usedNonces_;
  QString registrationStatus_ = QStringLiteral("open");
  QString minimumVersion_ = QStringLiteral("1.0.0");
  QString recommendedVersion_ = QStringLiteral("1.0.122");
  std::optional<QString> maintenance_;
  QByteArray routingCatalog_;
};

}  // namespace nuvrel::fake

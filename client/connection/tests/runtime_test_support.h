/*
 * Runs a real connection runtime against in-process fakes of the native host and the service.
 * Requests from the gateway end in RoutedControlPlane::send, which records them and answers by
 * path from a small table of operations; calls to the host cross an in-process messenger to
 * FakeNativeHost. RuntimeFixture builds the chain in member order, since later members hold
 * references to earlier ones. Tests steer it by assigning fields, which the callbacks read at call
 * time, and bring a tunnel up with connect, which prepares before it starts.
 */
#pragma once

#include <QFile>
#include <QRegularExpression>
#include <map>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "client/connection/method_channel_native_connection_platform.h"
#include "client/connection/native_connection_runtime.h"
#include "client/connection/routing_catalog.h"
#include "client/connection/tests/connection_test_support.h"
#include "client/infrastructure/device_failure.h"
#include "client/platform/in_memory_preferences_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_native_host.h"
#include "testing/support/scripted_device_transport.h"

namespace nuvrel::app::test {

inline const QString kResolver = QStringLiteral("https://dns.nuvrel.com/dns-query");

inline QString tokenTail() { return QString(43, QLatin1Char('x')); }

// The ids travel inside the third field: an n2 token of tenant id, session id and a tail,
// separated by dots. hostAccepts gets both ids back through sessionTokenKey.
inline ConnectionSession nativeSession(const QString& sessionId = kSessionId,
                                       const QString& userId = QStringLiteral("user-1")) {
  return {userId, QStringLiteral("jwt.id.token"),
          QStringLiteral("n2.%1.%2.%3").arg(kTenantId, sessionId, tokenTail())};
}

// Here the token with the ids is the second field, with the n3 prefix, and the third field is
// plain text.
inline ConnectionSession opaqueSession() {
  return {QStringLiteral("user-1"),
          QStringLiteral("n3.%1.%2.%3").arg(kTenantId, kSessionId, tokenTail()),
          QStringLiteral("refresh")};
}

// A control plane answering by route: registration, nodes, prepare with operation polling,
// the opaque connect, configurations and stops.
class RoutedControlPlane final : public DeviceHttpTransport {
 public:
  struct Node {
    QString id;
    bool selectable = true;
    std::int64_t revision = 3;
    // Raw JSON, placed unquoted into the nodes answer, so it must be a valid JSON array.
    QString modes = QStringLiteral(R"(["ai","full"])");
  };

  std::vector<Node> nodes{{kNodeA}, {kNodeB}};
  // Reads of a new operation that answer pending before it succeeds.
  int pendingReads = 1;
  // Takes precedence over pendingReads: operation reads then answer pending without being counted.
  bool neverSucceeds = false;
  // Stop reads answering "stopping" before "stopped"; negative: never stopped.
  int stoppingReads = 0;
  bool down = false;
  // The service lost this installation's sessions: every authenticated request is refused.
  bool sessionForgotten = false;
  // Every request in the order sent, including those that then fail or are refused.
  std::vector<SentRequest> sent;

  // The order of the checks matters: the request is recorded first, then down fails it, then a
  // forgotten session refuses it, and only then does a route answer. With both flags set, down
  // wins. The returned future is already complete, so the answer reflects the fields as they were
  // at the time of the call.
  Future<DeviceHttpResult> send(QString method, QUrl uri, QString body,
                                DeviceHttpHeaders headers) override {
    sent.push_back({method, uri, body, std::move(headers)});
    if (down) return Future<DeviceHttpResult>::failed(DeviceFailure("device.unavailable"));
    // The headers were moved into the record, so they are read back from there. Requests without
    // an authorization header still reach their route.
    if (sessionForgotten && sent.back().header(QStringLiteral("authorization"))) {
      return Future<DeviceHttpResult>::ready(
          ok(401, errorJson(QStringLiteral("authentication.token_invalid"))));
    }
    return Future<DeviceHttpResult>::ready(answer(method, uri.path(), body));
  }
  // Counts network changes, which the bootstrap reads through a callback. It is unrelated to the
  // generation of an operation.
  void networkChanged() override { ++generation_; }
  void close() override {}
  std::uint64_t generation() const override { return generation_; }

  // The method must match exactly, but the path only has to contain the part: "/v2/connections/"
  // finds prepare, configuration and stop requests alike.
  std::vector<SentRequest> sentTo(const QString& method, const QString& pathPart) const {
    std::vector<SentRequest> matching;
    for (const auto& request : sent) {
      if (request.method == method && request.path().contains(pathPart))
        matching.push_back(request);
    }
    return matching;
  }

  // Built from the stored operation, so node, mode and revision are those of the request that
  // opened it, even if nodes has changed since. An id that was never opened makes at() throw.
  QString configuration(const QString& operationId) const {
    const Operation& op = operations_.at(operationId);
    return QStringLiteral(
               R"({"operationId":"%1","generation":%2,"configurationRevision":%3,"nodeId":"%4",)"
               R"("mode":"%5","node":{"hostname":"edge.example.net","port":443},)"
               R"("transport":{"credential":"%6","protocol":"vless_reality",)"
               R"("publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
               R"("serverName":"www.example.com","shortId":"0a1b"}})")
        .arg(operationId)
        .arg(op.generation)
        .arg(op.revision)
        .arg(op.nodeId, op.mode, kCredential);
  }

 private:
  struct Operation {
    QString nodeId;
    QString mode;
    std::int64_t revision = 1;
    std::int64_t generation = 1;
    // Operation polls and stop polls are counted apart, so polling one doesn't advance the other.
    int reads = 0;
    int stopReads = 0;
  };

  static DeviceHttpResult ok(int status, QString body) {
    return DeviceHttpResult{kHttpRequestId, status, std::move(body)};
  }

  QString nodesBody() const {
    QStringList list;
    for (const Node& node : nodes) {
      list
          << QStringLiteral(
                 R"({"nodeId":"%1","displayName":"Tokyo","region":"japan","modes":%2,)"
                 R"("selectable":%3,"reason":null,"configurationRevision":%4,"latencyProbe":null})")
                 .arg(node.id, node.modes, node.selectable ? "true" : "false")
                 .arg(node.revision);
    }
    return QStringLiteral(R"({"nodes":[%1],"suggestedNodeId":null})").arg(list.join(','));
  }

  // Generations rise by one across all operations and also form the id: the first is
  // 55555555-5555-4555-8555-000000000001. The operation is stored before the id is handed out, so
  // later reads by that id find it. The body must carry nodeId, mode and configurationRevision.
  QString openOperation(const QString& body) {
    const Value request = parseJson(body.toStdString());
    Operation op;
    op.nodeId = QString::fromStdString(request.get("nodeId")->asString());
    op.mode = QString::fromStdString(request.get("mode")->asString());
    op.revision = request.get("configurationRevision")->asInt();
    op.generation = ++lastGeneration_;
    const QString id = QStringLiteral("55555555-5555-4555-8555-%1")
                           .arg(static_cast<qulonglong>(op.generation), 12, 10, QLatin1Char('0'));
    operations_[id] = op;
    return id;
  }

  // Routes are tried from top to bottom and anything unmatched gets a 404. The method is looked at
  // only for the stop path; the other routes answer whatever the method.
  DeviceHttpResult answer(const QString& method, const QString& path, const QString& body) {
    static const QRegularExpression operationPath(QStringLiteral("^/v2/operations/([0-9a-f-]+)$"));
    static const QRegularExpression configurationPath(
        QStringLiteral("^/v2/connections/([0-9a-f-]+)/configuration$"));
    static const QRegularExpression stopPath(QStringLiteral("^/v2/connections/([0-9a-f-]+)/stop$"));
    if (path == QLatin1String("/v2/devices/register")) {
      return ok(200, QStringLiteral(R"({"deviceId":"%1"})").arg(kDeviceId));
    }
    if (path.endsWith(QLatin1String("/nodes"))) return ok(200, nodesBody());
    if (path == QLatin1String("/v2/connections/prepare")) {
      return ok(
          202,
          QStringLiteral(R"({"operationId":"%1","status":"pending"})").arg(openOperation(body)));
    }
    // Opens an operation like prepare does, but returns its configuration at once, with no polling
    // in between.
    if (path == QLatin1String("/v3/vpn/connect"))
      return ok(200, configuration(openOperation(body)));
    if (auto match = operationPath.match(path); match.hasMatch()) {
      Operation& op = operations_.at(match.captured(1));
      // With pendingReads at 1, the first read compares 0 < 1 and answers pending; the second
      // compares 1 < 1 and answers succeeded.
      if (neverSucceeds || op.reads++ < pendingReads) {
        return ok(200,
                  QStringLiteral(R"({"operationId":"%1","status":"pending","retryAfterMs":1000})")
                      .arg(match.captured(1)));
      }
      return ok(
          200,
          QStringLiteral(R"({"operationId":"%1","status":"succeeded"})").arg(match.captured(1)));
    }
    if (auto match = configurationPath.match(path); match.hasMatch()) {
      // Served whether or not the operation has been read as succeeded.
      return ok(200, configuration(match.captured(1)));
    }
    if (auto match = stopPath.match(path); match.hasMatch()) {
      // The stop request itself changes no state; only the later reads count towards stopped.
      if (method == QLatin1String("POST")) return ok(202, R"({"status":"stopping"})");
      auto found = operations_.find(match.captured(1));
      // With stoppingReads at 2, reads 0 and 1 answer stopping and the third answers stopped; at 0
      // the first read is already stopped. An unknown id counts as read 0 each time, so it is
      // stopped only when stoppingReads is 0.
      const int reads = found == operations_.end() ? 0 : found->second.stopReads++;
      const bool stopped = stoppingReads >= 0 && reads >= stoppingReads;
      return ok(200, stopped ? R"({"status":"stopped"})" : R"({"status":"stopping"})");
    }
    return ok(404, errorJson(QStringLiteral("connection.not_found")));
  }

  std::map<QString, Operation> operations_;
  std::int64_t lastGeneration_ = 0;
  std::uint64_t generation_ = 0;
};

// An asset that can't be opened gives a default catalog, while one that breaks a rule throws from
// the decoder.
inline RoutingCatalog shippedCatalog() {
  QFile file(QStringLiteral(":/assets/routing/catalog.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return decodeRoutingCatalog(QString::fromUtf8(file.readAll()));
}

// A runtime over the fake native host and the routed control plane.
class RuntimeFixture : public EventLogOnManualTime {
 protected:
  // The body runs after all members are built, runtime_ included, so the installation id and the
  // host's session are in place before a test's first call but not during construction.
  RuntimeFixture() {
    store_.seed(QString::fromLatin1(NativeConnectionPreferences::kInstallationIdKey),
                kInstallationId);
    hostAccepts(session_);
  }

  // Tells the fake host which user, tenant and session to accept. The session must hold a token
  // that sessionTokenKey can read, because the key is used without a check.
  void hostAccepts(const ConnectionSession& session) {
    const auto key = sessionTokenKey(session);
    host_.setSession(session.userId.toStdString(), key->tenantId.toStdString(),
                     key->sessionId.toStdString());
  }

  // The digest is computed from the same text that is sent, so configuration and digest agree for
  // any config passed in.
  static MacOsSingBoxTunnelEngine::NativeStartRequest startRequest(
      TunnelRoutingMode mode = TunnelRoutingMode::ai, std::string config = R"({"c":1})") {
    return {config, sha256Hex(config), mode};
  }

  // Prepare and start, as the engine does.
  void connect(TunnelRoutingMode mode = TunnelRoutingMode::ai) {
    run(runtime_.prepare(mode));
    run(runtime_.start(startRequest(mode)));
  }

  // Decodes the journal kept by the fake host, so tests see what was recorded on the host's side;
  // empty when there is no journal.
  std::optional<NativeConnectionIntent> journalIntent() const {
    if (!host_.journal()) return std::nullopt;
    return NativeConnectionIntent::fromChannel(host_.journal()->intent);
  }

  InProcessMessenger messenger_{scheduler_};
  nuvrel::test::FakeNativeHost host_{messenger_.host(), scheduler_};
  MethodChannelNativeConnectionPlatform platform_{messenger_.app(), scheduler_, log_};
  RoutedControlPlane transport_;
  NativeConnectionGateway gateway_{transport_, QUrl(QStringLiteral("https://api.example.test")),
                                   false, scheduler_, log_};
  InMemoryPreferencesStore store_;
  NativeConnectionPreferences preferences_{store_};
  ConnectionSession session_ = nativeSession();
  // When set, checkToken fails with this code instead of returning the token.
  std::optional<std::string> tokenFailure_;
  // Tests may replace this and checkToken at any time: the bootstrap and the seams hold lambdas
  // that call through these members, not copies of them.
  std::function<Future<std::optional<ConnectionSession>>()> readSession = [this] {
    return Future<std::optional<ConnectionSession>>::ready(session_);
  };
  std::function<Future<QString>()> checkToken = [this] {
    if (tokenFailure_) return Future<QString>::failed(Failure(*tokenFailure_));
    return Future<QString>::ready(kToken);
  };
  NativeConnectionBootstrap bootstrap_{gateway_,
                                       preferences_,
                                       [this] { return readSession(); },
                                       [this] { return checkToken(); },
                                       QStringLiteral("macos"),
                                       QStringLiteral("1.0.122"),
                                       QStringLiteral("Nuvrel Mac"),
                                       [this] { return transport_.generation(); },
                                       log_};
  RoutingCatalog catalog_ = shippedCatalog();
  QStringList selection_;
  // Reads catalog_ on each call, as selection does with selection_, so a change made after the
  // runtime was built is seen by its next load.
  NativeConnectionRuntime::CatalogLoad catalogLoad() {
    return [this] { return Future<RoutingCatalog>::ready(catalog_); };
  }
  NativeConnectionRuntime::RoutingSelection selection() {
    return [this] { return Future<QStringList>::ready(selection_); };
  }
  NativeConnectionRuntime::Seams seams() {
    return {gateway_, [this] { return readSession(); }, [this] { return checkToken(); },
            [this] { return preferences_.installationId(); }, store_};
  }
  // Declared last because it takes references to the members above; it is therefore also destroyed
  // first.
  NativeConnectionRuntime runtime_{bootstrap_,  platform_, kResolver, catalogLoad(),
                                   selection(), seams(),   scheduler_};
};

}  // namespace nuvrel::app::test

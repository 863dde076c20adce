// The connection gateway, bootstrap, guest list and catalog source against the fake control
// plane on loopback, through the real device transport.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "client/connection/guest_node_catalog_cubit.h"
#include "client/connection/native_connection_bootstrap.h"
#include "client/connection/native_connection_gateway.h"
#include "client/connection/native_routing_catalog_source.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/platform/in_memory_preferences_store.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using nuvrel::test::runToCompletion;

const QString kTenant = QStringLiteral("0b8f3c2e-6a4d-4e1f-9c7b-2d5a8e3f1c6b");
const QString kEmail = QStringLiteral("connect@example.com");
const QString kNodeId = QStringLiteral("2b7c9e4a-5d1f-4a8e-9c3b-7f6d5e4c3b2a");

// Used to initialise plane_, so the times are in force before a test sends its first request.
fake::FakeControlPlane::Options options() {
  fake::FakeControlPlane::Options options;
  options.tenantId = kTenant;
  // Real time, kept short: the preparation and the stop finish while the client polls.
  options.preparationTime = 150ms;
  // Short beside the 10 s that the test gives the gateway for the stop.
  options.stopTime = 100ms;
  return options;
}

// Each test gets a new control plane with one paying account and one node, and a client built
// against that plane's origin. The gateway and the bootstrap write to the same event log, so a
// test can see afterwards which operations took place.
class ConnectionControlPlaneTest : public ::testing::Test {
 protected:
  // The account has to exist before session() asks for one by its email, and the node before a
  // bootstrap or guest list can return it.
  ConnectionControlPlaneTest() {
    plane_.plane().addAccount(kEmail, fake::Entitlement::paidMonthly(plane_.plane().now()));
    fake::Node node;
    node.nodeId = kNodeId;
    node.displayName = QStringLiteral("Hong Kong 1");
    node.region = QStringLiteral("hong-kong");
    node.modes = {QStringLiteral("ai"), QStringLiteral("full")};
    node.hostname = QStringLiteral("127.0.0.2");
    // The revision travels from here through the enrollment into the prepare request, and the
    // first test expects 2 in the finished configuration.
    node.configurationRevision = 2;
    plane_.plane().addNode(node);
  }

  // The fields are filled by position: user id, identity token, refresh token. Only the kind
  // differs between the native and the opaque test.
  ConnectionSession session(fake::Session::Kind kind) {
    const fake::IssuedSession issued = plane_.plane().issueSession(kEmail, kind);
    return {issued.userId, issued.identityToken, issued.refreshToken};
  }

  // Both session callbacks hold their own copy of `current`, so the caller's session may go away.
  // The generation callback reads the fixture's transport each time it is called, so the fixture
  // must outlive the result.
  NativeConnectionBootstrap bootstrap(const ConnectionSession& current) {
    return NativeConnectionBootstrap(
        gateway_, preferences_,
        [current] { return Future<std::optional<ConnectionSession>>::ready(current); },
        [current] { return Future<QString>::ready(current.idToken); }, QStringLiteral("macos"),
        QStringLiteral("1.0.122"), QStringLiteral("Nuvrel Mac"),
        [this] { return transport_.generation(); }, events_);
  }

  // Needs an enrollment with a selected node, as selectedNode is dereferenced without a test. The
  // node and its revision come from that enrollment, so the request matches what the server
  // reported. The request id and the idempotency key are made anew on each call, which keeps two
  // requests apart.
  ConnectionPrepareRequest prepareRequest(const SharedEnrollment& enrollment,
                                          const QString& installationId) {
    return {QString::fromStdString(base64UrlEncode(secureRandomBytes(32))),
            enrollment->deviceId,
            enrollment->selectedNode->nodeId,
            TunnelRoutingMode::ai,
            enrollment->selectedNode->configurationRevision,
            installationId,
            ConnectionPrepareRequest::newIdempotencyKey()};
  }

  // The order of these members matters. The plane must be running before the gateway asks for its
  // origin, and the transport and the event log must exist before the gateway receives them.
  // Destruction runs the other way, so the plane goes last.
  fake::InProcessControlPlane plane_{options()};
  ConnectionEvents events_{Scheduler::defaultScheduler()};
  SystemDeviceHttpTransport transport_{Scheduler::defaultScheduler()};
  NativeConnectionGateway gateway_{transport_, plane_.origin(), true, Scheduler::defaultScheduler(),
                                   events_};
  InMemoryPreferencesStore store_;
  // Built on store_, which must come first. The catalog test hands the same store to its cache
  // reader and writer.
  NativeConnectionPreferences preferences_{store_};
};

TEST_F(ConnectionControlPlaneTest, BootstrapPrepareAndStop) {
  const ConnectionSession current = session(fake::Session::Kind::kNative);
  auto loader = bootstrap(current);
  const SharedEnrollment enrollment = runToCompletion(loader.load());
  ASSERT_TRUE(enrollment->selectedNode.has_value());
  EXPECT_EQ(enrollment->selectedNode->nodeId, kNodeId);
  EXPECT_EQ(enrollment->selectedNode->region, QStringLiteral("hong-kong"));
  // Registering the device is part of load(), so one device is present without a separate call.
  EXPECT_EQ(plane_.plane().devices(kEmail).size(), 1u);
  // A second bootstrap finds the same device.
  EXPECT_EQ(runToCompletion(loader.load())->deviceId, enrollment->deviceId);

  // The bootstrap works on the same preferences_, so the request takes its installation id from
  // the store the registration used.
  const QString installationId = *runToCompletion(preferences_.installationId());
  const ConnectionPrepareRequest request = prepareRequest(enrollment, installationId);
  // The fake needs about 150 ms to prepare, far less than the 30 s allowed, and the callback
  // answers true throughout.
  const ConnectionConfiguration configuration = runToCompletion(
      gateway_.prepareAndAwaitConfiguration(current.idToken, request, 30s, [] { return true; }));
  EXPECT_EQ(configuration.nodeId(), kNodeId);
  EXPECT_EQ(configuration.configurationRevision(), 2);
  // The fixture's node names no transport, so this is what the fake gives when none is set.
  EXPECT_TRUE(std::holds_alternative<RealityTransport>(configuration.transport()));

  // The stop names the operation and generation of the configuration and the request id of the
  // prepare, so both must be kept until here. The outer limit of 15 s is longer than the gateway's
  // 10 s, which leaves the gateway time to report its own failure.
  runToCompletion(
      gateway_.stopAndAwaitStopped(current.idToken, configuration.operationId(), request.requestId,
                                   configuration.generation(), 10s, [] { return true; }),
      15s);

  std::vector<std::string> operations;
  for (const ValueMap& event : events_.events()) {
    // Events without an operation are passed over.
    if (const Value* operation = event.find("operation"))
      operations.push_back(operation->asString());
  }
  // These ask only whether an operation occurred, not how often or in what order, because the
  // number of polls depends on real time.
  EXPECT_NE(std::find(operations.begin(), operations.end(), "registerRequest"), operations.end());
  EXPECT_NE(std::find(operations.begin(), operations.end(), "operationRead"), operations.end());
  EXPECT_NE(std::find(operations.begin(), operations.end(), "stopRead"), operations.end());
}

TEST_F(ConnectionControlPlaneTest, OpaqueConnect) {
  const ConnectionSession current = session(fake::Session::Kind::kOpaque);
  // The bootstrap is a temporary that lives to the end of this statement; runToCompletion finishes
  // the load within it.
  const SharedEnrollment enrollment = runToCompletion(bootstrap(current).load());
  const QString installationId = *runToCompletion(preferences_.installationId());
  // Here the configuration comes from one call with the identity token, with no time limit or
  // callback to pass.
  const ConnectionConfiguration configuration = runToCompletion(
      gateway_.connectOpaque(current.idToken, prepareRequest(enrollment, installationId)));
  EXPECT_EQ(configuration.nodeId(), kNodeId);
}

TEST_F(ConnectionControlPlaneTest, GuestListAndCatalog) {
  // No session or token is involved: the list is fetched with the platform name alone.
  GuestNodeCatalogCubit guests([this] { return gateway_.publicNodes(QStringLiteral("macos")); });
  runToCompletion(guests.load());
  ASSERT_TRUE(guests.state().inventory.has_value());
  EXPECT_EQ(guests.state().selectedNodeId, kNodeId);

  // The first reader fails on purpose, so the catalog cannot come from an asset and has to come
  // from the gateway or the cache.
  NativeRoutingCatalogSource source(
      [] { return Future<QString>::failed(StateError(QStringLiteral("no asset"))); },
      [this] { return gateway_.fetchRoutingCatalog(); },
      NativeRoutingCatalogSource::cacheReader(store_),
      NativeRoutingCatalogSource::cacheWriter(store_));
  // Runs before load(), so that a fetched catalog is there to be read.
  runToCompletion(source.refresh());
  const RoutingCatalog catalog = runToCompletion(source.load());
  // A default-built catalog has revision 0, so 1 or more shows that a published document was
  // decoded.
  EXPECT_GE(catalog.revision, 1);
  // The cache writer works on store_, so the key's presence shows that the refresh also stored the
  // document.
  EXPECT_TRUE(
      store_.entries().contains(QString::fromLatin1(NativeRoutingCatalogSource::kCacheKey)));
}

}  // namespace
}  // namespace nuvrel::app

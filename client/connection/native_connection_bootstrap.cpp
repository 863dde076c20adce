/*
 * Builds the device enrollment that a connection starts from, as a chain of awaited steps. load()
 * joins a running load or starts a measured one, loadWithRetry() adds at most one repetition, and
 * loadOnce() does the work. Each later step needs the results of the earlier ones: the session
 * gives the account, the token opens the requests, and the device id leads to the nodes. Small
 * wrappers around the steps turn their errors into failures that carry the stage.
 */
#include "client/connection/native_connection_bootstrap.h"

#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

namespace {

[[noreturn]] void failAt(NativeBootstrapStage stage, std::string code,
                         std::optional<QString> subcode = std::nullopt) {
  throw NativeConnectionFailure(std::move(code), std::move(subcode), stage);
}

// The request's failure with the stage it happened in.
template <class T>
Future<T> atStage(NativeBootstrapStage stage, Future<T> request) {
  try {
    // Awaiting inside the try block is what brings the request's failure here; returning the
    // future itself would bypass the handlers.
    co_return co_await request;
  } catch (const NativeConnectionFailure& failure) {
    // A failure that already has a client code keeps it and its subcode, and gains the stage.
    failAt(stage, failure.code(), failure.backendSubcode());
  } catch (const Failure& failure) {
    // The unavailable code matters beyond its text, since loadWithRetry() repeats a load on
    // exactly that code.
    failAt(stage, failure.code() == "device.unavailable" ? "connection.unavailable"
                                                         : "connection.response_invalid");
  }
}

// Separates a reader that failed, which gives "auth.unavailable", from one that found no session,
// which asks for a login.
Future<ConnectionSession> readSession(NativeConnectionBootstrap::SessionReader reader) {
  std::optional<ConnectionSession> session;
  try {
    Future<std::optional<ConnectionSession>> reading = reader();
    session = co_await reading;
  } catch (...) {
    failAt(NativeBootstrapStage::session, "auth.unavailable");
  }
  if (!session) failAt(NativeBootstrapStage::session, "connection.login_required");
  co_return std::move(*session);
}

SessionTokenKey requireTokenKey(const ConnectionSession& session) {
  auto key = sessionTokenKey(session);
  if (!key) failAt(NativeBootstrapStage::session, "connection.login_required");
  return std::move(*key);
}

Future<QString> readInstallationId(Future<std::optional<QString>> read) {
  std::optional<QString> id;
  try {
    // A failed read and a missing id end alike: the error is dropped, id stays empty and the check
    // below reports it.
    id = co_await read;
  } catch (...) {
  }
  if (!id) failAt(NativeBootstrapStage::installation, "connection.unavailable");
  co_return std::move(*id);
}

// An account failure whose code the runtime keeps passes its code.
Future<QString> checkedToken(Future<QString> check) {
  try {
    co_return co_await check;
  } catch (const Failure& failure) {
    const QString code = QString::fromStdString(failure.code());
    // The code is passed on when the runtime's filter returns it unchanged; a code that the filter
    // would replace becomes a request to log in.
    failAt(NativeBootstrapStage::token, safeRuntimeConnectFailureCode(code) == code
                                            ? failure.code()
                                            : "connection.login_required");
  } catch (...) {
    failAt(NativeBootstrapStage::token, "connection.login_required");
  }
}

Future<BootstrapSelectionContext> readSelectionContext(Future<BootstrapSelectionContext> read) {
  try {
    co_return co_await read;
  } catch (...) {
    failAt(NativeBootstrapStage::selection, "connection.unavailable");
  }
}

}  // namespace

NativeConnectionBootstrap::NativeConnectionBootstrap(
    NativeConnectionGateway& gateway, NativeConnectionPreferences& preferences,
    SessionReader sessionReader, IdTokenCheck idTokenCheck, QString platform, QString appVersion,
    QString deviceName, Counter networkGeneration, ConnectionEvents& events)
    : gateway_(gateway),
      preferences_(preferences),
      sessionReader_(std::move(sessionReader)),
      idTokenCheck_(std::move(idTokenCheck)),
      platform_(std::move(platform)),
      appVersion_(std::move(appVersion)),
      deviceName_(std::move(deviceName)),
      networkGeneration_(std::move(networkGeneration)),
      events_(events) {}

// The provider is looked up late in a load, after the node request, so a load already running can
// still pick up one installed meanwhile.
void NativeConnectionBootstrap::setSelectionContextProvider(SelectionContextProvider provider) {
  selectionContext_ = std::move(provider);
}

void NativeConnectionBootstrap::setGenerationSource(Counter generation) {
  generation_ = std::move(generation);
}

Future<SharedEnrollment> NativeConnectionBootstrap::load() {
  const std::uint64_t generation = generation_ ? generation_() : 0;
  // Joins a load that is unfinished and of the same generation. With generation 4 pending, a call
  // in generation 4 shares its future, while a call in generation 5 starts a new load. A finished
  // load is not reused, even if it failed.
  if (pending_ && pending_->first == generation && !pending_->second.isReady()) {
    return pending_->second;
  }
  Future<SharedEnrollment> future =
      events_.measure(DiagnosticStage::kBootstrap, [this] { return loadWithRetry(); });
  // Replaces the earlier entry; callers that hold the older future still get its result.
  pending_.emplace(generation, future);
  return future;
}

Future<SharedEnrollment> NativeConnectionBootstrap::loadWithRetry() {
  const LifetimeToken alive = guard_.token();
  // Read before the first attempt so that a change during it can be seen. If the counter was 7 and
  // is still 7 after the failure, the failure stands; at 8 the load runs once more.
  const std::uint64_t network = networkGeneration_();
  try {
    co_return co_await alive.guard(loadOnce());
  } catch (const NativeConnectionFailure& failure) {
    if (failure.code() != "connection.unavailable" || networkGeneration_() == network) throw;
  }
  // Starts again from the session, and a failure of this second attempt goes to the caller.
  co_return co_await alive.guard(loadOnce());
}

Future<SharedEnrollment> NativeConnectionBootstrap::loadOnce() {
  const LifetimeToken alive = guard_.token();
  // Nothing of an earlier storage format to carry over: the migration stage has no work.
  const ConnectionSession session = co_await alive.guard(readSession(sessionReader_));
  const SessionTokenKey key = requireTokenKey(session);
  const QString installationId =
      co_await alive.guard(readInstallationId(preferences_.installationId()));
  const QString token = co_await alive.guard(
      checkedToken(events_.measure(DiagnosticStage::kToken, [this] { return idTokenCheck_(); })));
  // Built apart: GCC 12 destroys a braced temporary inside a co_await expression twice.
  AccountScope account{key.tenantId, session.userId};
  Future<QString> registration = gateway_.registerDevice(token, std::move(account), installationId,
                                                         platform_, deviceName_, appVersion_);
  const QString deviceId =
      co_await alive.guard(atStage(NativeBootstrapStage::registration, std::move(registration)));
  const NativeNodeInventory inventory = co_await alive.guard(
      atStage(NativeBootstrapStage::nodes, gateway_.deviceNodes(token, deviceId)));
  // Stays empty without a provider, which leaves the choice to the suggestion and the list order.
  BootstrapSelectionContext context;
  if (selectionContext_) {
    context = co_await alive.guard(readSelectionContext(selectionContext_(session, deviceId)));
  }
  auto enrollment = std::make_shared<NativeDeviceEnrollment>();
  enrollment->deviceId = deviceId;
  enrollment->selectedNode = selectNode(inventory, context);
  enrollment->nodes = inventory.nodes;
  enrollment->suggestedNodeId = inventory.suggestedNodeId;
  co_return SharedEnrollment(std::move(enrollment));
}

std::optional<NativeNodeSummary> NativeConnectionBootstrap::selectNode(
    const NativeNodeInventory& inventory, const BootstrapSelectionContext& context) {
  for (const auto& id : {context.rememberedNodeId, context.installedNodeId}) {
    // An id that is no longer listed falls through to the next choice. A listed one is returned
    // even when it is not selectable, so the user's node is not swapped silently.
    if (!id) continue;
    if (const NativeNodeSummary* node = inventory.find(*id)) return *node;
  }
  if (inventory.suggestedNodeId) {
    const NativeNodeSummary* node = inventory.find(*inventory.suggestedNodeId);
    if (node != nullptr && node->selectable) return *node;
  }
  for (const NativeNodeSummary& node : inventory.nodes) {
    if (node.selectable) return node;
  }
  return std::nullopt;
}

}  // namespace nuvrel::app

/*
 * Takes one native connection from preparation through install and start to its stop, and settles
 * what it replaced. prepare collects the service's answer in prepared_; start installs and starts
 * it on the host and, on success, moves its identity to installed_. A stop waits for the host
 * alone, while retirement and the service's stop run on as a shared GiveUp in settlement_, which
 * the next prepare waits for. invalidate raises generation_, and running steps that captured the
 * old value end as cancelled. Reuse after a restart compares the host's journal with the client's
 * own stored record.
 */
#include "client/connection/native_connection_runtime.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/connection/routing_catalog_cubit.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {

using namespace std::chrono_literals;

namespace {

// Being [[noreturn]], it can end a catch block or a branch of a value-returning function without a
// dummy return after it.
[[noreturn]] void fail(std::string code) { throw NativeConnectionFailure(std::move(code)); }

QString text(const std::string& value) { return QString::fromStdString(value); }

// The prefix decides three paths: prepareBody gets its configuration from a single connectOpaque
// call, giveUpToken does not fall back on the stored token, and the drain sends no stop before it
// completes an entry. The comparison is case-sensitive.
bool isOpaque(const ConnectionSession& session) {
  return session.idToken.startsWith(QLatin1String("n3."));
}

// The session owns the intent: same user, and its token key names the intent's tenant and
// session.
bool owns(const ConnectionSession& session, const NativeConnectionIntent& intent) {
  // A session without a token key owns nothing. Device, node and mode are not compared here, so
  // selectionContext and startInstalledBody test the device id themselves.
  const auto key = sessionTokenKey(session);
  return key && session.userId == intent.userId && key->tenantId == intent.tenantId &&
         key->sessionId == intent.sessionId;
}

// 32 random bytes are 256 bits, so two requests practically never share an id, and the base64url
// alphabet needs no escaping in JSON or in a URL.
QString newRequestId() { return text(base64UrlEncode(secureRandomBytes(32))); }

// Compiled once, on first use, and returned by reference because fromJson hands its address to the
// decoder. It accepts lower case only and does not look at the version digit.
const QRegularExpression& uuidPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  return pattern;
}

// 64 hex digits are the length of a SHA-256 digest, the form routingKeyOf gives its keys.
const QRegularExpression& hex64Pattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  return pattern;
}

// Zero once the deadline has passed, never negative: 31 s into a 30 s deadline it answers 0, not
// -1 s, so a timeout built from it is always a legal duration.
Scheduler::Clock::duration remainingUntil(const Scheduler& scheduler,
                                          Scheduler::Clock::time_point deadline) {
  return std::max(deadline - scheduler.now(), Scheduler::Clock::duration::zero());
}

// The cast truncates towards zero, so a wait is never longer than what is left: 1.9 ms becomes 1
// ms.
std::chrono::milliseconds millis(Scheduler::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// A failure of any kind, as the code a settlement or a stop reports.
template <class T>
Future<T> orFail(Future<T> work, const char* code) {
  // A failure that already carries a code keeps it, so the more exact reason wins over the
  // caller's general one. The code is held as a bare pointer while the work is awaited; pass a
  // string literal, not the buffer of a temporary.
  try {
    co_return co_await work;
  } catch (const NativeConnectionFailure&) {
    throw;
  } catch (...) {
    fail(code);
  }
}

const QString& recordKey() {
  static const QString key = QString::fromLatin1(NativeConnectionRuntime::kRecordKey);
  return key;
}

// An account failure whose code the runtime keeps passes its code.
Future<QString> checkedToken(Future<QString> check) {
  try {
    // safeRuntimeConnectFailureCode gives back a code it keeps unchanged, so equality is the test.
    // A replaced code, like an exception of another kind, becomes "connection.login_required".
    co_return co_await check;
  } catch (const Failure& failure) {
    const QString code = text(failure.code());
    fail(safeRuntimeConnectFailureCode(code) == code ? failure.code()
                                                     : "connection.login_required");
  } catch (...) {
    fail("connection.login_required");
  }
}

// The service refused the session itself (401 or an "authentication." code): a stop sent with
// that session's token would be refused the same way on every retry.
Future<bool> refusedAsUnauthenticated(Future<void> work) {
  // True means refused, false means the work went through; a caller must not read false as a
  // failed stop. Failures with another code are passed on, so a network error still counts as a
  // stop to retry.
  try {
    co_await work;
  } catch (const NativeConnectionFailure& failure) {
    if (failure.code() != "connection.login_required") throw;
    co_return true;
  }
  co_return false;
}

// Turns a throw into the same false as a refusal. It suits calls whose outcome is judged by a
// later step, such as a repair that is followed by another start or retire.
Future<bool> ignoreFailure(Future<bool> work) {
  try {
    co_return co_await work;
  } catch (...) {
    co_return false;
  }
}

// The host is lower-cased, a missing port is read as 443, and an empty path leaves the default of
// TunnelDnsPolicy in place. Text that does not parse raises no error here: the host is then empty,
// and the policy goes into the profile that prepareBody validates.
TunnelDnsPolicy dnsFor(const QString& resolver) {
  TunnelDnsPolicy dns;
  const QUrl url(resolver.trimmed(), QUrl::StrictMode);
  dns.dohServer = url.host().toLower();
  dns.dohPort = url.port(443);
  if (!url.path().isEmpty()) dns.dohPath = url.path();
  return dns;
}

TunnelEndpoint endpointOf(const ConnectionConfiguration& configuration) {
  TunnelEndpoint endpoint;
  endpoint.server = configuration.node().hostname;
  endpoint.port = configuration.node().port;
  // A Reality connection keeps the node's own host name and port, set just above; a WebSocket one
  // replaces both with those of its transport.
  if (const auto* reality = std::get_if<RealityTransport>(&configuration.transport())) {
    endpoint.protocol = TunnelEndpointProtocol::vlessReality;
    endpoint.serverName = reality->serverName;
    endpoint.reality = TunnelRealitySettings{reality->publicKey, reality->shortId};
  } else {
    // std::get throws for an alternative other than WebSocketTransport, so a new transport type
    // needs a branch of its own before this one.
    const auto& webSocket = std::get<WebSocketTransport>(configuration.transport());
    endpoint.protocol = TunnelEndpointProtocol::vlessWsTls;
    endpoint.server = webSocket.host;
    endpoint.port = webSocket.port;
    endpoint.serverName = webSocket.serverName;
    endpoint.webSocket = TunnelWebSocketSettings{webSocket.path};
  }
  return endpoint;
}

// The mandatory packs and the selected optional ones, as route rules.
TunnelRoutingPolicy routingOf(const RoutingCatalog& catalog, const QStringList& selection) {
  // A selected id that the catalog lacks produces no rule and no error here, which is why callers
  // run requireEntries first. The ids end up sorted and the rules stay in catalog order: with
  // packs c (mandatory), a and b and a selection of b, the ids are b, c and the rules c, b.
  TunnelRoutingPolicy routing;
  routing.catalogRevision = catalog.revision;
  for (const RoutingPack& pack : catalog.packs) {
    if (!pack.mandatory && !selection.contains(pack.packId)) continue;
    routing.selectedPackIds.append(pack.packId);
    routing.rules.push_back(
        {pack.packId, pack.exactHosts, pack.domainSuffixes, TunnelRouteAction::proxy});
  }
  routing.selectedPackIds.sort();
  routing.selectedPackIds.removeDuplicates();
  return routing;
}

// A selected pack the routing sheet does not list (a part hidden by its umbrella pack) must
// not be dropped silently.
void requireEntries(const RoutingCatalog& catalog, const QStringList& selection) {
  RoutingCatalogState state;
  state.catalog = catalog;
  const auto entries = state.entries();
  // An id passes only if an entry lists it as optional, so a mandatory pack in the selection fails
  // as well. An empty selection passes.
  for (const QString& id : selection) {
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.packId == id && !entry.mandatory;
    });
    if (!listed) fail("routing.selection_unavailable");
  }
}

}  // namespace

// The mode is written by name, so the stored text does not depend on the order of the enum's
// values. fromJson demands exactly these four keys: a key added on one side alone makes every
// record written unreadable, and with that no install is reused after a restart.
QString InstalledConnectionRecord::toJson() const {
  ValueMap map{{"operationId", operationId.toStdString()},
               {"mode", nameOf(mode).toStdString()},
               {"nodeId", nodeId.toStdString()},
               {"routingKey", routingKey.toStdString()}};
  return text(writeJson(Value(std::move(map))));
}

// Whatever is wrong with the text gives none instead of an exception: broken JSON, a missing or
// extra key, an upper-case UUID, an unknown mode. Callers treat that like an absent record.
std::optional<InstalledConnectionRecord> InstalledConnectionRecord::fromJson(const QString& text) {
  try {
    const Value value = parseJson(text.toStdString());
    // The callback throws so that a broken rule leaves the decoding at once and ends in the
    // catch-all below.
    const StrictDecoder decoder([](const QString&, const QString&) {
      throw FormatError(QStringLiteral("installed connection record invalid"));
    });
    const StrictMap map = decoder.map(value);
    map.exactKeys({"operationId", "mode", "nodeId", "routingKey"});
    InstalledConnectionRecord record;
    record.operationId = map.string("operationId", {&uuidPattern()});
    const auto mode = tunnelRoutingModeFromName(map.string("mode"));
    if (!mode) return std::nullopt;
    record.mode = *mode;
    record.nodeId = map.string("nodeId", {&uuidPattern()});
    record.routingKey = map.string("routingKey", {&hex64Pattern()});
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

// Two selections get the same key when they mean the same routing: at revision 7 the ids b, a, b
// and the ids a, b both hash as a, b. A new catalog revision changes the key even if the ids stay
// the same. Stored records hold this key, so a change to the JSON hashed here makes them all
// mismatch once.
QString routingKeyOf(std::int64_t catalogRevision, QStringList packIds) {
  packIds.sort();
  packIds.removeDuplicates();
  ValueList ids;
  for (const QString& id : packIds) ids.push_back(id.toStdString());
  ValueMap map{{"catalogRevision", catalogRevision}, {"packIds", std::move(ids)}};
  return text(sha256Hex(writeJson(Value(std::move(map)))));
}

// What prepare leaves for start. One exists at a time: a later successful prepare replaces it,
// invalidate drops it, and a successful start consumes it.
struct NativeConnectionRuntime::Prepared {
  NativeConnectionIntent intent;
  TunnelProfile profile;
  TunnelCredentials credentials;
  QString routingKey;
  // The runtime's generation_ at preparation, not the generation the service gave the connection;
  // that one is in the intent.
  std::uint64_t generation = 0;
};

// The connection this process has started or adopted. It can be absent while the host still holds
// an install, for example after a restart, so stops fall back on the host's journal.
struct NativeConnectionRuntime::Installed {
  NativeConnectionIntent intent;
  QString digest;
  // Empty after a restore that found no client record of the same operation.
  QString routingKey;
  // False after a start; set by confirmConnected or by an adopted restore. captureRebuildContext
  // builds a fresh context from a verified install only.
  bool verified = false;
};

// The background give-up of one stopped connection. The host part is idempotent and the
// control-plane stop is sent with the same stop key, so a failed give-up is started again
// from the part that failed.
struct NativeConnectionRuntime::GiveUp {
  NativeConnectionIntent intent;
  // When false, the service is sent no stop and the host's queue entry is left in place; the host
  // part and the local clean-up still run.
  bool ownedBySession = true;
  // Set once the host has retired the install. A repeated run then skips that part, and stopOnHost
  // and a pause answer true without asking the host.
  bool hostDone = false;
  // False for a prepared connection the host never recorded: no queue entry to complete.
  bool queuedOnHost = true;
  // Replaced when a failed run is started again, so waiters read it from the GiveUp at the time
  // they begin to wait.
  Future<void> running;
};

// Filled by currentOwner alone, which fails when there is no key, so an Owner it hands out has
// both parts.
struct NativeConnectionRuntime::Owner {
  ConnectionSession session;
  SessionTokenKey key;
};

// Built outside the coroutines: GCC 12 destroys a braced temporary in a coroutine twice.
std::unique_ptr<NativeConnectionRuntime::Prepared> NativeConnectionRuntime::makePrepared(
    NativeConnectionIntent intent, TunnelProfile profile, TunnelCredentials credentials,
    QString routingKey, std::uint64_t generation) {
  return std::make_unique<Prepared>(Prepared{std::move(intent), std::move(profile),
                                             std::move(credentials), std::move(routingKey),
                                             generation});
}

std::unique_ptr<NativeConnectionRuntime::Installed> NativeConnectionRuntime::makeInstalled(
    NativeConnectionIntent intent, QString digest, QString routingKey, bool verified) {
  return std::make_unique<Installed>(
      Installed{std::move(intent), std::move(digest), std::move(routingKey), verified});
}

NativeConnectionRuntime::NativeConnectionRuntime(NativeConnectionBootstrap& bootstrap,
                                                 NativeConnectionPlatform& nativePlatform,
                                                 QString resolver, CatalogLoad catalogSource,
                                                 RoutingSelection routingSelection, Seams seams,
                                                 Scheduler& scheduler)
    : bootstrap_(bootstrap),
      platform_(nativePlatform),
      resolver_(std::move(resolver)),
      catalogSource_(std::move(catalogSource)),
      routingSelection_(std::move(routingSelection)),
      seams_(std::move(seams)),
      scheduler_(scheduler) {
  // The lambda reads generation_ whenever it is called, so bootstrap_ sees later changes and not
  // the value at construction.
  bootstrap_.setGenerationSource([this] { return generation_; });
  bootstrap_.setSelectionContextProvider([this](ConnectionSession session, QString deviceId) {
    return selectionContext(std::move(session), std::move(deviceId));
  });
}

NativeConnectionRuntime::~NativeConnectionRuntime() {
  // Both callbacks capture this, and bootstrap_ is held by reference and can outlive this object.
  // Left in place, they would call into a destroyed runtime.
  bootstrap_.setGenerationSource({});
  bootstrap_.setSelectionContextProvider({});
}

// Tells bootstrap_ which node was chosen here and which one the host has installed. The installed
// node is named only if the journal's intent belongs to this session and device, so another
// account's install does not steer the choice. A failed journal read is passed on.
Future<BootstrapSelectionContext> NativeConnectionRuntime::selectionContext(
    ConnectionSession session, QString deviceId) {
  const LifetimeToken alive = guard_.token();
  BootstrapSelectionContext context;
  context.rememberedNodeId = selectedNodeId_;
  const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (record && owns(session, record->intent) && record->intent.deviceId == deviceId) {
    context.installedNodeId = record->intent.nodeId;
  }
  co_return context;
}

// Cancels by comparison: a running prepare or start finds its captured generation out of date at
// its next check and fails with "connection.cancelled". With prepared_ gone, a start that begins
// afterwards fails as not prepared. Neither the host nor installed_ is touched.
void NativeConnectionRuntime::invalidate() {
  ++generation_;
  prepared_.reset();
}

void NativeConnectionRuntime::forgetEnrollment() {
  invalidate();
  // A load still under way compares this epoch when it ends and then does not store its result;
  // clearing enrollment_ alone would be undone by it.
  ++enrollmentEpoch_;
  enrollment_.reset();
  selectedNodeId_.reset();
}

// The waiting caller gets the loaded enrollment in either case; just the caching depends on the
// epoch. If it was 4 at the start and forgetEnrollment has made it 5, enrollment_ stays empty.
Future<SharedEnrollment> NativeConnectionRuntime::loadEnrollment() {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t epoch = enrollmentEpoch_;
  SharedEnrollment enrollment = co_await alive.guard(bootstrap_.load());
  // A load that a sign-out overtook must not bring the old account's enrollment back.
  if (enrollmentEpoch_ == epoch) enrollment_ = enrollment;
  co_return enrollment;
}

// Reads installed_ alone, so it is none for an install that the host holds but this process has
// neither started nor adopted.
std::optional<QString> NativeConnectionRuntime::installedNode() const {
  if (!installed_) return std::nullopt;
  return installed_->intent.nodeId;
}

// Also true for a give-up that failed, because settlement_ is cleared at the end of a successful
// run; the failed one waits there to be started again.
bool NativeConnectionRuntime::hasOutstandingSettlement() const { return settlement_ != nullptr; }

// An explicit choice in this process comes before the enrollment's own selection. None until one
// of the two exists.
std::optional<QString> NativeConnectionRuntime::selectedNodeId() const {
  if (selectedNodeId_) return selectedNodeId_;
  if (enrollment_ && enrollment_->selectedNode) return enrollment_->selectedNode->nodeId;
  return std::nullopt;
}

// A store that cannot be read and a missing session both give none. Use currentOwner where the two
// must be told apart.
Future<std::optional<ConnectionSession>> NativeConnectionRuntime::storedSession() {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(seams_.sessionReader());
  } catch (const OwnerGoneError&) {
    // Passed on ahead of the catch-all here and in the other methods: once the guard reports its
    // owner gone, no member may be used, so this must not be turned into an ordinary result.
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

// A failed read is "auth.unavailable", which need not mean signed out; no session, or one whose
// token has no key, is "connection.login_required".
Future<NativeConnectionRuntime::Owner> NativeConnectionRuntime::currentOwner() {
  const LifetimeToken alive = guard_.token();
  std::optional<ConnectionSession> session;
  try {
    session = co_await alive.guard(seams_.sessionReader());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    fail("auth.unavailable");
  }
  if (!session) fail("connection.login_required");
  auto key = sessionTokenKey(*session);
  // A token without a key cannot own a native connection.
  if (!key) fail("connection.login_required");
  Owner owner;
  owner.session = std::move(*session);
  owner.key = std::move(*key);
  co_return owner;
}

Future<SharedEnrollment> NativeConnectionRuntime::currentEnrollment() {
  if (enrollment_) co_return enrollment_;
  const LifetimeToken alive = guard_.token();
  Future<SharedEnrollment> loading = loadEnrollment();
  co_return co_await alive.guard(loading);
}

// Reads catalog and selection afresh and not from prepared_. startBody compares the result with
// the prepared key, and startInstalledBody with the stored one, to notice a choice made since.
Future<QString> NativeConnectionRuntime::currentRoutingKey() {
  const LifetimeToken alive = guard_.token();
  RoutingCatalog catalog =
      co_await alive.guard(orFail(catalogSource_(), "connection.catalog_unavailable"));
  QStringList selection =
      co_await alive.guard(orFail(routingSelection_(), "routing.selection_unavailable"));
  requireEntries(catalog, selection);
  co_return routingKeyOf(catalog.revision, routingOf(catalog, selection).selectedPackIds);
}

// None stands for absent, unreadable and invalid alike. Each has the same effect: the install
// cannot be matched and is not reused.
Future<std::optional<InstalledConnectionRecord>> NativeConnectionRuntime::readRecord() {
  const LifetimeToken alive = guard_.token();
  std::optional<QString> text;
  try {
    text = co_await alive.guard(seams_.store.getString(recordKey()));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  co_return InstalledConnectionRecord::fromJson(*text);
}

Future<void> NativeConnectionRuntime::forgetRecordOf(QString operationId) {
  const LifetimeToken alive = guard_.token();
  const auto record = co_await alive.guard(readRecord());
  // Keeps a late give-up from deleting the record of a newer install. A record that cannot be read
  // comes back as none and is removed too.
  if (record && record->operationId != operationId) co_return;
  try {
    co_await alive.guard(seams_.store.remove(recordKey()));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // A record left behind is harmless: it names a retired operation and never matches.
  }
}

// ---------------------------------------------------------------------------------------------
// Preparation

Future<void> NativeConnectionRuntime::prepare(TunnelRoutingMode mode,
                                              std::optional<NativeRebuildContext> rebuild,
                                              IsCurrent rebuildIsCurrent) {
  const LifetimeToken alive = guard_.token();
  // Copied before the move below, because the catch block still needs it.
  const std::optional<NativeRebuildContext> context = rebuild;
  try {
    co_await alive.guard(prepareBody(mode, std::move(rebuild), std::move(rebuildIsCurrent)));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // A failed rebuild stays the one to retry.
    if (context) failedRebuild_ = context;
    throw;
  }
}

Future<void> NativeConnectionRuntime::awaitSettlement(Scheduler::Clock::time_point deadline) {
  const LifetimeToken alive = guard_.token();
  // runGiveUp clears settlement_ when it succeeds, so this local pointer keeps the GiveUp alive
  // during the wait.
  std::shared_ptr<GiveUp> giveUp = settlement_;
  if (!giveUp) co_return;
  // A give-up that failed is started again from the part that failed: one offline minute
  // during a disconnect must not block every later connect.
  if (giveUp->running.isReady() && giveUp->running.hasFailure()) {
    giveUp->running = runGiveUp(giveUp);
  }
  try {
    co_await alive.guard(
        withTimeout(scheduler_, giveUp->running, millis(remainingUntil(scheduler_, deadline))));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // A timeout and a failed give-up look the same to the caller; the GiveUp remains in
    // settlement_ for the next attempt.
    fail("connection.stop_pending");
  }
}

// Anything may change during an await, so the results are followed by check() before they are
// used. prepared_ is written in the last step only: a prepare that fails leaves the earlier value
// as it was, unless invalidate has dropped it.
Future<void> NativeConnectionRuntime::prepareBody(TunnelRoutingMode mode,
                                                  std::optional<NativeRebuildContext> rebuild,
                                                  IsCurrent rebuildIsCurrent) {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t g = generation_;
  const auto deadline = scheduler_.now() + kPrepareDeadline;
  std::optional<Owner> owner;
  // Cancellation is tested before the deadline, so a prepare that is both cancelled and late
  // reports "connection.cancelled".
  auto check = [&] {
    if (generation_ != g || (rebuildIsCurrent && !rebuildIsCurrent())) fail("connection.cancelled");
    if (scheduler_.now() >= deadline) fail("connection.prepare_timeout");
  };
  // Each step gets only what is left of the 30 s.
  auto bounded = [&](auto work) -> decltype(work) {
    // If the enrollment took 12 s, the owner gets at most 18 s. The TimeoutError becomes
    // "connection.prepare_timeout" in the handler at the end.
    return withTimeout(scheduler_, std::move(work), millis(remainingUntil(scheduler_, deadline)),
                       TimeoutError());
  };
  auto checkOwner = [&](const Owner& now) {
    // Compares the user id and the token key, not the token text, so a token renewed under the
    // same key does not count as another owner.
    if (now.session.userId != owner->session.userId || !(now.key == owner->key)) {
      fail("connection.owner_changed");
    }
  };
  try {
    // 1, 2. Enrollment and owner.
    SharedEnrollment enrollment = co_await alive.guard(bounded(currentEnrollment()));
    check();
    owner = co_await alive.guard(bounded(currentOwner()));
    check();
    // 3. Node.
    const std::optional<QString> nodeId =
        rebuild ? std::optional(rebuild->nodeId) : selectedNodeId();
    const NativeNodeSummary* node = nullptr;
    if (nodeId) {
      for (const auto& candidate : enrollment->nodes) {
        if (candidate.nodeId == *nodeId) node = &candidate;
      }
    }
    // The null case covers both no selection at all and a node the enrollment no longer lists.
    if (node == nullptr || !node->selectable || !node->supports(mode)) {
      fail("connection.node_unavailable");
    }
    // A copy, so that the steps after the awaits below do not depend on a pointer into the
    // enrollment's list.
    const NativeNodeSummary chosen = *node;
    // 4. The give-up of the previous connection; its own deadline is "stop_pending".
    co_await alive.guard(awaitSettlement(deadline));
    if (generation_ != g || (rebuildIsCurrent && !rebuildIsCurrent())) fail("connection.cancelled");
    // 5. The pending request, with its idempotency key.
    ConnectionPrepareRequest request;
    // Both values are new in every prepare, so the service cannot take a second attempt for a
    // repeat of the first. The request id also goes into the intent and is sent again with the
    // stop.
    request.requestId = newRequestId();
    request.idempotencyKey = ConnectionPrepareRequest::newIdempotencyKey();
    request.deviceId = enrollment->deviceId;
    request.nodeId = chosen.nodeId;
    request.mode = mode;
    request.configurationRevision = chosen.configurationRevision;
    // 6. Catalog and selection.
    RoutingCatalog catalog =
        co_await alive.guard(bounded(orFail(catalogSource_(), "connection.catalog_unavailable")));
    check();
    QStringList selection =
        co_await alive.guard(bounded(orFail(routingSelection_(), "routing.selection_unavailable")));
    check();
    // Has to come before routingOf, which would leave out an unlisted id without a word.
    requireEntries(catalog, selection);
    const TunnelRoutingPolicy routing = routingOf(catalog, selection);
    // 7. The control plane.
    std::optional<QString> installationId =
        co_await alive.guard(bounded(orFail(seams_.installationId(), "connection.unavailable")));
    check();
    if (!installationId) fail("connection.unavailable");
    request.installationId = *installationId;
    QString token = co_await alive.guard(bounded(checkedToken(seams_.idTokenCheck())));
    check();
    const bool opaque = isOpaque(owner->session);
    // Given to the gateway so that it can end its own waiting early. It copies g and the rebuild's
    // predicate, so it does not refer to locals of this coroutine.
    IsCurrent current = [this, g, rebuildIsCurrent] {
      return generation_ == g && (!rebuildIsCurrent || rebuildIsCurrent());
    };
    std::optional<ConnectionConfiguration> answer;
    if (opaque) {
      answer = co_await alive.guard(bounded(seams_.gateway.connectOpaque(token, request)));
    } else {
      // Not wrapped in bounded: the gateway gets the remaining time as its own limit, together
      // with the cancellation predicate.
      answer = co_await alive.guard(seams_.gateway.prepareAndAwaitConfiguration(
          token, request, millis(remainingUntil(scheduler_, deadline)), current));
    }
    check();
    const ConnectionConfiguration& configuration = *answer;
    // The session may have been replaced while the service worked. The answer belongs to the owner
    // read before the request, so it is dropped if the user or the key differs now.
    const Owner after = co_await alive.guard(bounded(currentOwner()));
    check();
    checkOwner(after);
    // 8. Material.
    TunnelProfile profile;
    profile.mode = mode;
    profile.endpoints = {endpointOf(configuration)};
    profile.routing = routing;
    profile.dns = dnsFor(resolver_);
    TunnelCredentials credentials(configuration.credential());
    try {
      TunnelProfileValidator::validate(profile, credentials);
    } catch (const TunnelProfileInvalid&) {
      fail("connection.material_invalid");
    }
    // Operation id, generation and configuration revision come from the service's answer; the
    // revision sent in the request is not reused. Later host and service calls identify the
    // connection by these values.
    NativeConnectionIntent intent{request.requestId,
                                  owner->key.tenantId,
                                  owner->session.userId,
                                  owner->key.sessionId,
                                  configuration.operationId(),
                                  enrollment->deviceId,
                                  chosen.nodeId,
                                  mode,
                                  configuration.generation(),
                                  configuration.configurationRevision()};
    if (!intent.isValid()) fail("connection.material_invalid");
    // 10. Kept.
    prepared_ = makePrepared(std::move(intent), std::move(profile), std::move(credentials),
                             routingKeyOf(routing.catalogRevision, routing.selectedPackIds), g);
  } catch (const TimeoutError&) {
    fail("connection.prepare_timeout");
  } catch (const NativeConnectionFailure& failure) {
    // The gateway's own cancellation wins over a deadline reached meanwhile.
    if (failure.code() == "connection.prepare_timeout" && generation_ != g) {
      fail("connection.cancelled");
    }
    throw;
  }
}

// Gives a failed future instead of throwing when nothing is prepared. Reading does not consume
// prepared_, so a start can follow.
Future<TunnelProfile> NativeConnectionRuntime::profile() {
  if (!prepared_)
    return Future<TunnelProfile>::failed(NativeConnectionFailure("connection.not_prepared"));
  return Future<TunnelProfile>::ready(prepared_->profile);
}

Future<TunnelCredentials> NativeConnectionRuntime::credentials() {
  if (!prepared_) {
    return Future<TunnelCredentials>::failed(NativeConnectionFailure("connection.not_prepared"));
  }
  return Future<TunnelCredentials>::ready(prepared_->credentials);
}

// ---------------------------------------------------------------------------------------------
// Install and start

Future<bool> NativeConnectionRuntime::repeatWhileFalse(std::function<Future<bool>()> call,
                                                       std::chrono::milliseconds window,
                                                       IsCurrent isCurrent) {
  // The call is made at least once, even with an empty window, and a call that throws ends the
  // loop at once. Were the interval 250 ms and the window 1000 ms, calls that answer immediately
  // would run at 0, 250, 500, 750 and 1000 ms; the next would be at 1250 ms, so the answer is
  // false. Without isCurrent the loop cannot be cancelled, which is what the stops rely on.
  const LifetimeToken alive = guard_.token();
  const auto end = scheduler_.now() + window;
  while (true) {
    const auto succeeded = co_await alive.guard(call());
    if (succeeded) co_return true;
    if (scheduler_.now() + kRepeatInterval > end) co_return false;
    co_await alive.guard(scheduler_.delay(kRepeatInterval));
    if (isCurrent && !isCurrent()) fail("connection.cancelled");
  }
}

Future<void> NativeConnectionRuntime::start(StartRequest request) {
  return startBody(std::move(request));
}

// Replaces whatever the host still holds with the prepared connection. Order matters: the old
// install is retired before the new one goes in, and installed_ is set only when the host has
// answered the start with true.
Future<void> NativeConnectionRuntime::startBody(StartRequest request) {
  const LifetimeToken alive = guard_.token();
  // 1. The prepared connection, and exactly its configuration.
  if (!prepared_ || prepared_->intent.mode != request.mode ||
      text(sha256Hex(request.configJson)) != text(request.digest)) {
    fail("connection.not_prepared");
  }
  const std::uint64_t g = generation_;
  // Copies, because invalidate can reset prepared_ during any await below and a later read through
  // it would be a null dereference.
  const NativeConnectionIntent intent = prepared_->intent;
  const QString routingKey = prepared_->routingKey;
  const QString configJson = text(request.configJson);
  IsCurrent current = [this, g] { return generation_ == g; };
  // 2. The routing chosen meanwhile.
  const QString key = co_await alive.guard(currentRoutingKey());
  // The prepared profile holds the old rules, so it is refused here and not installed with routing
  // the user has since changed.
  if (key != routingKey) fail("routing.selection_changed");
  if (!current()) fail("connection.cancelled");
  // 3. Whatever the journal still holds is given up first.
  const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  // A journal entry with this same intent is left alone, so installing it again does not first
  // stop it.
  if (record && !(record->intent == intent)) {
    const Owner owner = co_await alive.guard(currentOwner());
    const bool owned = owns(owner.session, record->intent);
    // With a stop already requested, just the retirement is missing, and the give-up does that.
    if (!record->stopRequested) co_await alive.guard(stopOnHost(record->intent));
    beginGiveUp(record->intent, owned);
    // Held locally because a give-up that succeeds clears settlement_ while it is being awaited.
    std::shared_ptr<GiveUp> giveUp = settlement_;
    try {
      co_await alive.guard(giveUp->running);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      fail("connection.stop_pending");
    }
    if (!current()) fail("connection.cancelled");
  }
  // 4. Install; a false is the host's busy gate as often as a refusal. Before each repeat the
  // connection must still be current and still this session's.
  const auto installEnd = scheduler_.now() + kInstallWindow;
  bool installedOk = false;
  std::exception_ptr installFailure;
  try {
    // Does the job of repeatWhileFalse, but reads the session between attempts, which that
    // method's synchronous predicate cannot do.
    while (true) {
      installedOk = co_await alive.guard(platform_.installNativeConnection(intent, configJson));
      if (installedOk || scheduler_.now() + kRepeatInterval > installEnd) break;
      co_await alive.guard(scheduler_.delay(kRepeatInterval));
      if (!current()) fail("connection.cancelled");
      const Owner owner = co_await alive.guard(currentOwner());
      if (!owns(owner.session, intent)) fail("connection.owner_changed");
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the clean-up
    // below has to be awaited.
    installFailure = std::current_exception();
  }
  // Named, not a temporary: GCC 12 destroys a temporary inside a co_await expression twice.
  std::function<Future<bool>()> startCall = [this, intent] {
    return platform_.startNativeConnection(intent);
  };
  if (!installedOk) {
    // A failed install (a full disk, an unreadable store) must not leave its connection
    // prepared at the service: every later click would prepare one more.
    bool superseded = false;
    try {
      // Rethrown only to read its code. An exception of another type, or an install that kept
      // answering false, leaves superseded false and is therefore abandoned at the service.
      if (installFailure) std::rethrow_exception(installFailure);
    } catch (const NativeConnectionFailure& failure) {
      superseded =
          failure.code() == "connection.cancelled" || failure.code() == "connection.owner_changed";
    } catch (...) {
    }
    if (!superseded) co_await alive.guard(abandonUninstalled(intent));
    // The original reason goes to the caller after the clean-up; "connection.install_failed" is
    // left for a host that answered false until the window ended.
    if (installFailure) std::rethrow_exception(installFailure);
    fail("connection.install_failed");
  }
  // 5. The client's record.
  InstalledConnectionRecord persisted;
  // The operation id ties this record to the host's journal: startInstalledBody reuses an install
  // only if both name the same one.
  persisted.operationId = intent.operationId;
  persisted.mode = intent.mode;
  persisted.nodeId = intent.nodeId;
  persisted.routingKey = routingKey;
  try {
    co_await alive.guard(seams_.store.setString(recordKey(), persisted.toJson()));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // Without the record the install is not reused after a restart; nothing else depends on it.
  }
  // 6. Start, one repair, then repeats.
  bool started = co_await alive.guard(platform_.startNativeConnection(intent));
  if (!started) {
    const auto startedAt = scheduler_.now();
    // The answer does not matter, since the next start shows whether the repair helped. Its
    // duration counts against the window, though: with a window of 10 s and a repair of 4 s, 6 s
    // are left, the pause included.
    co_await alive.guard(ignoreFailure(platform_.repairNativeConnection(intent)));
    const auto left = kStartWindow - (scheduler_.now() - startedAt);
    if (left > 0ms) {
      co_await alive.guard(scheduler_.delay(kRepeatInterval));
      started = co_await alive.guard(
          repeatWhileFalse(startCall, std::max(millis(left) - kRepeatInterval, 0ms), current));
    }
  }
  // installed_ is not set and prepared_ is kept. A later stop finds this install through the
  // host's journal.
  if (!started) fail("connection.start_failed");
  // 7.
  installed_ = makeInstalled(intent, text(request.digest), routingKey, false);
  prepared_.reset();
}

// ---------------------------------------------------------------------------------------------
// Stops and the give-up

Future<void> NativeConnectionRuntime::stopOnHost(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  // The answer is ignored; whether the stop succeeded is judged by the repeated call below.
  co_await alive.guard(ignoreFailure(platform_.persistNativeConnectionStop(intent)));
  std::function<Future<bool>()> stop = [this, intent] {
    // The give-up of a stop just before may have retired the install on the host meanwhile:
    // the host refuses to stop a retired install, and nothing of it runs any more.
    if (settlement_ && settlement_->intent == intent && settlement_->hostDone) {
      return Future<bool>::ready(true);
    }
    return platform_.stopNativeConnection(intent);
  };
  // No predicate is passed, so a newer generation does not interrupt a stop half-way.
  const bool stopped = co_await alive.guard(repeatWhileFalse(stop, kStopWindow));
  if (!stopped) fail("connection.local_stop_required");
}

Future<NativeConnectionRuntime::LocalStopResult> NativeConnectionRuntime::stopLocally(
    bool pauseOnly) {
  return stopLocallyBody(pauseOnly);
}

// Prefers installed_ and otherwise takes the journal's intent, but only one the stored session
// owns; another session's install is reported as noNativeConnection. "stopped" means the host has
// stopped; the service's stop may still be running in settlement_.
Future<NativeConnectionRuntime::LocalStopResult> NativeConnectionRuntime::stopLocallyBody(
    bool pauseOnly) {
  const LifetimeToken alive = guard_.token();
  std::optional<NativeConnectionIntent> intent;
  if (installed_) {
    intent = installed_->intent;
  } else {
    const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
    if (record) {
      const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
      if (session && owns(*session, record->intent)) {
        intent = record->intent;
      }
    }
  }
  if (!intent) co_return LocalStopResult::noNativeConnection;
  if (pauseOnly) {
    const NativeConnectionIntent paused = *intent;
    // Remembers whether the intent came from installed_. For an intent taken from the journal,
    // installed_ is empty from the outset, and without this flag the pause would be reported as
    // done without asking the host.
    const bool held = installed_ != nullptr;
    std::function<Future<bool>()> pause = [this, paused, held] {
      // A stop's give-up may retire the install on the host meanwhile (the service's stop
      // still settling, or done): the host refuses to pause a retired install, and nothing of
      // it runs any more.
      const bool retired =
          (settlement_ && settlement_->intent == paused && settlement_->hostDone) ||
          (held && (!installed_ || installed_->intent != paused));
      if (retired) return Future<bool>::ready(true);
      return platform_.pauseNativeConnection(paused);
    };
    const bool ok = co_await alive.guard(repeatWhileFalse(pause, kStopWindow));
    if (!ok) fail("connection.local_stop_required");
    // A pause begins no give-up, so the install and its record remain and can be started again.
    co_return LocalStopResult::stopped;
  }
  co_await alive.guard(stopOnHost(*intent));
  // Owned in both cases: the intent came from installed_ or has passed owns above.
  beginGiveUp(*intent, true);
  co_return LocalStopResult::stopped;
}

// For the same intent, a run that is under way or has succeeded is left alone, and a failed one is
// started again on the same GiveUp, so its hostDone still counts. Another intent gets a new
// GiveUp; the earlier run keeps its own alive through the pointer passed to it.
void NativeConnectionRuntime::beginGiveUp(NativeConnectionIntent intent, bool ownedBySession) {
  if (settlement_ && settlement_->intent == intent) {
    if (!settlement_->running.isReady() || !settlement_->running.hasFailure()) return;
  } else {
    settlement_ = std::make_shared<GiveUp>();
    settlement_->intent = std::move(intent);
    settlement_->ownedBySession = ownedBySession;
  }
  settlement_->running = runGiveUp(settlement_);
}

Future<void> NativeConnectionRuntime::abandonUninstalled(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  // Its operation is about to be stopped at the service, so a further start must not find it.
  if (prepared_ && prepared_->intent == intent) prepared_.reset();
  std::optional<NativeInstallRecord> record;
  try {
    record = co_await alive.guard(platform_.readNativeConnectionJournal());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  // An install the host did record is given up whole, host part first, by the caller's stop.
  if (record && record->intent == intent) co_return;
  // A running give-up is not displaced, because the next prepare has to be able to wait for it.
  if (settlement_ && !settlement_->running.isReady()) co_return;
  auto giveUp = std::make_shared<GiveUp>();
  giveUp->intent = std::move(intent);
  // With the host part marked done and no queue entry, the run consists of the service's stop and
  // the local clean-up. It is not awaited here; the next prepare does that.
  giveUp->hostDone = true;
  giveUp->queuedOnHost = false;
  settlement_ = giveUp;
  giveUp->running = runGiveUp(giveUp);
}

// Goes from the host to the service to the local state. A throw leaves settlement_ in place with a
// failed future, which awaitSettlement and beginGiveUp recognise and start again.
Future<void> NativeConnectionRuntime::runGiveUp(std::shared_ptr<GiveUp> giveUp) {
  const LifetimeToken alive = guard_.token();
  if (!giveUp->hostDone) {
    co_await alive.guard(retireOnHost(giveUp->intent));
    // Set only after the retirement returned, so a repeat never skips a host part that failed.
    giveUp->hostDone = true;
  }
  // Another session's operation is left to that session's drain: its stop could be refused
  // with this session's token, and an awaited give-up would then block every connect.
  if (giveUp->ownedBySession) {
    co_await alive.guard(stopOnControlPlane(giveUp->intent, giveUp->queuedOnHost));
  }
  co_await alive.guard(forgetRecordOf(giveUp->intent.operationId));
  // Compared by intent, because a newer connection may have taken this place while the service was
  // answering.
  if (installed_ && installed_->intent == giveUp->intent) installed_.reset();
  // Compared by pointer, so a late run does not clear the GiveUp of a later stop.
  if (settlement_ == giveUp) settlement_.reset();
}

Future<void> NativeConnectionRuntime::retireOnHost(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  // The host refuses a 33rd queue entry, and a stopped but unretired record blocks every new
  // install: this session's finished entries go first.
  const auto queue =
      co_await alive.guard(orFail(platform_.readNativeRetirements(), "connection.stop_pending"));
  // At the limit this session's entries are drained and the queue is read again; if it is still
  // full, the retirement is not tried. The drain is told not to insist, so one entry that fails
  // does not keep the others from making room.
  if (queue.size() >= kRetirementQueueLimit) {
    const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
    if (!session) fail("connection.stop_pending");
    co_await alive.guard(drainOwnedRetirements(*session, false));
    const auto after =
        co_await alive.guard(orFail(platform_.readNativeRetirements(), "connection.stop_pending"));
    if (after.size() >= kRetirementQueueLimit) fail("connection.stop_pending");
  }
  // One retirement, then one repair and a second retirement. The repair's own answer is ignored
  // because the second attempt decides.
  bool retired = co_await alive.guard(ignoreFailure(platform_.retireNativeConnection(intent)));
  if (!retired) {
    co_await alive.guard(ignoreFailure(platform_.repairStoppingNativeConnection(intent)));
    retired = co_await alive.guard(ignoreFailure(platform_.retireNativeConnection(intent)));
  }
  if (!retired) fail("connection.stop_pending");
}

// None means that no stop is to be sent, which stopOnControlPlane takes as a normal end and not as
// a failure.
Future<std::optional<QString>> NativeConnectionRuntime::giveUpToken(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(seams_.idTokenCheck());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const Failure& failure) {
    // This one code leads on to the stored token; another Failure, such as a network error, ends
    // the give-up as "connection.stop_pending" so that it can be retried.
    if (failure.code() != "authentication.required") fail("connection.stop_pending");
  }
  // During a secure sign-out the token check is blocked: the stored session's own token is
  // used, and only for an intent that session owns.
  const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
  // An opaque session is stopped by the service when it is revoked: nothing to send.
  if (session && owns(*session, intent) && !session->idToken.isEmpty() && !isOpaque(*session)) {
    co_return session->idToken;
  }
  co_return std::nullopt;
}

// The host's queue entry is completed only after the service has confirmed the stop. On any other
// way out the entry stays, and the drain can send the stop again.
Future<void> NativeConnectionRuntime::stopOnControlPlane(NativeConnectionIntent intent,
                                                         bool queuedOnHost) {
  const LifetimeToken alive = guard_.token();
  const std::optional<QString> token = co_await alive.guard(giveUpToken(intent));
  // No session may send it: the retirement stays queued for the drain of its session.
  if (!token) co_return;
  // Not tied to generation_: a new connect or a sign-out raises it, and neither may break off a
  // stop.
  IsCurrent always = [] { return true; };
  Future<void> stop = orFail(
      seams_.gateway.stopAndAwaitStopped(*token, intent.operationId, intent.requestId,
                                         intent.generation, kControlPlaneStopDeadline, always),
      "connection.stop_pending");
  // A session the service no longer knows: the give-up ends here, so that the next connect
  // meets the refusal itself and asks for a sign-in, and the entry stays queued for the drain
  // of the sign-out, which has the last word on it.
  const bool refused = co_await alive.guard(refusedAsUnauthenticated(std::move(stop)));
  if (refused || !queuedOnHost) co_return;
  co_await alive.guard(
      orFail(platform_.completeNativeRetirement(intent), "connection.stop_pending"));
}

// Works through this session's entries one by one: the stop at the service, the completion on the
// host, the local record. With required set, the first entry that fails ends the drain; otherwise
// it is skipped and stays queued. A queue that cannot be read fails in both cases.
Future<void> NativeConnectionRuntime::drainOwnedRetirements(ConnectionSession session,
                                                            bool required) {
  const LifetimeToken alive = guard_.token();
  // A token without a key owns nothing.
  if (!sessionTokenKey(session)) co_return;
  const bool opaque = isOpaque(session);
  const auto queue =
      co_await alive.guard(orFail(platform_.readNativeRetirements(), "connection.stop_pending"));
  for (const NativeInstallRecord& entry : queue) {
    if (!owns(session, entry.intent)) continue;
    try {
      // An opaque session is drained after its revocation: the service has stopped it.
      // A session the service refuses has nothing left to stop there (an unknown or revoked
      // session ends its connections, and its revocation follows the drain): the entry is
      // completed here, not refused at every retry while its candidate keeps the tokens in
      // the keychain.
      if (!opaque) {
        IsCurrent always = [] { return true; };
        Future<void> stop = seams_.gateway.stopAndAwaitStopped(
            session.idToken, entry.intent.operationId, entry.intent.requestId,
            entry.intent.generation, kDrainStopDeadline, always);
        // The answer is dropped on purpose: stopped and refused both lead to completion here,
        // whereas stopOnControlPlane leaves a refused entry in the queue.
        co_await alive.guard(refusedAsUnauthenticated(std::move(stop)));
      }
      co_await alive.guard(platform_.completeNativeRetirement(entry.intent));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      if (required) fail("connection.stop_pending");
      continue;
    }
    co_await alive.guard(forgetRecordOf(entry.intent.operationId));
  }
}

// Insists on every entry the session owns: one that cannot be settled fails the call with
// "connection.stop_pending", and entries finished before it stay finished.
Future<void> NativeConnectionRuntime::drainRetirements(ConnectionSession session) {
  return drainBody(std::move(session));
}

Future<void> NativeConnectionRuntime::drainBody(ConnectionSession session) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(drainOwnedRetirements(std::move(session), true));
}

// True only when the host's journal is empty at the end. A timeout or a failure gives false, and
// the caller may ask again: host work begun here stays in signOutHostPart_ and is joined by the
// next call.
Future<bool> NativeConnectionRuntime::retireForSignOut() {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(withTimeout(scheduler_, retireForSignOutBody(), kSignOutWait));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

Future<bool> NativeConnectionRuntime::retireForSignOutBody() {
  const LifetimeToken alive = guard_.token();
  // Comes first, so that a prepare or start under way is cancelled at its next check.
  invalidate();
  const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  const bool hostPartRunning = signOutHostPart_ && !signOutHostPart_->isReady();
  // A give-up whose host part is done is not waited for: what remains of it concerns the service.
  const bool giveUpRunning =
      settlement_ && !settlement_->hostDone && !settlement_->running.isReady();
  if (!record && !hostPartRunning && !giveUpRunning) co_return true;
  std::optional<Future<void>> waiting;
  // Joins work already running instead of sending the host a second stop for the same install.
  if (hostPartRunning) {
    waiting = *signOutHostPart_;
  } else if (giveUpRunning) {
    waiting = settlement_->running;
  } else {
    // The host part only, whatever the record's session: the control plane and the queue
    // belong to the give-up's background part and to the drain.
    signOutHostPart_ = [](NativeConnectionRuntime* self, NativeConnectionIntent intent,
                          bool stopped, LifetimeToken token) -> Future<void> {
      if (!stopped) co_await token.guard(self->stopOnHost(intent));
      co_await token.guard(self->retireOnHost(intent));
      if (self->installed_ && self->installed_->intent == intent) self->installed_.reset();
    }(this, record->intent, record->stopRequested, alive);
    waiting = *signOutHostPart_;
  }
  try {
    co_await alive.guard(*waiting);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  const auto after = co_await alive.guard(platform_.readNativeConnectionJournal());
  co_return !after.has_value();
}

// ---------------------------------------------------------------------------------------------
// Reuse, adoption and node choice

Future<std::optional<QString>> NativeConnectionRuntime::startInstalled(TunnelRoutingMode mode) {
  return startInstalledBody(mode);
}

// Starts the install the host already has, without a new prepare, and returns its digest. None
// means it does not fit and a fresh connection is needed; that is no error. Session, device, mode,
// node, configuration revision, client record and routing key must all match, and the host is
// asked to start only after the last of them.
Future<std::optional<QString>> NativeConnectionRuntime::startInstalledBody(TunnelRoutingMode mode) {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t g = generation_;
  const auto journal = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (!journal || !journal->materialReady || journal->stopRequested) co_return std::nullopt;
  const NativeConnectionIntent intent = journal->intent;
  const Owner owner = co_await alive.guard(currentOwner());
  SharedEnrollment enrollment = co_await alive.guard(currentEnrollment());
  if (!owns(owner.session, intent) || intent.deviceId != enrollment->deviceId ||
      intent.mode != mode) {
    co_return std::nullopt;
  }
  const std::optional<QString> selected = selectedNodeId();
  if (!selected || intent.nodeId != *selected) co_return std::nullopt;
  const NativeNodeSummary* node = nullptr;
  for (const auto& candidate : enrollment->nodes) {
    if (candidate.nodeId == *selected) node = &candidate;
  }
  // A configuration the service rotated since the install is never restarted.
  if (node == nullptr || node->configurationRevision != intent.configurationRevision) {
    co_return std::nullopt;
  }
  const auto record = co_await alive.guard(readRecord());
  if (!record || record->operationId != intent.operationId || record->mode != mode ||
      record->nodeId != intent.nodeId) {
    co_return std::nullopt;
  }
  const QString key = co_await alive.guard(currentRoutingKey());
  if (record->routingKey != key) co_return std::nullopt;
  const auto digest = co_await alive.guard(platform_.readNativeRecoveryDigest(intent));
  if (!digest) co_return std::nullopt;
  IsCurrent current = [this, g] { return generation_ == g; };
  std::function<Future<bool>()> startCall = [this, intent] {
    return platform_.startNativeConnection(intent);
  };
  const bool started = co_await alive.guard(repeatWhileFalse(startCall, kStartWindow, current));
  if (!started) co_return std::nullopt;
  // Not yet verified: the host accepted the start, but confirmConnected has still to see the
  // connection up.
  installed_ = makeInstalled(intent, *digest, key, false);
  co_return digest;
}

Future<NativeRestoreOutcome> NativeConnectionRuntime::restoreExisting(TunnelRoutingMode mode,
                                                                      Adopt adopt) {
  return restoreBody(mode, std::move(adopt));
}

// Starts nothing itself: it offers the digest of an install the host already holds to adopt.
// notAdopted(true) says that this session has a usable install on the host, notAdopted(false) that
// it has none.
Future<NativeRestoreOutcome> NativeConnectionRuntime::restoreBody(TunnelRoutingMode mode,
                                                                  Adopt adopt) {
  const LifetimeToken alive = guard_.token();
  auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (record) {
    const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
    // A foreign, incomplete or already stopping install is treated as if the journal were empty.
    if (!session || !owns(*session, record->intent) || !record->materialReady ||
        record->stopRequested) {
      record.reset();
    }
  }
  if (!record) co_return NativeRestoreOutcome::notAdopted(false);
  const auto digest = co_await alive.guard(platform_.readNativeRecoveryDigest(record->intent));
  if (!digest || record->intent.mode != mode) co_return NativeRestoreOutcome::notAdopted(true);
  const std::optional<bool> adopted = co_await alive.guard(adopt(mode, *digest));
  // An empty answer from adopt is neither yes nor no, so it is reported as unknown and installed_
  // stays unset.
  if (!adopted) co_return NativeRestoreOutcome::unknown();
  if (!*adopted) co_return NativeRestoreOutcome::notAdopted(true);
  const auto persisted = co_await alive.guard(readRecord());
  QString routingKey;
  // A record of another operation says nothing about this install's routing, so the key stays
  // empty.
  if (persisted && persisted->operationId == record->intent.operationId) {
    routingKey = persisted->routingKey;
  }
  installed_ = makeInstalled(record->intent, *digest, routingKey, true);
  co_return NativeRestoreOutcome::adopted(record->intent.nodeId);
}

Future<bool> NativeConnectionRuntime::confirmConnected(std::function<bool()> isConnected) {
  const LifetimeToken alive = guard_.token();
  const auto journal = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (!journal || !journal->materialReady) co_return false;
  const auto digest = co_await alive.guard(platform_.readNativeRecoveryDigest(journal->intent));
  // isConnected is asked after both host reads, so a connection lost during them is not confirmed.
  // The result can be true with installed_ empty; then there is nothing to mark as verified.
  if (!digest || !isConnected()) co_return false;
  if (installed_ && installed_->intent == journal->intent) installed_->verified = true;
  co_return true;
}

Future<SharedEnrollment> NativeConnectionRuntime::selectNode(QString nodeId) {
  return selectNodeBody(std::move(nodeId));
}

Future<SharedEnrollment> NativeConnectionRuntime::selectNodeBody(QString nodeId) {
  const LifetimeToken alive = guard_.token();
  SharedEnrollment enrollment = co_await alive.guard(currentEnrollment());
  const auto listed = std::find_if(enrollment->nodes.begin(), enrollment->nodes.end(),
                                   [&](const auto& node) { return node.nodeId == nodeId; });
  // Tested before anything is stopped, so an unknown or unselectable node leaves the running
  // connection as it is.
  if (listed == enrollment->nodes.end() || !listed->selectable) {
    fail("connection.node_unavailable");
  }
  // Choosing the node already in use stops nothing and just reloads the enrollment.
  if (installed_ && installed_->intent.nodeId != nodeId) {
    co_await alive.guard(stopLocallyBody(false));
    if (std::shared_ptr<GiveUp> giveUp = settlement_) {
      try {
        co_await alive.guard(giveUp->running);
      } catch (const OwnerGoneError&) {
        throw;
      } catch (...) {
        fail("connection.stop_pending");
      }
    }
  }
  // Set after the old connection is settled, so a failed stop keeps the earlier choice, and before
  // the reload, so that selectionContext names the new node if bootstrap_ asks for it.
  selectedNodeId_ = nodeId;
  Future<SharedEnrollment> reloading = loadEnrollment();
  co_return co_await alive.guard(reloading);
}

// ---------------------------------------------------------------------------------------------
// Rebuilds

std::optional<NativeRebuildContext> NativeConnectionRuntime::captureRebuildContext(
    std::optional<NativeRebuildContext> previous) {
  // An install that never came up is no basis for a rebuild; it falls through to the retry case.
  if (installed_ && installed_->verified) {
    return NativeRebuildContext{installed_->intent, installed_->intent.mode,
                                installed_->intent.nodeId, installed_->routingKey, generation_};
  }
  // After a failed rebuild its context stays the one to retry.
  if (previous && failedRebuild_ && *failedRebuild_ == *previous) {
    NativeRebuildContext context = *previous;
    // Only the generation is renewed: a context captured at 3 and retried at 5 carries 5, with the
    // same intent, node and routing key.
    context.generation = generation_;
    return context;
  }
  return std::nullopt;
}

Future<void> NativeConnectionRuntime::completeRebuild(NativeRebuildContext context) {
  // The superseded install was given up by the new start (its journal intent differed).
  failedRebuild_.reset();
  (void)context;
  return Future<void>::ready();
}

// Stops the replacement, not the original: an install whose intent equals the context's is the one
// the rebuild started from and keeps running. A host that does not stop makes the call fail with
// "connection.local_stop_required".
Future<void> NativeConnectionRuntime::persistRebuildCancellation(NativeRebuildContext context) {
  const LifetimeToken alive = guard_.token();
  invalidate();
  failedRebuild_.reset();
  if (installed_ && !(installed_->intent == context.intent)) {
    co_await alive.guard(stopLocallyBody(false));
  }
}

}  // namespace nuvrel::app

// The preparation of NativeConnectionRuntime with its settlement, and the install and start
// of a prepared connection.
#include <QUrl>
#include <algorithm>

#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "client/connection/native_connection_runtime_internal.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {

using namespace std::chrono_literals;

namespace {

// 32 random bytes become 43 base64url characters, before any padding.
QString newRequestId() { return text(base64UrlEncode(secureRandomBytes(32))); }

// Clamped at zero: 5 s past the deadline gives 0, not -5 s, so a late step gets an empty wait
// instead of a negative one.
Scheduler::Clock::duration remainingUntil(const Scheduler& scheduler,
                                          Scheduler::Clock::time_point deadline) {
  return std::max(deadline - scheduler.now(), Scheduler::Clock::duration::zero());
}

// Truncates toward zero: 1.9 ms left becomes 1 ms, and anything under 1 ms becomes 0.
std::chrono::milliseconds millis(Scheduler::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// An account failure whose code the runtime keeps passes its code.
Future<QString> checkedToken(Future<QString> check) {
  try {
    co_return co_await check;
  } catch (const Failure& failure) {
    const QString code = text(failure.code());
    // A code counts as kept when the filter returns it unchanged. One that the filter would
    // replace is reported as a login that is required.
    fail(safeRuntimeConnectFailureCode(code) == code ? failure.code()
                                                     : "connection.login_required");
  } catch (...) {
    fail("connection.login_required");
  }
}

TunnelDnsPolicy dnsFor(const QString& resolver) {
  TunnelDnsPolicy dns;
  const QUrl url(resolver.trimmed(), QUrl::StrictMode);
  dns.dohServer = url.host().toLower();
  dns.dohPort = url.port(443);
  if (!url.path().isEmpty()) dns.dohPath = url.path();
  return dns;
}

// The node's own host and port are the starting values and stay in force for Reality. The
// WebSocket branch replaces both with those of the transport, so the node's address is not what
// gets dialled there.
TunnelEndpoint endpointOf(const ConnectionConfiguration& configuration) {
  TunnelEndpoint endpoint;
  endpoint.server = configuration.node().hostname;
  endpoint.port = configuration.node().port;
  if (const auto* reality = std::get_if<RealityTransport>(&configuration.transport())) {
    endpoint.protocol = TunnelEndpointProtocol::vlessReality;
    endpoint.serverName = reality->serverName;
    endpoint.reality = TunnelRealitySettings{reality->publicKey, reality->shortId};
  } else {
    // std::get throws std::bad_variant_access if the transport is neither of the two, so a new
    // transport kind needs its own branch here.
    const auto& webSocket = std::get<WebSocketTransport>(configuration.transport());
    endpoint.protocol = TunnelEndpointProtocol::vlessWsTls;
    endpoint.server = webSocket.host;
    endpoint.port = webSocket.port;
    endpoint.serverName = webSocket.serverName;
    endpoint.webSocket = TunnelWebSocketSettings{webSocket.path};
  }
  return endpoint;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Preparation

Future<void> NativeConnectionRuntime::prepare(TunnelRoutingMode mode,
                                              std::optional<NativeRebuildContext> rebuild,
                                              IsCurrent rebuildIsCurrent) {
  const LifetimeToken alive = guard_.token();
  // Copied because the original is moved into prepareBody, while the handler below still needs it.
  // captureRebuildContext later compares its argument with the context stored there.
  const std::optional<NativeRebuildContext> context = rebuild;
  try {
    co_await alive.guard(prepareBody(mode, std::move(rebuild), std::move(rebuildIsCurrent)));
  } catch (const OwnerGoneError&) {
    // The runtime itself is gone, so this path must leave before failedRebuild_ is written.
    throw;
  } catch (...) {
    // A failed rebuild stays the one to retry.
    if (context) failedRebuild_ = context;
    throw;
  }
}

Future<void> NativeConnectionRuntime::awaitSettlement(Scheduler::Clock::time_point deadline) {
  const LifetimeToken alive = guard_.token();
  // Holds its own reference: runGiveUp clears settlement_ when it finishes, possibly while this
  // wait is suspended.
  std::shared_ptr<GiveUp> giveUp = settlement_;
  if (!giveUp) co_return;
  // A give-up that failed is started again from the part that failed: one offline minute
  // during a disconnect must not block every later connect.
  if (giveUp->running.isReady() && giveUp->running.hasFailure()) {
    // The GiveUp object is reused with its hostDone flag. If the host was already retired, the new
    // run goes straight to the control-plane stop.
    giveUp->running = runGiveUp(giveUp);
  }
  try {
    co_await alive.guard(
        withTimeout(scheduler_, giveUp->running, millis(remainingUntil(scheduler_, deadline))));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // A deadline reached here is reported as a pending stop, not as a prepare timeout. settlement_
    // stays in place, so the next prepare waits for the same give-up or restarts it.
    fail("connection.stop_pending");
  }
}

Future<void> NativeConnectionRuntime::prepareBody(TunnelRoutingMode mode,
                                                  std::optional<NativeRebuildContext> rebuild,
                                                  IsCurrent rebuildIsCurrent) {
  const LifetimeToken alive = guard_.token();
  // Snapshot taken before the first suspension. A different generation_ later means that this
  // attempt was superseded.
  const std::uint64_t g = generation_;
  const auto deadline = scheduler_.now() + kPrepareDeadline;
  std::optional<Owner> owner;
  // Run after the awaits, since the generation, the rebuild or the clock may have moved on while
  // the coroutine was suspended. Cancellation is tested first, so a superseded attempt that is
  // also late reports "connection.cancelled".
  auto check = [&] {
    if (generation_ != g || (rebuildIsCurrent && !rebuildIsCurrent())) fail("connection.cancelled");
    if (scheduler_.now() >= deadline) fail("connection.prepare_timeout");
  };
  // Each step gets only what is left of the 30 s.
  auto bounded = [&](auto work) -> decltype(work) {
    // The budget is shared: if the earlier steps took 12 s, this one gets 18 s. Running out raises
    // TimeoutError, which the handler at the end turns into "connection.prepare_timeout".
    return withTimeout(scheduler_, std::move(work), millis(remainingUntil(scheduler_, deadline)),
                       TimeoutError());
  };
  // Compares the user and the token key, not the token text, so a renewed token of the same
  // session still passes. The owner must have been set before this is called.
  auto checkOwner = [&](const Owner& now) {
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
    // A missing choice and an id that the enrollment does not list both leave the pointer null and
    // end here, together with nodes that are closed or lack the mode.
    if (node == nullptr || !node->selectable || !node->supports(mode)) {
      fail("connection.node_unavailable");
    }
    // Copied by value, so the steps after the next awaits do not depend on a pointer into the
    // enrollment's node list.
    const NativeNodeSummary chosen = *node;
    // 4. The give-up of the previous connection; its own deadline is "stop_pending".
    co_await alive.guard(awaitSettlement(deadline));
    // Only the cancellation half of check() is repeated. The deadline is tested again by the
    // check() after the catalog has been loaded.
    if (generation_ != g || (rebuildIsCurrent && !rebuildIsCurrent())) fail("connection.cancelled");
    // 5. The pending request, with its idempotency key.
    ConnectionPrepareRequest request;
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
    // orFail sits inside bounded, so its code covers a failure of the source itself, while a
    // deadline still surfaces as TimeoutError.
    QStringList selection =
        co_await alive.guard(bounded(orFail(routingSelection_(), "routing.selection_unavailable")));
    check();
    // Has to come before routingOf, which walks the catalog's packs: a selected id without a pack
    // would simply be absent from the rules. With packs {a} and the selection {a, x}, this call
    // fails instead of preparing a alone.
    requireEntries(catalog, selection);
    const TunnelRoutingPolicy routing = routingOf(catalog, selection);
    // 7. The control plane.
    std::optional<QString> installationId =
        co_await alive.guard(bounded(orFail(seams_.installationId(), "connection.unavailable")));
    check();
    // A read that succeeds without an id ends the same way as a read that fails.
    if (!installationId) fail("connection.unavailable");
    request.installationId = *installationId;
    QString token = co_await alive.guard(bounded(checkedToken(seams_.idTokenCheck())));
    check();
    const bool opaque = isOpaque(owner->session);
    // Captures g and the rebuild test by value, because the gateway receives this callback and may
    // call it while prepareBody is suspended.
    IsCurrent current = [this, g, rebuildIsCurrent] {
      return generation_ == g && (!rebuildIsCurrent || rebuildIsCurrent());
    };
    std::optional<ConnectionConfiguration> answer;
    // The opaque call is limited from outside by bounded. The other call is given the remaining
    // time and the currency test instead, so it can end with its own timeout or cancellation
    // failure.
    if (opaque) {
      answer = co_await alive.guard(bounded(seams_.gateway.connectOpaque(token, request)));
    } else {
      answer = co_await alive.guard(seams_.gateway.prepareAndAwaitConfiguration(
          token, request, millis(remainingUntil(scheduler_, deadline)), current));
    }
    check();
    const ConnectionConfiguration& configuration = *answer;
    // The owner is read again because the session may have changed while the service was
    // answering. An answer obtained for one user or session must not be kept for another, and
    // check() runs first so that a cancellation wins over "connection.owner_changed".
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
      // Runs before prepared_ is assigned, so a rejected profile leaves no new prepared connection
      // behind.
      TunnelProfileValidator::validate(profile, credentials);
    } catch (const TunnelProfileInvalid&) {
      fail("connection.material_invalid");
    }
    // The operation, the generation and the configuration revision come from the service's answer,
    // not from the request. This generation is the service's and is sent back with the
    // control-plane stop; it is unrelated to g, which makePrepared receives separately.
    // startInstalledBody later compares the revision with the node's current one.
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

Future<TunnelProfile> NativeConnectionRuntime::profile() {
  // Works only while prepared_ is set. A completed start resets it, so the profile has to be read
  // before then. The error arrives as a failed future, not as a throw from this call.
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
  const LifetimeToken alive = guard_.token();
  const auto end = scheduler_.now() + window;
  while (true) {
    const auto succeeded = co_await alive.guard(call());
    if (succeeded) co_return true;
    // Another attempt is made only if its pause still fits in the window. With a window of three
    // intervals and instant calls there are four attempts, at 0, 1, 2 and 3 intervals. A window of
    // zero still makes the first call.
    if (scheduler_.now() + kRepeatInterval > end) co_return false;
    co_await alive.guard(scheduler_.delay(kRepeatInterval));
    // Tested after the pause, right before the next call. The stop paths pass no test, so their
    // repeats are not cancelled by a new generation. An exception from the call itself ends the
    // loop at once.
    if (isCurrent && !isCurrent()) fail("connection.cancelled");
  }
}

Future<void> NativeConnectionRuntime::start(StartRequest request) {
  return startBody(std::move(request));
}

Future<void> NativeConnectionRuntime::startBody(StartRequest request) {
  const LifetimeToken alive = guard_.token();
  // 1. The prepared connection, and exactly its configuration.
  if (!prepared_ || prepared_->intent.mode != request.mode ||
      text(sha256Hex(request.configJson)) != text(request.digest)) {
    // This code also covers a request for another mode and a JSON text whose SHA-256 is not the
    // request's digest. That digest is what installed_ keeps at the end.
    fail("connection.not_prepared");
  }
  const std::uint64_t g = generation_;
  // Copies, because prepared_ can be reset or replaced while the steps below are suspended.
  const NativeConnectionIntent intent = prepared_->intent;
  const QString routingKey = prepared_->routingKey;
  const QString configJson = text(request.configJson);
  IsCurrent current = [this, g] { return generation_ == g; };
  // 2. The routing chosen meanwhile.
  const QString key = co_await alive.guard(currentRoutingKey());
  // The key was built in prepareBody from the catalog revision and the selected packs. If either
  // differs now, the prepared profile carries outdated rules and has to be prepared again.
  if (key != routingKey) fail("routing.selection_changed");
  if (!current()) fail("connection.cancelled");
  // 3. Whatever the journal still holds is given up first.
  const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  // A record with the same intent is left alone, so a repeated start goes on to install the same
  // connection.
  if (record && !(record->intent == intent)) {
    const Owner owner = co_await alive.guard(currentOwner());
    // When the record belongs to another session, the give-up retires it on the host but sends no
    // control-plane stop.
    const bool owned = owns(owner.session, record->intent);
    // The host must have stopped the connection before the give-up retires it. A record whose stop
    // was already requested skips straight to the retirement.
    if (!record->stopRequested) co_await alive.guard(stopOnHost(record->intent));
    beginGiveUp(record->intent, owned);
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
    while (true) {
      installedOk = co_await alive.guard(platform_.installNativeConnection(intent, configJson));
      // The same window rule as in repeatWhileFalse. The loop is written out because each repeat
      // also rereads the owner, which that helper does not do.
      if (installedOk || scheduler_.now() + kRepeatInterval > installEnd) break;
      co_await alive.guard(scheduler_.delay(kRepeatInterval));
      if (!current()) fail("connection.cancelled");
      const Owner owner = co_await alive.guard(currentOwner());
      if (!owns(owner.session, intent)) fail("connection.owner_changed");
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // Stored rather than handled here, because C++ does not allow co_await inside a catch block
    // and the cleanup below has to await.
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
      // Rethrown only to read its code. Other exception types fall into the empty handler and
      // count as not superseded.
      if (installFailure) std::rethrow_exception(installFailure);
    } catch (const NativeConnectionFailure& failure) {
      superseded =
          failure.code() == "connection.cancelled" || failure.code() == "connection.owner_changed";
    } catch (...) {
    }
    // Returns once the background give-up has been started, not when it is finished, so the caller
    // gets the install failure without waiting for the service. The next prepare waits for that
    // give-up in awaitSettlement.
    if (!superseded) co_await alive.guard(abandonUninstalled(intent));
    if (installFailure) std::rethrow_exception(installFailure);
    fail("connection.install_failed");
  }
  // 5. The client's record.
  InstalledConnectionRecord persisted;
  // These four fields are what startInstalledBody compares before it reuses the install.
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
    // The result of the repair does not matter: whether it worked shows in the next start
    // attempts.
    co_await alive.guard(ignoreFailure(platform_.repairNativeConnection(intent)));
    const auto left = kStartWindow - (scheduler_.now() - startedAt);
    if (left > 0ms) {
      co_await alive.guard(scheduler_.delay(kRepeatInterval));
      // The pause just made is taken off the window. If the window were 10 s, the repair 4 s and
      // the interval 1 s, 5 s would remain. The floor of 0 still allows one more call.
      started = co_await alive.guard(
          repeatWhileFalse(startCall, std::max(millis(left) - kRepeatInterval, 0ms), current));
    }
  }
  if (!started) fail("connection.start_failed");
  // 7.
  installed_ = makeInstalled(intent, text(request.digest), routingKey, false);
  // Dropped only after the host has started. A start that ends in "connection.start_failed"
  // therefore leaves the prepared connection in place.
  prepared_.reset();
}

}  // namespace nuvrel::app

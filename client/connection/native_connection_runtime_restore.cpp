// The reuse and adoption of an installed connection, the node choice and the rebuilds of
// NativeConnectionRuntime.
#include <algorithm>

#include "client/connection/native_connection_runtime_internal.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {

// ---------------------------------------------------------------------------------------------
// Reuse, adoption and node choice

Future<std::optional<QString>> NativeConnectionRuntime::startInstalled(TunnelRoutingMode mode) {
  return startInstalledBody(mode);
}

// Reuses the install in the host's journal without asking the service for a new connection. Any
// mismatch yields nullopt, whereas a failed read or a cancellation is thrown. All comparisons come
// before the start call, so a rejected install is left untouched.
Future<std::optional<QString>> NativeConnectionRuntime::startInstalledBody(TunnelRoutingMode mode) {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t g = generation_;
  const auto journal = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (!journal || !journal->materialReady || journal->stopRequested) co_return std::nullopt;
  const NativeConnectionIntent intent = journal->intent;
  const Owner owner = co_await alive.guard(currentOwner());
  SharedEnrollment enrollment = co_await alive.guard(currentEnrollment());
  // The install must belong to this session, this device and this mode; an install left by another
  // user or tenant is not started.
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
  // Written by startBody between install and start. If that write failed, there is no matching
  // record and the install is not reused.
  const auto record = co_await alive.guard(readRecord());
  if (!record || record->operationId != intent.operationId || record->mode != mode ||
      record->nodeId != intent.nodeId) {
    co_return std::nullopt;
  }
  const QString key = co_await alive.guard(currentRoutingKey());
  // Any change of the routing since the install, in the catalog revision or in the packs, means
  // that the installed profile holds other rules.
  if (record->routingKey != key) co_return std::nullopt;
  const auto digest = co_await alive.guard(platform_.readNativeRecoveryDigest(intent));
  if (!digest) co_return std::nullopt;
  IsCurrent current = [this, g] { return generation_ == g; };
  std::function<Future<bool>()> startCall = [this, intent] {
    return platform_.startNativeConnection(intent);
  };
  const bool started = co_await alive.guard(repeatWhileFalse(startCall, kStartWindow, current));
  if (!started) co_return std::nullopt;
  // Not yet verified: confirmConnected sets that flag, and until then captureRebuildContext does
  // not use this install.
  installed_ = makeInstalled(intent, *digest, key, false);
  co_return digest;
}

Future<NativeRestoreOutcome> NativeConnectionRuntime::restoreExisting(TunnelRoutingMode mode,
                                                                      Adopt adopt) {
  return restoreBody(mode, std::move(adopt));
}

Future<NativeRestoreOutcome> NativeConnectionRuntime::restoreBody(TunnelRoutingMode mode,
                                                                  Adopt adopt) {
  const LifetimeToken alive = guard_.token();
  auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (record) {
    // Uses the stored session and compares it locally, so ownership is settled before the digest
    // is read or the adopt callback is run.
    const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
    if (!session || !owns(*session, record->intent) || !record->materialReady ||
        record->stopRequested) {
      record.reset();
    }
  }
  // The flag separates the two refusals: false when no usable record of this session exists, true
  // when one exists but was not adopted.
  if (!record) co_return NativeRestoreOutcome::notAdopted(false);
  const auto digest = co_await alive.guard(platform_.readNativeRecoveryDigest(record->intent));
  if (!digest || record->intent.mode != mode) co_return NativeRestoreOutcome::notAdopted(true);
  const std::optional<bool> adopted = co_await alive.guard(adopt(mode, *digest));
  // An empty answer means that the callback could not tell, which is kept apart from a refusal.
  // installed_ is not changed in either case.
  if (!adopted) co_return NativeRestoreOutcome::unknown();
  if (!*adopted) co_return NativeRestoreOutcome::notAdopted(true);
  const auto persisted = co_await alive.guard(readRecord());
  QString routingKey;
  // A record of another operation says nothing about this install's routing. The key then stays
  // unset, and the adoption still succeeds.
  if (persisted && persisted->operationId == record->intent.operationId) {
    routingKey = persisted->routingKey;
  }
  // Adoption counts as verification, so this install can serve as a rebuild context at once.
  installed_ = makeInstalled(record->intent, *digest, routingKey, true);
  co_return NativeRestoreOutcome::adopted(record->intent.nodeId);
}

Future<bool> NativeConnectionRuntime::confirmConnected(std::function<bool()> isConnected) {
  const LifetimeToken alive = guard_.token();
  const auto journal = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (!journal || !journal->materialReady) co_return false;
  const auto digest = co_await alive.guard(platform_.readNativeRecoveryDigest(journal->intent));
  // isConnected is asked last, and no suspension follows it, so the answer still holds when the
  // flag is set.
  if (!digest || !isConnected()) co_return false;
  // Only the install named in the journal is marked. If installed_ holds another one or none, the
  // result is still true but nothing is recorded.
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
  // Tested before anything is stopped, so an unusable choice leaves the running connection alone.
  if (listed == enrollment->nodes.end() || !listed->selectable) {
    fail("connection.node_unavailable");
  }
  // Choosing the node already in use stops nothing. For another node the old connection is stopped
  // and given up completely before the choice changes.
  if (installed_ && installed_->intent.nodeId != nodeId) {
    co_await alive.guard(stopLocallyBody(false));
    // Empty when the give-up has already finished, since runGiveUp clears settlement_ itself.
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
  // Assigned only after the stop has succeeded; a failed stop keeps the earlier choice. If the
  // reload below fails, nothing here takes the new choice back.
  selectedNodeId_ = nodeId;
  Future<SharedEnrollment> reloading = loadEnrollment();
  co_return co_await alive.guard(reloading);
}

// ---------------------------------------------------------------------------------------------
// Rebuilds

std::optional<NativeRebuildContext> NativeConnectionRuntime::captureRebuildContext(
    std::optional<NativeRebuildContext> previous) {
  if (installed_ && installed_->verified) {
    return NativeRebuildContext{installed_->intent, installed_->intent.mode,
                                installed_->intent.nodeId, installed_->routingKey, generation_};
  }
  // After a failed rebuild its context stays the one to retry.
  if (previous && failedRebuild_ && *failedRebuild_ == *previous) {
    NativeRebuildContext context = *previous;
    // Everything else stays as captured. Only the generation is renewed, so the retry belongs to
    // the present one.
    context.generation = generation_;
    return context;
  }
  // An install that was never verified gives no context, nor does a previous context other than
  // the one that failed.
  return std::nullopt;
}

Future<void> NativeConnectionRuntime::completeRebuild(NativeRebuildContext context) {
  // The superseded install was given up by the new start (its journal intent differed).
  failedRebuild_.reset();
  (void)context;
  return Future<void>::ready();
}

Future<void> NativeConnectionRuntime::persistRebuildCancellation(NativeRebuildContext context) {
  const LifetimeToken alive = guard_.token();
  invalidate();
  failedRebuild_.reset();
  // The connection that the rebuild was meant to replace keeps running. Only a different install,
  // such as one the cancelled rebuild has already started, is stopped.
  if (installed_ && !(installed_->intent == context.intent)) {
    co_await alive.guard(stopLocallyBody(false));
  }
}

}  // namespace nuvrel::app

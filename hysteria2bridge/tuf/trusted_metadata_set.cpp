/*
 * Keeps the accepted metadata of one repository and admits each new document only through the
 * documents already held. Raw bytes are parsed, their signatures are checked against the
 * delegator's keys and threshold, versions are compared, and the result is moved into its member.
 * The loaded members also act as the state of the workflow: a held timestamp closes root changes,
 * a held snapshot closes timestamp changes, and a held targets role closes snapshot changes. One
 * reference time serves the expiry checks.
 */
#include "hysteria2bridge/tuf/trusted_metadata_set.h"

#include "hysteria2bridge/tuf/tuf_error.h"

namespace nuvrel::policy::tuf {
namespace {

[[noreturn]] void fail(TufErrorKind kind, const char* reason) {
  throw TufError(kind, QString::fromLatin1(reason));
}

RootMetadata loadSelfSignedRoot(const Bytes& bytes) {
  RootMetadata root = RootMetadata::fromBytes(bytes);
  root.delegations.verifyDelegate(kRoot, root.envelope);
  return root;
}

}  // namespace

TrustedMetadataSet::TrustedMetadataSet(const Bytes& rootBytes, QDateTime referenceTime)
    : reference_(std::move(referenceTime)), root_(loadSelfSignedRoot(rootBytes)) {}

void TrustedMetadataSet::updateRoot(const Bytes& bytes) {
  if (timestamp_) fail(TufErrorKind::Repository, "root cannot change after the timestamp");
  RootMetadata next = RootMetadata::fromBytes(bytes);
  // The current root approves its successor here, and the successor's own keys are checked further
  // down. root_ is assigned last, so a failure leaves the old root in place.
  root_.delegations.verifyDelegate(kRoot, next.envelope);
  // Compared as next - 1 (versions are at least 1) so that no version can overflow.
  if (next.envelope.version() - 1 != root_.envelope.version()) {
    // With version 4 loaded, 5 passes because 5 - 1 equals 4, while 4 and 6 fail.
    fail(TufErrorKind::BadVersion, "root version must grow by one");
  }
  next.delegations.verifyDelegate(kRoot, next.envelope);
  root_ = std::move(next);
}

void TrustedMetadataSet::updateTimestamp(const Bytes& bytes) {
  if (snapshot_) fail(TufErrorKind::Repository, "timestamp cannot change after the snapshot");
  if (root_.envelope.isExpired(reference_)) fail(TufErrorKind::Expired, "root has expired");
  TimestampMetadata next = TimestampMetadata::fromBytes(bytes);
  root_.delegations.verifyDelegate(kTimestamp, next.envelope);
  if (timestamp_) {
    // An equal version fails too: after 7, only 8 or more is accepted. The listed snapshot version
    // below may stay equal.
    if (next.envelope.version() <= timestamp_->envelope.version()) {
      fail(TufErrorKind::BadVersion, "timestamp version must grow");
    }
    if (next.snapshotMeta.version < timestamp_->snapshotMeta.version) {
      fail(TufErrorKind::BadVersion, "timestamp lists a lower snapshot version");
    }
  }
  timestamp_ = std::move(next);
  checkFinalTimestamp();
}

void TrustedMetadataSet::updateSnapshot(const Bytes& bytes, bool trusted) {
  if (!timestamp_) fail(TufErrorKind::Repository, "snapshot needs a timestamp first");
  if (!targets_.empty()) fail(TufErrorKind::Repository, "snapshot cannot change after targets");
  // An expired timestamp stays loaded after updateTimestamp throws, so its presence alone does not
  // show that it is current.
  checkFinalTimestamp();
  if (!trusted) timestamp_->snapshotMeta.verifyLengthAndHashes(bytes);
  SnapshotMetadata next = SnapshotMetadata::fromBytes(bytes);
  root_.delegations.verifyDelegate(kSnapshot, next.envelope);
  if (snapshot_) {
    // Roles new in next pass, but an entry held at version 3 must reappear at 3 or more.
    for (const auto& [name, file] : snapshot_->meta) {
      const auto entry = next.meta.find(name);
      if (entry == next.meta.end()) {
        fail(TufErrorKind::Repository, "snapshot drops a role that the previous one listed");
      }
      if (entry->second.version < file.version) {
        fail(TufErrorKind::BadVersion, "snapshot lists a lower role version");
      }
    }
  }
  snapshot_ = std::move(next);
  checkFinalSnapshot();
}

void TrustedMetadataSet::updateDelegatedTargets(const Bytes& bytes, const std::string& roleName,
                                                const std::string& delegatorName) {
  if (!snapshot_) fail(TufErrorKind::Repository, "targets need a snapshot first");
  checkFinalSnapshot();
  const Delegations& parent = delegator(delegatorName);
  const auto entry = snapshot_->meta.find(roleName + ".json");
  if (entry == snapshot_->meta.end()) {
    fail(TufErrorKind::Repository, "snapshot does not list the role");
  }
  entry->second.verifyLengthAndHashes(bytes);
  TargetsMetadata next = TargetsMetadata::fromBytes(bytes);
  parent.verifyDelegate(roleName, next.envelope);
  if (next.envelope.version() != entry->second.version) {
    fail(TufErrorKind::BadVersion, "targets version differs from the snapshot's entry");
  }
  // Unlike an expired timestamp or snapshot, expired targets are not stored, so an earlier
  // document for the role stays in use.
  if (next.envelope.isExpired(reference_)) fail(TufErrorKind::Expired, "targets have expired");
  targets_.insert_or_assign(roleName, std::move(next));
}

const TargetsMetadata* TrustedMetadataSet::targets(const std::string& roleName) const {
  const auto it = targets_.find(roleName);
  return it == targets_.end() ? nullptr : &it->second;
}

void TrustedMetadataSet::checkFinalTimestamp() const {
  if (timestamp_->envelope.isExpired(reference_)) {
    fail(TufErrorKind::Expired, "timestamp has expired");
  }
}

// Needs both snapshot_ and timestamp_ loaded, since it dereferences them; the callers establish
// that first.
void TrustedMetadataSet::checkFinalSnapshot() const {
  if (snapshot_->envelope.isExpired(reference_))
    fail(TufErrorKind::Expired, "snapshot has expired");
  if (snapshot_->envelope.version() != timestamp_->snapshotMeta.version) {
    fail(TufErrorKind::BadVersion, "snapshot version differs from the timestamp's entry");
  }
}

// The name "root" selects the root's own delegations. Another name must be a targets role already
// in targets_, so parents have to be loaded before their children.
const Delegations& TrustedMetadataSet::delegator(const std::string& name) const {
  if (name == kRoot) return root_.delegations;
  const TargetsMetadata* parent = targets(name);
  if (parent == nullptr || !parent->delegations) {
    fail(TufErrorKind::Repository, "delegator is not loaded or delegates nothing");
  }
  return *parent->delegations;
}

}  // namespace nuvrel::policy::tuf

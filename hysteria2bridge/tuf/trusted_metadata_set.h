#pragma once

#include <QDateTime>
#include <map>
#include <optional>
#include <string>

#include "base/value.h"
#include "hysteria2bridge/tuf/metadata.h"

namespace nuvrel::policy::tuf {

// The client's view of one repository, built from a trusted root and then updated in the
// order of the client workflow: (root rotations), timestamp, snapshot, targets. Each update
// checks signatures against the loaded delegator, version rules against what is loaded, and
// expiry against the reference time. Every failure throws TufError.
//
// As in the reference client workflow, a timestamp or snapshot whose only fault is its expiry
// or (for a snapshot) its version relative to the timestamp is kept loaded before the error is
// thrown, so that it still serves as the rollback reference for the next update.
class TrustedMetadataSet {
 public:
  // The root must be signed by a threshold of its own root keys. Its expiry is checked
  // when the timestamp is updated, after any rotations.
  TrustedMetadataSet(const Bytes& rootBytes, QDateTime referenceTime);

  // A root rotation: signed by a threshold of the current and of its own root keys, version
  // exactly one above the current one. Only before the timestamp.
  void updateRoot(const Bytes& bytes);
  void updateTimestamp(const Bytes& bytes);
  // trusted: the bytes come from local storage, so they are not compared with the timestamp's
  // length and hashes.
  void updateSnapshot(const Bytes& bytes, bool trusted = false);
  void updateDelegatedTargets(const Bytes& bytes, const std::string& roleName,
                              const std::string& delegatorName);

  const RootMetadata& root() const { return root_; }
  const std::optional<TimestampMetadata>& timestamp() const { return timestamp_; }
  const std::optional<SnapshotMetadata>& snapshot() const { return snapshot_; }
  const TargetsMetadata* targets(const std::string& roleName) const;

 private:
  void checkFinalTimestamp() const;
  void checkFinalSnapshot() const;
  const Delegations& delegator(const std::string& name) const;

  QDateTime reference_;
  RootMetadata root_;
  std::optional<TimestampMetadata> timestamp_;
  std::optional<SnapshotMetadata> snapshot_;
  std::map<std::string, TargetsMetadata> targets_;
};

}  // namespace nuvrel::policy::tuf

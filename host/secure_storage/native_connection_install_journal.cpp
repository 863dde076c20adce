/*
 * Installs a tunnel configuration as a journalled sequence that can be repeated after an
 * interruption. An install checks the session and the routing verdict, takes the journal lock,
 * consults the switch record, and lets admit() weigh the stored install record against the new
 * intent. It then writes a record that is not ready, saves the material, checks session and record
 * again, and writes the record as ready. The stop path sets a flag in that same record under the
 * same lock, and from then on a repeated install is refused.
 */
#include "host/secure_storage/native_connection_install_journal.h"

#include "base/crypto.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

namespace nuvrel::host {
namespace {

// Pairs are strict in both directions: "ai" with verdict 2 fails just as "full" with verdict 1
// does, and verdict 0 or an unknown mode fits nothing.
bool verdictBelongsToMode(int verdict, const QString& mode) {
  return (mode == QLatin1String("ai") &&
          verdict == static_cast<int>(TunnelRoutingVerdict::selectedServices)) ||
         (mode == QLatin1String("full") &&
          verdict == static_cast<int>(TunnelRoutingVerdict::allTraffic));
}

// Whether the switch record (of the signed-in session) lets this install go on as its target.
bool isTargetOfSwitch(const StoredNativeSwitchRecord& record,
                      const StoredNativeInstallIntent& intent) {
  // The last comparison keeps the install that is being switched away from from passing as its own
  // target, even when node and mode are equal.
  return record.stopped && !record.isCancelled() && record.intent.requestId == intent.requestId &&
         record.intent.targetNodeId == intent.nodeId && record.intent.mode == intent.mode &&
         record.intent.sourceOperationId != intent.operationId;
}

// Both journal writes of an install go through here, so they differ only in the ready flag. Fields
// not set here keep the record's defaults, so a stop request in an older record is not carried
// over; callers must have ruled one out first.
StoredNativeInstallRecord installRecord(const StoredNativeInstallIntent& intent,
                                        const QString& reference, bool ready,
                                        const std::string& configJSON) {
  StoredNativeInstallRecord record;
  record.intent = intent;
  record.materialReference = reference;
  record.materialReady = ready;
  record.configurationDigest = NativeConnectionInstallJournal::configurationDigest(configJSON);
  return record;
}

}  // namespace

std::vector<QString> lowercaseHexBytes(const Bytes& digest) {
  std::vector<QString> bytes;
  bytes.reserve(digest.size());
  for (std::uint8_t byte : digest) {
    // Width 2 with a zero fill keeps the leading zero: byte 10 becomes "0a", not "a". Without it
    // the joined digest would have a varying length.
    bytes.push_back(QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')));
  }
  return bytes;
}

NativeRoutingCheck tunnelRoutingContractCheck() {
  return [](std::string_view configJSON, std::string_view engineId) {
    return static_cast<int>(TunnelRoutingContract::validate(configJSON, engineId));
  };
}

// The service is held by reference and must outlive the journal.
NativeConnectionInstallJournal::NativeConnectionInstallJournal(const AuthKeychainService& service,
                                                               NativeRoutingCheck routing)
    : service_(service), routing_(std::move(routing)), files_(service.metadataStore()) {}

QString NativeConnectionInstallJournal::configurationDigest(const std::string& configJSON) {
  QString digest;
  for (const QString& byte : lowercaseHexBytes(sha256(configJSON))) digest += byte;
  return digest;
}

bool NativeConnectionInstallJournal::sessionMatches(const NativeSessionBinding& binding) const {
  return service_.sessionMatchesIntent(binding);
}

// Decides without writing anything. The order matters: a retired record is judged by the rules for
// a successor, a record still in force only by exact equality.
NativeConnectionInstallJournal::Admission NativeConnectionInstallJournal::admit(
    const std::optional<StoredNativeInstallRecord>& stored, const StoredNativeInstallIntent& intent,
    const QString& reference) const {
  if (!stored) return Admission::kWriteRecord;
  const StoredNativeInstallIntent& previous = stored->intent;
  if (stored->isRetired()) {
    // Reusing either id of a retired install is refused before the device is compared, so a late
    // repeat cannot revive it.
    if (previous.operationId == intent.operationId || previous.requestId == intent.requestId) {
      return Admission::kRefused;
    }
    // A retired install of another device gives way to any new one; on the same device only
    // to a newer generation of the same tenant and user.
    if (previous.deviceId != intent.deviceId) return Admission::kWriteRecord;
    // With generation 4 retired on this device, the same tenant and user may install generation 5,
    // while 4 or 3 is refused.
    if (previous.tenantId != intent.tenantId || previous.userId != intent.userId ||
        previous.generation >= intent.generation) {
      return Admission::kRefused;
    }
    return Admission::kWriteRecord;
  }
  // A record that is not retired accepts only its own repeat. A different intent has to wait until
  // this one is stopped and retired.
  if (stored->isStopRequested() || previous != intent || stored->materialReference != reference) {
    return Admission::kRefused;
  }
  return Admission::kRecordStands;
}

bool NativeConnectionInstallJournal::installNativeConnection(
    const StoredNativeInstallIntent& intent, const std::string& configJSON,
    const NativeTunnelMaterialSink& materialStore) const {
  intent.validate();
  if (!sessionMatches(intent.binding())) return false;
  const int verdict = routing_(configJSON, kEngineId);
  // A mismatch is a bad argument, so it throws instead of answering false like a refusal, and
  // nothing has been written yet.
  if (!verdictBelongsToMode(verdict, intent.mode)) throw AuthKeychainFailure::invalid();

  const NativeConnectionJournalLock lock(service_.metadataStore());
  if (const std::optional<StoredNativeSwitchRecord> change = files_.readNativeSwitchRecord()) {
    // The session matches the intent, so it matches the switch exactly when both name it.
    if (change->intent.binding() == intent.binding() && !isTargetOfSwitch(*change, intent)) {
      return false;
    }
  }
  // Computed before the first write, so an invalid configuration throws while the journal is still
  // unchanged.
  const QString reference =
      materialStore.checkedMaterialReference(intent.operationId, intent.generation, configJSON);
  const Admission admission = admit(files_.readNativeInstallRecord(), intent, reference);
  if (admission == Admission::kRefused) return false;
  if (admission == Admission::kWriteRecord) {
    // If saving the material fails after this, the record stays behind as not ready. A repeat with
    // the same intent and reference then finds that the record stands and goes straight on to the
    // save.
    files_.writeInstallRecord(installRecord(intent, reference, false, configJSON));
  }
  // Runs on repeats too, even when the record is already ready; this relies on the sink accepting
  // a byte-equal existing item.
  materialStore.save(intent.operationId, intent.generation, configJSON);

  // The session or the journal may have moved on while the material was stored. A record of
  // this very intent matches the session just checked.
  if (!sessionMatches(intent.binding())) return false;
  const std::optional<StoredNativeInstallRecord> current = files_.readNativeInstallRecord();
  if (!current || current->intent != intent || current->isStopRequested() ||
      current->materialReference != reference) {
    return false;
  }
  if (current->materialReady) return true;
  files_.writeInstallRecord(installRecord(intent, reference, true, configJSON));
  return true;
}

// A record of another session is hidden, not removed. Stopped, retired or unready records are
// returned as well, so callers must look at those flags.
std::optional<StoredNativeInstallRecord> NativeConnectionInstallJournal::readCurrentNativeInstall()
    const {
  std::optional<StoredNativeInstallRecord> record = files_.readNativeInstallRecord();
  if (!record || !sessionMatches(record->intent.binding())) return std::nullopt;
  return record;
}

// Goes by the exact intent and does not ask for the signed-in session. An install whose ready mark
// was never written yields nothing.
std::optional<QString> NativeConnectionInstallJournal::readNativeRecoveryDigest(
    const StoredNativeInstallIntent& intent) const {
  const std::optional<StoredNativeInstallRecord> record = files_.readNativeInstallRecord();
  if (!record || record->intent != intent || !record->materialReady || record->isStopRequested() ||
      record->isRetired()) {
    return std::nullopt;
  }
  return record->configurationDigest;
}

// Works on unready installs too, and a repeat answers true without writing. The flag is what
// retireNativeInstall() requires before it accepts the install.
bool NativeConnectionInstallJournal::persistNativeConnectionStop(
    const StoredNativeInstallIntent& intent) const {
  const NativeConnectionJournalLock lock(service_.metadataStore());
  std::optional<StoredNativeInstallRecord> record = files_.readNativeInstallRecord();
  if (!record || record->intent != intent) return false;
  if (record->isStopRequested()) return true;
  record->stopRequested = true;
  files_.writeInstallRecord(*record);
  return true;
}

}  // namespace nuvrel::host

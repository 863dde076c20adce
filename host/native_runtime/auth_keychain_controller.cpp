/*
 * Answers the calls of one method channel by looking the method name up in a static table and
 * running that row's function. A row parses the arguments and calls the service, store, journal or
 * task object that does the work. It then returns a value, which handle sends, or returns nothing
 * because it passed the result object on. Failures travel as exceptions up to handle, which turns
 * them into fixed error codes. A few writes run through the storage reserve on the way.
 */
#include "host/native_runtime/auth_keychain_controller.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "host/native_runtime/auth_channel_arguments.h"
#include "host/native_runtime/full_disk_failure.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_auth_session.h"
#include "host/secure_storage/stored_cleanup_entry.h"
#include "host/secure_storage/stored_native_email_login.h"
#include "host/secure_storage/stored_pending_auth_operation.h"
#include "host/secure_storage/stored_pending_native_refresh.h"
#include "host/secure_storage/stored_sign_out_intent.h"

namespace nuvrel::host {

using ConnectionMethod = NativeConnectionTaskStarter::ConnectionMethod;
using StopMethod = NativeConnectionTaskStarter::StopMethod;

// What one row works on: the controller, a checked view of the arguments, and the result. handle
// builds it as a temporary that is gone once the row returns, so work that goes on afterwards must
// not keep a reference to it. The rows that start tasks pass on the result and the argument data,
// not the Call.
struct AuthKeychainController::Call {
  const AuthKeychainController& self;
  const AuthChannelArguments arguments;
  const MethodResult& result;

  const AuthKeychainService& service() const { return *self.service_; }
  // Reads the same arguments under another failure, for device methods whose malformed input needs
  // a device code. The view that handle builds uses the default, kAuthInvalid.
  AuthChannelArguments as(AuthArgumentFailure failure) const {
    return AuthChannelArguments(arguments.value(), failure);
  }
};

namespace {

constexpr AuthArgumentFailure kDeviceInvalid = AuthArgumentFailure::kDeviceInvalid;

// The success answer of methods with nothing to return. As a Reply it differs from std::nullopt,
// which tells handle to send nothing because the result was handed on.
const Value kNull;

std::string utf8(const QString& text) { return text.toStdString(); }

Value texts(const std::vector<QString>& list) {
  ValueList values;
  values.reserve(list.size());
  for (const QString& text : list) values.emplace_back(utf8(text));
  return values;
}

// An absent record becomes a default Value, not an empty Reply, so a read that finds nothing is
// still answered.
template <class T>
Value channelValueOrNull(const std::optional<T>& record) {
  return record ? record->channelValue() : Value();
}

Value textOrNull(const std::optional<QString>& text) { return text ? Value(utf8(*text)) : Value(); }

// "map, record T": the arguments are a map, parsed whole by the record's channel parse.
template <class T>
T record(const AuthChannelArguments& arguments) {
  // Called for its check alone: arguments that are not a map fail here with the failure chosen for
  // them, before T's own parse can raise a different one.
  arguments.map();
  return T::fromChannel(arguments.value());
}

// A member that must be a map, parsed by the record's channel parse.
template <class T>
T recordUnder(const StrictMap& map, std::string_view key) {
  // The returned map is dropped, because this call is only the type check. It must come before the
  // parse, so that a wrong type is reported by the outer map's decoder and not by T.
  map.map(key);
  return T::fromChannel(map.value(key));
}

// map, exactly {"intent"}; "intent" a map, the install intent record.
StoredNativeInstallIntent installIntent(const AuthChannelArguments& arguments) {
  return recordUnder<StoredNativeInstallIntent>(arguments.exactly({"intent"}), "intent");
}

// The connection arguments of install, start, repair and repair while stopping.
NativeConnectionTaskStarter::ConnectionCall connectionCall(
    const AuthChannelArguments& arguments, ConnectionMethod method,
    std::initializer_list<std::string_view> allowedKeys) {
  const bool install = method == ConnectionMethod::kInstall;
  // The order decides which failure a call with several faults reports: first that the arguments
  // are a map, then the type of intent, then unknown keys, then for an install the fetch of
  // configJSON, then the content of the intent, and last that configJSON is a text. The allowed
  // keys are an upper bound, so a start may leave out diagnosticAttemptId.
  const StrictMap map = arguments.map();
  map.map("intent");
  map.allowKeys(allowedKeys);
  if (install) map.value("configJSON");
  NativeConnectionTaskStarter::ConnectionCall call;
  call.method = method;
  call.intent = StoredNativeInstallIntent::fromChannel(map.value("intent"));
  if (install) {
    // Goes through the decoder first, so that asString on the next line is reached only with a
    // text.
    map.string("configJSON");
    call.configJSON = map.value("configJSON").asString();
  }
  // A key such as diagnosticAttemptId is checked only for being allowed; its value is not parsed
  // here and travels on in these entries.
  call.arguments = map.entries();
  return call;
}

// One answer for every failure the channel reports itself; the failure's own text stays here.
void answerStorageFailure(const MethodResult& result) {
  const std::string message(AuthKeychainController::kErrorMessage);
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type. This
    // works only while a catch block is active, as in handle; with no current exception a bare
    // throw ends the process through std::terminate.
    throw;
  } catch (const AuthKeychainFailure& failure) {
    // Tested before the kind, because a full disk has its own code whatever kind the failure
    // carries. Otherwise kInvalid gives the invalid code and any other kind gives the unavailable
    // one.
    if (failure.isStorageFull()) {
      result.error(kStorageFullCode, message);
      return;
    }
    result.error(failure.kind() == AuthKeychainFailure::Kind::kInvalid
                     ? "auth.secure_storage_invalid"
                     : "auth.secure_storage_unavailable",
                 message);
  } catch (const DeviceKeychainFailure& failure) {
    // The kind alone picks the code. For example, signDeviceRequest with arguments that are not
    // bytes throws kInvalid through its decoder and ends as device.secure_storage_invalid, not as
    // the auth code of the same meaning.
    switch (failure.kind()) {
      case DeviceKeychainFailure::Kind::kUnavailable:
        result.error("device.secure_storage_unavailable", message);
        break;
      case DeviceKeychainFailure::Kind::kInvalid:
        result.error("device.secure_storage_invalid", message);
        break;
      case DeviceKeychainFailure::Kind::kConfigurationUntrusted:
        result.error("device.configuration_untrusted", message);
        break;
    }
  } catch (...) {
    // File-system, decoding, keychain and cryptographic failures alike.
    result.error(isFullDiskFailure(std::current_exception()) ? kStorageFullCode
                                                             : "auth.secure_storage_unavailable",
                 message);
  }
}

}  // namespace

// The required objects are checked while they are stored: an empty service or tasks throws
// ArgumentError before the controller exists. The later initialisers read service_ and not the
// parameter, which has been moved from, so service_ must be declared ahead of the members built
// from it. An empty cancelUpdateRecovery is accepted and means there is nothing to cancel.
AuthKeychainController::AuthKeychainController(std::shared_ptr<const AuthKeychainService> service,
                                               UpdateRecoveryCancel cancelUpdateRecovery,
                                               std::shared_ptr<NativeConnectionTaskStarter> tasks,
                                               std::shared_ptr<VpnService> vpn,
                                               std::shared_ptr<const BundleInfoSource> bundle,
                                               Scheduler& scheduler,
                                               std::shared_ptr<StorageReserves> reserves)
    : service_(service
                   ? std::move(service)
                   : throw ArgumentError(QStringLiteral("service"), QStringLiteral("is required"))),
      cancelUpdateRecovery_(std::move(cancelUpdateRecovery)),
      tasks_(tasks ? std::move(tasks)
                   : throw ArgumentError(QStringLiteral("tasks"), QStringLiteral("is required"))),
      signingKeys_(service_->keychain()),
      provisions_(service_->keychain()),
      installJournal_(*service_),
      journalFiles_(service_->metadataStore()),
      retirements_(*service_),
      switches_(*service_),
      probe_({service_, std::move(vpn), std::move(bundle), &scheduler}),
      reserves_(std::move(reserves)) {}

void AuthKeychainController::cancelUpdateRecovery() const {
  if (!cancelUpdateRecovery_) return;
  try {
    cancelUpdateRecovery_();
  } catch (...) {
    // The stop goes on; the reconnect it meant to drop fails its own checks later.
  }
}

// Shared by the rows for pausing, stopping, retiring and enabling recovery, which differ only in
// the method and in cancelsRecovery. The first three cancel a pending update reconnect; enabling
// recovery leaves it alone. An intent that fails to parse is thrown back to handle, so the call is
// answered as an error and no task starts.
AuthKeychainController::Reply AuthKeychainController::startStopTask(const Call& call,
                                                                    StopMethod method,
                                                                    bool cancelsRecovery) {
  StoredNativeInstallIntent intent = installIntent(call.arguments);
  // Only once the intent parsed: a bad argument leaves a pending reconnect in place.
  if (cancelsRecovery) call.self.cancelUpdateRecovery();
  call.self.tasks_->startStopTask(method, std::move(intent), call.result);
  return std::nullopt;
}

// The row functions capture nothing and reach the controller only through the Call, so one table,
// built on first use, serves all instances. A new row must either return a value for handle to
// send or pass c.result on and return std::nullopt; doing both would answer the call twice.
const std::vector<AuthKeychainController::Row>& AuthKeychainController::rows() {
  // In the order of the method table; the first row whose name equals the call's is taken.
  static const std::vector<Row> table = {
      {"probeVpnPath",
       [](const Call& c) -> Reply {
         c.self.probe_.probe(c.arguments.value(), c.result);
         return std::nullopt;
       }},
      {"cancelVpnPathProbe",
       [](const Call& c) -> Reply {
         c.self.probe_.cancel(c.arguments.value(), c.result);
         return std::nullopt;
       }},
      {"readEmailHistory",
       [](const Call& c) -> Reply { return texts(c.service().readEmailHistory()); }},
      {"rememberEmail",
       [](const Call& c) -> Reply {
         c.service().rememberEmail(c.arguments.text());
         return kNull;
       }},
      {"removeEmailHistory",
       [](const Call& c) -> Reply {
         c.service().removeEmailHistory(c.arguments.text());
         return kNull;
       }},
      {"clearEmailHistory",
       [](const Call& c) -> Reply {
         c.service().clearEmailHistory();
         return kNull;
       }},
      {"prepareMacosInstallation",
       [](const Call& c) -> Reply {
         c.arguments.requireNull();
         return c.service().prepareMacosInstallation();
       }},
      {"completeMacosInstallationReset",
       [](const Call& c) -> Reply {
         // Comes ahead of the service call, so that a malformed call changes nothing.
         c.arguments.requireNull();
         c.service().completeMacosInstallationReset();
         return true;
       }},
      {"loadOrCreateAppInstallation",
       [](const Call& c) -> Reply {
         // textMap refuses any value that is not a text, so an installationId given as null is an
         // error and not the same as leaving it out.
         const StrictMap map = c.arguments.textMap();
         // marker must be present and installationId may be. The next call gives the full list of
         // permitted keys and so has to name marker again: with marker and an unknown third key,
         // this check passes and the next one fails.
         map.requireKeys({"marker"});
         map.allowKeys({"marker", "installationId"});
         return c.service()
             .loadOrCreateAppInstallation(map.string("marker"),
                                          map.optionalString("installationId"))
             .channelValue();
       }},
      {"replaceRevokedAppInstallation",
       [](const Call& c) -> Reply {
         const StrictMap map = c.arguments.textMap();
         map.exactKeys({"previousId", "marker"});
         return c.service()
             .replaceRevokedAppInstallation(map.string("previousId"), map.string("marker"))
             .channelValue();
       }},
      {"loadOrCreateDevicePublicKey",
       [](const Call& c) -> Reply {
         return utf8(c.self.signingKeys_.loadOrCreateDevicePublicKey());
       }},
      {"prepareDeviceKeyRotationCandidate",
       [](const Call& c) -> Reply {
         return utf8(c.self.signingKeys_.prepareDeviceKeyRotationCandidate());
       }},
      {"signDeviceKeyRotationCandidate",
       [](const Call& c) -> Reply {
         return utf8(c.self.signingKeys_.signDeviceKeyRotationCandidate(c.arguments.bytes()));
       }},
      {"commitDeviceKeyRotationCandidate",
       [](const Call& c) -> Reply {
         c.self.signingKeys_.commitDeviceKeyRotationCandidate(
             c.arguments.textUnder("candidatePublicKey"));
         return kNull;
       }},
      {"discardDeviceKeyRotationCandidate",
       [](const Call& c) -> Reply {
         c.self.signingKeys_.discardDeviceKeyRotationCandidate(
             c.arguments.textUnder("candidatePublicKey"));
         return kNull;
       }},
      {"writeSession",
       [](const Call& c) -> Reply {
         c.service().writeSession(record<StoredAuthSession>(c.arguments));
         return kNull;
       }},
      {"readSessionEpoch", [](const Call& c) -> Reply { return c.service().readSessionEpoch(); }},
      {"writeSessionIfCurrentEpoch",
       [](const Call& c) -> Reply {
         const StrictMap map = c.arguments.exactly({"epoch", "session"});
         // Read in its own statement because C++ leaves the evaluation order of call arguments
         // open. A call with both parts malformed therefore fails on the epoch every time, before
         // the session is looked at.
         const std::int64_t epoch = map.integer("epoch");
         return c.service().writeSessionIfCurrentEpoch(
             recordUnder<StoredAuthSession>(map, "session"), epoch);
       }},
      {"clearSessionIfCurrentEpoch",
       [](const Call& c) -> Reply {
         return c.service().clearSessionIfCurrentEpoch(
             c.arguments.exactly({"epoch"}).integer("epoch"));
       }},
      {"readSession",
       [](const Call& c) -> Reply { return channelValueOrNull(c.service().readSession()); }},
      {"clearSession",
       [](const Call& c) -> Reply {
         c.service().clearSession();
         return kNull;
       }},
      {"readCleanupCandidates",
       [](const Call& c) -> Reply {
         return StoredCleanupCandidate::channelValues(c.service().readCleanupCandidates());
       }},
      {"reserveCleanupSlot",
       [](const Call& c) -> Reply {
         return c.service().reserveCleanupSlot(c.arguments.textUnder("operationId"));
       }},
      {"fulfillCleanupReservation",
       [](const Call& c) -> Reply {
         const StrictMap map = c.arguments.exactly({"operationId", "candidate"});
         const QString operationId = map.string("operationId");
         c.service().fulfillCleanupReservation(
             operationId, recordUnder<StoredCleanupCandidate>(map, "candidate"));
         return kNull;
       }},
      {"releaseCleanupReservation",
       [](const Call& c) -> Reply {
         c.service().releaseCleanupReservation(c.arguments.textUnder("operationId"));
         return kNull;
       }},
      {"appendCleanupCandidateIfAbsent",
       [](const Call& c) -> Reply {
         c.service().appendCleanupCandidateIfAbsent(record<StoredCleanupCandidate>(c.arguments));
         return kNull;
       }},
      {"removeCleanupCandidateExact",
       [](const Call& c) -> Reply {
         c.service().removeCleanupCandidateExact(record<StoredCleanupCandidate>(c.arguments));
         return kNull;
       }},
      {"writeSignOutIntent",
       [](const Call& c) -> Reply {
         c.service().writeSignOutIntent(record<StoredSignOutIntent>(c.arguments));
         return kNull;
       }},
      {"readSignOutIntent",
       [](const Call& c) -> Reply { return channelValueOrNull(c.service().readSignOutIntent()); }},
      {"clearSignOutIntent",
       [](const Call& c) -> Reply {
         c.service().clearSignOutIntent();
         return kNull;
       }},
      {"writeCheckoutRecoveryExpiry",
       [](const Call& c) -> Reply {
         c.service().writeCheckoutRecoveryExpiry(c.arguments.textUnder("expiresAt"));
         return kNull;
       }},
      {"readCheckoutRecoveryExpiry",
       [](const Call& c) -> Reply {
         const std::optional<StoredCheckoutRecoveryMarker> marker =
             c.service().readCheckoutRecoveryExpiry();
         // Only the expiry text is answered, not a record map as for readSignOutIntent. A missing
         // marker gives a default Value, which is still a success.
         return marker ? Value(utf8(marker->expiresAt)) : Value();
       }},
      {"clearCheckoutRecoveryExpiry",
       [](const Call& c) -> Reply {
         c.service().clearCheckoutRecoveryExpiry();
         return kNull;
       }},
      {"persistNativeConnectionStop",
       [](const Call& c) -> Reply {
         // Runs in the row itself, so the answer is sent only after the journal call has returned,
         // whereas the stop rows below hand c.result to a task. runRow also gives this method the
         // data reserve.
         return c.self.installJournal_.persistNativeConnectionStop(installIntent(c.arguments));
       }},
      {"pauseNativeConnection",
       [](const Call& c) { return startStopTask(c, StopMethod::kPause, true); }},
      {"stopNativeConnection",
       [](const Call& c) { return startStopTask(c, StopMethod::kStop, true); }},
      {"retireNativeConnection",
       [](const Call& c) { return startStopTask(c, StopMethod::kRetire, true); }},
      {"enableNativeRecovery",
       [](const Call& c) { return startStopTask(c, StopMethod::kEnableRecovery, false); }},
      {"readNativeRecoveryDigest",
       [](const Call& c) -> Reply {
         return textOrNull(
             c.self.installJournal_.readNativeRecoveryDigest(installIntent(c.arguments)));
       }},
      {"readNativeRetirements",
       [](const Call& c) -> Reply {
         c.arguments.requireNull();
         return StoredNativeInstallRecord::channelValues(
             c.self.retirements_.readNativeRetirements());
       }},
      {"completeNativeRetirement",
       [](const Call& c) -> Reply {
         c.self.retirements_.completeNativeRetirement(installIntent(c.arguments));
         return true;
       }},
      {"readNativeConnectionJournal",
       [](const Call& c) -> Reply {
         c.arguments.requireNull();
         const std::optional<StoredNativeInstallRecord> stored =
             c.self.journalFiles_.readNativeInstallRecord();
         // A retired record is answered as if the journal were empty: both cases give a default
         // Value. The presence test has to come first because it guards the dereference.
         return stored && !stored->isRetired() ? stored->channelValue() : Value();
       }},
      {"installNativeConnection",
       [](const Call& c) -> Reply {
         c.self.tasks_->startConnectionTask(
             connectionCall(c.arguments, ConnectionMethod::kInstall, {"intent", "configJSON"}),
             c.result);
         return std::nullopt;
       }},
      {"startNativeConnection",
       [](const Call& c) -> Reply {
         // diagnosticAttemptId is permitted for a start alone. A repair that carries it is refused
         // by allowKeys before any task is started.
         c.self.tasks_->startConnectionTask(connectionCall(c.arguments, ConnectionMethod::kStart,
                                                           {"intent", "diagnosticAttemptId"}),
                                            c.result);
         return std::nullopt;
       }},
      {"repairNativeConnection",
       [](const Call& c) -> Reply {
         c.self.tasks_->startConnectionTask(
             connectionCall(c.arguments, ConnectionMethod::kRepair, {"intent"}), c.result);
         return std::nullopt;
       }},
      {"repairStoppingNativeConnection",
       [](const Call& c) -> Reply {
         c.self.tasks_->startConnectionTask(
             connectionCall(c.arguments, ConnectionMethod::kRepairStopping, {"intent"}), c.result);
         return std::nullopt;
       }},
      {"stopNativeSwitch",
       [](const Call& c) -> Reply {
         // The arguments are the switch intent itself, not a map with an intent key as in the stop
         // and connection rows. The parse finishes before the task starts, so a malformed intent
         // starts nothing.
         c.self.tasks_->startSwitchSourceTask(record<StoredNativeSwitchIntent>(c.arguments),
                                              c.result);
         return std::nullopt;
       }},
      {"readNativeSwitchIntent",
       [](const Call& c) -> Reply {
         c.arguments.requireNull();
         return channelValueOrNull(c.self.switches_.readNativeSwitchIntent());
       }},
      {"replaceCancelledNativeSwitchIntent",
       [](const Call& c) -> Reply {
         const StrictMap map = c.arguments.exactly({"expected", "successor"});
         // Parsed in its own statement so that a fault in expected is reported ahead of one in
         // successor. The call below takes them the other way round, successor first, and both
         // have the same type, so the compiler would not notice a swap.
         const StoredNativeSwitchIntent expected =
             recordUnder<StoredNativeSwitchIntent>(map, "expected");
         return c.self.switches_.replaceCancelledNativeSwitchIntent(
             recordUnder<StoredNativeSwitchIntent>(map, "successor"), expected);
       }},
      {"cancelNativeSwitchIntent",
       [](const Call& c) -> Reply {
         return c.self.switches_.cancelNativeSwitchIntent(
             record<StoredNativeSwitchIntent>(c.arguments));
       }},
      {"persistNativeSwitchIntent",
       [](const Call& c) -> Reply {
         return c.self.switches_.persistNativeSwitchIntent(
             record<StoredNativeSwitchIntent>(c.arguments));
       }},
      {"confirmNativeSwitchStopped",
       [](const Call& c) -> Reply {
         return c.self.switches_.confirmNativeSwitchStopped(
             record<StoredNativeSwitchIntent>(c.arguments));
       }},
      {"beginNativeRefresh",
       [](const Call& c) -> Reply {
         // An empty result is a success with a default Value, not an error, so the caller has to
         // tell that answer from a record.
         return channelValueOrNull(
             c.service().beginNativeRefresh(record<StoredPendingNativeRefresh>(c.arguments)));
       }},
      {"completeNativeRefresh",
       [](const Call& c) -> Reply {
         const StrictMap map = c.arguments.exactly({"operation", "session"});
         // operation is parsed first and session second, and both must parse before the service is
         // called. A malformed session therefore fails the call before completeNativeRefresh has
         // run.
         const StoredPendingNativeRefresh operation =
             recordUnder<StoredPendingNativeRefresh>(map, "operation");
         return c.service().completeNativeRefresh(operation,
                                                  recordUnder<StoredAuthSession>(map, "session"));
       }},
      {"readNativeEmailLogins",
       [](const Call& c) -> Reply {
         return StoredNativeEmailLogin::channelValues(c.service().readNativeEmailLogins());
       }},
      {"saveNativeEmailLogin",
       [](const Call& c) -> Reply {
         c.service().saveNativeEmailLogin(record<StoredNativeEmailLogin>(c.arguments));
         return kNull;
       }},
      {"completeNativeEmailLogin",
       [](const Call& c) -> Reply {
         const StrictMap map = c.arguments.exactly({"operation", "session"});
         const StoredNativeEmailLogin operation =
             recordUnder<StoredNativeEmailLogin>(map, "operation");
         return c.service().completeNativeEmailLogin(
             operation, recordUnder<StoredAuthSession>(map, "session"));
       }},
      {"removeNativeEmailLogin",
       [](const Call& c) -> Reply {
         c.service().removeNativeEmailLogin(c.arguments.textUnder("operationId"));
         return kNull;
       }},
      {"readPendingAuthOperations",
       [](const Call& c) -> Reply {
         return StoredPendingAuthOperation::channelValues(c.service().readPendingAuthOperations());
       }},
      {"upsertPendingAuthOperation",
       [](const Call& c) -> Reply {
         c.service().upsertPendingAuthOperation(record<StoredPendingAuthOperation>(c.arguments));
         return kNull;
       }},
      {"removePendingAuthOperation",
       [](const Call& c) -> Reply {
         c.service().removePendingAuthOperation(c.arguments.textUnder("operationId"));
         return kNull;
       }},
      {"signDeviceRequest",
       [](const Call& c) -> Reply {
         // Arguments that are not bytes get the device failure here, while
         // signDeviceKeyRotationCandidate keeps the default auth one.
         return utf8(c.self.signingKeys_.signDeviceRequest(c.as(kDeviceInvalid).bytes()));
       }},
      {"writeDeviceProvision",
       [](const Call& c) -> Reply {
         // kDeviceInvalid covers the check that the arguments are a map; the fields inside are
         // judged by the record's own parse.
         c.self.provisions_.writeDeviceProvision(
             record<StoredDeviceProvision>(c.as(kDeviceInvalid)));
         return kNull;
       }},
      {"verifyDeviceProvision",
       [](const Call& c) -> Reply {
         // The three texts are read under kDeviceUntrusted, so a mistyped one is answered as
         // device.configuration_untrusted. The same map is then parsed whole as the unverified
         // provision, so these keys sit beside the provision's own fields, and an exact-key check
         // for the three alone would refuse the call.
         const StrictMap keys = c.as(AuthArgumentFailure::kDeviceUntrusted).map();
         const QString publicKey = keys.string("configSigningPublicKey");
         const QString keyId = keys.string("configSigningKeyId");
         const QString validatedAt = keys.string("validatedAt");
         // A static call that does not go through provisions_. The verified provision is only sent
         // back; storing one is the work of writeDeviceProvision.
         return DeviceProvisionStore::verifyDeviceProvision(
                    UnverifiedDeviceProvision::fromChannel(c.arguments.value()), publicKey, keyId,
                    validatedAt)
             .channelValue();
       }},
      {"readDeviceProvision",
       [](const Call& c) -> Reply {
         return channelValueOrNull(c.self.provisions_.readDeviceProvision());
       }},
      {"clearDeviceProvision",
       [](const Call& c) -> Reply {
         c.self.provisions_.clearDeviceProvision();
         return kNull;
       }},
      {"clearDevice",
       [](const Call& c) -> Reply {
         c.self.provisions_.clearDevice();
         return kNull;
       }},
  };
  return table;
}

// Decides whether a row runs directly or under the storage reserve. The names below are matched by
// spelling against the method table, so renaming a method in one place only would drop its reserve
// without an error: the lookup misses and the row runs directly.
AuthKeychainController::Reply AuthKeychainController::runRow(const Row& row,
                                                             const Call& call) const {
  using Folder = StorageReserves::Folder;
  // The sign-out's record and its clearing steps in the keychain, and the stop's journal
  // writes; every other write reports a full disk as it is.
  static const std::map<std::string_view, Folder> usingReserve = {
      {"writeSignOutIntent", Folder::keychain},
      {"clearSignOutIntent", Folder::keychain},
      {"appendCleanupCandidateIfAbsent", Folder::keychain},
      {"removeCleanupCandidateExact", Folder::keychain},
      {"clearSession", Folder::keychain},
      {"clearSessionIfCurrentEpoch", Folder::keychain},
      {"clearDeviceProvision", Folder::keychain},
      {"clearDevice", Folder::keychain},
      {"persistNativeConnectionStop", Folder::data},
      {"completeNativeRetirement", Folder::data},
  };
  const auto folder = usingReserve.find(row.method);
  if (folder == usingReserve.end()) return row.run(call);
  // The whole row is wrapped, parsing included, and its Reply comes back through the wrapper. The
  // rows listed above finish their work before they return. A row that hands c.result to a task
  // would not fit here, since later writes would fall outside this call.
  return writeUsingReserve(reserves_, folder->second, [&] { return row.run(call); });
}

// A call ends in one of four ways: notImplemented for an unknown name, success for a returned
// value, an error code for an exception, or no answer from here when the row passed the result on.
// The name is settled before the try, so an unknown method is not reported as a storage failure.
void AuthKeychainController::handle(const MethodCall& call, const MethodResult& result) const {
  const std::vector<Row>& table = rows();
  const auto row = std::find_if(table.begin(), table.end(), [&](const Row& candidate) {
    return candidate.method == call.method;
  });
  if (row == table.end()) {
    result.notImplemented();
    return;
  }
  try {
    // The row parses inside the try, so malformed arguments and failed storage both arrive in the
    // catch below. The argument view keeps a reference to call.arguments, which must stay alive
    // while the row runs.
    const Reply reply = runRow(*row, Call{*this, AuthChannelArguments(call.arguments), result});
    if (reply) result.success(*reply);
  } catch (...) {
    answerStorageFailure(result);
  }
}

// The handler captures this as a bare pointer and does not extend its life, so the controller must
// stay alive for as long as the messenger may deliver calls.
void AuthKeychainController::registerOn(BinaryMessenger& messenger) const {
  MethodChannel(messenger, kChannelName)
      .setMethodCallHandler(
          [this](const MethodCall& call, const MethodResult& result) { handle(call, result); });
}

}  // namespace nuvrel::host

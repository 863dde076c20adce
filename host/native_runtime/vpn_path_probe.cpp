/*
 * Handles two channel calls, a probe of the installed tunnel's path and its cancel. A probe is
 * checked against its arguments and the stored install record first, then continues as a coroutine
 * that picks the one own profile, sends it a JSON command and waits on a reply gate shared by the
 * provider's answer, a failed send and a timer. After the wait the install is compared with the
 * record taken before it, and only then is the reply parsed. A cancel holds no link to a running
 * probe: it sends the nonce to the connected own profiles and answers null.
 */
#include "host/native_runtime/vpn_path_probe.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/secure_storage/connection_journal_file.h"
#include "host/secure_storage/native_connection_install_journal.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::host {
namespace {

using Managers = std::vector<std::shared_ptr<VpnManager>>;

Value unavailableResult() {
  return vpnProbeResult(QStringLiteral("unavailable"), 0, QStringLiteral("unknown"));
}

// Kept apart from unavailable: the install, session or tunnel moved while the probe waited, so a
// reply would describe something that is no longer current.
Value changedResult() {
  return vpnProbeResult(QStringLiteral("changed"), 0, QStringLiteral("unknown"));
}

bool isOneOf(const std::string& text, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (text == candidate) return true;
  }
  return false;
}

// Every profile of the system, with the completion handed back to the main thread.
Future<Managers> loadAllManagers(VpnService& vpn) {
  // The callback holds a copy of this handle, so the future can complete after the function has
  // returned. An error makes the co_await throw, which runProbe answers as unavailable and
  // runCancel treats as an empty list.
  OneShotReply<Managers> reply;
  vpn.loadAllManagers([reply](Managers managers, std::optional<VpnError> error) {
    if (error) {
      reply.fail(*error);
    } else {
      reply.deliver(std::move(managers));
    }
  });
  return reply.future();
}

// The provider configuration of a tunnel-provider profile; none for any other.
const ValueMap* providerConfiguration(const VpnProfileConfiguration& configuration) {
  // The result points into the configuration passed in, so use it only while that object lives.
  if (!configuration.protocol || configuration.protocol->kind != VpnProtocolKind::kTunnelProvider ||
      !configuration.protocol->providerConfiguration) {
    return nullptr;
  }
  return &*configuration.protocol->providerConfiguration;
}

std::optional<QString> textEntry(const ValueMap* configuration, std::string_view key) {
  // A null map, a missing key and a value that is not text all give none, which never equals a
  // QString; comparisons with a record therefore fail on an incomplete profile.
  const Value* value = configuration != nullptr ? configuration->find(key) : nullptr;
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

bool isOwnProfile(const VpnProfileConfiguration& configuration,
                  const std::optional<QString>& bundleIdentifier) {
  std::optional<QString> provider;
  if (configuration.protocol && configuration.protocol->kind == VpnProtocolKind::kTunnelProvider) {
    provider = configuration.protocol->providerBundleIdentifier;
  }
  return isOwnTunnelProvider(provider,
                             textEntry(providerConfiguration(configuration), "nuvrelEnvironment"),
                             bundleIdentifier);
}

bool isConnectedOwnProfile(VpnManager& manager, const std::optional<QString>& bundleIdentifier) {
  return isOwnProfile(manager.configuration(), bundleIdentifier) &&
         manager.connection()->status() == VpnStatus::kConnected;
}

// The profile was written by the installer for exactly this install.
bool describesInstall(const VpnProfileConfiguration& configuration,
                      const StoredNativeInstallRecord& record) {
  const ValueMap* provider = providerConfiguration(configuration);
  if (provider == nullptr) return false;
  // The type is tested before asInt reads the number. Operation, generation and material reference
  // must all match, so a profile left by another install is refused.
  const Value* generation = provider->find("nuvrelNativeGeneration");
  return textEntry(provider, "nuvrelNativeOperationId") == record.intent.operationId &&
         generation != nullptr && generation->isInt() &&
         generation->asInt() == record.intent.generation &&
         textEntry(provider, "nuvrelNativeMaterialReference") == record.materialReference;
}

Bytes jsonBytes(const Value& value) {
  const std::string text = writeJson(value);
  return Bytes(text.begin(), text.end());
}

// Held by value because the coroutine outlives the call that built it. The record is the state
// from before the wait and the baseline for the later comparison.
struct ProbeRequest {
  QString nonce;
  QString origin;
  StoredNativeInstallRecord record;
  QString digest;
};

// The install, the session and the tunnel as they are after the wait; the fallback answer
// when any of them moved, none when the reply stands.
std::optional<Value> changedWhileWaiting(const VpnPathProbe::Dependencies& dependencies,
                                         const ProbeRequest& request, VpnManager& manager,
                                         VpnConnection& connection) {
  std::optional<StoredNativeInstallRecord> current;
  bool sessionMatches = false;
  try {
    // Reads the record again instead of using the request's. A record that is gone means changed,
    // while a read or session check that throws means unavailable.
    current = NativeConnectionJournalFiles(dependencies.service->metadataStore())
                  .readNativeInstallRecord();
    if (!current) return changedResult();
    sessionMatches = dependencies.service->sessionMatchesIntent(current->intent.binding());
  } catch (const std::exception&) {
    return unavailableResult();
  }
  if (!sessionMatches) return changedResult();
  // Ready material and no stop request were required at the start, so losing either during the
  // wait counts as a change just like a new intent or reference.
  if (current->intent != request.record.intent ||
      current->materialReference != request.record.materialReference || !current->materialReady ||
      current->isStopRequested()) {
    return changedResult();
  }
  if (connection.status() != VpnStatus::kConnected) return changedResult();
  // The snapshot taken before the wait; only a local edit changes it.
  if (textEntry(providerConfiguration(manager.configuration()), "nuvrelNativeMaterialReference") !=
      request.record.materialReference) {
    return changedResult();
  }
  return std::nullopt;
}

// The parameters are copies owned by the coroutine, so the caller's may go once it suspends. The
// scheduler is a bare pointer and has to outlive the probe. Each early exit answers and returns at
// once, which keeps the answer single.
Future<void> runProbe(LifetimeToken owner, VpnPathProbe::Dependencies dependencies,
                      ProbeRequest request, MethodResult result) {
  try {
    // The probe runs after the call has returned, and only while its owner is there.
    co_await dependencies.scheduler->delay(std::chrono::milliseconds(0));
    // The owner is tested here only; once past this point the probe runs to its end on its own
    // copies and still answers.
    if (!owner.isAlive()) {
      result.success(unavailableResult());
      co_return;
    }
    const Managers managers = co_await loadAllManagers(*dependencies.vpn);
    const std::optional<QString> bundleIdentifier = dependencies.bundle->bundleInfo().identifier;
    Managers own;
    for (const std::shared_ptr<VpnManager>& manager : managers) {
      if (isOwnProfile(manager->configuration(), bundleIdentifier)) own.push_back(manager);
    }
    // Own profiles are counted whether connected or not: with none there is nothing to ask, and
    // with two, even if just one is connected, the answer is unavailable.
    if (own.size() != 1) {
      result.success(unavailableResult());
      co_return;
    }
    const std::shared_ptr<VpnManager> manager = own.front();
    const std::shared_ptr<VpnConnection> connection = manager->connection();
    if (connection->status() != VpnStatus::kConnected ||
        !describesInstall(manager->configuration(), request.record)) {
      result.success(unavailableResult());
      co_return;
    }
    const Bytes message =
        jsonBytes(ValueMap{{"command", "vpnProbe.v1"},
                           {"nonce", request.nonce.toStdString()},
                           {"nodeId", request.record.intent.nodeId.toStdString()},
                           {"origin", request.origin.toStdString()},
                           {"configurationDigest", request.digest.toStdString()},
                           {"materialReference", request.record.materialReference.toStdString()}});

    const NativeVPNProbeReplyGate gate;
    try {
      // The callback owns a copy of the gate, so an answer after the time-out still has a valid
      // gate and is dropped. A send that throws ends the wait at once instead of using up the 8000
      // ms.
      connection->sendProviderMessage(
          message, [gate](std::optional<Bytes> reply) { gate.finish(std::move(reply)); });
    } catch (const std::exception&) {
      gate.finish(std::nullopt);
    }
    // Left running when the reply wins: its finish then does nothing.
    dependencies.scheduler->delay(VpnPathProbe::kReplyBudget).then([gate](const Future<void>&) {
      gate.finish(std::nullopt);
    });
    const std::optional<Bytes> reply = co_await gate.reply();

    // Checked before the reply is looked at, so a change wins over a good answer and also over a
    // time-out, which would otherwise read as unavailable.
    if (std::optional<Value> fallback =
            changedWhileWaiting(dependencies, request, *manager, *connection)) {
      result.success(*fallback);
      co_return;
    }
    result.success(parseVpnProbeReply(reply));
  } catch (...) {
    // Whatever went wrong, the caller gets the fallback and never a second answer.
    result.success(unavailableResult());
  }
}

Future<void> runCancel(VpnPathProbe::Dependencies dependencies, QString nonce,
                       MethodResult result) {
  // Declared outside the try so that a failed load leaves it empty; the loop then does nothing and
  // null is still answered.
  Managers managers;
  try {
    managers = co_await loadAllManagers(*dependencies.vpn);
  } catch (const std::exception&) {
    // Nothing to cancel on.
  }
  const std::optional<QString> bundleIdentifier = dependencies.bundle->bundleInfo().identifier;
  const Bytes message =
      jsonBytes(ValueMap{{"command", "vpnProbe.cancel.v1"}, {"nonce", nonce.toStdString()}});
  for (const std::shared_ptr<VpnManager>& manager : managers) {
    // Unlike the probe, this neither demands a single own profile nor compares it with the record,
    // so a cancel still goes out after the install has changed.
    if (!isConnectedOwnProfile(*manager, bundleIdentifier)) continue;
    try {
      manager->connection()->sendProviderMessage(message);
    } catch (const std::exception&) {
      // The next profile still gets its cancel.
    }
  }
  result.success(Value());
}

// A map of texts; none for anything else.
const ValueMap* textMap(const Value& arguments) {
  // The pointer borrows from the arguments. An empty map passes, so callers test for the keys they
  // need before textAt.
  if (!arguments.isMap()) return nullptr;
  for (const auto& [key, item] : arguments.asMap()) {
    if (!item.isString()) return nullptr;
  }
  return &arguments.asMap();
}

QString textAt(const ValueMap& map, std::string_view key) {
  return QString::fromStdString(map.at(key).asString());
}

}  // namespace

const std::array<QString, 3>& allowedProbeOrigins() {
  static const std::array<QString, 3> origins{QString::fromUtf8(build::kProductionControlPlane),
                                              QString::fromUtf8(build::kStagingControlPlane),
                                              QString::fromUtf8(build::kPlaceholderControlPlane)};
  return origins;
}

bool isLowercaseHex(const QString& text, std::size_t length) {
  const QByteArray utf8 = text.toUtf8();
  // Counts bytes, not characters; a non-ASCII letter has bytes outside both ranges and fails below
  // even if the length fits.
  if (static_cast<std::size_t>(utf8.size()) != length) return false;
  for (const char c : utf8) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Value vpnProbeResult(const QString& status, std::int64_t durationMs, const QString& egressMatched) {
  return ValueMap{{"status", status.toStdString()},
                  {"durationMs", durationMs},
                  {"egressMatch", egressMatched.toStdString()},
                  {"dnsStatus", "unknown"}};
}

Value parseVpnProbeReply(const std::optional<Bytes>& reply) {
  // The size limit comes before the parser: 512 bytes are parsed, 513 are refused. A time-out or a
  // failed send arrives here as an empty optional.
  if (!reply || reply->size() > VpnPathProbe::kMaxReplyBytes) return unavailableResult();
  Value parsed;
  try {
    parsed =
        parseJson(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  } catch (const std::exception&) {
    return unavailableResult();
  }
  if (!parsed.isMap()) return unavailableResult();
  const ValueMap& map = parsed.asMap();
  const Value* status = map.find("status");
  const Value* duration = map.find("durationMs");
  const Value* egress = map.find("egressMatch");
  const Value* dns = map.find("dnsStatus");
  // Four members in all and four found leaves no room for an extra one; a reply with a fifth key
  // is refused.
  if (map.size() != 4 || status == nullptr || duration == nullptr || egress == nullptr ||
      dns == nullptr) {
    return unavailableResult();
  }
  if (!status->isString() ||
      !isOneOf(status->asString(), {"confirmed", "failed", "unavailable", "changed"})) {
    return unavailableResult();
  }
  const std::optional<std::int64_t> durationMs = jsonInteger(duration);
  // The limit is the gate's budget in milliseconds, so 8000 passes and 8001 does not.
  if (!durationMs || *durationMs > VpnPathProbe::kReplyBudget.count()) return unavailableResult();
  if (!egress->isString() || !isOneOf(egress->asString(), {"matched", "mismatched", "unknown"})) {
    return unavailableResult();
  }
  if (!dns->isString() || dns->asString() != "unknown") return unavailableResult();
  // A confirmed path cannot go with a mismatched egress; failed with mismatched is accepted.
  if (status->asString() == "confirmed" && egress->asString() == "mismatched") {
    return unavailableResult();
  }
  return vpnProbeResult(QString::fromStdString(status->asString()), *durationMs,
                        QString::fromStdString(egress->asString()));
}

VpnPathProbe::VpnPathProbe(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  // Refused here so that the coroutines can dereference all four without testing them.
  if (!dependencies_.service || !dependencies_.vpn || !dependencies_.bundle ||
      dependencies_.scheduler == nullptr) {
    throw ArgumentError(QStringLiteral("dependencies"), QStringLiteral("are incomplete"));
  }
}

void VpnPathProbe::probe(const Value& arguments, const MethodResult& result) const {
  const ValueMap* request = textMap(arguments);
  // Three entries and three known keys together exclude extras, and they make the textAt calls
  // below valid.
  if (request == nullptr || request->size() != 3 || !request->contains("nonce") ||
      !request->contains("nodeId") || !request->contains("origin")) {
    result.success(unavailableResult());
    return;
  }
  const QString nonce = textAt(*request, "nonce");
  const QString nodeId = textAt(*request, "nodeId");
  const QString origin = textAt(*request, "origin");
  const auto& origins = allowedProbeOrigins();
  if (!isLowercaseHex(nonce, 32) ||
      std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    result.success(unavailableResult());
    return;
  }
  // The one read whose failure is the channel's storage error.
  const std::optional<StoredNativeInstallRecord> record =
      NativeConnectionInstallJournal(*dependencies_.service).readCurrentNativeInstall();
  // The order matters: a missing record is tested before it is dereferenced, and the digest has to
  // be present because it is dereferenced for the request.
  if (!record || !record->materialReady || record->isStopRequested() ||
      record->intent.nodeId != nodeId || !record->configurationDigest) {
    result.success(unavailableResult());
    return;
  }
  runProbe(lifetime_.token(), dependencies_,
           ProbeRequest{nonce, origin, *record, *record->configurationDigest}, result);
}

void VpnPathProbe::cancel(const Value& arguments, const MethodResult& result) const {
  const ValueMap* request = textMap(arguments);
  // Extra text entries are tolerated here, unlike in probe. The key is looked for before textAt,
  // which needs it to be there.
  if (request == nullptr || !request->contains("nonce") ||
      !isLowercaseHex(textAt(*request, "nonce"), 32)) {
    result.success(Value());
    return;
  }
  runCancel(dependencies_, textAt(*request, "nonce"), result);
}

}  // namespace nuvrel::host

/*
 * Keeps the state of one tunnel session from start to stop and answers messages about it. A start
 * validates the configuration, takes the environment lock and publishes a Running object; status,
 * apply and probe messages read or change that object, and a stop removes it. The mutex guards
 * access to the published object, while the journal and traffic meter are shared objects that can
 * outlast a session. Refusals during preparation travel as an exception to the start, which turns
 * them into a journal entry and a disconnect error.
 */
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"

#include <QRegularExpression>
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"

namespace nuvrel::host {
namespace {

// Limit for messages parsed as JSON; a longer one gets no reply. The fixed words are matched
// before this limit is looked at.
constexpr std::size_t kMaxMessageBytes = 262144;
// Caps the duration a probe reports; no timer enforces it.
constexpr std::int64_t kProbeBudgetMs = 8000;
// Fixed part of the reported footprint, to which the configuration size is added: 12582912 plus a
// 1000-byte configuration gives 12583912.
constexpr std::uint64_t kEngineBaseFootprint = 12 * 1024 * 1024;

// Thrown during preparation and caught in startTunnel. It carries the numeric code and message for
// the completion and a separate code for the journal.
struct StartRefusal {
  PacketTunnelErrorCode code;
  const char* journalCode;
  const char* message;
};

[[noreturn]] void refuse(PacketTunnelErrorCode code, const char* journalCode, const char* message) {
  throw StartRefusal{code, journalCode, message};
}

// A missing key and a value that is not a string both give none, so callers treat them alike.
std::optional<QString> textOf(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

// The start's diagnostic attempt id, when it carries a well-formed one.
std::optional<QString> attemptIdOf(const VpnProviderStart& start) {
  // The whole text must match, in lowercase, with version digit 4 and a variant digit of 8, 9, a
  // or b. A malformed id is dropped and does not refuse the start.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  if (!start.options) return std::nullopt;
  std::optional<QString> attempt = textOf(*start.options, "diagnosticAttemptId");
  if (!attempt || !pattern.match(*attempt).hasMatch()) return std::nullopt;
  return attempt;
}

bool isLowerHex32(const std::string& text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The size is tested before parsing, so an oversized text costs no parse. Valid JSON that is an
// array or a plain value is still refused.
bool isJsonObject(const std::string& text) {
  if (text.empty() || text.size() > PacketTunnelMaterial::kMaxConfigBytes) return false;
  try {
    return parseJson(text).isMap();
  } catch (const FormatError&) {
    return false;
  }
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes jsonBytes(const ValueMap& map) { return toBytes(writeJson(map)); }

// Compares every byte and the length, so "status" followed by a newline does not match.
bool isWord(const Bytes& message, std::string_view word) {
  return message.size() == word.size() && std::equal(word.begin(), word.end(), message.begin());
}

}  // namespace

// State of one started tunnel. It is built by prepare, completed by startTunnel and then moved
// into running_; destroying it also gives up the environment lock it owns.
struct PacketTunnelExtension::Running {
  bool native = false;
  bool probe = false;
  std::string configJSON;
  // Hash of the exact configuration text in use, so even a whitespace change alters it.
  QString digest;
  QString routingMode;
  // Set for native sessions and none for the others.
  std::optional<QString> materialReference;
  // Digest of the installed material; a later policy apply does not change what was installed.
  QString materialDigest;
  std::int64_t startedAtMs = 0;
  QString sessionId;
  std::optional<PacketTunnelEnvironmentLock> lock;
  // Meter readings taken at the start. Status subtracts them, so a session counts from zero
  // although the meter may already hold earlier traffic.
  std::uint64_t uplinkBase = 0;
  std::uint64_t downlinkBase = 0;
  std::uint64_t messageBytesIn = 0;
  std::uint64_t messageBytesOut = 0;

  // Used for the start and for each accepted policy change, so text, digest and routing mode
  // change together. The probe flag must be set before this call because it overrides the mode
  // read from the configuration.
  void run(std::string config) {
    configJSON = std::move(config);
    digest = QString::fromStdString(sha256Hex(configJSON));
    routingMode = probe ? QStringLiteral("probe") : packetTunnelRoutingMode(configJSON);
  }
  // The journal gets just "ai", "full" or "unknown"; a session in "probe" mode is therefore
  // recorded as "unknown".
  QString journalMode() const {
    return routingMode == "ai" || routingMode == "full" ? routingMode : QStringLiteral("unknown");
  }
};

void PacketTunnelTrafficMeter::add(std::uint64_t uplinkBytes, std::uint64_t downlinkBytes) {
  uplink_ += uplinkBytes;
  downlink_ += downlinkBytes;
}

// Judges the mode by two final targets. "local-dns" with "direct" gives "ai"; "ai-dns" with a
// route such as "proxy" gives "full"; "ai-dns" with "direct" gives "unknown", as do missing
// targets and malformed JSON.
QString packetTunnelRoutingMode(const std::string& configJSON) {
  try {
    const Value root = parseJson(configJSON);
    const Value* dnsFinal = root.get("dns") ? root.get("dns")->get("final") : nullptr;
    const Value* routeFinal = root.get("route") ? root.get("route")->get("final") : nullptr;
    if (dnsFinal == nullptr || routeFinal == nullptr || !dnsFinal->isString() ||
        !routeFinal->isString()) {
      return QStringLiteral("unknown");
    }
    if (dnsFinal->asString() == "local-dns" && routeFinal->asString() == "direct") {
      return QStringLiteral("ai");
    }
    if (dnsFinal->asString() == "ai-dns" && !routeFinal->asString().empty() &&
        routeFinal->asString() != "direct") {
      return QStringLiteral("full");
    }
  } catch (const FormatError&) {
  }
  return QStringLiteral("unknown");
}

// A journal or meter that was not supplied is created for this object alone.
PacketTunnelExtension::PacketTunnelExtension(Options options) : options_(std::move(options)) {
  if (!options_.journal) {
    options_.journal = std::make_shared<PacketTunnelJournal>(options_.clockMs);
  }
  if (!options_.traffic) options_.traffic = std::make_shared<PacketTunnelTrafficMeter>();
}

PacketTunnelExtension::~PacketTunnelExtension() = default;

// The journal and meter are filled in before the lambda copies the options, so all providers from
// one factory share them. Left to the constructor, each provider would get its own and lose the
// earlier records.
VpnProviderFactory PacketTunnelExtension::factory(Options options) {
  if (!options.journal) options.journal = std::make_shared<PacketTunnelJournal>(options.clockMs);
  if (!options.traffic) options.traffic = std::make_shared<PacketTunnelTrafficMeter>();
  return [options](const QString& bundleIdentifier) -> std::unique_ptr<VpnTunnelProvider> {
    if (bundleIdentifier != options.edition.providerBundleIdentifier()) return nullptr;
    return std::make_unique<PacketTunnelExtension>(options);
  };
}

// Checks the edition first, then the native or plain configuration, and takes the lock last. It
// changes no member, so a refusal leaves nothing to undo in the extension.
PacketTunnelExtension::Running PacketTunnelExtension::prepare(const VpnProviderStart& start) const {
  Running running;
  if (!start.protocol.providerConfiguration) {
    refuse(PacketTunnelErrorCode::kConfigurationMissing, "tunnel.missing_configuration",
           "The tunnel has no provider configuration.");
  }
  const ValueMap& config = *start.protocol.providerConfiguration;
  // A missing environment value is none, which equals no string, so it is refused like a wrong
  // one.
  if (textOf(config, "nuvrelEnvironment") != options_.edition.environmentValue()) {
    refuse(PacketTunnelErrorCode::kEnvironmentMismatch, "tunnel.missing_configuration",
           "The tunnel belongs to another edition.");
  }
  // One of these keys is enough, whatever its type. A half-filled native profile is thus refused
  // below instead of running as a plain one.
  const bool native = config.contains("nuvrelNativeOperationId") ||
                      config.contains("nuvrelNativeGeneration") ||
                      config.contains("nuvrelNativeMaterialReference") ||
                      config.contains("nuvrelNativeAuthorizationRetired");
  if (native) {
    const Value* retired = config.find("nuvrelNativeAuthorizationRetired");
    // Only a boolean true counts as retired; false or another type lets the start go on.
    if (retired != nullptr && retired->isBool() && retired->asBool()) {
      refuse(PacketTunnelErrorCode::kAuthorizationRetired, "tunnel.missing_configuration",
             "The tunnel's authorization was retired.");
    }
    const std::optional<QString> operationId = textOf(config, "nuvrelNativeOperationId");
    const std::optional<QString> reference = textOf(config, "nuvrelNativeMaterialReference");
    const Value* generation = config.find("nuvrelNativeGeneration");
    if (!operationId || !reference || generation == nullptr || !generation->isInt()) {
      refuse(PacketTunnelErrorCode::kConfigurationMissing, "tunnel.missing_configuration",
             "The tunnel's native configuration is incomplete.");
    }
    std::optional<PacketTunnelMaterial> material;
    try {
      // An absent keychain is reported in the same way as one that cannot be read.
      if (!options_.keychain) throw KeychainError(KeychainErrorKind::kUnavailable);
      // The outcomes stay apart: a keychain error means unavailable, while a format error or an
      // empty result means invalid.
      material = loadPacketTunnelMaterial(*options_.keychain, options_.edition, *reference,
                                          *operationId, generation->asInt());
    } catch (const KeychainError&) {
      refuse(PacketTunnelErrorCode::kMaterialUnavailable, "tunnel.start_failed",
             "The tunnel material could not be read.");
    } catch (const FormatError&) {
      refuse(PacketTunnelErrorCode::kMaterialInvalid, "connection.material_invalid",
             "The tunnel material is invalid.");
    }
    if (!material) {
      refuse(PacketTunnelErrorCode::kMaterialInvalid, "connection.material_invalid",
             "The tunnel material does not exist.");
    }
    // A start by the host also hands the material over; it must be the very record stored.
    // A start by on-demand rules has no options and relies on the keychain alone.
    if (const Value* transfer =
            start.options ? start.options->find("nuvrelNativeMaterialTransfer") : nullptr) {
      // Stays false for a value that is not bytes, a malformed record or a differing one, so all
      // three end in the same refusal.
      bool same = false;
      try {
        same = transfer->isBytes() &&
               PacketTunnelMaterial::fromTransfer(transfer->asBytes()) == *material;
      } catch (const FormatError&) {
      }
      if (!same) {
        refuse(PacketTunnelErrorCode::kMaterialInvalid, "connection.material_invalid",
               "The transferred tunnel material differs from the stored one.");
      }
    }
    running.native = true;
    running.materialReference = reference;
    running.run(material->configJSON);
    // Copied once, right after the first run call. Later policy changes replace digest but leave
    // this value for probes to compare with.
    running.materialDigest = running.digest;
  } else {
    std::optional<QString> configJSON;
    std::optional<QString> engineID;
    if (start.options) {
      configJSON = textOf(*start.options, "configJSON");
      engineID = textOf(*start.options, "engineID");
    }
    // Both texts must come from the options. If only one is there, it is discarded and both are
    // taken from the profile, so the two sources are never mixed.
    if (!configJSON || !engineID) {
      // Without options the profile's own configuration runs: the direct-only probe.
      configJSON = textOf(config, "configJSON");
      engineID = textOf(config, "engineID");
      running.probe = true;
    }
    if (!configJSON || !engineID) {
      refuse(PacketTunnelErrorCode::kConfigurationMissing, "tunnel.missing_configuration",
             "The tunnel has no engine configuration.");
    }
    // The engine name must match exactly. The configuration is only required to be a JSON object
    // within the size limit; its contents are not examined here.
    if (*engineID != "sing-box" || !isJsonObject(configJSON->toStdString())) {
      refuse(PacketTunnelErrorCode::kConfigurationInvalid, "tunnel.missing_configuration",
             "The engine configuration cannot run.");
    }
    running.run(configJSON->toStdString());
  }
  // Taken after all other checks, so a refused configuration never holds the lock. With no lock
  // path the member stays empty and the start is refused as if the lock were held.
  if (options_.lockPath) running.lock = PacketTunnelEnvironmentLock::acquire(*options_.lockPath);
  if (!running.lock) {
    refuse(PacketTunnelErrorCode::kEnvironmentLockHeld, "connection.conflict",
           "Another tunnel environment is running.");
  }
  return running;
}

void PacketTunnelExtension::startTunnel(const VpnProviderStart& start, StartCompletion completion) {
  // Read before preparation, so the recorded duration covers validation, the keychain read and
  // locking.
  const std::int64_t began = options_.journal->nowMs();
  const std::optional<QString> attemptId = attemptIdOf(start);
  try {
    Running running = prepare(start);
    running.startedAtMs = options_.journal->nowMs();
    running.sessionId = QString::fromStdString(randomUuidV4());
    running.uplinkBase = options_.traffic->uplink();
    running.downlinkBase = options_.traffic->downlink();
    // The journal entries are built before the session is moved into running_, since the local
    // object is not usable for them afterwards.
    ValueMap details{{"reason", running.native ? "materialValidated" : "configurationValidated"},
                     {"outcome", "succeeded"},
                     {"status", "connected"},
                     {"sessionId", running.sessionId.toStdString()},
                     {"mode", running.journalMode().toStdString()}};
    if (attemptId) details.set("attemptId", attemptId->toStdString());
    options_.journal->record("tunnelStart", "ok", std::move(details), running.startedAtMs - began,
                             true);
    options_.journal->setActiveSession(ValueMap{{"sessionId", running.sessionId.toStdString()},
                                                {"startedAt", running.startedAtMs},
                                                {"status", "connected"},
                                                {"terminalObserved", false},
                                                {"lastObservedAt", running.startedAtMs},
                                                {"mode", running.journalMode().toStdString()}});
    {
      std::lock_guard lock(mutex_);
      running_ = std::make_unique<Running>(std::move(running));
    }
    // Called after the mutex is released, so a completion that sends a message back does not block
    // on it.
    completion(std::nullopt);
  } catch (const StartRefusal& refusal) {
    // The running session is not touched on this path; the refusal is journaled first and then
    // handed to the completion.
    ValueMap details{{"reason", "configurationFailed"}, {"outcome", "failed"}};
    if (attemptId) details.set("attemptId", attemptId->toStdString());
    options_.journal->record("tunnelStart", refusal.journalCode, std::move(details));
    completion(VpnDisconnectError{QString::fromLatin1(kPacketTunnelErrorDomain),
                                  static_cast<int>(refusal.code),
                                  QString::fromLatin1(refusal.message)});
  }
}

// Takes the session out under the mutex and does the rest without it. Messages arriving meanwhile
// see a stopped tunnel, and a repeated stop finds nothing to record.
void PacketTunnelExtension::stopTunnel(VpnStopReason reason, std::function<void()> completion) {
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(running_);
  }
  if (running) {
    const std::int64_t now = options_.journal->nowMs();
    const bool failed = reason == VpnStopReason::kProviderFailed;
    options_.journal->record(
        "provider", failed ? "tunnel.provider_disconnected" : "ok",
        ValueMap{{"reason", failed                                    ? "providerFailed"
                            : reason == VpnStopReason::kUserInitiated ? "userInitiated"
                                                                      : "providerStopped"},
                 {"outcome", "observed"},
                 {"status", "disconnected"},
                 {"sessionId", running->sessionId.toStdString()}});
    options_.journal->setActiveSession(ValueMap{{"sessionId", running->sessionId.toStdString()},
                                                {"startedAt", running->startedAtMs},
                                                {"status", "disconnected"},
                                                {"terminalObserved", true},
                                                {"lastObservedAt", now},
                                                {"mode", running->journalMode().toStdString()}});
    running.reset();  // releases the environment lock
  }
  // Runs even when no session existed. The environment lock is already free here, so a start made
  // from the completion can take it.
  completion();
}

// Matches the fixed words first and tries JSON only for other messages. The completion runs once
// in each case, with none for a message that is malformed, too long or unknown.
void PacketTunnelExtension::handleAppMessage(const Bytes& message, MessageCompletion completion) {
  std::optional<Bytes> reply;
  if (isWord(message, "status")) {
    reply = statusReply();
  } else if (isWord(message, "diagnostics.read.v2")) {
    reply = toBytes(writeJson(options_.journal->snapshot(), JsonStyle::SortedKeys));
  } else if (isWord(message, "diagnostics.clear.v2")) {
    options_.journal->clear();
    reply = jsonBytes(ValueMap{{"cleared", true}});
  } else if (message.size() <= kMaxMessageBytes) {
    std::optional<Value> parsed;
    try {
      parsed = parseJson(
          std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    } catch (const FormatError&) {
    }
    if (parsed && parsed->isMap()) {
      const ValueMap& map = parsed->asMap();
      const Value* command = map.find("command");
      // "method" takes precedence: a message that also carries "command" goes to applyReply, where
      // its set of keys decides.
      if (map.contains("method")) {
        reply = applyReply(map);
      } else if (command != nullptr && command->isString() &&
                 command->asString() == "vpnProbe.v1") {
        reply = probeReply(map);
      }
      // "vpnProbe.cancel.v1" and anything unknown get no reply: every probe here answers at
      // once, so there is nothing left to cancel.
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Counted after the reply is built, so a status reply leaves out its own exchange: with an
    // idle meter the first 6-byte "status" reports 0 uplink bytes and the next reports 6. Messages
    // without a reply add to the incoming count alone.
    if (running_) {
      running_->messageBytesIn += message.size();
      running_->messageBytesOut += reply ? reply->size() : 0;
    }
  }
  completion(std::move(reply));
}

// Holds the mutex while building the reply, so its fields describe one session at one moment.
Bytes PacketTunnelExtension::statusReply() {
  std::lock_guard lock(mutex_);
  if (!running_) {
    return jsonBytes(ValueMap{{"engineID", "sing-box"},
                              {"running", false},
                              {"serviceRunning", false},
                              {"engineVersion", options_.engineVersion.toStdString()},
                              {"trafficAvailable", false}});
  }
  const Running& r = *running_;
  // Session traffic plus message bytes: a meter at 1500 with a base of 1000 and 6 message bytes
  // reports 506.
  const auto up =
      static_cast<std::int64_t>(options_.traffic->uplink() - r.uplinkBase + r.messageBytesIn);
  const auto down =
      static_cast<std::int64_t>(options_.traffic->downlink() - r.downlinkBase + r.messageBytesOut);
  // A probe session reports "running" as false while "serviceRunning" is true, which lets the host
  // tell it from a full tunnel.
  return jsonBytes(ValueMap{
      {"engineID", "sing-box"},
      {"running", !r.probe},
      {"serviceRunning", true},
      {"routingMode", r.routingMode.toStdString()},
      {"configurationDigest", r.digest.toStdString()},
      {"engineVersion", options_.engineVersion.toStdString()},
      {"footprintBytes", static_cast<std::int64_t>(kEngineBaseFootprint + r.configJSON.size())},
      {"trafficAvailable", true},
      {"uplinkBytes", up},
      {"downlinkBytes", down},
      {"startedAtMilliseconds", r.startedAtMs}});
}

Bytes PacketTunnelExtension::applyReply(const ValueMap& message) {
  const ValueMap refused{{"success", false}};
  // Exactly three keys are allowed. Two are checked here and the third below, so an extra or
  // misspelled key refuses the change.
  if (message.size() != 3 || textOf(message, "method") != QStringLiteral("applyConfiguration") ||
      textOf(message, "engineID") != QStringLiteral("sing-box")) {
    return jsonBytes(refused);
  }
  const std::optional<QString> configJSON = textOf(message, "configJSON");
  if (!configJSON || !isJsonObject(configJSON->toStdString())) return jsonBytes(refused);
  // Taken after parsing, so a large configuration does not hold up other messages. It is kept from
  // the check to the replacement, so a stop cannot remove the session in between.
  std::lock_guard lock(mutex_);
  // The direct-only probe has no policy to change.
  if (!running_ || running_->probe) return jsonBytes(refused);
  // The next status shows the new digest and mode, while session id, start time, traffic bases and
  // environment lock carry on.
  running_->run(configJSON->toStdString());
  options_.journal->record("configuration", "ok",
                           ValueMap{{"reason", "configurationValidated"},
                                    {"outcome", "succeeded"},
                                    {"sessionId", running_->sessionId.toStdString()},
                                    {"mode", running_->journalMode().toStdString()}});
  return jsonBytes(ValueMap{{"success", true}});
}

// Answers from stored state alone: "unavailable" for a malformed request or no native session,
// "changed" when the host's view of the material is out of date, "confirmed" otherwise.
Bytes PacketTunnelExtension::probeReply(const ValueMap& message) {
  const std::int64_t began = options_.journal->nowMs();
  auto answer = [&](const char* status) {
    // The clamp keeps the figure in range: a clock that stepped back gives 0, and 9000 ms is
    // reported as 8000.
    const std::int64_t elapsed =
        std::clamp<std::int64_t>(options_.journal->nowMs() - began, 0, kProbeBudgetMs);
    return jsonBytes(ValueMap{{"status", status},
                              {"durationMs", elapsed},
                              {"egressMatch", "unknown"},
                              {"dnsStatus", "unknown"}});
  };
  static constexpr std::string_view kKeys[] = {
      "command", "nonce", "nodeId", "origin", "configurationDigest", "materialReference"};
  // The count together with the loop below demands exactly these six keys, each with a string
  // value.
  if (message.size() != std::size(kKeys)) return answer("unavailable");
  for (std::string_view key : kKeys) {
    const Value* value = message.find(key);
    if (value == nullptr || !value->isString()) return answer("unavailable");
  }
  // The loop has already proved that the nonce exists and is a string, so it can be read directly.
  if (!isLowerHex32(message.at("nonce").asString())) return answer("unavailable");
  std::lock_guard lock(mutex_);
  // Plain and probe sessions have no installed material to compare, so they stop here.
  if (!running_ || !running_->native) return answer("unavailable");
  // Compared with the material's digest, not the current one, so an applied policy alone does not
  // give "changed".
  if (textOf(message, "configurationDigest") != running_->materialDigest ||
      textOf(message, "materialReference") != running_->materialReference) {
    return answer("changed");
  }
  // No packets move here, so the egress cannot be compared: the path is up, the match unknown.
  return answer("confirmed");
}

}  // namespace nuvrel::host

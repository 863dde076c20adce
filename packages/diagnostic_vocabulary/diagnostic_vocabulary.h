#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace nuvrel::app {

// What a key's value must be. Each checker reads numbers in its own way (the client takes JSON
// integers only, the host any integral number), but the kinds are one list.
enum class DiagnosticKeyKind {
  kTime,
  kStage,
  kCode,
  kDurationMs,
  kBoolean,
  kSequence,
  kEnumerated,
  kScopeId,
  kNodeAlias,
  kConfigurationAlias,
  kRevision,
  kNetworkGeneration,
  kObservedAt,
  kTransportCode,
  kHttpStatus,
  kRequestId,
  kUuid,
  kNodeCount,
  kBuild,
  kPoll,
  kElapsed,
};

struct DiagnosticEventKey {
  std::string_view name;
  DiagnosticKeyKind kind;
  // Allowed in a version-1 event.
  bool legacy = false;
};

struct DiagnosticValueSet {
  std::string_view key;
  std::vector<std::string_view> values;
};

inline constexpr std::size_t kDiagnosticClientStageCount = 25;

// The client's stages in index order.
inline constexpr std::array<std::string_view, kDiagnosticClientStageCount> kDiagnosticClientStages =
    {
        "selectNode", "bootstrap",    "token",    "register",      "inventory",
        "localStop",  "settlement",   "prepare",  "configuration", "installedStart",
        "install",    "tunnelStart",  "pause",    "restore",       "action",
        "osStatus",   "appStatus",    "provider", "lifecycle",     "update",
        "network",    "reachability", "billing",  "account",       "signIn",
};

// The 66 event keys: the 36 keys with a rule of their own, then the 30 enumerated keys, each
// in vocabulary order.
const std::vector<DiagnosticEventKey>& diagnosticEventKeys();
// The 7 keys every event carries: time, stage, code, durationMs, durationMeasured, source,
// sequence.
const std::vector<std::string_view>& diagnosticRequiredEventKeys();
// The 30 enumerated keys with their value lists, in vocabulary order.
const std::vector<DiagnosticValueSet>& diagnosticValueSets();
// The schema's own 88 codes in order.
const std::vector<std::string_view>& diagnosticOwnCodes();
// The 126 accepted codes: the own codes, then the 38 codes the connection engine keeps.
const std::vector<std::string_view>& diagnosticAcceptedCodes();
// The eight billing flags.
const std::vector<std::string_view>& diagnosticBillingFlags();

}  // namespace nuvrel::app

/*
 * Holds the shared word lists for diagnostic events: the keys an event may have, the kind of value
 * each key takes, the strings allowed for enumerated keys, and the accepted codes. Two lists are
 * written out once and reused: the billing flags and the value sets both feed the key list, so a
 * name added there becomes a key without a second edit. The accepted codes are put together in the
 * same way from the own codes and the connection engine's codes. Each list is built on the first
 * call of its function and then returned by reference, so callers share one copy.
 */
#include "packages/diagnostic_vocabulary/diagnostic_vocabulary.h"

#include <QString>
#include <QStringList>
#include <string>

#include "packages/runtime_environment/runtime_connect_failure_code.h"

namespace nuvrel::app {

using K = DiagnosticKeyKind;

// The order of the result is part of its contract, because it follows the order of the appends
// below. The 25 literal entries take indexes 0 to 24, the eight billing flags 25 to 32, the two
// poll keys and the elapsed time 33 to 35, and the enumerated keys start at 36. Moving a block, or
// inserting an entry in an earlier one, shifts the index of everything after it.
const std::vector<DiagnosticEventKey>& diagnosticEventKeys() {
  // The language runs this initializer once, even when several threads make the first call
  // together. It calls diagnosticBillingFlags and diagnosticValueSets, so neither of those may
  // call back into this function: entering a static's initializer again while it is still running
  // is undefined behaviour.
  static const std::vector<DiagnosticEventKey> kKeys = [] {
    // The third field is the legacy mark and defaults to false, so a new key stays out of
    // version-1 events unless true is written. Six entries have it: time, stage, code, durationMs,
    // httpStatus and requestId.
    std::vector<DiagnosticEventKey> keys = {
        {"time", K::kTime, true},
        {"stage", K::kStage, true},
        {"code", K::kCode, true},
        {"durationMs", K::kDurationMs, true},
        {"durationMeasured", K::kBoolean},
        {"sequence", K::kSequence},
        {"scopeId", K::kScopeId},
        {"nodeAlias", K::kNodeAlias},
        {"configurationAlias", K::kConfigurationAlias},
        {"configurationRevision", K::kRevision},
        {"routingRevision", K::kRevision},
        {"networkGeneration", K::kNetworkGeneration},
        {"observedAt", K::kObservedAt},
        {"transportCode", K::kTransportCode},
        {"httpStatus", K::kHttpStatus, true},
        {"requestId", K::kRequestId, true},
        {"attemptId", K::kUuid},
        {"retryOf", K::kUuid},
        {"sessionId", K::kUuid},
        {"nodeCount", K::kNodeCount},
        {"selectableCount", K::kNodeCount},
        {"selectedAvailable", K::kBoolean},
        {"build", K::kBuild},
        {"sourceBuild", K::kBuild},
        {"targetBuild", K::kBuild},
    };
    // Copying the view is enough, since it points at a string literal that lives as long as the
    // process. The flags get no legacy mark.
    for (std::string_view flag : diagnosticBillingFlags()) keys.push_back({flag, K::kBoolean});
    keys.push_back({"pollAttempt", K::kPoll});
    keys.push_back({"pollLimit", K::kPoll});
    keys.push_back({"checkoutElapsedMs", K::kElapsed});
    // An enumerated key's entry holds just its name and kind. Its permitted strings stay in
    // diagnosticValueSets under the same key, so a checker needs both lists. As an example,
    // "source" is the ninth set and so lands at index 36 + 8 = 44.
    for (const DiagnosticValueSet& set : diagnosticValueSets()) {
      keys.push_back({set.key, K::kEnumerated});
    }
    return keys;
  }();
  return kKeys;
}

// Each name here also has to exist in diagnosticEventKeys, which supplies its kind, and nothing
// links the two lists automatically. Six of the names are literal entries there, while "source"
// gets in through the value sets, so renaming that set would leave this list naming an unknown
// key.
const std::vector<std::string_view>& diagnosticRequiredEventKeys() {
  static const std::vector<std::string_view> kKeys = {
      "time", "stage", "code", "durationMs", "durationMeasured", "source", "sequence"};
  return kKeys;
}

// Order matters beyond this list, because diagnosticEventKeys appends the flags in the order given
// here. A name added here turns into a boolean event key by itself, so it must not repeat a key
// that is already declared there.
const std::vector<std::string_view>& diagnosticBillingFlags() {
  static const std::vector<std::string_view> kFlags = {
      "billingBusy",      "checkoutBusy",    "billingRefreshing", "portalBusy",
      "checkoutInFlight", "billingInFlight", "pendingCheckout",   "recoveryPresent"};
  return kFlags;
}

// The thirty value sets, in vocabulary order; the host's journal speaks the same lists.
const std::vector<DiagnosticValueSet>& diagnosticValueSets() {
  // Each set's key becomes an event key too, so keys must be unique across the sets and must
  // differ from the literal keys and the billing flags. Values need to be unique only within their
  // own set: "status" and "previousStatus" repeat the same seven strings, and a state added to one
  // has to be added to the other by hand if they are to stay equal. Not every set offers "unknown"
  // as a fallback; "outcome" and "action", for instance, do not, whereas "tlsCause" and
  // "routeEvidence" allow nothing else.
  static const std::vector<DiagnosticValueSet> kVocabulary = {
      // clang-format off
    {"billingPhase", {
        "checkoutRequest", "portalRequest", "billingSummaryRequest", "entitlementRequest",
        "usageRequest", "checkoutRequested", "checkoutSession", "recoveryRequested",
        "recoveryRead", "recoveryWrite", "recoveryClear", "recoveryMissing", "recoveryExpired",
        "browserLaunch", "portalRequested", "portalSession", "portalLaunch", "pollEntitlement",
        "pollUsage", "pollCredential", "pollDevices", "pollWait", "pollExhausted",
        "pollExpired", "subscriptionRefresh", "subscriptionEntitlement", "subscriptionUsage",
        "billingSummary", "awaitingCheckout", "checkoutReturned",
        "backgroundConfirmationRetired", "stateChanged", "operationFinished", "appResumed",
        "accountOpened", "accountLeft", "settingsOpened", "settingsClosed", "snapshot",
        "accountInvalidated"}},
    {"checkoutStatus", {
        "idle", "launching", "confirming", "pending", "awaitingCredential", "failed",
        "confirmed"}},
    {"checkoutPlan", {
        "monthly", "annual"}},
    {"customerStatus", {
        "initial", "loading", "ready", "blocked", "failed"}},
    {"blockReason", {
        "maintenance", "upgradeRequired", "entitlement"}},
    {"entitlementSource", {
        "none", "paid", "trial", "beta", "temporaryAccess"}},
    {"entitlementState", {
        "none", "enabled", "grace", "suspended", "ended"}},
    {"usageState", {
        "normal", "warning", "exhausted", "unavailable"}},
    {"source", {
        "app", "extension"}},
    {"producer", {
        "appClient", "hostUpdate", "extension"}},
    {"networkRelation", {
        "afterObservedChange", "unknown"}},
    {"transportCause", {
        "tlsHandshake", "tls", "socket", "timeout", "cancelled", "unknown"}},
    {"tlsCause", {
        "unknown"}},
    {"transportDomain", {
        "posix", "runtimeOs", "runtimeTls", "unknown"}},
    {"failurePhase", {
        "dnsLookup", "httpsRequest", "httpGetUrl", "httpResponseHeaders", "unknown"}},
    {"provenance", {
        "appCubit", "osDiagnostic", "providerJournal", "selectedIntent", "preparedIntent",
        "providerStatus", "unknown"}},
    {"contextKind", {
        "selected", "applied"}},
    {"protocol", {
        "vless_reality", "vless_ws_tls", "unknown"}},
    {"routeEvidence", {
        "unknown"}},
    {"operation", {
        "bootstrap", "manualCheck", "diagnosticExport", "registerRequest", "nodesRequest",
        "connectRequest", "prepareRequest", "switchRequest", "configurationRequest",
        "operationRead", "stopRequest", "stopRead", "commitRequest", "releaseRequest",
        "entitlementRequest", "trialPrepareRequest", "devicesRequest", "usageRequest",
        "accountRefresh", "otpChallengeRequest", "otpExchangeRequest", "sessionRevoke",
        "otpRequest", "otpVerify", "unknown"}},
    {"bootstrapStage", {
        "migration", "session", "installation", "token", "register", "selection", "nodes"}},
    {"backendSubcode", {
        "device.revoked", "connection.device_limit_reached", "connection.conflict",
        "connection.installation_conflict", "device.entitlement_required",
        "connection.access_denied", "connection.switch_required", "connection.request_conflict",
        "connection.source_not_stopped", "connection.source_stale",
        "connection.configuration_incompatible", "connection.configuration_unavailable",
        "connection.device_unavailable", "connection.node_unavailable",
        "connection.node_unhealthy", "connection.node_capacity",
        "connection.service_unavailable", "connection.not_found", "connection.not_ready",
        "connection.local_stop_required", "connection.request_invalid",
        "connection.generation_exhausted", "quota.unallocated_bytes_exhausted",
        "quota.access_denied", "quota.period_unavailable", "authentication.token_invalid",
        "authentication.session_revoked", "authentication.session_unavailable",
        "authentication.device_session_required", "device.session_binding_conflict",
        "device.service_unavailable", "request.validation_failed", "internal_error", "unknown"}},
    {"action", {
        "account", "signIn", "billing", "connect", "disconnect", "selectNode", "retry",
        "restore", "check", "export"}},
    {"outcome", {
        "started", "succeeded", "failed", "cancelled", "superseded", "observed"}},
    {"status", {
        "disconnected", "connecting", "connected", "reconnecting", "disconnecting", "failed",
        "unknown"}},
    {"previousStatus", {
        "disconnected", "connecting", "connected", "reconnecting", "disconnecting", "failed",
        "unknown"}},
    {"networkKind", {
        "wifi", "cellular", "wired", "other", "unavailable", "unknown"}},
    {"target", {
        "controlPlane", "ai", "claude", "vpnPath"}},
    {"mode", {
        "ai", "full", "unknown"}},
    {"reason", {
        "unknown", "userInitiated", "providerFailed", "noNetwork", "unrecoverableNetworkChange",
        "providerDisabled", "authenticationCanceled", "configurationFailed", "idleTimeout",
        "configurationDisabled", "configurationRemoved", "superceded", "userLogout",
        "userSwitch", "connectionFailed", "sleep", "appUpdate", "updateChosen",
        "updateDeferred", "updateCancelled", "updateArmed", "updateIneligible",
        "updateInstalled", "updateRelaunch", "recoveryMissing", "recoveryExpired",
        "recoveryBuildMismatch", "recoveryBootMismatch", "recoveryContextMismatch",
        "recoveryPhaseMismatch", "recoveryConsumed", "recoveryWaiting", "recoveryConnecting",
        "recoveryConnected", "recoveryFailed", "recoveryCancelled", "dnsCheck", "httpsCheck",
        "internalError", "appStarted", "appResumed", "appBackground", "systemSleep",
        "systemWake", "networkChanged", "startRequested", "runtimeReady", "materialValidated",
        "configurationValidated", "providerStopped", "manualApp", "manualSettings", "system"}},
      // clang-format on
  };
  return kVocabulary;
}

// These codes form the front of diagnosticAcceptedCodes, so their indexes are the same in both
// lists. They are separate from the "backendSubcode" values: "request.validation_failed" stands in
// both places, and changing it in one does not change the other.
const std::vector<std::string_view>& diagnosticOwnCodes() {
  static const std::vector<std::string_view> kCodes = {
      // clang-format off
    "ok", "unknown", "billing.unavailable", "billing.portal_unavailable",
    "billing.checkout_unavailable", "billing.checkout_expired", "billing.checkout_cancelled",
    "billing.confirmation_pending", "billing.credential_pending",
    "billing.recovery_unavailable", "customer.unavailable", "customer.entitlement_unavailable",
    "customer.usage_unavailable", "customer.request_invalid", "customer.response_invalid",
    "customer.not_configured", "customer.trial_claim_invalid", "free_access.acceptance_invalid",
    "free_access.configuration_invalid", "free_access.disabled", "free_access.identity_invalid",
    "free_access.ineligible", "free_access.mode_mismatch", "free_access.not_configured",
    "free_access.policy_stale", "free_access.unauthorized", "signup.invalid",
    "signup.unavailable", "signup.registration_closed", "signup.registration_full",
    "signup.consent_required", "login.invalid", "login.unavailable", "auth.not_configured",
    "auth.account_switch_required", "auth.secure_sign_out_in_progress",
    "authentication.single_session_disabled", "authentication.session_unavailable",
    "request.validation_failed", "request.failed", "diagnostic.timeout",
    "auth.secure_storage_unavailable", "auth.secure_storage_invalid", "diagnostic.dns_failed",
    "diagnostic.tls_failed", "diagnostic.network_failed", "diagnostic.cancelled",
    "diagnostic.redirect", "diagnostic.http_error", "diagnostic.status_unavailable",
    "vpn.system_overslept", "vpn.no_network", "vpn.network_changed", "vpn.configuration_failed",
    "vpn.server_resolution_failed", "vpn.server_not_responding", "vpn.server_dead",
    "vpn.authentication_failed", "vpn.client_certificate_invalid", "vpn.plugin_failed",
    "vpn.configuration_not_found", "vpn.plugin_disabled", "vpn.negotiation_failed",
    "vpn.server_disconnected", "vpn.server_certificate_invalid", "vpn.system_disconnect",
    "sfm_runtime.configuration_required", "sfm_runtime.configuration_invalid",
    "sfm_runtime.setup_failed", "sfm_runtime.command_server_failed",
    "sfm_runtime.service_start_failed", "sfm_runtime.reload_failed",
    "sfm_runtime.callback_timed_out", "sfm_runtime.service_callback_reentrant",
    "tunnel.missing_configuration", "tunnel.core_start_failed", "tunnel.start_cancelled",
    "native.stop_failed", "tunnel.provider_disconnected", "tunnel.start_failed",
    "tunnel.configure_failed", "tunnel.stop_failed", "tunnel.unsafe_configuration",
    "native.status_unavailable", "native.status_failed", "native.start_failed",
    "native.configuration_unverified", "policy.apply_failed"
      // clang-format on
  };
  return kCodes;
}

// The own codes come first, at indexes 0 to 87, and the engine's codes follow from 88 in the order
// in which runtimeConnectFailureCodes yields them. Nothing removes duplicates, so a code present
// in both sources would appear twice.
const std::vector<std::string_view>& diagnosticAcceptedCodes() {
  static const std::vector<std::string_view> kCodes = [] {
    // The engine's codes are kept as UTF-8 for as long as the process runs.
    static std::vector<std::string> engine;
    // All strings are stored before the first view of them is taken. Growing the vector can move
    // its strings, and a short string may keep its characters inside the object itself, so views
    // taken during this loop could be left dangling.
    for (const QString& code : runtimeConnectFailureCodes()) engine.push_back(code.toStdString());
    // This is a copy, so the appends below do not alter the list that diagnosticOwnCodes returns.
    std::vector<std::string_view> codes = diagnosticOwnCodes();
    // The reference matters here: a by-value loop variable would be destroyed after each pass and
    // leave its view dangling. For the same reason engine must not be changed once these views
    // exist.
    for (const std::string& code : engine) codes.push_back(code);
    return codes;
  }();
  return kCodes;
}

}  // namespace nuvrel::app

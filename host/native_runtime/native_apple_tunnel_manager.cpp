/*
 * Reads and edits the provider configuration inside a VPN profile, and presents one loaded profile
 * through the manager interface. The free functions go from the protocol kind to the configuration
 * map to a typed value, and each gives "none" as soon as a step is missing. The class methods
 * build on them and work on the manager's loaded copy: setters change that copy alone, so a caller
 * has to load before it trusts a read and save before an edit lasts.
 */
#include "host/native_runtime/native_apple_tunnel_manager.h"

#include "host/native_runtime/own_tunnel_provider.h"
#include "host/platform/vpn/vpn_async.h"

namespace nuvrel::host {

// Can be none for a tunnel-provider protocol too, when that protocol carries no identifier.
std::optional<QString> providerBundleIdentifierOf(const VpnProfileConfiguration& profile) {
  if (!profile.protocol || profile.protocol->kind != VpnProtocolKind::kTunnelProvider) {
    return std::nullopt;
  }
  return profile.protocol->providerBundleIdentifier;
}

// The pointer leads into `profile` and is good only as long as that object lives unchanged. The
// typed readers below copy the value out before they return, so their results have no such tie.
const ValueMap* providerConfigurationOf(const VpnProfileConfiguration& profile) {
  if (!profile.protocol || profile.protocol->kind != VpnProtocolKind::kTunnelProvider ||
      !profile.protocol->providerConfiguration) {
    return nullptr;
  }
  return &*profile.protocol->providerConfiguration;
}

namespace {

const Value* providerValue(const VpnProfileConfiguration& profile, std::string_view key) {
  const ValueMap* configuration = providerConfigurationOf(profile);
  return configuration == nullptr ? nullptr : configuration->find(key);
}

}  // namespace

std::optional<QString> providerText(const VpnProfileConfiguration& profile, std::string_view key) {
  const Value* value = providerValue(profile, key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

std::optional<std::int64_t> providerInteger(const VpnProfileConfiguration& profile,
                                            std::string_view key) {
  const Value* value = providerValue(profile, key);
  if (value == nullptr || !value->isInt()) return std::nullopt;
  return value->asInt();
}

std::optional<bool> providerBoolean(const VpnProfileConfiguration& profile, std::string_view key) {
  const Value* value = providerValue(profile, key);
  if (value == nullptr || !value->isBool()) return std::nullopt;
  return value->asBool();
}

// A profile without a tunnel-provider protocol gives none for both the identifier and the
// environment; the decision is still left to isOwnTunnelProvider.
bool isOwnProfile(const VpnProfileConfiguration& profile,
                  const std::optional<QString>& bundleIdentifier) {
  return isOwnTunnelProvider(providerBundleIdentifierOf(profile),
                             providerText(profile, kNuvrelEnvironmentKey), bundleIdentifier);
}

std::optional<QString> NetworkExtensionStopManager::nativeOperationId() const {
  return providerText(manager_->configuration(), kNativeOperationIdKey);
}

// One copy of the configuration serves both the test and the answer, so the identifier returned is
// the one that was tested.
std::optional<QString> NetworkExtensionStopManager::ownProviderBundleIdentifier() const {
  const VpnProfileConfiguration profile = manager_->configuration();
  if (!isOwnProfile(profile, bundleIdentifier_)) return std::nullopt;
  return providerBundleIdentifierOf(profile);
}

std::vector<VpnOnDemandRule> NetworkExtensionStopManager::onDemandRules() const {
  return manager_->configuration().onDemandRules;
}

void NetworkExtensionStopManager::setOnDemandRules(std::vector<VpnOnDemandRule> rules) {
  // The editor moves from a parameter of this method through a reference, so it has to run before
  // this call returns.
  manager_->editConfiguration(
      [&rules](VpnProfileConfiguration& profile) { profile.onDemandRules = std::move(rules); });
}

bool NetworkExtensionStopManager::isOnDemandEnabled() const {
  return manager_->configuration().onDemandEnabled;
}

void NetworkExtensionStopManager::setOnDemandEnabled(bool enabled) {
  manager_->editConfiguration(
      [enabled](VpnProfileConfiguration& profile) { profile.onDemandEnabled = enabled; });
}

VpnStatus NetworkExtensionStopManager::status() const { return manager_->connection()->status(); }

Future<void> NetworkExtensionStopManager::loadFromPreferences() {
  // The host:: qualifier is needed: the plain name would find this member, which takes no
  // argument, instead of the free function.
  return host::loadFromPreferences(manager_);
}

Future<void> NetworkExtensionStopManager::saveToPreferences() {
  return host::saveToPreferences(manager_);
}

void NetworkExtensionStopManager::stopVPNTunnel() { manager_->connection()->stopTunnel(); }

bool NetworkExtensionStopManager::isAuthorizationRetired() const {
  return providerBoolean(manager_->configuration(), kNativeAuthorizationRetiredKey).value_or(false);
}

void NetworkExtensionStopManager::markAuthorizationRetired(bool retired) {
  manager_->editConfiguration([retired](VpnProfileConfiguration& profile) {
    // A profile of another kind is left as it is, without an error.
    if (!profile.protocol || profile.protocol->kind != VpnProtocolKind::kTunnelProvider) return;
    // Works on a copy that starts empty when there is no configuration. Retiring a profile with
    // operation id, generation, reference and environment leaves operation id, generation,
    // environment and the flag set to true.
    ValueMap configuration = profile.protocol->providerConfiguration.value_or(ValueMap{});
    configuration.set(kNativeAuthorizationRetiredKey, retired);
    // Clearing the flag later does not bring the reference back; a new install has to write one.
    if (retired) configuration.remove(kNativeMaterialReferenceKey);
    profile.protocol->providerConfiguration = std::move(configuration);
  });
}

}  // namespace nuvrel::host

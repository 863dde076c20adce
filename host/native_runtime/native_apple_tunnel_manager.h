#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/future.h"
#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {

// Provider configuration keys of a native profile, read by the packet-tunnel extension.
inline constexpr const char* kNativeOperationIdKey = "nuvrelNativeOperationId";
inline constexpr const char* kNativeGenerationKey = "nuvrelNativeGeneration";
inline constexpr const char* kNativeMaterialReferenceKey = "nuvrelNativeMaterialReference";
inline constexpr const char* kNativeAuthorizationRetiredKey = "nuvrelNativeAuthorizationRetired";
inline constexpr const char* kNuvrelEnvironmentKey = "nuvrelEnvironment";

// A profile's provider bundle identifier: only a tunnel-provider protocol names one.
std::optional<QString> providerBundleIdentifierOf(const VpnProfileConfiguration& profile);
// The provider configuration of a tunnel-provider protocol, none otherwise.
const ValueMap* providerConfigurationOf(const VpnProfileConfiguration& profile);
// Typed reads of one provider configuration value: text, a 64-bit integer or a Boolean. A
// value of another type reads as absent ("3" is no integer and 1 no Boolean).
std::optional<QString> providerText(const VpnProfileConfiguration& profile, std::string_view key);
std::optional<std::int64_t> providerInteger(const VpnProfileConfiguration& profile,
                                            std::string_view key);
std::optional<bool> providerBoolean(const VpnProfileConfiguration& profile, std::string_view key);
// Whether the profile belongs to the running build's provider and environment.
bool isOwnProfile(const VpnProfileConfiguration& profile,
                  const std::optional<QString>& bundleIdentifier);

// The native runtime's view of one VPN profile.
class NativeAppleTunnelManager {
 public:
  virtual ~NativeAppleTunnelManager() = default;

  // The text under nuvrelNativeOperationId of a tunnel-provider profile.
  virtual std::optional<QString> nativeOperationId() const = 0;
  // The provider bundle identifier when the profile is own.
  virtual std::optional<QString> ownProviderBundleIdentifier() const = 0;
  virtual std::vector<VpnOnDemandRule> onDemandRules() const = 0;
  virtual void setOnDemandRules(std::vector<VpnOnDemandRule> rules) = 0;
  virtual bool isOnDemandEnabled() const = 0;
  virtual void setOnDemandEnabled(bool enabled) = 0;
  virtual VpnStatus status() const = 0;
  // Failing with the service's VpnError.
  virtual Future<void> loadFromPreferences() = 0;
  virtual Future<void> saveToPreferences() = 0;
  virtual void stopVPNTunnel() = 0;
  // The Boolean under nuvrelNativeAuthorizationRetired; false when absent or of another type.
  virtual bool isAuthorizationRetired() const = 0;
  // On a tunnel-provider profile only: sets the retired flag (in a configuration made empty
  // when there is none) and, when retiring, drops the material reference. Changes the loaded
  // copy; the caller saves it.
  virtual void markAuthorizationRetired(bool retired) = 0;
};

// A profile loaded from the VPN service, seen by the running build.
class NetworkExtensionStopManager final : public NativeAppleTunnelManager {
 public:
  NetworkExtensionStopManager(std::shared_ptr<VpnManager> manager,
                              std::optional<QString> bundleIdentifier)
      : manager_(std::move(manager)), bundleIdentifier_(std::move(bundleIdentifier)) {}

  const std::shared_ptr<VpnManager>& manager() const noexcept { return manager_; }

  std::optional<QString> nativeOperationId() const override;
  std::optional<QString> ownProviderBundleIdentifier() const override;
  std::vector<VpnOnDemandRule> onDemandRules() const override;
  void setOnDemandRules(std::vector<VpnOnDemandRule> rules) override;
  bool isOnDemandEnabled() const override;
  void setOnDemandEnabled(bool enabled) override;
  VpnStatus status() const override;
  Future<void> loadFromPreferences() override;
  Future<void> saveToPreferences() override;
  void stopVPNTunnel() override;
  bool isAuthorizationRetired() const override;
  void markAuthorizationRetired(bool retired) override;

 private:
  std::shared_ptr<VpnManager> manager_;
  std::optional<QString> bundleIdentifier_;
};

}  // namespace nuvrel::host
